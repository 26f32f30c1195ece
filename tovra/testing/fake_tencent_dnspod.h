#ifndef TOVRA_TEST_FAKE_TENCENT_DNSPOD_H_
#define TOVRA_TEST_FAKE_TENCENT_DNSPOD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tovra/testing/fake_replies.h"
#include "tovra/testing/fake_request.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/served_fake.h"

namespace tovra::test {

struct FakeTencentDNSPodOptions {
  std::string secretId;                   // the one key pair the fake accepts
  std::string secretKey;                  // never printed by the fake
  std::string certName = "server";        // test certificate to serve (see test_certs.h)
  int keepAliveTimeoutSec = 5;            // how long an idle kept-alive connection stays open
  std::size_t keepAliveMaxCount = 5;      // requests served on one kept-alive connection
  int port = 0;                           // 0 for an ephemeral port
  std::string bindAddress = "127.0.0.1";  // the loopback address to listen on
  // The fake's "now" in seconds since the epoch, for the five-minute timestamp window; the
  // system clock when empty.
  std::function<std::int64_t()> clock{};
};

struct FakeTencentDNSPodImpl;  // fake_tencent_dnspod.cpp
extern template class ServedFake<FakeTencentDNSPodImpl>;

// A stand-in for DNSPod's Tencent Cloud API 3.0 on https://127.0.0.1 and an ephemeral port:
// POST / with the actions DescribeRecordList, CreateRecord, ModifyDynamicDNS and DeleteRecord
// over a record table the test sets up. Every request to any path is recorded; its Traffic()
// counts calls by their X-TC-Action header (Count("ModifyDynamicDNS")), and requests refused
// for their signature, key, timestamp or version. Serving starts in the constructor. Safe from
// several threads.
//
// Each request is checked as the real service does, before its action: version 2021-03-23,
// a timestamp within five minutes of the fake's clock (else AuthFailure.SignatureExpire), the
// key pair's id (else AuthFailure.SecretIdNotFound), and a TC3-HMAC-SHA256 signature over at
// least content-type, host and x-tc-action for the service dnspod, recomputed from the headers
// and body as received (else AuthFailure.SignatureFailure). Errors come as HTTP 200 with
// {"Response": {"Error": {"Code", "Message"}, "RequestId"}}. The fake's own answers carry its
// clock in their Date header.
//
// - DescribeRecordList lists the records whose Name is Subdomain, Type RecordType, Line
//   RecordLine and LineId RecordLineId (each when given), or fails with
//   ResourceNotFound.NoDataOfRecord: Limit of them (100 unless given, at most 3000) from
//   Offset, and their total as RecordCountInfo.TotalCount.
// - CreateRecord adds a record of SubDomain ("@" when empty), RecordType and Value on the line
//   RecordLine or RecordLineId names (the id wins), with a fresh RecordId, TTL 600 unless
//   given, Remark as given (empty unless), and Line and LineId both filled from the lines of
//   the domain's plan (fake_lines.h, SetLines); a line outside them fails with
//   InvalidParameter.RecordLineInvalid.
// - ModifyDynamicDNS needs a numeric RecordId of the domain and RecordLine or RecordLineId; it
//   sets Value, the line (as it comes when the table does not know it) and TTL, and a request
//   without Ttl puts TTL back to the domain's default, 600, as the real service does.
// - DeleteRecord removes the record RecordId; an unknown one fails with
//   InvalidParameter.RecordIdInvalid.
class FakeTencentDNSPod : public ServedFake<FakeTencentDNSPodImpl> {
 public:
  explicit FakeTencentDNSPod(FakeTencentDNSPodOptions options);

  // "https://127.0.0.1:PORT", no trailing slash: the API base.
  std::string BaseUrl() const;

  // Sets a domain's records: a JSON array, normally of Record() objects; any member and any
  // JSON type may be used to build odd replies.
  void SetRecords(const std::string& domain, nlohmann::json records);
  // The domain's records as they stand now; null for an unknown domain.
  nlohmann::json Records(const std::string& domain) const;
  // Restricts domain's plan to the lines named (of KnownLines()): CreateRecord refuses others.
  void SetLines(const std::string& domain, std::vector<std::string> names);
  // A record as DescribeRecordList lists it, the members the client does not use filled in,
  // LineId that of line (empty for a line the fakes do not know).
  static nlohmann::json Record(std::uint64_t id, const std::string& name, const std::string& type,
                               const std::string& value, std::int64_t ttl = 600,
                               const std::string& line = "默认");

  // Answers every request, or every request of an action (e.g. "ModifyDynamicDNS"), per
  // reply, as FakeDNSPod does. An action's override wins over the general one.
  void SetOverride(FakeReply reply);
  void SetOverride(const std::string& action, FakeReply reply);
  void ClearOverrides();
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_TENCENT_DNSPOD_H_
