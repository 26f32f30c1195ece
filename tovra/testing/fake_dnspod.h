#ifndef TOVRA_TEST_FAKE_DNSPOD_H_
#define TOVRA_TEST_FAKE_DNSPOD_H_

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tovra/testing/fake_replies.h"
#include "tovra/testing/fake_request.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/served_fake.h"

namespace tovra::test {

// Decodes an application/x-www-form-urlencoded body: "+" is a space, %XX a byte. A malformed
// escape is kept as it stands; a repeated key keeps its first value.
std::map<std::string, std::string> DecodeForm(const std::string& body);

struct FakeDNSPodOptions {
  std::string loginToken;             // the only token the fake accepts
  bool plainHttp = false;             // serve http:// instead of https://
  std::string certName = "server";    // test certificate to serve (see test_certs.h)
  int keepAliveTimeoutSec = 5;        // how long an idle kept-alive connection stays open
  std::size_t keepAliveMaxCount = 5;  // requests served on one kept-alive connection
  int port = 0;  // 0 for an ephemeral port; a stopped fake's port brings it back at its address
  std::string bindAddress = "127.0.0.1";  // the loopback address to listen on
};

struct FakeDNSPodImpl;  // fake_dnspod.cpp
extern template class ServedFake<FakeDNSPodImpl>;

// A stand-in for the DNSPod API on 127.0.0.1 and an ephemeral port: POST /Record.List,
// /Record.Create, /Record.Remark, /Record.Remove, /Record.Ddns and /Record.Modify over a record
// table the test sets up; every request to any path, with any method, is recorded. Its
// Traffic() counts calls by path (Count("/Record.Ddns")), and wrong tokens refused. Serving
// starts in the constructor. Safe from several threads.
//
// Replies follow DNSPod's status convention: a wrong login_token gives code "-1" "Login
// failed", an unknown domain code "6", an unknown record_id code "8", a missing parameter code
// "-15", an unknown path HTTP 404 with code "-1".
// - Record.List lists the domain's records, of sub_domain, record_type, record_line and
//   record_line_id only when given; filters that match nothing give code "10" "No records".
//   Like DNSPod it gives at most 3000 records, length of them from offset, and their total
//   as info.records_num.
// - Record.Create adds a record of sub_domain ("@" when empty), record_type and value on the
//   line record_line or record_line_id names (the id wins), with a fresh id, ttl "600" unless
//   given, and line and line_id both filled from the lines of the domain's plan
//   (fake_lines.h, SetLines); a line outside them gives code "26" "Record line invalid".
//   Like DNSPod's, it takes no remark: the new record's "remark" is empty.
// - Record.Remark sets the "remark" of the record record_id to remark.
// - Record.Remove removes the record record_id.
// - Record.Ddns sets the record's "value"; Record.Modify, like DNSPod, sets name, type and
//   value and resets what it is not given: "ttl" to "600" and "enabled" to "1" unless
//   status=disable. Both set the line when given, as it comes when the table does not know it.
//
// Stop and the destructor return promptly even with a delayed or stalled reply pending or a
// kept-alive TLS connection open. Over plainHttp an idle kept-alive connection that a client
// still holds delays them by up to keepAliveTimeoutSec, so destroy such clients first.
class FakeDNSPod : public ServedFake<FakeDNSPodImpl> {
 public:
  explicit FakeDNSPod(FakeDNSPodOptions options);

  // "https://127.0.0.1:PORT" ("http://" when plainHttp), no trailing slash: the API base.
  std::string BaseUrl() const;

  // Sets a domain's records: a JSON array, normally of Record() objects; any member and any
  // JSON type may be used to build odd replies.
  void SetRecords(const std::string& domain, nlohmann::json records);
  // The domain's records as they stand now; null for an unknown domain.
  nlohmann::json Records(const std::string& domain) const;
  // The value of the first record of domain whose member (such as "id" or "name") is key, a
  // value that is no text as JSON; "<none>" when no record matches.
  std::string ValueOf(const std::string& domain, const std::string& member,
                      const std::string& key) const;
  // Whether every record of domain holds value.
  bool AllHold(const std::string& domain, const std::string& value) const;
  // Restricts domain's plan to the lines named (of KnownLines()): Record.Create refuses others.
  void SetLines(const std::string& domain, std::vector<std::string> names);
  // A record as DNSPod lists it, the members the client does not use filled in too, line_id
  // that of line (empty for a line the fakes do not know).
  static nlohmann::json Record(const std::string& id, const std::string& name,
                               const std::string& type, const std::string& value,
                               const std::string& line = "默认");

  // Answers every request, or every request to path (e.g. "/Record.Ddns"), per reply. A
  // path's override wins over the general one.
  void SetOverride(FakeReply reply);
  void SetOverride(const std::string& path, FakeReply reply);
  void ClearOverrides();

  // Called with every request before it is answered, on the serving thread, so a test can
  // hold a request back to order overlapping calls. An empty hook removes it.
  void SetRequestHook(std::function<void(const FakeRequest&)> hook);
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_DNSPOD_H_
