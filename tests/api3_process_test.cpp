// Runs tovra-local, the service built to talk to local fakes, as a process with an API 3.0 key
// pair in its configuration: it must sign every call so that the fake of API 3.0 accepts it,
// keep the key out of everything it writes, and back off when the key is refused. The period
// of tovra-local is TOVRA_LOCAL_PERIOD_MS.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod3.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::FakeDNSPod3;
using test::FakeRequest;

class Api3ProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    // www needs the update and keeps its own TTL through it; api already holds the address.
    api.SetRecords("example.com", json::array({FakeDNSPod3::Record(11, "www", "A", kOldIp, 300),
                                               FakeDNSPod3::Record(12, "api", "A", kIp)}));
    echo.SetAddress(kIp);
  }

  void TearDown() override { service.Finish(); }

  static std::vector<DomainConfig> Entries(const std::vector<std::string>& prefixes) {
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    return entries;
  }

  // A member of the named record as the fake holds it now; null when there is none.
  json MemberOf(const std::string& name, const char* member) const {
    for (const json& record : api.Records("example.com")) {
      if (record["Name"] == name) return record[member];
    }
    return nullptr;
  }

  // Every request the fake received was signed with the key pair and carries no part of the
  // key in the clear; the first fault found, or "".
  std::string SigningFault() const {
    const std::string credential = std::string("TC3-HMAC-SHA256 Credential=") + kSecretId + "/";
    for (const FakeRequest& request : api.Requests()) {
      const std::string action = request.Header("X-TC-Action");
      if (request.Header("Authorization").rfind(credential, 0) != 0) {
        return action + " is not signed with the key pair's id";
      }
      for (const auto& [name, value] : request.headers) {
        if (value.find(kSecretKey) != std::string::npos) return action + " has the key in " + name;
      }
      if (request.body.find(kSecretKey) != std::string::npos) {
        return action + " has the key in its body";
      }
    }
    return "";
  }

  LocalService service{kSecretId, kSecretKey, {.api3Keys = true}};
  FakeDNSPod3 api{{.secretId = kSecretId, .secretKey = kSecretKey}};
  test::FakeEcho echo;
};

TEST_F(Api3ProcessTest, SignedCallsBringTheRecordsToTheAddress) {
  service.Start(Entries({"www", "api"}), api.BaseUrl(), echo.Url());

  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com"),
                                      test::SucceededMessage(kIp, "api.example.com")}));
  EXPECT_EQ(MemberOf("www", "Value"), kIp);
  EXPECT_EQ(MemberOf("www", "TTL"), 300) << "the update put the TTL back to the default";
  EXPECT_EQ(MemberOf("api", "Value"), kIp);
  // One list call per record; only the record that needed it was modified.
  EXPECT_EQ(api.CountRequests("DescribeRecordList"), 2);
  EXPECT_EQ(api.CountRequests("ModifyDynamicDNS"), 1);
  EXPECT_EQ(api.RefusedCount(), 0);
  EXPECT_EQ(SigningFault(), "");

  // While the address stays, the API is left alone.
  api.ClearRequests();
  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::UnchangedMessage(kIp), test::UnchangedMessage(kIp)}));
  EXPECT_TRUE(api.Requests().empty());

  // A new address: the next run moves both records, every call again accepted.
  echo.SetAddress(kNewIp);
  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kNewIp, "www.example.com"),
                                      test::SucceededMessage(kNewIp, "api.example.com")}));
  EXPECT_EQ(MemberOf("www", "Value"), kNewIp);
  EXPECT_EQ(MemberOf("api", "Value"), kNewIp);
  EXPECT_EQ(MemberOf("api", "TTL"), 600);
  EXPECT_EQ(api.CountRequests("DescribeRecordList"), 2);
  EXPECT_EQ(api.CountRequests("ModifyDynamicDNS"), 2);
  EXPECT_EQ(api.RefusedCount(), 0);
  EXPECT_EQ(SigningFault(), "");

  // Finish checks that neither part of the key pair is on standard output or error.
  const std::set<std::string> addresses{kIp, kNewIp};
  service.Finish(&addresses);
}

