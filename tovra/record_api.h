#ifndef TOVRA_RECORD_API_H_
#define TOVRA_RECORD_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovra/config.h"

namespace tovra {

// What a failed record call heard from the API, which decides what the update run does next.
enum class ApiErrorKind {
  // The account refused the credentials or the call rate (a failed login, a blocked or locked
  // account, the API limit): no call can succeed for a while, and another one with the same
  // credentials only makes things worse.
  kRefusal,
  // The API answered and said no for this record (no such record, a change it refused): the
  // account is fine.
  kAnswer,
  // No answer of the API's own: no connection, TLS, a time-out, or a reply it could not have
  // sent (not its JSON). Nothing is known about the account.
  kTransport,
  // No call was made for it: the record cannot be brought to its value from this side (a
  // section to fix, an address the internet cannot reach, no address to give a host part to,
  // records no plan can bring to the values). Nothing is known about the account.
  kNoCall,
};

// Why a record call failed. Callers that only log test presence; the update run looks at kind.
struct ApiError {
  // Short text for the STATUS line. For a refused login it names the service's code and
  // message and what to check, e.g. "DNSPod refused the login (-1 Login fail): check id and
  // token in tovra.ini". Never holds a credential.
  std::string text;
  ApiErrorKind kind = ApiErrorKind::kAnswer;

  bool Refused() const { return kind == ApiErrorKind::kRefusal; }
  bool operator==(const ApiError&) const = default;
};
using ApiResult = std::optional<ApiError>;

// The remark DNSPod keeps with every record tovra creates: an address set changes and deletes
// only the records that carry it.
inline constexpr const char* kOwnRemark = "tovra";

// A record as the API lists it: what the update needs to keep it, change it or delete it.
struct ApiRecord {
  std::string id;      // the API's record id, as text
  std::string name;    // the host record inside the zone ("www", "@")
  std::string type;    // "A", "AAAA"
  std::string value;   // as the API gives it
  std::string line;    // the line's name ("默认"); may be empty
  std::string lineId;  // the line's id ("0", "10=1"); may be empty
  std::optional<std::int64_t> ttl{};
  bool enabled = true;
  std::string remark{};  // the note DNSPod keeps with the record; kOwnRemark on tovra's own

  bool operator==(const ApiRecord&) const = default;
};

// The records of one name and type, or why they cannot be had.
struct FoundRecords {
  std::vector<ApiRecord> records;  // in the API's order; empty when there are none
  ApiResult error;
};

// One of DNSPod's APIs as the update run uses it: the legacy token API or Tencent Cloud's
// API 3.0. Each knows four calls; what to call is the record plan's to decide. Implementations
// are safe to share between concurrent runs.
class RecordApi {
 public:
  virtual ~RecordApi() = default;
  // The records named entry.Prefix of type entry.Type in entry.Domain, on every line, in the
  // API's order. None is no error.
  [[nodiscard]] virtual FoundRecords ListRecords(const DomainConfig& entry) = 0;
  // Brings record, as ListRecords found it, to value; it keeps its line, TTL and state.
  [[nodiscard]] virtual ApiResult ChangeRecord(const DomainConfig& entry, const ApiRecord& record,
                                               const std::string& value) = 0;
  // Adds a record of entry's name and type holding value, on entry.LineFilter() (the default
  // line when empty), with the domain's default TTL and the remark kOwnRemark.
  [[nodiscard]] virtual ApiResult CreateRecord(const DomainConfig& entry,
                                               const std::string& value) = 0;
  // Removes record, as ListRecords found it for entry.
  [[nodiscard]] virtual ApiResult DeleteRecord(const DomainConfig& entry,
                                               const ApiRecord& record) = 0;
  // What stands in the way of the calls now and is for the user to fix, though the client
  // works around it (such as this machine's clock far from the API's); nothing normally.
  virtual Error Problem() const { return std::nullopt; }
};

}  // namespace tovra

#endif  // TOVRA_RECORD_API_H_
