#include "tovra/tencent_dnspod.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "tovra/api_shared.h"
#include "tovra/json_text.h"
#include "tovra/tc3_signature.h"
#include "tovra/text.h"

namespace tovra {

namespace {

using json = nlohmann::json;

constexpr char kService[] = "dnspod";
constexpr char kVersion[] = "2021-03-23";
constexpr char kContentType[] = "application/json; charset=utf-8";
// The local clock agrees with the server's when it is this close: the server's time, read
// from a reply's Date header, is only good to a second or two, and the API allows five minutes.
constexpr std::int64_t kClockAgreement = 60;
// A change of the offset smaller than this is the rounding of the clocks, not a new offset.
constexpr std::int64_t kClockWobble = 2;

bool isPresent(const json* value) { return value != nullptr && !value->is_null(); }

// A string member that must be there.
Error strictText(const json& object, std::string_view name, std::string& out) {
  const json* value = FindMember(object, name);
  if (value == nullptr || !value->is_string()) return MemberError(name, "is not a string");
  out = value->get<std::string>();
  return std::nullopt;
}

// A string member that may be missing or null; a number is taken as its decimal text.
Error looseText(const json& object, std::string_view name, std::string& out) {
  const json* value = FindMember(object, name);
  if (!isPresent(value)) return std::nullopt;
  if (value->is_string()) {
    out = value->get<std::string>();
  } else if (value->is_number_integer()) {
    out = value->dump();
  } else {
    return MemberError(name, "is not a string");
  }
  return std::nullopt;
}

// A whole number, or a string of decimal digits, that fits in int64_t.
std::optional<std::int64_t> wholeNumber(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number != std::floor(number) || std::fabs(number) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    return ParseDecimal(value.get_ref<const std::string&>(), 999999999999999999);
  }
  return std::nullopt;
}

Error decodeRecord(const json& item, TencentRecord& record) {
  // The id goes back as a JSON number in the change call: only an exact whole number will do.
  const json* id = FindMember(item, "RecordId");
  if (id == nullptr || !id->is_number_unsigned()) {
    return MemberError("RecordId", "is not a whole number");
  }
  record.RecordId = id->get<std::uint64_t>();
  if (Error error = strictText(item, "Name", record.Name)) return error;
  if (Error error = strictText(item, "Type", record.Type)) return error;
  if (Error error = strictText(item, "Value", record.Value)) return error;
  if (Error error = looseText(item, "Line", record.Line)) return error;
  if (Error error = looseText(item, "LineId", record.LineId)) return error;
  // A remark of another type is no remark of tovra's: the record is still listed.
  (void)looseText(item, "Remark", record.Remark);
  const json* ttl = FindMember(item, "TTL");
  if (isPresent(ttl)) {
    record.Ttl = wholeNumber(*ttl);
    if (!record.Ttl || *record.Ttl < 0) return MemberError("TTL", "is not a whole number");
  }
  return std::nullopt;
}

Error fillReply(std::string_view body, DecodedTencentReply& out) {
  json reply;
  if (Error error = ParseJsonObject(body, reply)) return error;
  const json* response = FindMember(reply, "Response");
  if (response == nullptr || !response->is_object()) {
    return MemberError("Response", "is not an object");
  }

  const json* error = FindMember(*response, "Error");
  if (isPresent(error)) {
    if (!error->is_object()) return MemberError("Error", "is not an object");
    TencentError& apiError = out.apiError.emplace();
    if (Error bad = looseText(*error, "Code", apiError.Code)) return bad;
    if (Error bad = looseText(*error, "Message", apiError.Message)) return bad;
    // An error reply's other members are of no use.
    return std::nullopt;
  }

  const json* counts = FindMember(*response, "RecordCountInfo");
  if (isPresent(counts) && counts->is_object()) {
    const json* total = FindMember(*counts, "TotalCount");
    if (isPresent(total)) {
      const std::optional<std::int64_t> number = wholeNumber(*total);
      if (!number || *number < 0) return MemberError("TotalCount", "is not a whole number");
      out.totalCount = static_cast<std::size_t>(*number);
    }
  }

  const json* records = FindMember(*response, "RecordList");
  if (!isPresent(records)) return std::nullopt;
  if (!records->is_array()) return MemberError("RecordList", "is not an array");
  out.records.reserve(records->size());
  for (const json& item : *records) {
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return DecodeError("an item of \"RecordList\" is not an object");
    }
    if (Error bad = decodeRecord(item, out.records.emplace_back())) return bad;
  }
  return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string hostOf(const std::string& base) {
  const std::size_t scheme = base.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return base.substr(start, base.find('/', start) - start);
}

}  // namespace

DecodedTencentReply DecodeTencentReply(std::string_view body) {
  DecodedTencentReply decoded;
  decoded.error = fillReply(body, decoded);
  return decoded;
}

std::int64_t TencentDNSPod::SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TencentDNSPod::TencentDNSPod(std::string secretId, std::string secretKey, std::string apiBase,
                             HttpClient& http, Clock clock)
    : secretId(std::move(secretId)),
      secretKey(std::move(secretKey)),
      apiBase(std::move(apiBase)),
      host(hostOf(this->apiBase)),
      http(http),
      clock(std::move(clock)) {}

