#include "tovra/dnspod.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "tovra/api_shared.h"
#include "tovra/json_text.h"
#include "tovra/text.h"

namespace tovra {

namespace {

using json = nlohmann::json;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// One text field of a reply record and the JSON member it is read from.
template <typename Record>
struct TextMember {
  std::string_view name;
  std::string Record::*field;
};

// Fills the text fields of record from object. A missing or null member leaves its field
// empty; any value other than a string is an error naming the member.
template <typename Record, std::size_t N>
Error decodeText(const json& object, const TextMember<Record> (&members)[N], Record& record) {
  for (const auto& member : members) {
    const json* value = FindMember(object, member.name);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) {
      return MemberError(member.name, "is not a string");
    }
    record.*member.field = value->get<std::string>();
  }
  return std::nullopt;
}

constexpr TextMember<StatusInfo> kStatusMembers[] = {
    {"code", &StatusInfo::Code},
    {"message", &StatusInfo::Message},
    {"created_at", &StatusInfo::CreatedAt},
};

constexpr TextMember<RecordInfo> kRecordMembers[] = {
    {"id", &RecordInfo::Id},
    {"ttl", &RecordInfo::Ttl},
    {"value", &RecordInfo::Value},
    {"enabled", &RecordInfo::Enabled},
    {"status", &RecordInfo::Status},
    {"updated_on", &RecordInfo::UpdatedOn},
    {"name", &RecordInfo::Name},
    {"line", &RecordInfo::Line},
    {"line_id", &RecordInfo::LineId},
    {"type", &RecordInfo::Type},
    {"monitor_status", &RecordInfo::MonitorStatus},
    {"remark", &RecordInfo::Remark},
    {"use_aqb", &RecordInfo::UseAqb},
    {"mx", &RecordInfo::Mx},
};

// Fills record from the member name of object, which must hold an object or null.
template <typename Record, std::size_t N>
Error decodeObjectMember(const json& object, std::string_view name,
                         const TextMember<Record> (&members)[N], Record& record) {
  const json* value = FindMember(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) {
    return MemberError(name, "is not an object");
  }
  return decodeText(*value, members, record);
}

// The Record.Ddns reply: only the status code is read.
struct DdnsReply {
  std::string Code;
};

constexpr TextMember<DdnsReply> kDdnsStatusMembers[] = {
    {"code", &DdnsReply::Code},
};

// info.records_num of reply, when it is there as a count.
Error decodeRecordsNum(const json& reply, std::optional<std::size_t>& out) {
  const json* info = FindMember(reply, "info");
  if (info == nullptr || !info->is_object()) return std::nullopt;
  const json* number = FindMember(*info, "records_num");
  if (number == nullptr || number->is_null()) return std::nullopt;
  if (number->is_number_unsigned()) {
    out = number->get<std::size_t>();
    return std::nullopt;
  }
  const std::string text = number->is_string() ? number->get<std::string>() : "";
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return MemberError("records_num", "is not a count");
  }
  out = std::stoul(text);
  return std::nullopt;
}

// Fills list from body; on failure list may be partly filled.
Error fillRecordList(std::string_view body, RecordList& list) {
  json reply;
  if (Error error = ParseJsonObject(body, reply)) return error;
  if (Error error = decodeObjectMember(reply, "status", kStatusMembers, list.Status)) {
    return error;
  }
  if (Error error = decodeRecordsNum(reply, list.RecordsNum)) return error;
  const json* records = FindMember(reply, "records");
  if (records == nullptr || records->is_null()) return std::nullopt;
  if (!records->is_array()) {
    return MemberError("records", "is not an array");
  }
  list.Records.reserve(records->size());
  for (const json& item : *records) {
    RecordInfo& record = list.Records.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return DecodeError("an item of \"records\" is not an object");
    }
    if (Error error = decodeText(item, kRecordMembers, record)) return error;
  }
  return std::nullopt;
}

}  // namespace

DecodedRecordList DecodeRecordList(std::string_view body) {
  DecodedRecordList decoded;
  decoded.error = fillRecordList(body, decoded.list);
  return decoded;
}

DecodedStatus DecodeStatus(std::string_view body) {
  DecodedStatus decoded;
  json parsed;
  if (Error error = ParseJsonObject(body, parsed)) return {{}, error};
  DdnsReply reply;
  if (Error error = decodeObjectMember(parsed, "status", kDdnsStatusMembers, reply)) {
    return {{}, error};
  }
  decoded.status.Code = std::move(reply.Code);
  const json* status = FindMember(parsed, "status");
  if (status != nullptr && status->is_object()) {
    const json* message = FindMember(*status, "message");
    if (message != nullptr && message->is_string()) {
      decoded.status.Message = message->get<std::string>();
    }
  }
  return decoded;
}

