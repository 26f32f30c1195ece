#include "tovra/testing/fake_dnspod.h"

#include <openssl/ssl.h>

#include <charconv>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {

namespace {

using json = nlohmann::json;

constexpr char kCreatedAt[] = "2024-05-01 12:00:00";

// The byte of the escape "%XX" at the start of text, if it is one.
std::optional<char> escapedByte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  unsigned value = 0;
  const char* const digits = text.data() + 1;
  const std::from_chars_result read = std::from_chars(digits, digits + 2, value, 16);
  if (read.ec != std::errc() || read.ptr != digits + 2) return std::nullopt;
  return static_cast<char>(value);
}

std::string decodeComponent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (const std::optional<char> byte = escapedByte(text.substr(i))) {
      out += *byte;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

json statusOnly(const std::string& code, const std::string& message) {
  return json{{"status", {{"code", code}, {"message", message}, {"created_at", kCreatedAt}}}};
}

}  // namespace

std::map<std::string, std::string> DecodeForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = decodeComponent(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    form.emplace(key, value);
  }
  return form;
}

struct FakeDNSPod::Impl {
  explicit Impl(FakeDNSPodOptions options);

  void handle(const httplib::Request& req, httplib::Response& res);
  // The status and JSON reply of a request handled as DNSPod would. Needs mu held.
  std::pair<int, json> answer(const FakeRequest& request);

  const FakeDNSPodOptions options;
  FakeTraffic traffic;  // calls by path
  FakeReplies replies;  // keyed by path

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, json> domains;
  std::function<void(const FakeRequest&)> hook;

  // Declared last so that serving stops before anything above goes away.
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<ServerThread> serving;
};

FakeDNSPod::Impl::Impl(FakeDNSPodOptions opts) : options(std::move(opts)) {
  if (options.plainHttp) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto tlsServer = std::make_unique<httplib::SSLServer>(TestCertFile(options.certName).c_str(),
                                                          TestKeyFile(options.certName).c_str());
    traffic.Watch(tlsServer->ssl_context());
    server = std::move(tlsServer);
  }
  std::function<void()> close;
  if (!options.plainHttp) close = [this] { traffic.CloseConnections(); };
  server->set_keep_alive_timeout(options.keepAliveTimeoutSec);
  server->set_keep_alive_max_count(options.keepAliveMaxCount);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  serving =
      std::make_unique<ServerThread>(*server, std::move(close), options.port, options.bindAddress);
}

void FakeDNSPod::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  const auto received = std::chrono::steady_clock::now();
  FakeRequest request = ReceivedRequest(req);
  if (req.method == "POST") request.form = DecodeForm(req.body);

  std::function<void(const FakeRequest&)> hookNow;
  {
    std::lock_guard<std::mutex> lock(mu);
    hookNow = hook;
  }
  if (hookNow) hookNow(request);

  traffic.Add(request);
  const std::optional<FakeReply> reply = replies.For(request.path);
  FakeAnswer own{.contentType = "application/json; charset=utf-8"};
  if (!reply || !reply->body) {
    std::lock_guard<std::mutex> lock(mu);
    auto [code, answerJson] = answer(request);
    own.status = code;
    own.body = answerJson.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  SendReply(std::move(own), reply, received, *serving, res);
}

