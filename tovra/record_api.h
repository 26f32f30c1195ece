#ifndef TOVRA_RECORD_API_H_
#define TOVRA_RECORD_API_H_

#include <optional>
#include <string>

#include "tovra/config.h"

namespace tovra {

// Why a record call failed. Callers that only log test presence; the update run looks at
// loginRefused, since another call with the same credentials only makes things worse.
struct ApiError {
  // Short text for the STATUS line. For a refused login it names the service's code and
  // message and what to check, e.g. "DNSPod refused the login (-1 Login fail): check id and
  // token in tovra.ini". Never holds a credential.
  std::string text;
  // The account refused the credentials or the call rate (a failed login, a blocked or locked
  // account, the API limit): no call can succeed for a while.
  bool loginRefused = false;

  bool operator==(const ApiError&) const = default;
};
using ApiResult = std::optional<ApiError>;

// What a record holds, or why it cannot be had.
struct RecordLookup {
  std::string value;  // the record's value; empty when error is set
  ApiResult error;
};

// One of DNSPod's APIs as the update run uses it: the legacy token API or Tencent Cloud's
// API 3.0. Implementations are safe to share between concurrent runs.
class RecordApi {
 public:
  virtual ~RecordApi() = default;
  // Brings the first record of type entry.Type named entry.Prefix in entry.Domain to ip,
  // making no change call when it already holds ip. No error means the record holds ip.
  [[nodiscard]] virtual ApiResult SetRecord(const DomainConfig& entry, const std::string& ip) = 0;
  // Finds the record SetRecord would change and gives its value, making no change call: the
  // same requests and the same errors as SetRecord up to the change.
  [[nodiscard]] virtual RecordLookup LookUpRecord(const DomainConfig& entry) = 0;
};

}  // namespace tovra

#endif  // TOVRA_RECORD_API_H_
