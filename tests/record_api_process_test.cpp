// Runs tovra-local, the service built to talk to local fakes, as a process against each of
// DNSPod's two APIs: the legacy token API and Tencent Cloud's API 3.0, whose every call it must
// sign so that the fake accepts it. Either way it keeps the credentials out of everything it
// writes, updates at once and then only when the address changes, and backs off when the
// credentials are refused. The period of tovra-local is TOVRA_LOCAL_PERIOD_MS.

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/fake_api.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/sanitizers.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::Api;
using test::FakeApi;
using test::FakeRequest;
using test::FakeTencentDNSPod;
using test::NameOf;
using test::TestRecord;

class RecordApiProcessTest : public test::ProcessTest, public ::testing::WithParamInterface<Api> {
 protected:
  void SetUp() override { echo.SetAddress(kIp); }

  void TearDown() override { service.Finish(); }

  bool Api3() const { return GetParam() == Api::kApi3; }

  // A service with the right credentials of the API, or with the given wrong ones.
  std::unique_ptr<LocalService> NewService(const char* id, const char* secret) const {
    return std::make_unique<LocalService>(id, secret,
                                          test::LocalServiceOptions{.api3Keys = Api3()});
  }

  static std::vector<DomainConfig> Entries(const std::vector<std::string>& prefixes) {
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    return entries;
  }

  // API 3.0: every request the fake received was signed with the key pair and carries no part
  // of the key in the clear; the first fault found, or "". Always "" for the legacy API.
  std::string SigningFault() const {
    if (!Api3()) return "";
    const std::string credential = std::string("TC3-HMAC-SHA256 Credential=") + kSecretId + "/";
    for (const FakeRequest& request : api.Traffic().Requests()) {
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

  // The service with the right credentials; declared before the fakes, as in every process test.
  std::unique_ptr<LocalService> ownService =
      Api3() ? NewService(kSecretId, kSecretKey) : NewService(kTokenId, kTokenSecret);
  LocalService& service = *ownService;
  FakeApi api{GetParam()};
  test::FakeEcho echo;
};

INSTANTIATE_TEST_SUITE_P(BothApis, RecordApiProcessTest,
                         ::testing::Values(Api::kLegacy, Api::kApi3), NameOf);

TEST_P(RecordApiProcessTest, UpdatesAtOnceThenOnlyWhenTheAddressChanges) {
  // www needs the update and keeps its own TTL through it; api already holds the address.
  api.SetRecords({{"www", kOldIp, 300}, {"api", kIp}});
  const Clock::time_point started = Clock::now();
  service.Start(Entries({"www", "api"}), api.BaseUrl(), echo.Url());

  // The first run comes at once, not after a period, and logs one line per entry.
  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com"),
                                      test::SucceededMessage(kIp, "api.example.com")}));
  EXPECT_LT(Clock::now() - started, kLocalPeriod) << "the first run waited for the period";
  EXPECT_EQ(api.ValueOf("www"), kIp);
  EXPECT_EQ(api.ValueOf("api"), kIp);
  if (Api3()) {
    EXPECT_EQ(api.TtlOf("www"), 300) << "the update put the TTL back to the default";
    // One list call per record; only the record that needed it was modified.
    EXPECT_EQ(api.Lists(), 2);
    EXPECT_EQ(api.Changes(), 1);
    EXPECT_EQ(api.Traffic().RefusedCount(), 0);
  }
  EXPECT_EQ(SigningFault(), "");

  // While the address stays, each run says so and leaves the API alone.
  api.Traffic().Clear();
  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::UnchangedMessage(kIp), test::UnchangedMessage(kIp)}));
  EXPECT_TRUE(api.Traffic().Requests().empty());

  // A new address: the next run moves both records, every call again accepted, then the quiet
  // resumes.
  echo.SetAddress(kNewIp);
  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kNewIp, "www.example.com"),
                                      test::SucceededMessage(kNewIp, "api.example.com")}));
  EXPECT_EQ(api.ValueOf("www"), kNewIp);
  EXPECT_EQ(api.ValueOf("api"), kNewIp);
  EXPECT_EQ(api.Lists(), 2);
  EXPECT_EQ(api.Changes(), 2);
  if (Api3()) {
    EXPECT_EQ(api.TtlOf("api"), 600);
    EXPECT_EQ(api.Traffic().RefusedCount(), 0);
  }
  EXPECT_EQ(SigningFault(), "");
  EXPECT_EQ(service.NextMessages(1), std::vector<std::string>{test::UnchangedMessage(kNewIp)});

  // Finish checks that no part of the credentials is on standard output or error.
  const std::set<std::string> addresses{kIp, kNewIp};
  service.Finish(&addresses);
}