std::pair<int, json> FakeDNSPod::Impl::answer(const FakeRequest& request) {
  const bool list = request.path == "/Record.List";
  const bool ddns = request.path == "/Record.Ddns";
  const bool modify = request.path == "/Record.Modify";
  if (request.method != "POST" || (!list && !ddns && !modify)) {
    return {404, statusOnly("-1", "Not found")};
  }

  const auto field = [&request](const std::string& key) {
    const auto it = request.form.find(key);
    return it == request.form.end() ? std::string() : it->second;
  };
  if (request.form.count("login_token") == 0 || field("login_token") != options.loginToken) {
    traffic.AddRefused();
    return {200, statusOnly("-1", "Login failed")};
  }
  const std::string domain = field("domain");
  const auto found = domains.find(domain);
  if (found == domains.end()) return {200, statusOnly("6", "Domain ID invalid")};
  json& records = found->second;

  if (list) {
    json reply = statusOnly("1", "Action completed successful");
    reply["domain"] = {{"id", "1001"},
                       {"name", domain},
                       {"punycode", domain},
                       {"grade", "DP_Free"},
                       {"owner", "owner@example.org"}};
    const std::string total = std::to_string(records.is_array() ? records.size() : 0);
    reply["info"] = {{"sub_domains", total}, {"record_total", total}};
    reply["records"] = records;
    return {200, reply};
  }

  const std::string recordId = field("record_id");
  if (records.is_array()) {
    for (json& record : records) {
      if (!record.is_object() || record.value("id", json()) != json(recordId)) continue;
      if (modify) {
        if (field("record_type").empty() || field("record_line").empty() ||
            field("value").empty()) {
          return {200, statusOnly("-15", "Missing parameter")};
        }
        // As DNSPod does, Record.Modify sets what it is given and resets the rest.
        record["name"] = field("sub_domain").empty() ? "@" : field("sub_domain");
        record["type"] = field("record_type");
        record["line"] = field("record_line");
        record["ttl"] = field("ttl").empty() ? "600" : field("ttl");
        record["enabled"] = field("status") == "disable" ? "0" : "1";
        record["status"] = field("status") == "disable" ? "disable" : "enable";
      }
      record["value"] = field("value");
      json reply = statusOnly("1", "Action completed successful");
      reply["record"] = {
          {"id", recordId}, {"name", field("sub_domain")}, {"value", field("value")}};
      return {200, reply};
    }
  }
  return {200, statusOnly("8", "Record ID invalid")};
}

FakeDNSPod::FakeDNSPod(FakeDNSPodOptions options)
    : impl(std::make_unique<Impl>(std::move(options))) {}

FakeDNSPod::~FakeDNSPod() { Stop(); }

int FakeDNSPod::Port() const { return impl->serving->Port(); }

std::string FakeDNSPod::BaseUrl() const {
  return std::string(impl->options.plainHttp ? "http" : "https") + "://" +
         impl->options.bindAddress + ":" + std::to_string(Port());
}

void FakeDNSPod::SetRecords(const std::string& domain, json records) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->domains[domain] = std::move(records);
}

json FakeDNSPod::Records(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(impl->mu);
  const auto it = impl->domains.find(domain);
  return it == impl->domains.end() ? json() : it->second;
}

std::string FakeDNSPod::ValueOf(const std::string& domain, const std::string& member,
                                const std::string& key) const {
  for (const json& record : Records(domain)) {
    if (!record.is_object() || !record.contains(member) || record[member] != key) continue;
    const json value = record.value("value", json());
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return "<none>";
}

bool FakeDNSPod::AllHold(const std::string& domain, const std::string& value) const {
  for (const json& record : Records(domain)) {
    if (!record.is_object() || record.value("value", json()) != value) return false;
  }
  return true;
}

json FakeDNSPod::Record(const std::string& id, const std::string& name, const std::string& type,
                        const std::string& value, const std::string& line) {
  return json{{"id", id},       {"ttl", "600"},       {"value", value},
              {"enabled", "1"}, {"status", "enable"}, {"updated_on", "2024-04-30 08:00:00"},
              {"name", name},   {"line", line},       {"line_id", "0"},
              {"type", type},   {"weight", nullptr},  {"monitor_status", ""},
              {"remark", ""},   {"use_aqb", "no"},    {"mx", "0"}};
}

void FakeDNSPod::SetOverride(FakeReply reply) { impl->replies.Set(std::move(reply)); }

void FakeDNSPod::SetOverride(const std::string& path, FakeReply reply) {
  impl->replies.Set(path, std::move(reply));
}

void FakeDNSPod::ClearOverrides() { impl->replies.Clear(); }

void FakeDNSPod::SetRequestHook(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->hook = std::move(hook);
}

FakeTraffic& FakeDNSPod::Traffic() { return impl->traffic; }

const FakeTraffic& FakeDNSPod::Traffic() const { return impl->traffic; }

void FakeDNSPod::Stop() { impl->serving->Stop(); }

}  // namespace tovra::test
