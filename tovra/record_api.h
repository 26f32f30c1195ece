#ifndef TOVRA_RECORD_API_H_
#define TOVRA_RECORD_API_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tovra/config.h"
#include "tovra/ip_text.h"

namespace tovra {

// API replies are small; the cap only stops a broken or hostile server from exhausting memory.
inline constexpr std::size_t kMaxApiReplyBytes = 64u << 20;
// An error message of the API longer than this is cut: it goes to a single STATUS line.
inline constexpr std::size_t kMaxApiMessageBytes = 300;

// The error of a reply that cannot be read: "decode reply: " and what.
inline std::string DecodeError(std::string_view what) {
  return "decode reply: " + std::string(what);
}
// The error of a member that is not what it must be: decode reply: member "name" what.
inline std::string MemberError(std::string_view name, std::string_view what) {
  return DecodeError("member \"" + std::string(name) + "\" " + std::string(what));
}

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

// What SetRecord found and did.
struct RecordWrite {
  std::string previous;  // the value the record held when found; empty when it was not
  std::string line{};    // the record's line as the API names it ("默认"); empty when not found
  bool changed = false;  // a change call brought it to the address
  ApiResult error;       // why the record does not hold the address
};

// What a record holds, or why it cannot be had.
struct RecordLookup {
  std::string value;  // the record's value as the API gives it; empty when error is set
  ApiResult error;
};

// One of DNSPod's APIs as the update run uses it: the legacy token API or Tencent Cloud's
// API 3.0. Implementations are safe to share between concurrent runs.
class RecordApi {
 public:
  virtual ~RecordApi() = default;
  // Brings the first record of type entry.Type named entry.Prefix in entry.Domain to ip,
  // making no change call when it already holds ip. No error means the record holds ip.
  [[nodiscard]] virtual RecordWrite SetRecord(const DomainConfig& entry, const std::string& ip) = 0;
  // Finds the record SetRecord would change and gives its value, making no change call: the
  // same requests and the same errors as SetRecord up to the change.
  [[nodiscard]] virtual RecordLookup LookUpRecord(const DomainConfig& entry) = 0;
  // What stands in the way of the calls now and is for the user to fix, though the client
  // works around it (such as this machine's clock far from the API's); nothing normally.
  virtual Error Problem() const { return std::nullopt; }
};

// What both clients' LookUpRecord and SetRecord do with the record find(&record) finds, a
// Record with a Value: give its value; leave it be when it holds ip in any spelling
// ("2001:DB8:0::1"), since DNSPod locks a record after a few changes that change nothing; else
// change(record).
template <typename Record, typename Find>
RecordLookup LookUpFound(Find find) {
  Record record;
  if (ApiResult failure = find(&record)) return {"", std::move(failure)};
  return {record.Value, std::nullopt};
}
template <typename Record, typename Find, typename Change>
RecordWrite WriteFound(const std::string& ip, Find find, Change change) {
  Record record;
  if (ApiResult failure = find(&record)) return {"", "", false, std::move(failure)};
  if (CanonicalIp(record.Value) == ip) return {record.Value, record.Line, false, std::nullopt};
  ApiResult error = change(record);
  const bool changed = !error;
  return {record.Value, record.Line, changed, std::move(error)};
}

}  // namespace tovra

#endif  // TOVRA_RECORD_API_H_