std::string CreatedRecordId(std::string_view body) {
  json parsed;
  if (ParseJsonObject(body, parsed)) return "";
  const json* record = FindMember(parsed, "record");
  if (record == nullptr || !record->is_object()) return "";
  const json* id = FindMember(*record, "id");
  if (id == nullptr) return "";
  if (id->is_number_unsigned()) return id->dump();
  if (!id->is_string()) return "";
  std::string text = id->get<std::string>();
  // The id goes back in a form: only digits, as DNSPod's ids are.
  if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

std::optional<ApiError> LoginRefusal(const StatusInfo& status) {
  // Another call with the same token only counts towards the block: DNSPod locks an account's
  // API logins for an hour after too many failed ones.
  static constexpr const char* kRefusals[] = {"-1", "-2", "-8", "83", "85"};
  if (std::find(std::begin(kRefusals), std::end(kRefusals), status.Code) == std::end(kRefusals)) {
    return std::nullopt;
  }
  std::string text = "DNSPod refused the login (" + status.Code;
  if (!status.Message.empty()) text += " " + status.Message;
  text += ")";
  if (status.Code == "-1") text += ": check id and token in tovra.ini";
  return ApiError{std::move(text), ApiErrorKind::kRefusal};
}

std::string EncodeForm(const Form& form) {
  // std::map already iterates its keys in ascending byte order.
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    appendEscaped(out, key);
    out += '=';
    appendEscaped(out, value);
  }
  return out;
}

HttpReply PostFormRequest(HttpClient& http, const std::string& url, const Form& form) {
  return http.PostForm(url, EncodeForm(form), kMaxApiReplyBytes);
}

DNSPod::DNSPod(std::string loginToken, std::string apiBase, HttpClient& http)
    : loginToken(std::move(loginToken)), apiBase(std::move(apiBase)), http(http) {}

Form DNSPod::publicRequest() const { return Form{{"login_token", loginToken}, {"format", "json"}}; }

namespace {

// Whether text holds what, ASCII letters in either case.
bool containsIgnoringCase(std::string_view text, std::string_view what) {
  const auto lower = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), what.begin(), what.end(), lower) != text.end();
}

// Whether a reply says that the API refused the request rate: HTTP 429, or a status message
// that says so.
bool rateLimited(const HttpReply& reply) {
  if (reply.error) return false;
  if (reply.status == 429) return true;
  // Most replies say nothing of the kind: they are not decoded twice to find that out.
  if (!containsIgnoringCase(reply.body, "too many requests")) return false;
  return containsIgnoringCase(DecodeStatus(reply.body).status.Message, "too many requests");
}

void putLine(Form& form, const LineChoice& line) {
  form[line.byId ? "record_line_id" : "record_line"] = line.value;
}

}  // namespace

HttpReply DNSPod::post(const std::string& path, const Form& form) {
  return RetryRateLimited([&] { return PostFormRequest(http, apiBase + path, form); }, rateLimited);
}

DNSPod::FetchedList DNSPod::GetRecordList(const DomainConfig& entry, std::size_t offset) {
  Form form = publicRequest();
  form["domain"] = entry.Domain;
  form["sub_domain"] = entry.Prefix;
  form["record_type"] = RecordType(entry.Type);
  form["offset"] = std::to_string(offset);
  form["length"] = std::to_string(kRecordListPage);
  HttpReply reply = post("/Record.List", form);
  if (reply.error) return {{}, ApiError{*reply.error, ApiErrorKind::kTransport}};

  DecodedRecordList decoded = DecodeRecordList(reply.body);
  if (decoded.error) return {{}, ApiError{*decoded.error, ApiErrorKind::kTransport}};
  if (std::optional<ApiError> refusal = LoginRefusal(decoded.list.Status)) return {{}, refusal};
  // Code 10: nothing matches the name and type.
  if (decoded.list.Status.Code == "10") return {};
  // Code 6: the account has no such domain.
  if (decoded.list.Status.Code == "6") {
    return {{}, ApiError{NoDomainError(entry, decoded.list.Status.Message)}};
  }
  // The service's message may be empty; the error is still an error.
  if (decoded.list.Status.Code != "1") return {{}, ApiError{decoded.list.Status.Message}};
  return {std::move(decoded.list), std::nullopt};
}

