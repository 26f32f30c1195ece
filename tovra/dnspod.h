#ifndef TOVRA_DNSPOD_H_
#define TOVRA_DNSPOD_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/record_api.h"

namespace tovra {

// The "status" member of every API reply; Code "1" means success.
struct StatusInfo {
  std::string Code;
  std::string Message;
  std::string CreatedAt;
};

struct RecordInfo {
  std::string Id;
  std::string Ttl;
  std::string Value;
  std::string Enabled;
  std::string Status;
  std::string UpdatedOn;
  std::string Name;
  std::string Line;
  std::string LineId;
  std::string Type;
  std::string MonitorStatus;
  std::string Remark;
  std::string UseAqb;
  std::string Mx;
};

// The decoded reply of Record.List.
struct RecordList {
  StatusInfo Status;
  std::vector<RecordInfo> Records;
};

// Decodes a Record.List reply. Members match their names exactly, else ignoring
// ASCII letter case; a missing or null member leaves its field empty; members no field names
// are skipped whatever they hold. Inside strings a lone surrogate escape and a byte that is
// not UTF-8 become U+FFFD. Fails when body is not a JSON object or a member has the wrong JSON
// type (list may then be partly filled); the error never holds the body.
struct DecodedRecordList {
  RecordList list;
  Error error;
};
[[nodiscard]] DecodedRecordList DecodeRecordList(std::string_view body);

// Decodes the "code" of the "status" object of a reply (Record.Ddns), with the same member
// matching and failures as DecodeRecordList.
struct DecodedStatusCode {
  std::string code;
  Error error;
};
[[nodiscard]] DecodedStatusCode DecodeStatusCode(std::string_view body);

// DecodeStatusCode with the status message too, which is read where it is a string and
// otherwise left empty, so that it never fails a reply the code alone would pass.
struct DecodedStatus {
  StatusInfo status;
  Error error;
};
[[nodiscard]] DecodedStatus DecodeStatus(std::string_view body);

using Form = std::map<std::string, std::string>;

// The form as a request body: keys in byte order, "+" for space, %XX for all but [A-Za-z0-9-_.~].
std::string EncodeForm(const Form& form);

// POSTs the encoded form to url and returns the whole reply body, whatever its status code.
[[nodiscard]] HttpReply PostFormRequest(HttpClient& http, const std::string& url, const Form& form);

// The ApiError of a reply whose status code is an account-level refusal (a failed login, an
// exceeded API limit, a blocked or locked account, login region protection); nothing for any
// other code.
std::optional<ApiError> LoginRefusal(const StatusInfo& status);

// The DNSPod API client, DNSPod's legacy token API. Safe to share between concurrent runs;
// not copyable.
class DNSPod : public RecordApi {
 public:
  // apiBase is "https://" and the API host; http must outlive the client.
  DNSPod(std::string loginToken, std::string apiBase, HttpClient& http);
  DNSPod(const DNSPod&) = delete;
  DNSPod& operator=(const DNSPod&) = delete;

  // Brings the first record of entry.Type named entry.Prefix in the domain's Record.List to
  // ip: an "A" record through Record.Ddns, an "AAAA" record through Record.Modify, which
  // changes its value and keeps its line, TTL and state. No change call is made when the
  // record holds ip already. A refused login comes back as ApiErrorKind::kRefusal.
  [[nodiscard]] RecordWrite SetRecord(const DomainConfig& entry, const std::string& ip) override;
  // The value of the record SetRecord would change, from a fresh Record.List.
  [[nodiscard]] RecordLookup LookUpRecord(const DomainConfig& entry) override;

 private:
  struct FetchedList {
    RecordList list;
    ApiResult failure;
  };

  // The common parameters of every call: login_token and format=json.
  Form publicRequest() const;
  // Record.List for the domain.
  [[nodiscard]] FetchedList GetRecordList(const std::string& domain);
  // Record.List for entry's domain, and a copy of the first record of its name and type.
  [[nodiscard]] ApiResult findRecord(const DomainConfig& entry, RecordInfo* record);
  // The change call that brings the found record to ip.
  [[nodiscard]] ApiResult changeRecord(const DomainConfig& entry, const RecordInfo& record,
                                       const std::string& ip);
  // Record.Ddns or Record.Modify with form.
  [[nodiscard]] ApiResult postChange(const std::string& path, const Form& form);

  const std::string loginToken;
  const std::string apiBase;
  HttpClient& http;
};

}  // namespace tovra

#endif  // TOVRA_DNSPOD_H_