TencentDNSPod::~TencentDNSPod() { OPENSSL_cleanse(secretKey.data(), secretKey.size()); }

std::string TencentDNSPod::printable(std::string text) const {
  return OneLine(MaskSecret(std::move(text), secretKey), kMaxApiMessageBytes);
}

std::int64_t TencentDNSPod::clockOffset(std::int64_t local) const {
  std::lock_guard<std::mutex> lock(clockMu);
  if (!serverTime) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - serverTime->at);
  const std::int64_t offset = serverTime->seconds + elapsed.count() - local;
  // Checked on every use, so that a local clock that jumped (NTP at last reaching a router)
  // takes over again as soon as it is right.
  if (std::llabs(offset) < kClockAgreement) {
    serverTime.reset();
    return 0;
  }
  return offset;
}

std::int64_t TencentDNSPod::signingTime() const {
  const std::int64_t local = clock();
  return local + clockOffset(local);
}

Error TencentDNSPod::Problem() const {
  const std::int64_t live = clockOffset(clock());
  if (live == 0) return std::nullopt;
  std::int64_t offset = live;
  {
    std::lock_guard<std::mutex> lock(clockMu);
    if (serverTime) {
      if (!serverTime->shown || std::llabs(*serverTime->shown - live) > kClockWobble) {
        serverTime->shown = live;
      }
      offset = *serverTime->shown;
    }
  }
  return "this machine's clock is off by " + std::to_string(std::llabs(offset)) + " seconds (" +
         (offset > 0 ? "behind" : "ahead of") + " DNSPod's): check its time service";
}

ApiError TencentDNSPod::failureOf(const TencentError& error) const {
  const std::string what = printable(error.Code + " " + error.Message);
  // Not the account's fault: only the time the request was signed at.
  if (error.Code == "AuthFailure.SignatureExpire") {
    return {
        "DNSPod refused the request as expired: this machine's clock is off by more than "
        "five minutes (" +
            what + ")",
        ApiErrorKind::kAnswer};
  }
  if (error.Code == "AuthFailure.UnauthorizedOperation") {
    return {"DNSPod refused the call (" + what +
                "): the sub-user's policy must allow dnspod:DescribeRecordList and "
                "dnspod:ModifyDynamicDNS, and dnspod:CreateRecord and dnspod:DeleteRecord for "
                "create = yes and address sets",
            ApiErrorKind::kRefusal};
  }
  if (startsWith(error.Code, "AuthFailure")) {
    return {"DNSPod refused the login (" + what + "): check secret_id and secret_key in tovra.ini",
            ApiErrorKind::kRefusal};
  }
  if (startsWith(error.Code, "RequestLimitExceeded")) {
    // Reached only once the retries of the same run were refused too: the account is fine,
    // and the next run tries again without a back-off.
    return {"DNSPod refused the call rate (" + what + ")", ApiErrorKind::kAnswer};
  }
  if (error.Code == "ResourceNotFound.NoDataOfRecord") {
    return {"record not found", ApiErrorKind::kAnswer};
  }
  return {what, ApiErrorKind::kAnswer};
}

TencentDNSPod::Reply TencentDNSPod::call(const std::string& action, const json& params) {
  const std::string body = params.dump(-1, ' ', false, json::error_handler_t::replace);
  return RetryRateLimited([&] { return callOnce(action, body); },
                          [](const Reply& reply) {
                            return reply.decoded.apiError &&
                                   startsWith(reply.decoded.apiError->Code, "RequestLimitExceeded");
                          });
}

TencentDNSPod::Reply TencentDNSPod::callOnce(const std::string& action, const std::string& body) {
  Reply out = send(action, body);
  const bool expired =
      out.decoded.apiError && out.decoded.apiError->Code == "AuthFailure.SignatureExpire";
  if (!expired || out.serverTime == 0) return out;
  // The signature needs nothing but the server's idea of the time, and every reply tells it:
  // sign by it from now on, and send this call again at once. Boards without a battery-backed
  // clock and clocks kept in local time are often hours off.
  {
    std::lock_guard<std::mutex> lock(clockMu);
    serverTime = ServerTime{out.serverTime, std::chrono::steady_clock::now(), std::nullopt};
  }
  return send(action, body);
}