// DNSPod blocks an account's API logins for an hour after more than 30 failed ones in five
// minutes. With wrong credentials, ten periods stand for those five minutes (30 s each in the
// shipped service): the back-off (one period, then two, then four) allows calls at the start
// and after one, three and seven periods, where one call per record and run made 200 with the
// legacy API's 20 records and 30 with API 3.0's three. Put right and restarted, the service
// updates every record in its first run.
TEST_P(RecordApiProcessTest, WrongCredentialsBackOffInsteadOfGettingTheAccountBlocked) {
  const int records = Api3() ? 3 : 20;
  const int maxCalls = Api3() ? 5 : 10;
  std::vector<TestRecord> list;
  std::vector<DomainConfig> entries;
  for (int i = 0; i < records; ++i) {
    const std::string name = "host" + std::to_string(i);
    list.push_back({name, i == 1 ? kIp : kOldIp});
    entries.push_back({"example.com", name});
  }
  api.SetRecords(list);

  const struct {
    const char* name;
    const char* id;
    const char* secret;
  } wrongCases[] = {
      {"wrong secret", Api3() ? kSecretId : kTokenId,
       Api3() ? "wr0ngKeyOfTheRightId" : "n0tTheRightS3cret"},
      {"unknown id", Api3() ? "AKIDnotKnownToTheFake" : "99999",
       Api3() ? kSecretKey : kTokenSecret},
  };
  for (const auto& c : wrongCases) {
    SCOPED_TRACE(c.name);
    api.Traffic().Clear();
    std::unique_ptr<LocalService> wrong = NewService(c.id, c.secret);
    wrong->Start(entries, api.BaseUrl(), echo.Url());
    const std::vector<std::string> lines = wrong->Process().Lines(kLocalPeriod * 10);
    // Every call the fake received was refused: none went through.
    const int calls = static_cast<int>(api.Traffic().Requests().size());
    std::printf("%s, %s, %d records, 10 periods: %d refused calls, %zu failure lines\n",
                Api3() ? "API 3.0" : "legacy API", c.name, records, calls, lines.size());
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, maxCalls);
    EXPECT_EQ(api.Lists(), calls) << "a call went through";
    EXPECT_EQ(api.Traffic().RefusedCount(), calls);
    EXPECT_EQ(api.Changes(), 0);
    EXPECT_EQ(api.ValueOf("host0"), kOldIp);
    // Every entry of every run is logged as failed, the ones the back-off spared the API too;
    // why, once: the refusals that end each wait are the same refusal.
    EXPECT_GE(lines.size(), static_cast<std::size_t>(records) * 5);
    int problems = 0;
    for (const std::string& line : lines) {
      const std::string message = wrong->MessageOf(line);
      if (test::IsProblemMessage(message)) {
        ++problems;
        EXPECT_TRUE(message.starts_with("problem: DNSPod refused the login (")) << message;
        continue;
      }
      const std::optional<test::Outcome> outcome = test::ParseOutcome(message);
      EXPECT_TRUE(outcome && outcome->kind == test::Outcome::Kind::kFailed) << message;
    }
    EXPECT_EQ(problems, 1);
    // Also checks that no part of the credentials is on standard output or error.
    wrong->Finish();
  }

  // The credentials put right and the service restarted: its first run updates every record,
  // in order.
  api.Traffic().Clear();
  service.Start(entries, api.BaseUrl(), echo.Url());
  std::vector<std::string> want;
  for (const DomainConfig& entry : entries) {
    want.push_back(test::SucceededMessage(kIp, entry.Prefix + ".example.com"));
  }
  EXPECT_EQ(service.NextMessages(want.size(), kRunWait * 2), want);
  EXPECT_EQ(api.Lists(), records);
  for (const DomainConfig& entry : entries) EXPECT_EQ(api.ValueOf(entry.Prefix), kIp);
  EXPECT_EQ(api.Traffic().RefusedCount(), 0);
}

