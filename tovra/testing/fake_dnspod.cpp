#include "tovra/testing/fake_dnspod.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "tovra/testing/fake_lines.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {

namespace {

using json = nlohmann::json;
using Form = std::map<std::string, std::string>;

constexpr char kCreatedAt[] = "2024-05-01 12:00:00";
// The most records one Record.List reply holds.
constexpr std::size_t kMaxPage = 3000;

// The byte of the escape "%XX" at the start of text, if it is one.
std::optional<char> escapedByte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  unsigned value = 0;
  const char* const digits = text.data() + 1;
  const std::from_chars_result read = std::from_chars(digits, digits + 2, value, 16);
  // from_chars stops at the first character that is no hex digit: "%4g" reads 4 but ends one digit
  // short, so it is refused here instead of becoming byte 0x04.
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
      // A "%" that starts no valid escape is copied alone and reading resumes right after it, so
      // "%%41" becomes "%A".
      out += text[i];
    }
  }
  return out;
}

json statusOnly(const std::string& code, const std::string& message) {
  return json{{"status", {{"code", code}, {"message", message}, {"created_at", kCreatedAt}}}};
}

json done() { return statusOnly("1", "Action completed successful"); }

std::string field(const Form& form, const std::string& key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// The whole number the parameter key gives, else fallback.
std::size_t count(const Form& form, const std::string& key, std::size_t fallback) {
  const std::string text = field(form, key);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return fallback;
  }
  return std::stoul(text);
}

// Ids compare as JSON text, so a record whose id is the number 7 does not match "7", and one
// without an id matches nothing. The object check comes first because value() throws on other JSON
// types.
bool isRecord(const json& record, const std::string& id) {
  return record.is_object() && record.value("id", json()) == json(id);
}

}  // namespace

std::map<std::string, std::string> DecodeForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // The body is split before it is decoded, so an escaped separator stays data: "a%26b=1" gives
    // the key "a&b".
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

struct FakeDNSPodImpl {
  explicit FakeDNSPodImpl(FakeDNSPodOptions options);

  void handle(const httplib::Request& req, httplib::Response& res);
  // The status and JSON reply of a request handled as DNSPod would. The calls below need mu
  // held.
  std::pair<int, json> answer(const FakeRequest& request);
  json list(const Form& form, const std::string& domain, const json& records) const;
  json create(const Form& form, const std::string& domain, json& records);
  json change(const std::string& path, const Form& form, json& records) const;
  std::string freshId();

  const FakeDNSPodOptions options;
  FakeTraffic traffic;  // calls by path
  FakeReplies replies;  // keyed by path

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, json> domains;
  FakeLines lines;
  std::uint64_t lastId = 1000;
  std::function<void(const FakeRequest&)> hook;

  // Declared last so that serving stops before anything above goes away.
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<ServerThread> serving;
};