// A machine whose clock is an hour behind the API's (no battery-backed clock, say): the first
// call is refused as expired, and signed again at once by the time in the API's reply, so the
// first run brings every record to the address.
TEST_F(Api3ProcessTest, ServerClockAnHourAheadFirstRunUpdates) {
  FakeDNSPod3 ahead{{.secretId = kSecretId, .secretKey = kSecretKey, .clock = [] {
                       return std::chrono::duration_cast<seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              3600;
                     }}};
  ahead.SetRecords("example.com", json::array({FakeDNSPod3::Record(11, "www", "A", kOldIp),
                                               FakeDNSPod3::Record(12, "api", "A", kOldIp)}));
  service.Start(Entries({"www", "api"}), ahead.BaseUrl(), echo.Url());

  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com"),
                                      test::SucceededMessage(kIp, "api.example.com")}));
  EXPECT_EQ(ahead.RefusedCount(), 1) << "only the first call is refused";
  EXPECT_EQ(ahead.CountRequests("ModifyDynamicDNS"), 2);
  for (const json& record : ahead.Records("example.com")) EXPECT_EQ(record["Value"], kIp);
  service.Finish();
}

// DNSPod blocks an account after too many failed logins; a refused key pair must not be tried
// in every run. Over ten periods the back-off (one period, then two, then four) allows calls at
// the start and after one, three and seven periods: four, where one call per record and run
// made thirty.
TEST_F(Api3ProcessTest, RefusedKeyPairBacksOff) {
  const struct {
    const char* name;
    const char* secretId;
    const char* secretKey;
  } cases[] = {
      {"wrong key", kSecretId, "wr0ngKeyOfTheRightId"},
      {"unknown id", "AKIDnotKnownToTheFake", kSecretKey},
  };
  api.SetRecords("example.com", json::array({FakeDNSPod3::Record(11, "www", "A", kOldIp),
                                             FakeDNSPod3::Record(12, "api", "A", kIp),
                                             FakeDNSPod3::Record(13, "mail", "A", kOldIp)}));
  const std::vector<DomainConfig> entries = Entries({"www", "api", "mail"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearRequests();
    LocalService wrong(c.secretId, c.secretKey, {.api3Keys = true});
    wrong.Start(entries, api.BaseUrl(), echo.Url());
    const std::vector<std::string> lines = wrong.Process().Lines(kLocalPeriod * 10);
    const int refused = api.RefusedCount();
    std::printf("%s, 3 records, 10 periods: %d refused calls, %zu failure lines\n", c.name, refused,
                lines.size());
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 5);
    EXPECT_EQ(static_cast<int>(api.Requests().size()), refused) << "a call went through";
    EXPECT_EQ(api.CountRequests("ModifyDynamicDNS"), 0);
    EXPECT_EQ(MemberOf("www", "Value"), kOldIp);
    // Every entry of every run is logged as failed, the ones the back-off spared the API too.
    EXPECT_GE(lines.size(), 3u * 5);
    for (const std::string& line : lines) {
      const std::optional<test::Outcome> outcome = test::ParseOutcome(wrong.MessageOf(line));
      EXPECT_TRUE(outcome && outcome->kind == test::Outcome::Kind::kFailed)
          << wrong.MessageOf(line);
    }
    // Also checks that neither part of the key pair is on standard output or error.
    wrong.Finish();
  }

  // The key put right and the service restarted: its first run updates the records at once.
  api.ClearRequests();
  service.Start(entries, api.BaseUrl(), echo.Url());
  const std::vector<std::string> want{test::SucceededMessage(kIp, "www.example.com"),
                                      test::SucceededMessage(kIp, "api.example.com"),
                                      test::SucceededMessage(kIp, "mail.example.com")};
  EXPECT_EQ(service.NextMessages(3), want);
  EXPECT_EQ(MemberOf("www", "Value"), kIp);
  EXPECT_EQ(MemberOf("mail", "Value"), kIp);
  EXPECT_EQ(api.RefusedCount(), 0);
}

}  // namespace
}  // namespace tovra