TencentDNSPod::Reply TencentDNSPod::send(const std::string& action, const std::string& body) {
  Reply out;
  const std::int64_t timestamp = signingTime();
  const Tc3Request request{
      .service = kService,
      .timestamp = timestamp,
      .headers = {{"Content-Type", kContentType}, {"Host", host}, {"X-TC-Action", action}},
      .payload = body};
  const Tc3Signature signature = SignTc3(request, secretId, secretKey);
  const PostBody post{.contentType = kContentType,
                      .headers = {"Host: " + host, "X-TC-Action: " + action,
                                  std::string("X-TC-Version: ") + kVersion,
                                  "X-TC-Timestamp: " + std::to_string(timestamp),
                                  "Authorization: " + signature.authorization},
                      .body = body};
  HttpReply reply = http.Post(apiBase + "/", post, kMaxApiReplyBytes);
  out.serverTime = reply.date;
  if (reply.error) {
    out.failure = ApiError{*reply.error, ApiErrorKind::kTransport};
    return out;
  }
  out.decoded = DecodeTencentReply(reply.body);
  if (out.decoded.error) {
    out.failure = ApiError{*out.decoded.error, ApiErrorKind::kTransport};
  } else if (out.decoded.apiError) {
    out.failure = failureOf(*out.decoded.apiError);
  }
  return out;
}

namespace {

// The codes of a list refused because the account holds no such domain, or because the name
// cannot be one.
bool noSuchDomain(const std::string& code) {
  return code == "InvalidParameterValue.DomainNotExists" ||
         code == "ResourceNotFound.NoDataOfDomain" || code == "InvalidParameter.DomainInvalid" ||
         code == "InvalidParameter.DomainIdInvalid";
}

}  // namespace

FoundRecords TencentDNSPod::ListRecords(const DomainConfig& entry) {
  FoundRecords found;
  for (std::size_t offset = 0;;) {
    Reply list = call("DescribeRecordList", json{{"Domain", entry.Domain},
                                                 {"Subdomain", entry.Prefix},
                                                 {"RecordType", RecordType(entry.Type)},
                                                 {"Offset", offset},
                                                 {"Limit", kRecordListPage}});
    if (list.decoded.apiError && list.decoded.apiError->Code == "ResourceNotFound.NoDataOfRecord") {
      break;
    }
    if (list.failure && list.decoded.apiError && noSuchDomain(list.decoded.apiError->Code)) {
      list.failure->text = NoDomainError(entry, list.failure->text);
    }
    if (list.failure) return {{}, std::move(list.failure)};
    const std::size_t page = list.decoded.records.size();
    for (TencentRecord& listed : list.decoded.records) {
      if (!SameDnsName(listed.Name, entry.Prefix) || listed.Type != RecordType(entry.Type))
        continue;
      found.records.push_back(ApiRecord{.id = std::to_string(listed.RecordId),
                                        .name = std::move(listed.Name),
                                        .type = std::move(listed.Type),
                                        .value = std::move(listed.Value),
                                        .line = std::move(listed.Line),
                                        .lineId = std::move(listed.LineId),
                                        .ttl = listed.Ttl,
                                        .remark = std::move(listed.Remark)});
    }
    offset += page;
    if (!MorePages(page, offset, list.decoded.totalCount)) break;
    if (offset >= kMaxListedRecords) return {{}, ApiError{TooManyRecordsError(entry)}};
  }
  return found;
}

namespace {

void putLine(json& params, const LineChoice& line) {
  params[line.byId ? "RecordLineId" : "RecordLine"] = line.value;
}

// The id as the API gives it back: a JSON number.
std::uint64_t recordId(const ApiRecord& record) {
  std::uint64_t id = 0;
  for (const char c : record.id) id = id * 10 + static_cast<std::uint64_t>(c - '0');
  return id;
}

}  // namespace

ApiResult TencentDNSPod::ChangeRecord(const DomainConfig& entry, const ApiRecord& record,
                                      const std::string& value) {
  json change{{"Domain", entry.Domain},
              {"SubDomain", entry.Prefix},
              {"RecordId", recordId(record)},
              {"Value", value}};
  putLine(change, ChooseLine(record.line, record.lineId));
  // Without Ttl the API puts the record back to the domain's default TTL.
  if (record.ttl) change["Ttl"] = *record.ttl;
  return call("ModifyDynamicDNS", change).failure;
}

ApiResult TencentDNSPod::CreateRecord(const DomainConfig& entry, const std::string& value) {
  json create{{"Domain", entry.Domain},
              {"SubDomain", entry.Prefix},
              {"RecordType", RecordType(entry.Type)},
              {"Value", value},
              {"Remark", kOwnRemark}};
  putLine(create, ChooseLine(entry.LineFilter()));
  Reply created = call("CreateRecord", create);
  // LimitExceeded.AAAACountLimit and its kin: as many records of the name as the plan allows.
  if (created.decoded.apiError && startsWith(created.decoded.apiError->Code, "LimitExceeded.") &&
      created.decoded.apiError->Code.find("CountLimit") != std::string::npos) {
    return ApiError{RecordLimitError(entry), ApiErrorKind::kAnswer};
  }
  if (created.decoded.apiError &&
      created.decoded.apiError->Code.find("Line") != std::string::npos) {
    return ApiError{UnknownLineError(entry), ApiErrorKind::kAnswer};
  }
  return created.failure;
}

ApiResult TencentDNSPod::DeleteRecord(const DomainConfig& entry, const ApiRecord& record) {
  return call("DeleteRecord", json{{"Domain", entry.Domain}, {"RecordId", recordId(record)}})
      .failure;
}

}  // namespace tovra
