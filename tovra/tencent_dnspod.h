#ifndef TOVRA_TENCENT_DNSPOD_H_
#define TOVRA_TENCENT_DNSPOD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/record_api.h"

namespace tovra {

// One item of a DescribeRecordList reply: the members an update uses.
struct TencentRecord {
  std::uint64_t RecordId = 0;
  std::string Name;
  std::string Type;
  std::string Value;
  std::string Line;    // the line's name, e.g. "默认"
  std::string LineId;  // e.g. "0"
  std::optional<std::int64_t> Ttl;
  std::string Remark;
};

// The "Error" member of a reply's "Response".
struct TencentError {
  std::string Code;
  std::string Message;
};

// A decoded API 3.0 reply ({"Response": {...}}). Members match their names exactly, else
// ignoring ASCII letter case; unknown members are skipped whatever they hold; strings that are
// not UTF-8 are read with U+FFFD in place of the bad bytes. Loose where the API is: TTL may be
// a number or a string of digits, Line and LineId may be null or missing, LineId a number.
// Strict where it matters: each item of RecordList needs RecordId as a whole number and Name,
// Type and Value as strings, else the reply fails. error is set when the reply cannot be read
// (records may then be partly filled) and never holds the body.
struct DecodedTencentReply {
  std::vector<TencentRecord> records;  // the items of Response.RecordList
  // Response.RecordCountInfo.TotalCount: the records the query matches over all pages.
  std::optional<std::size_t> totalCount;
  std::optional<TencentError> apiError;  // the reply's Response.Error, when it has one
  Error error;
};
[[nodiscard]] DecodedTencentReply DecodeTencentReply(std::string_view body);

// The DNSPod client over Tencent Cloud's API 3.0 (version 2021-03-23), every request signed
// with TC3-HMAC-SHA256. Safe to share between concurrent runs; not copyable.
class TencentDNSPod : public RecordApi {
 public:
  // Seconds since the epoch, the signature's timestamp.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t SystemSeconds();

  // apiBase is "https://" and the API host, with ":port" when not 443; http must outlive the
  // client. secretKey only ever enters a signature.
  TencentDNSPod(std::string secretId, std::string secretKey, std::string apiBase, HttpClient& http,
                Clock clock = SystemSeconds);
  // Wipes the client's copy of the key.
  ~TencentDNSPod() override;
  TencentDNSPod(const TencentDNSPod&) = delete;
  TencentDNSPod& operator=(const TencentDNSPod&) = delete;

  // DescribeRecordList for the entry's name and type, page by page (Offset, Limit) to the
  // TotalCount the reply gives; DNSPod's "no such records" is an empty list. Every call's
  // error texts never hold the key pair. A call refused as expired
  // (AuthFailure.SignatureExpire) is signed again at once by the server's time, read from that
  // reply's Date header, and so is every later call until this machine's clock agrees with the
  // server's again (within a minute): from then on the local clock signs again. A call refused
  // for the request rate (RequestLimitExceeded) is sent again after a short pause.
  [[nodiscard]] FoundRecords ListRecords(const DomainConfig& entry) override;
  // ModifyDynamicDNS: the record keeps its line and TTL.
  [[nodiscard]] ApiResult ChangeRecord(const DomainConfig& entry, const ApiRecord& record,
                                       const std::string& value) override;
  // CreateRecord on entry's line, by name or id.
  [[nodiscard]] ApiResult CreateRecord(const DomainConfig& entry,
                                       const std::string& value) override;
  // DeleteRecord.
  [[nodiscard]] ApiResult DeleteRecord(const DomainConfig& entry, const ApiRecord& record) override;
  // While requests are signed by the server's time: "this machine's clock is off by N seconds
  // (behind DNSPod's): check its time service" ("ahead of" when it is ahead).
  Error Problem() const override;

 private:
  struct Reply {
    DecodedTencentReply decoded;
    ApiResult failure;            // transport, decoding or Response.Error
    std::int64_t serverTime = 0;  // the reply's Date; 0 when it has none that reads
  };
  // The action with params, signed again by the server's time once when it says the request
  // expired, and sent again after a pause while it refuses the request rate.
  Reply call(const std::string& action, const nlohmann::json& params);
  Reply callOnce(const std::string& action, const std::string& body);
  Reply send(const std::string& action, const std::string& body);
  ApiError failureOf(const TencentError& error) const;
  // text on one line, the secret key masked should a reply ever echo it.
  std::string printable(std::string text) const;
  // The time to sign by: the server's as last measured, carried forward on the steady clock,
  // unless the local clock agrees with it again.
  std::int64_t signingTime() const;
  // Seconds the server's clock is ahead of local, the local clock's reading; 0 when they agree.
  std::int64_t clockOffset(std::int64_t local) const;

  const std::string secretId;
  std::string secretKey;  // not const, so that the destructor can wipe it
  const std::string apiBase;
  const std::string host;  // apiBase's host[:port], the signed Host header
  HttpClient& http;
  const Clock clock;

  // The server's time as a SignatureExpire answer gave it, and when on the steady clock.
  struct ServerTime {
    std::int64_t seconds = 0;
    std::chrono::steady_clock::time_point at;
    // The offset the status names. Whole-second clocks read a moment apart make the live
    // figure wobble by a second; a line for every wobble would be noise.
    std::optional<std::int64_t> shown;
  };
  mutable std::mutex clockMu;
  // Guarded by clockMu; dropped once the local clock agrees again.
  mutable std::optional<ServerTime> serverTime;
};

}  // namespace tovra

#endif  // TOVRA_TENCENT_DNSPOD_H_