namespace {

// Adds the records of page that are entry's name and type to found.
void takeRecords(const DomainConfig& entry, std::vector<RecordInfo>& page, FoundRecords& found) {
  for (RecordInfo& listed : page) {
    // A record without an id cannot be changed or removed.
    if (!SameDnsName(listed.Name, entry.Prefix) || listed.Type != RecordType(entry.Type) ||
        listed.Id.empty())
      continue;
    ApiRecord& record = found.records.emplace_back();
    record.id = std::move(listed.Id);
    record.name = std::move(listed.Name);
    record.type = std::move(listed.Type);
    record.value = std::move(listed.Value);
    record.line = std::move(listed.Line);
    record.lineId = std::move(listed.LineId);
    // A TTL the API gives in another form is left out: the record keeps it, whatever it is.
    record.ttl = ParseDecimal(listed.Ttl, 999999999);
    record.enabled = listed.Enabled != "0";
    record.remark = std::move(listed.Remark);
  }
}

}  // namespace

FoundRecords DNSPod::ListRecords(const DomainConfig& entry) {
  FoundRecords found;
  for (std::size_t offset = 0;;) {
    FetchedList fetched = GetRecordList(entry, offset);
    if (fetched.failure) return {{}, std::move(fetched.failure)};
    const std::size_t page = fetched.list.Records.size();
    takeRecords(entry, fetched.list.Records, found);
    offset += page;
    if (!MorePages(page, offset, fetched.list.RecordsNum)) break;
    if (offset >= kMaxListedRecords) return {{}, ApiError{TooManyRecordsError(entry)}};
  }
  return found;
}

ApiResult DNSPod::ChangeRecord(const DomainConfig& entry, const ApiRecord& record,
                               const std::string& value) {
  Form form = publicRequest();
  form["domain"] = entry.Domain;
  form["record_id"] = record.id;
  form["sub_domain"] = entry.Prefix;
  putLine(form, ChooseLine(record.line, record.lineId));
  form["value"] = value;
  if (entry.Type == IpFamily::kV4)
    return postChange("/Record.Ddns", form, entry, "update record error");
  // Record.Modify sets every field it is given and resets the others, so the record's own
  // type, TTL and state go with the new value.
  form["record_type"] = RecordType(entry.Type);
  if (record.ttl) form["ttl"] = std::to_string(*record.ttl);
  if (!record.enabled) form["status"] = "disable";
  return postChange("/Record.Modify", form, entry, "update record error");
}

ApiResult DNSPod::CreateRecord(const DomainConfig& entry, const std::string& value) {
  Form form = publicRequest();
  form["domain"] = entry.Domain;
  form["sub_domain"] = entry.Prefix;
  form["record_type"] = RecordType(entry.Type);
  putLine(form, ChooseLine(entry.LineFilter()));
  form["value"] = value;
  // Record.Create takes no remark: Record.Remark gives the new record tovra's.
  std::string id;
  if (ApiResult error = postChange("/Record.Create", form, entry, "create record error", &id)) {
    return error;
  }
  if (id.empty()) {
    return ApiError{"create record error: DNSPod named no id for the record of " + value +
                    ", which has no remark \"" + kOwnRemark + "\""};
  }
  Form remark = publicRequest();
  remark["domain"] = entry.Domain;
  remark["record_id"] = id;
  remark["remark"] = kOwnRemark;
  ApiResult refused = postChange("/Record.Remark", remark, entry, "remark record error");
  if (!refused) return std::nullopt;
  if (refused->Refused()) return refused;
  // A record of the set without the remark would be left alone for good: it goes again.
  ApiRecord made;
  made.id = id;
  const bool removed = !DeleteRecord(entry, made);
  refused->text += removed ? ": the record of " + value + " was removed again"
                           : ": the record of " + value + " has no remark \"" + kOwnRemark + "\"";
  return refused;
}

ApiResult DNSPod::DeleteRecord(const DomainConfig& entry, const ApiRecord& record) {
  Form form = publicRequest();
  form["domain"] = entry.Domain;
  form["record_id"] = record.id;
  return postChange("/Record.Remove", form, entry, "remove record error");
}

ApiResult DNSPod::postChange(const std::string& path, const Form& form, const DomainConfig& entry,
                             const std::string& what, std::string* createdId) {
  HttpReply reply = post(path, form);
  if (reply.error) return ApiError{*reply.error, ApiErrorKind::kTransport};

  const DecodedStatus status = DecodeStatus(reply.body);
  if (status.error) return ApiError{*status.error, ApiErrorKind::kTransport};
  if (std::optional<ApiError> refusal = LoginRefusal(status.status)) return refusal;
  // Code 26: the line is not one of the domain's.
  if (status.status.Code == "26") return ApiError{UnknownLineError(entry)};
  // Code 25: the records of the name, type and line are as many as the plan allows.
  if (status.status.Code == "25") return ApiError{RecordLimitError(entry)};
  if (status.status.Code != "1") return ApiError{what};
  if (createdId != nullptr) *createdId = CreatedRecordId(reply.body);
  return std::nullopt;
}

}  // namespace tovra
