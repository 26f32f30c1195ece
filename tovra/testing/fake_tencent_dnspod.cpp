#include "tovra/testing/fake_tencent_dnspod.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "tovra/testing/fake_lines.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {

namespace {

using json = nlohmann::json;

constexpr char kVersion[] = "2021-03-23";
constexpr std::int64_t kWindowSeconds = 300;
constexpr std::int64_t kDefaultTtl = 600;

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string toHex(const unsigned char* data, std::size_t size) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
  }
  return out;
}

// The signature is checked here with OpenSSL's EVP interfaces and a canonical form built from
// the request as received, apart from the client's code, so that a fault in one is not
// mirrored by the other.
std::string digestHex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return toHex(out, size);
}

std::string mac(const std::string& key, const std::string& data) {
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(context, out, &size, sizeof out);
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(algorithm);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string utcDate(std::int64_t timestamp) {
  const auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{timestamp}});
  const std::chrono::year_month_day date{days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// timestamp as an HTTP Date header writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t timestamp) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::sys_seconds when{std::chrono::seconds{timestamp}};
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{when - days};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[std::chrono::weekday{days}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string trim(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

std::optional<std::int64_t> parseSeconds(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

json errorReply(const std::string& code, const std::string& message) {
  return json{
      {"Response",
       {{"Error", {{"Code", code}, {"Message", message}}}, {"RequestId", "fake-request-id"}}}};
}

json done(json response = json::object()) {
  response["RequestId"] = "fake-request-id";
  return json{{"Response", std::move(response)}};
}

// The text parameter name, or "" when it is missing or no text.
std::string text(const json& params, const char* name) {
  const auto it = params.find(name);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json member(const json& record, const char* name) {
  const auto it = record.find(name);
  return it == record.end() ? json() : *it;
}

// The record of records with the RecordId params give; end when there is none.
json::iterator findRecord(json& records, const json& params) {
  const auto id = params.find("RecordId");
  if (!records.is_array() || id == params.end() || !id->is_number_unsigned()) return records.end();
  return std::find_if(records.begin(), records.end(), [&id](const json& record) {
    return record.is_object() && member(record, "RecordId") == *id;
  });
}

}  // namespace

struct FakeTencentDNSPodImpl {
  explicit FakeTencentDNSPodImpl(FakeTencentDNSPodOptions options);

  void handle(const httplib::Request& req, httplib::Response& res);
  std::int64_t now() const;
  // The error reply for a request whose version, timestamp, key or signature is wrong.
  std::optional<json> refusal(const FakeRequest& request) const;
  // The reply of an accepted request. The calls below need mu held.
  json answer(const FakeRequest& request);
  json list(const json& params, const json& records) const;
  json create(const json& params, const std::string& domain, json& records);
  json modify(const json& params, json& records) const;
  std::uint64_t freshId();

  const FakeTencentDNSPodOptions options;
  // Calls by action.
  FakeTraffic traffic{[](const FakeRequest& request) { return request.Header("X-TC-Action"); }};
  FakeReplies replies;  // keyed by action

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, json> domains;
  FakeLines lines;
  std::uint64_t lastId = 1000;

  // Declared last so that serving stops before anything above goes away.
  std::unique_ptr<httplib::SSLServer> server;
  std::unique_ptr<ServerThread> serving;
};

FakeTencentDNSPodImpl::FakeTencentDNSPodImpl(FakeTencentDNSPodOptions opts)
    : options(std::move(opts)) {
  server = std::make_unique<httplib::SSLServer>(TestCertFile(options.certName).c_str(),
                                                TestKeyFile(options.certName).c_str());
  traffic.Watch(server->ssl_context());
  server->set_keep_alive_timeout(options.keepAliveTimeoutSec);
  server->set_keep_alive_max_count(options.keepAliveMaxCount);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  serving = std::make_unique<ServerThread>(
      *server, [this] { traffic.CloseConnections(); }, options.port, options.bindAddress);
}

std::int64_t FakeTencentDNSPodImpl::now() const {
  if (options.clock) return options.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<json> FakeTencentDNSPodImpl::refusal(const FakeRequest& request) const {
  const auto signatureFailure = [] {
    return errorReply("AuthFailure.SignatureFailure",
                      "The provided credentials could not be validated. Please check your "
                      "signature is correct.");
  };
  if (request.Header("X-TC-Version") != kVersion) {
    return errorReply("NoSuchVersion", "The requested version does not exist.");
  }
  const std::optional<std::int64_t> timestamp = parseSeconds(request.Header("X-TC-Timestamp"));
  if (!timestamp) {
    return errorReply("InvalidParameter", "The parameter X-TC-Timestamp is invalid.");
  }
  const std::int64_t drift = now() - *timestamp;
  if (drift > kWindowSeconds || drift < -kWindowSeconds) {
    return errorReply("AuthFailure.SignatureExpire",
                      "Signature expired. Timestamp:" + std::to_string(*timestamp) + ".");
  }

  // TC3-HMAC-SHA256 Credential=ID/DATE/SERVICE/tc3_request, SignedHeaders=A;B, Signature=HEX
  const std::string authorization = request.Header("Authorization");
  const std::string algorithm = "TC3-HMAC-SHA256 ";
  if (authorization.rfind(algorithm, 0) != 0) return signatureFailure();
  std::map<std::string, std::string> parts;
  std::string rest = authorization.substr(algorithm.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string part = trim(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t eq = part.find('=');
    if (eq != std::string::npos) parts[part.substr(0, eq)] = part.substr(eq + 1);
  }
  const std::string credential = parts["Credential"];
  const std::size_t slash = credential.find('/');
  if (slash == std::string::npos) return signatureFailure();
  if (credential.substr(0, slash) != options.secretId) {
    return errorReply("AuthFailure.SecretIdNotFound", "The SecretId is not found.");
  }
  const std::string date = utcDate(*timestamp);
  const std::string scope = date + "/dnspod/tc3_request";
  if (credential.substr(slash + 1) != scope) return signatureFailure();

  // Every signed header must be one the request carries; these three at least.
  const std::string signedHeaders = parts["SignedHeaders"];
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= signedHeaders.size();) {
    const std::size_t end = std::min(signedHeaders.find(';', start), signedHeaders.size());
    names.push_back(signedHeaders.substr(start, end - start));
    start = end + 1;
  }
  if (!std::is_sorted(names.begin(), names.end())) return signatureFailure();
  for (const char* needed : {"content-type", "host", "x-tc-action"}) {
    if (std::find(names.begin(), names.end(), needed) == names.end()) return signatureFailure();
  }
  std::string canonicalHeaders;
  for (const std::string& name : names) {
    bool present = false;
    for (const auto& [key, value] : request.headers) present = present || key == name;
    if (!present) return signatureFailure();
    canonicalHeaders += name + ":" + lowerCase(trim(request.Header(name))) + "\n";
  }
  const std::string canonicalRequest = request.method + "\n" + request.path + "\n\n" +
                                       canonicalHeaders + "\n" + signedHeaders + "\n" +
                                       digestHex(request.body);
  const std::string stringToSign = "TC3-HMAC-SHA256\n" + std::to_string(*timestamp) + "\n" + scope +
                                   "\n" + digestHex(canonicalRequest);
  const std::string signing =
      mac(mac(mac("TC3" + options.secretKey, date), "dnspod"), "tc3_request");
  const std::string want = mac(signing, stringToSign);
  const std::string got = parts["Signature"];
  const std::string wantHex =
      toHex(reinterpret_cast<const unsigned char*>(want.data()), want.size());
  if (got.size() != wantHex.size() || CRYPTO_memcmp(got.data(), wantHex.data(), got.size()) != 0) {
    return signatureFailure();
  }
  if (lowerCase(request.Header("Content-Type")).rfind("application/json", 0) != 0) {
    return errorReply("InvalidParameter", "The request body must be JSON.");
  }
  return std::nullopt;
}

json FakeTencentDNSPodImpl::answer(const FakeRequest& request) {
  const std::string action = request.Header("X-TC-Action");
  const json params = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object()) return errorReply("InvalidParameter", "The body is not a JSON object.");
  const std::string domain = text(params, "Domain");
  const auto found = domains.find(domain);
  if (found == domains.end()) {
    return errorReply("InvalidParameterValue.DomainNotExists", "The domain does not exist.");
  }
  json& records = found->second;
  if (action == "DescribeRecordList") return list(params, records);
  if (action == "CreateRecord") return create(params, domain, records);
  if (action == "ModifyDynamicDNS") return modify(params, records);
  if (action == "DeleteRecord") {
    const json::iterator record = findRecord(records, params);
    if (record == records.end()) {
      return errorReply("InvalidParameter.RecordIdInvalid", "记录编号错误。");
    }
    records.erase(record);
    return done();
  }
  return errorReply("InvalidAction", "The action does not exist.");
}

json FakeTencentDNSPodImpl::list(const json& params, const json& records) const {
  static const std::pair<const char*, const char*> kFilters[] = {{"Subdomain", "Name"},
                                                                 {"RecordType", "Type"},
                                                                 {"RecordLine", "Line"},
                                                                 {"RecordLineId", "LineId"}};
  json listed = json::array();
  if (records.is_array()) {
    for (const json& record : records) {
      bool match = true;
      for (const auto& [param, name] : kFilters) {
        const std::string want = text(params, param);
        match = match && (want.empty() || !record.is_object() ||
                          (std::string_view(param) == "Subdomain"
                               ? SameDnsName(member(record, name), want)
                               : member(record, name) == want));
      }
      if (match) listed.push_back(record);
    }
  }
  if (listed.empty()) return errorReply("ResourceNotFound.NoDataOfRecord", "No records.");
  // Like the API, Limit records from Offset: 100 unless asked, at most 3000.
  const auto number = [&params](const char* name, std::size_t fallback) {
    const auto it = params.find(name);
    return it != params.end() && it->is_number_unsigned() ? it->get<std::size_t>() : fallback;
  };
  const std::size_t from = std::min(number("Offset", 0), listed.size());
  const std::size_t limit = std::min(number("Limit", 100), std::size_t{3000});
  json page = json::array();
  for (std::size_t i = from; i < listed.size() && i < from + limit; ++i) page.push_back(listed[i]);
  return done({{"RecordCountInfo",
                {{"SubdomainCount", listed.size()},
                 {"ListCount", page.size()},
                 {"TotalCount", listed.size()}}},
               {"RecordList", std::move(page)}});
}

json FakeTencentDNSPodImpl::create(const json& params, const std::string& domain, json& records) {
  if (text(params, "RecordType").empty() || text(params, "Value").empty()) {
    return errorReply("MissingParameter", "RecordType or Value is missing.");
  }
  const std::string lineName = text(params, "RecordLine");
  const std::string lineId = text(params, "RecordLineId");
  if (lineName.empty() && lineId.empty()) {
    return errorReply("MissingParameter", "RecordLine or RecordLineId is missing.");
  }
  const std::optional<FakeLine> line = lines.Find(domain, lineName, lineId);
  if (!line) return errorReply("InvalidParameter.RecordLineInvalid", "记录线路无效。");
  const std::string name = text(params, "SubDomain").empty() ? "@" : text(params, "SubDomain");
  const auto ttl = params.find("TTL");
  const std::uint64_t id = freshId();
  if (!records.is_array()) records = json::array();
  json record = FakeTencentDNSPod::Record(
      id, name, text(params, "RecordType"), text(params, "Value"),
      ttl != params.end() && ttl->is_number_integer() ? ttl->get<std::int64_t>() : kDefaultTtl,
      line->name);
  record["Remark"] = text(params, "Remark");
  records.push_back(std::move(record));
  return done({{"RecordId", id}});
}

json FakeTencentDNSPodImpl::modify(const json& params, json& records) const {
  const auto id = params.find("RecordId");
  if (id == params.end() || !id->is_number_unsigned()) {
    return errorReply("InvalidParameter.RecordIdInvalid", "RecordId is not a number.");
  }
  const std::string lineName = text(params, "RecordLine");
  const std::string lineId = text(params, "RecordLineId");
  if (lineName.empty() && lineId.empty()) {
    return errorReply("MissingParameter", "RecordLine or RecordLineId is missing.");
  }
  const json::iterator record = findRecord(records, params);
  if (record == records.end()) {
    return errorReply("InvalidParameter.RecordIdInvalid", "The record does not exist.");
  }
  (*record)["Value"] = text(params, "Value");
  PutLine(*record, "Line", "LineId", lineName, lineId);
  const auto ttl = params.find("Ttl");
  (*record)["TTL"] = ttl != params.end() && ttl->is_number_integer() ? *ttl : json(kDefaultTtl);
  return done({{"RecordId", *id}});
}

// Ids are unique across the account, as the service's are, and never one a test has set.
std::uint64_t FakeTencentDNSPodImpl::freshId() {
  for (;;) {
    const json id = ++lastId;
    bool taken = false;
    for (auto& [name, records] : domains) {
      taken = taken || findRecord(records, json{{"RecordId", id}}) != records.end();
    }
    if (!taken) return lastId;
  }
}

void FakeTencentDNSPodImpl::handle(const httplib::Request& req, httplib::Response& res) {
  const auto received = std::chrono::steady_clock::now();
  const FakeRequest request = ReceivedRequest(req);
  traffic.Add(request);
  const std::optional<FakeReply> reply = replies.For(request.Header("X-TC-Action"));
  FakeAnswer own{.contentType = "application/json"};
  if (!reply || !reply->body) {
    std::lock_guard<std::mutex> lock(mu);
    json answerJson;
    if (request.method != "POST" || request.path != "/") {
      answerJson = errorReply("UnsupportedOperation", "Only POST / is served.");
    } else if (std::optional<json> refusedWith = refusal(request)) {
      traffic.AddRefused();
      answerJson = std::move(*refusedWith);
    } else {
      answerJson = answer(request);
    }
    own.body = answerJson.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  SendReply(std::move(own), reply, received, *serving, res);
  // Like every Tencent Cloud reply, the fake's own tell its time; a reply a test put in
  // their place carries only the headers the test gave.
  if (!reply || !reply->body) res.set_header("Date", httpDate(now()));
}

template class ServedFake<FakeTencentDNSPodImpl>;

FakeTencentDNSPod::FakeTencentDNSPod(FakeTencentDNSPodOptions options)
    : ServedFake(std::make_unique<FakeTencentDNSPodImpl>(std::move(options))) {}

std::string FakeTencentDNSPod::BaseUrl() const {
  return "https://" + impl->options.bindAddress + ":" + std::to_string(Port());
}

void FakeTencentDNSPod::SetRecords(const std::string& domain, json records) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->domains[domain] = std::move(records);
}

json FakeTencentDNSPod::Records(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(impl->mu);
  const auto it = impl->domains.find(domain);
  return it == impl->domains.end() ? json() : it->second;
}

json FakeTencentDNSPod::Record(std::uint64_t id, const std::string& name, const std::string& type,
                               const std::string& value, std::int64_t ttl,
                               const std::string& line) {
  const std::optional<FakeLine> known = FindLine(line, "");
  return json{{"RecordId", id},
              {"Value", value},
              {"Status", "ENABLE"},
              {"UpdatedOn", "2024-04-30 08:00:00"},
              {"Name", name},
              {"Line", line},
              {"LineId", known ? known->id : ""},
              {"Type", type},
              {"Weight", nullptr},
              {"MonitorStatus", ""},
              {"Remark", ""},
              {"TTL", ttl},
              {"MX", 0},
              {"DefaultNS", false}};
}

void FakeTencentDNSPod::SetLines(const std::string& domain, std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->lines.Set(domain, std::move(names));
}

void FakeTencentDNSPod::SetOverride(FakeReply reply) { impl->replies.Set(std::move(reply)); }

void FakeTencentDNSPod::SetOverride(const std::string& action, FakeReply reply) {
  impl->replies.Set(action, std::move(reply));
}

void FakeTencentDNSPod::ClearOverrides() { impl->replies.Clear(); }

}  // namespace tovra::test