// A domain of 3,003 records whose section's record comes last, past any first page: it is
// found and changed and nothing is created, and the run stays small in memory.
TEST_P(RecordApiProcessTest, ARecordPastTheFirstPageOfALargeDomainIsFound) {
  std::vector<TestRecord> records;
  for (int i = 0; i < 3002; ++i) records.push_back({"host" + std::to_string(i), kOldIp});
  records.push_back({"www", kOldIp});
  api.SetRecords(records);
  DomainConfig www{"example.com", "www"};
  www.create = true;
  service.Start({www}, api.BaseUrl(), echo.Url());

  EXPECT_EQ(service.NextMessages(1),
            std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com")});
  EXPECT_EQ(api.Values("www", "A", "默认"), std::vector<std::string>{kIp});
  EXPECT_EQ(api.Writes(), 1) << "a record was created beside the one past the first page";
  EXPECT_EQ(SigningFault(), "");

  const pid_t pid = service.Process().Pid();
  const long privateKib = test::ProcStatusKib(pid, "RssAnon");
  const long peakKib = test::ProcStatusKib(pid, "VmHWM");
  std::printf(
      "%s, 3,003 records: RssAnon after the run %ld KiB, peak resident (shared libraries "
      "too) %ld KiB\n",
      Api3() ? "API 3.0" : "legacy API", privateKib, peakKib);
#ifndef TOVRA_SANITIZED
  if (!test::UnderEmulator()) EXPECT_LT(privateKib, 16 * 1024);
#endif
  service.Finish();
}

// An API that redirects to another host: the call fails naming where it pointed, and that host
// (another name, another port, a certificate valid for it) receives nothing, neither the
// credentials nor a connection.
TEST_P(RecordApiProcessTest, ARedirectToAnotherHostIsNotFollowed) {
  api.SetRecords({{"www", kOldIp}});
  FakeApi elsewhere{GetParam()};
  elsewhere.SetRecords({{"www", kOldIp}});
  const std::string target =
      "https://localhost:" + std::to_string(elsewhere.Port()) + elsewhere.ListPath();
  api.SetOverride(test::FakeReply{.status = 307, .body = "", .headers = {{"Location", target}}});
  service.Start(Entries({"www"}), api.BaseUrl(), echo.Url());

  const std::string failed = test::FailedMessage(kIp, "www.example.com");
  EXPECT_TRUE(service.PumpUntil([&] { return service.Count(failed) > 0; }, kRunWait));
  // The problem line follows the record's own.
  const std::string refused = "redirect refused: to another host, " + target;
  const auto named = [&] {
    for (const std::string& problem : service.Problems()) {
      if (problem.find(refused) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(service.PumpUntil(named, kRunWait)) << "no problem line names " << target;
  EXPECT_EQ(elsewhere.Traffic().Requests().size(), 0u);
  EXPECT_EQ(elsewhere.Traffic().ConnectionCount(), 0);
  EXPECT_EQ(api.Writes(), 0);
  service.Finish();
}

// A machine whose clock is an hour behind the API's (no battery-backed clock, say): the first
// call is refused as expired, and signed again at once by the time in the API's reply, so the
// first run brings every record to the address.
using Api3ProcessTest = test::ProcessTest;

TEST_F(Api3ProcessTest, ServerClockAnHourAheadFirstRunUpdates) {
  FakeTencentDNSPod ahead{{.secretId = kSecretId, .secretKey = kSecretKey, .clock = [] {
                             return std::chrono::duration_cast<seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    3600;
                           }}};
  ahead.SetRecords("example.com", json::array({FakeTencentDNSPod::Record(11, "www", "A", kOldIp),
                                               FakeTencentDNSPod::Record(12, "api", "A", kOldIp)}));
  test::FakeEcho echo;
  echo.SetAddress(kIp);
  LocalService service(kSecretId, kSecretKey, {.api3Keys = true});
  service.Start({{"example.com", "www"}, {"example.com", "api"}}, ahead.BaseUrl(), echo.Url());

  EXPECT_EQ(service.NextMessages(2),
            (std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com"),
                                      test::SucceededMessage(kIp, "api.example.com")}));
  EXPECT_EQ(ahead.Traffic().RefusedCount(), 1) << "only the first call is refused";
  EXPECT_EQ(ahead.Traffic().Count("ModifyDynamicDNS"), 2);
  for (const json& record : ahead.Records("example.com")) EXPECT_EQ(record["Value"], kIp);
  service.Finish();
}

}  // namespace
}  // namespace tovra
