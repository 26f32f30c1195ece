#ifndef TOVRA_TENCENT_DNSPOD_H_
#define TOVRA_TENCENT_DNSPOD_H_

#include <atomic>
#include <cstdint>
#include <functional>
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
struct Api3Record {
  std::uint64_t RecordId = 0;
  std::string Name;
  std::string Type;
  std::string Value;
  std::string Line;    // the line's name, e.g. "默认"
  std::string LineId;  // e.g. "0"
  std::optional<std::int64_t> Ttl;
};

// The "Error" member of a reply's "Response".
struct Api3Error {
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
struct DecodedApi3Reply {
  std::vector<Api3Record> records;    // the items of Response.RecordList
  std::optional<Api3Error> apiError;  // the reply's Response.Error, when it has one
  Error error;
};
[[nodiscard]] DecodedApi3Reply DecodeApi3Reply(std::string_view body);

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

  // DescribeRecordList for the entry's name and type, then ModifyDynamicDNS on the first
  // record whose Name and Type match exactly, unless its Value already is ip. The record keeps
  // its line and TTL. Error texts never hold the key pair. A call refused as expired
  // (AuthFailure.SignatureExpire) is signed again at once by the server's time, read from the
  // reply's Date header, and so is every later call.
  [[nodiscard]] ApiResult SetRecord(const DomainConfig& entry, const std::string& ip) override;
  // The value of the record SetRecord would change, from a fresh DescribeRecordList.
  [[nodiscard]] RecordLookup LookUpRecord(const DomainConfig& entry) override;
  // The server's time minus this machine's, in seconds, as last measured from a call refused
  // as expired; 0 until then.
  std::int64_t ClockOffset() const override { return clockOffset.load(); }

 private:
  // DescribeRecordList for entry, and a copy of the first record of its name and type.
  [[nodiscard]] ApiResult findRecord(const DomainConfig& entry, Api3Record* record);
  struct Reply {
    DecodedApi3Reply decoded;
    ApiResult failure;            // transport, decoding or Response.Error
    std::int64_t serverTime = 0;  // the reply's Date; 0 when it has none that reads
  };
  Reply call(const std::string& action, const nlohmann::json& params);
  Reply send(const std::string& action, const std::string& body);
  ApiError failureOf(const Api3Error& error) const;
  // text on one line, the secret key masked should a reply ever echo it.
  std::string printable(std::string text) const;

  const std::string secretId;
  std::string secretKey;  // not const, so that the destructor can wipe it
  const std::string apiBase;
  const std::string host;  // apiBase's host[:port], the signed Host header
  HttpClient& http;
  const Clock clock;
  std::atomic<std::int64_t> clockOffset{0};  // added to clock() for every signature
};

}  // namespace tovra

#endif  // TOVRA_TENCENT_DNSPOD_H_
