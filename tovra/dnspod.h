#ifndef TOVRA_DNSPOD_H_
#define TOVRA_DNSPOD_H_

#include <cstddef>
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
  // info.records_num: how many records the query matches over all pages; nothing when the
  // reply does not say (a string or a number of decimal digits).
  std::optional<std::size_t> RecordsNum;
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

// Decodes the "status" object of a reply (Record.Ddns), with the same member matching and
// failures as DecodeRecordList for its code; the message is read where it is a string and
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

// The id of the record a Record.Create reply names ("record": {"id": ...}), digits only;
// empty when it names none.
std::string CreatedRecordId(std::string_view body);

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

  // The records of entry's name and type, from Record.List asked for that name and type, page
  // by page (offset, length) to the total the reply gives. A refused login comes back as
  // ApiErrorKind::kRefusal.
  [[nodiscard]] FoundRecords ListRecords(const DomainConfig& entry) override;
  // An "A" record through Record.Ddns, an "AAAA" record through Record.Modify, which changes
  // its value and keeps its line, TTL and state.
  [[nodiscard]] ApiResult ChangeRecord(const DomainConfig& entry, const ApiRecord& record,
                                       const std::string& value) override;
  // Record.Create on entry's line, by name or id, then Record.Remark of the new record; a
  // record whose remark fails is removed again.
  [[nodiscard]] ApiResult CreateRecord(const DomainConfig& entry,
                                       const std::string& value) override;
  // Record.Remove.
  [[nodiscard]] ApiResult DeleteRecord(const DomainConfig& entry, const ApiRecord& record) override;

 private:
  struct FetchedList {
    RecordList list;
    ApiResult failure;
  };

  // The common parameters of every call: login_token and format=json.
  Form publicRequest() const;
  // One page of Record.List for entry's name and type, from offset; DNSPod's "no records"
  // (code 10) is an empty list.
  [[nodiscard]] FetchedList GetRecordList(const DomainConfig& entry, std::size_t offset);
  // POSTs form to path, again after a pause while the API refuses the request rate.
  [[nodiscard]] HttpReply post(const std::string& path, const Form& form);
  // A call that changes records: Record.Ddns, Modify, Create, Remark or Remove with form; what
  // failed names what, such as "update record error". createdId, when given, takes the id of
  // the record a Record.Create reply names (empty when it names none).
  [[nodiscard]] ApiResult postChange(const std::string& path, const Form& form,
                                     const DomainConfig& entry, const std::string& what,
                                     std::string* createdId = nullptr);

  const std::string loginToken;
  const std::string apiBase;
  HttpClient& http;
};

}  // namespace tovra

#endif  // TOVRA_DNSPOD_H_
