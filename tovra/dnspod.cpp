#include "tovra/dnspod.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovra {

namespace {

using json = nlohmann::json;

// API replies are small; the cap only stops a broken or hostile server from exhausting memory.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

constexpr char kDecodeError[] = "decode reply: ";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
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

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The member of object that a record member called name takes its value from: the member of
// exactly that name, else the first whose name differs only in ASCII letter case. The object's
// members are kept sorted by name, so "first" means first in byte order, not in the reply.
const json* findMember(const json& object, std::string_view name) {
  const auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoringAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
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
    const json* value = findMember(object, member.name);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) {
      return std::string(kDecodeError) + "member \"" + std::string(member.name) +
             "\" is not a string";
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
  const json* value = findMember(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) {
    return std::string(kDecodeError) + "member \"" + std::string(name) + "\" is not an object";
  }
  return decodeText(*value, members, record);
}

Error parseObject(std::string_view body, json& out) {
  out = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::string(kDecodeError) + "invalid json";
  if (!out.is_object()) return std::string(kDecodeError) + "not a json object";
  return std::nullopt;
}

// The Record.Ddns reply: only the status code is read.
struct DdnsReply {
  std::string Code;
};

constexpr TextMember<DdnsReply> kDdnsStatusMembers[] = {
    {"code", &DdnsReply::Code},
};

}  // namespace

Error DecodeRecordList(std::string_view body, ::tovra::RecordList& list) {
  json reply;
  if (auto error = parseObject(body, reply)) return error;
  if (auto error = decodeObjectMember(reply, "status", kStatusMembers, list.Status)) {
    return error;
  }
  const json* records = findMember(reply, "records");
  if (records == nullptr || records->is_null()) return std::nullopt;
  if (!records->is_array()) {
    return std::string(kDecodeError) + "member \"records\" is not an array";
  }
  list.Records.reserve(records->size());
  for (const json& item : *records) {
    RecordInfo& record = list.Records.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return std::string(kDecodeError) + "an item of \"records\" is not an object";
    }
    if (auto error = decodeText(item, kRecordMembers, record)) return error;
  }
  return std::nullopt;
}

Error DecodeStatusCode(std::string_view body, std::string& code) {
  json parsed;
  if (auto error = parseObject(body, parsed)) return error;
  DdnsReply reply;
  if (auto error = decodeObjectMember(parsed, "status", kDdnsStatusMembers, reply)) return error;
  code = std::move(reply.Code);
  return std::nullopt;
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
  return http.PostForm(url, EncodeForm(form), kMaxReplyBytes);
}

DNSPod::DNSPod(std::string loginToken, std::string apiBase, HttpClient& http)
    : LoginToken(std::move(loginToken)), apiBase(std::move(apiBase)), http(http) {}

Form DNSPod::publicRequest() const {
  return Form{{"login_token", LoginToken}, {"format", "json"}};
}

Error DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = domain;
  HttpReply reply = PostFormRequest(http, apiBase + "/Record.List", form);
  if (reply.error) return reply.error;

  ::tovra::RecordList list;
  if (auto error = DecodeRecordList(reply.body, list)) return error;
  // The service's message may be empty; the error is still an error.
  if (list.Status.Code != "1") return list.Status.Message;

  std::lock_guard<std::mutex> lock(mu);
  RecordList.insert_or_assign(domain, std::move(list));
  return std::nullopt;
}

std::optional<::tovra::RecordList> DNSPod::LoadRecordList(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu);
  const auto it = RecordList.find(domain);
  if (it == RecordList.end()) return std::nullopt;
  return it->second;
}

Error DNSPod::SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                            const std::string& ip) {
  if (auto error = GetRecordList(domain)) return error;
  // An overlapping call may have stored its own list meanwhile; it is just as fresh.
  const std::optional<::tovra::RecordList> list = LoadRecordList(domain);
  if (!list) return "record not found";

  const RecordInfo* found = nullptr;
  for (const RecordInfo& record : list->Records) {
    if (record.Name == subDomain && record.Type == "A") {
      found = &record;
      break;
    }
  }
  if (found == nullptr || found->Id.empty()) return "record not found";
  if (found->Value == ip) return std::nullopt;

  Form form = publicRequest();
  form["domain"] = domain;
  form["record_id"] = found->Id;
  form["sub_domain"] = subDomain;
  form["record_line"] = found->Line;
  form["value"] = ip;
  HttpReply reply = PostFormRequest(http, apiBase + "/Record.Ddns", form);
  if (reply.error) return reply.error;

  std::string code;
  if (auto error = DecodeStatusCode(reply.body, code)) return error;
  if (code != "1") return "update record error";
  return std::nullopt;
}

}  // namespace tovra