FakeDNSPodImpl::FakeDNSPodImpl(FakeDNSPodOptions opts) : options(std::move(opts)) {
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

void FakeDNSPodImpl::handle(const httplib::Request& req, httplib::Response& res) {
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

std::pair<int, json> FakeDNSPodImpl::answer(const FakeRequest& request) {
  static const std::set<std::string> kPaths = {"/Record.List", "/Record.Create", "/Record.Remove",
                                               "/Record.Ddns", "/Record.Modify", "/Record.Remark"};
  if (request.method != "POST" || kPaths.count(request.path) == 0) {
    return {404, statusOnly("-1", "Not found")};
  }
  const Form& form = request.form;
  if (form.count("login_token") == 0 || field(form, "login_token") != options.loginToken) {
    traffic.AddRefused();
    return {200, statusOnly("-1", "Login failed")};
  }
  const std::string domain = field(form, "domain");
  const auto found = domains.find(domain);
  if (found == domains.end()) return {200, statusOnly("6", "Domain ID invalid")};
  json& records = found->second;

  if (request.path == "/Record.List") return {200, list(form, domain, records)};
  if (request.path == "/Record.Create") return {200, create(form, domain, records)};
  if (request.path == "/Record.Remark") {
    if (records.is_array()) {
      for (json& record : records) {
        if (!isRecord(record, field(form, "record_id"))) continue;
        record["remark"] = field(form, "remark");
        return {200, done()};
      }
    }
    return {200, statusOnly("8", "Record ID invalid")};
  }
  if (request.path == "/Record.Remove") {
    if (records.is_array()) {
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (!isRecord(*it, field(form, "record_id"))) continue;
        records.erase(it);
        return {200, done()};
      }
    }
    return {200, statusOnly("8", "Record ID invalid")};
  }
  return {200, change(request.path, form, records)};
}

json FakeDNSPodImpl::list(const Form& form, const std::string& domain, const json& records) const {
  static const std::pair<const char*, const char*> kFilters[] = {{"sub_domain", "name"},
                                                                 {"record_type", "type"},
                                                                 {"record_line", "line"},
                                                                 {"record_line_id", "line_id"}};
  bool filtered = false;
  for (const auto& [param, member] : kFilters) filtered = filtered || !field(form, param).empty();
  json listed = records;
  if (filtered && records.is_array()) {
    listed = json::array();
    for (const json& record : records) {
      bool match = true;
      for (const auto& [param, member] : kFilters) {
        const std::string want = field(form, param);
        match = match && (want.empty() || !record.is_object() ||
                          (std::string_view(param) == "sub_domain"
                               ? SameDnsName(record.value(member, ""), want)
                               : record.value(member, json()) == json(want)));
      }
      if (match) listed.push_back(record);
    }
    // DNSPod answers a filter that matches nothing with an error of its own.
    if (listed.empty()) return statusOnly("10", "No records");
  }
  json reply = done();
  reply["domain"] = {{"id", "1001"},
                     {"name", domain},
                     {"punycode", domain},
                     {"grade", "DP_Free"},
                     {"owner", "owner@example.org"}};
  const std::string total = std::to_string(records.is_array() ? records.size() : 0);
  const std::string matched = std::to_string(listed.is_array() ? listed.size() : 0);
  reply["info"] = {{"sub_domains", total}, {"record_total", total}, {"records_num", matched}};
  // Like DNSPod, at most kMaxPage records from offset, however many length asks for.
  json page = json::array();
  if (listed.is_array()) {
    const std::size_t from = std::min(count(form, "offset", 0), listed.size());
    const std::size_t length = std::min(count(form, "length", kMaxPage), kMaxPage);
    for (std::size_t i = from; i < listed.size() && i < from + length; ++i) {
      page.push_back(listed[i]);
    }
  } else {
    page = listed;
  }
  reply["records"] = std::move(page);
  return reply;
}

json FakeDNSPodImpl::create(const Form& form, const std::string& domain, json& records) {
  const std::string name = field(form, "record_line");
  const std::string id = field(form, "record_line_id");
  if (field(form, "record_type").empty() || field(form, "value").empty() ||
      (name.empty() && id.empty())) {
    return statusOnly("-15", "Missing parameter");
  }
  const std::optional<FakeLine> line = lines.Find(domain, name, id);
  if (!line) return statusOnly("26", "Record line invalid");
  const std::string subDomain = field(form, "sub_domain").empty() ? "@" : field(form, "sub_domain");
  json record = FakeDNSPod::Record(freshId(), subDomain, field(form, "record_type"),
                                   field(form, "value"), line->name);
  if (!field(form, "ttl").empty()) record["ttl"] = field(form, "ttl");
  if (!records.is_array()) records = json::array();
  records.push_back(record);
  json reply = done();
  reply["record"] = {{"id", record["id"]}, {"name", subDomain}, {"status", "enable"}};
  return reply;
}

json FakeDNSPodImpl::change(const std::string& path, const Form& form, json& records) const {
  const std::string recordId = field(form, "record_id");
  if (records.is_array()) {
    for (json& record : records) {
      if (!isRecord(record, recordId)) continue;
      if (path == "/Record.Modify") {
        if (field(form, "record_type").empty() || field(form, "value").empty() ||
            (field(form, "record_line").empty() && field(form, "record_line_id").empty())) {
          return statusOnly("-15", "Missing parameter");
        }
        // As DNSPod does, Record.Modify sets what it is given and resets the rest.
        record["name"] = field(form, "sub_domain").empty() ? "@" : field(form, "sub_domain");
        record["type"] = field(form, "record_type");
        record["ttl"] = field(form, "ttl").empty() ? "600" : field(form, "ttl");
        const bool disable = field(form, "status") == "disable";
        record["enabled"] = disable ? "0" : "1";
        record["status"] = disable ? "disable" : "enable";
      }
      PutLine(record, "line", "line_id", field(form, "record_line"), field(form, "record_line_id"));
      record["value"] = field(form, "value");
      json reply = done();
      reply["record"] = {
          {"id", recordId}, {"name", field(form, "sub_domain")}, {"value", field(form, "value")}};
      return reply;
    }
  }
  return statusOnly("8", "Record ID invalid");
}

// Ids are unique across the account, as DNSPod's are, and never one a test has set.
std::string FakeDNSPodImpl::freshId() {
  for (;;) {
    const std::string id = std::to_string(++lastId);
    bool taken = false;
    for (const auto& [name, records] : domains) {
      if (!records.is_array()) continue;
      for (const json& record : records) taken = taken || isRecord(record, id);
    }
    if (!taken) return id;
  }
}

template class ServedFake<FakeDNSPodImpl>;

FakeDNSPod::FakeDNSPod(FakeDNSPodOptions options)
    : ServedFake(std::make_unique<FakeDNSPodImpl>(std::move(options))) {}

std::string FakeDNSPod::BaseUrl() const {
  return std::string(impl->options.plainHttp ? "http" : "https") + "://" +
         impl->options.bindAddress + ":" + std::to_string(Port());
}

// Replaces the whole table of the domain. This is also what makes a domain known, even with an
// empty array.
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
    // contains comes first because [] on a const object must not be given a missing key.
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
  // Also true for a domain that is unknown or has no records, as the loop then never runs.
  return true;
}

json FakeDNSPod::Record(const std::string& id, const std::string& name, const std::string& type,
                        const std::string& value, const std::string& line) {
  const std::optional<FakeLine> known = FindLine(line, "");
  return json{{"id", id},       {"ttl", "600"},       {"value", value},
              {"enabled", "1"}, {"status", "enable"}, {"updated_on", "2024-04-30 08:00:00"},
              {"name", name},   {"line", line},       {"line_id", known ? known->id : ""},
              {"type", type},   {"weight", nullptr},  {"monitor_status", ""},
              {"remark", ""},   {"use_aqb", "no"},    {"mx", "0"}};
}

void FakeDNSPod::SetLines(const std::string& domain, std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->lines.Set(domain, std::move(names));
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

}  // namespace tovra::test
