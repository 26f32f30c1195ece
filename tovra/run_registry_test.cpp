#include "tovra/run_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovra/dnspod.h"
#include "tovra/hooks.h"
#include "tovra/http.h"
#include "tovra/notify.h"
#include "tovra/problem_log.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/notify_socket.h"
#include "tovra/testing/request_stall.h"
#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/updater.h"

namespace tovra {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::json;

RecordOutcome Held(const std::string& record) {
  return {.id = test::Named(record), .value = "203.0.113.7"};
}
RecordOutcome Failed(const std::string& record, const std::string& error) {
  return {.id = test::Named(record),
          .value = "203.0.113.7",
          .state = RecordState::kFailed,
          .error = ApiError{error}};
}
RecordOutcome Left(const std::string& record, std::uint64_t to) {
  return {
      .id = test::Named(record), .value = "203.0.113.7", .state = RecordState::kLeft, .leftTo = to};
}

RunReport Report(std::uint64_t run, std::vector<RecordOutcome> records) {
  RunReport report = test::Outcome(0, 0, {});
  report.run = run;
  report.families[0].records = std::move(records);
  return report;
}

// Which report stands after a newer run (2) and then an older one (1): the older run's word on a
// record counts only where the newer run left the record to it.
TEST(RunRegistryTest, AnOlderRunsLateOutcome) {
  const struct {
    const char* name;
    std::vector<RecordOutcome> newer;
    std::vector<RecordOutcome> older;
    bool wantDelivered;
    std::string wantProblems;  // of the standing report afterwards
  } cases[] = {
      {"late failure after the newer run succeeded",
       {Held("www.example.com")},
       {Failed("www.example.com", "timed out")},
       false,
       ""},
      {"late failure for a record left to it",
       {Left("www.example.com", 1)},
       {Failed("www.example.com", "timed out")},
       true,
       "www.example.com: timed out"},
      {"late success for a record left to it",
       {Left("www.example.com", 1)},
       {Held("www.example.com")},
       true,
       ""},
      {"late failure after the newer run failed too",
       {Failed("www.example.com", "not found")},
       {Failed("www.example.com", "timed out")},
       false,
       "www.example.com: not found"},
      {"late failure of a record the newer run did not leave to it",
       {Held("www.example.com"), Left("vpn.example.net", 1)},
       {Failed("www.example.com", "timed out"), Held("vpn.example.net")},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRegistry registry(milliseconds(40000));
    std::vector<RunReport> delivered;
    auto collect = [&delivered](const RunReport& report) { delivered.push_back(report); };
    registry.Deliver(Report(2, c.newer), collect);
    registry.Deliver(Report(1, c.older), collect);
    ASSERT_EQ(delivered.size(), c.wantDelivered ? 2u : 1u);
    EXPECT_EQ(delivered.back().run, 2u) << "the newest run's report stands";
    EXPECT_EQ(FormatProblems(delivered.back()), c.wantProblems);
  }
}

// Run 1 fails a record and run 3 leaves it to run 2, still writing it: the record's problem
// stands until run 2 is in. The log's "problem gone" and the hooks' problem_gone come from the
// one decision, so they come together or not at all.
TEST(RunRegistryTest, ProblemGoneInTheLogAndForTheHooksTogether) {
  const struct {
    const char* name;
    RecordOutcome writer;  // run 2's outcome for the record, in after run 3's report
    std::vector<std::string> wantLast;
  } cases[] = {
      {"run 2 brings the record to its address",
       Held("www.example.com"),
       {"problem gone: www.example.com: record not found", "problem_gone www.example.com"}},
      {"run 2 fails it the same way", Failed("www.example.com", "record not found"), {}},
      {"run 2 fails it otherwise",
       Failed("www.example.com", "timed out"),
       {"problem: www.example.com: timed out", "problem www.example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogFile logFile;
    RunRegistry registry(milliseconds(40000));
    ProblemLog problemLog(logFile.Fd());
    HookEvents hookEvents;
    // What each delivery said: its problem lines, then its hooks' problem events.
    auto said = [&](RunReport report) {
      std::vector<std::string> out;
      registry.Deliver(std::move(report), [&](const RunReport& standing) {
        problemLog.ReportRun(standing);
        for (const std::string& line : logFile.NewLines()) out.push_back(test::MessageOf(line, {}));
        for (const HookEvent& event : hookEvents.Of(standing)) {
          if (event.kind == HookEventKind::kChanged) continue;
          out.push_back(std::string(event.Values().front().second) + " " + event.name);
        }
      });
      for (std::string& line : out) {
        if (line.ends_with("\n")) line.pop_back();
      }
      return out;
    };
    EXPECT_EQ(said(Report(1, {Failed("www.example.com", "record not found")})),
              (std::vector<std::string>{"problem: www.example.com: record not found",
                                        "problem www.example.com"}));
    EXPECT_EQ(said(Report(3, {Left("www.example.com", 2)})), std::vector<std::string>{})
        << "the record was not written: its problem stands";
    EXPECT_EQ(said(Report(2, {c.writer})), c.wantLast);
  }
}

// A run leaves a record to an earlier run's write of the same address, unless that write is
// presumed stuck; a write of another address is taken over at once.
TEST(RunRegistryTest, WriteClaims) {
  const struct {
    const char* name;
    std::string laterIp;
    milliseconds stuckAfter;
    bool wantLeft;
  } cases[] = {
      {"same address, write under way", "203.0.113.7", milliseconds(40000), true},
      {"another address", "203.0.113.99", milliseconds(40000), false},
      {"same address, write presumed stuck", "203.0.113.7", milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRegistry registry(c.stuckAfter);
    const RecordId www = test::Named("www.example.com");
    const std::uint64_t first = registry.StartRun();
    const std::uint64_t second = registry.StartRun();
    EXPECT_EQ(second, first + 1);
    const RunRegistry::Claim earlier = registry.ClaimWrite(www, {"203.0.113.7"}, first);
    ASSERT_TRUE(earlier.own);
    const RunRegistry::Claim later = registry.ClaimWrite(www, {c.laterIp}, second);
    EXPECT_EQ(later.other != nullptr, c.wantLeft);
    EXPECT_EQ(later.own != nullptr, !c.wantLeft);
    if (c.wantLeft) {
      EXPECT_EQ(later.otherRun, first);
      EXPECT_EQ(registry.Outcome(*later.other), std::nullopt) << "still under way";
      registry.EndWrite(earlier.own, Failed("www.example.com", "timed out"));
      const std::optional<RecordOutcome> outcome = registry.Outcome(*later.other);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->error.text, "timed out");
    } else {
      // The earlier write ending does not end the claim that took it over.
      registry.EndWrite(earlier.own, Held("www.example.com"));
      EXPECT_TRUE(registry.ClaimWrite(www, {c.laterIp}, second + 1).other ||
                  c.stuckAfter.count() == 0);
    }
  }
}

// What a group's records were last seen to hold, as runs writing to them end: only a run that
// saw every record hold its addresses, and overlapped no run writing others, vouches for them.
TEST(RunRegistryTest, GroupHeld) {
  using End = RunRegistry::GroupEnd;
  const std::vector<std::string> x{"203.0.113.7"};
  const std::vector<std::string> y{"203.0.113.8"};
  const struct {
    const char* name;
    std::vector<std::string> otherIps;  // a second run's, overlapping the first; none: alone
    End end;
    std::vector<std::string> want;
  } cases[] = {
      {"alone, every record holds", {}, End::kHold, x},
      {"alone, a record failed", {}, End::kNotAll, {}},
      {"alone, a record left to another run", {}, End::kLeft, {}},
      {"overlapping the same addresses", x, End::kHold, x},
      {"overlapping other addresses", y, End::kHold, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRegistry registry(milliseconds(40000));
    ASSERT_TRUE(registry.BeginGroupWrite(0, x, 1));
    if (!c.otherIps.empty()) {
      ASSERT_TRUE(registry.BeginGroupWrite(0, c.otherIps, 2));
      registry.EndGroupWrite(0, 2, End::kHold);
    }
    registry.EndGroupWrite(0, 1, c.end);
    EXPECT_EQ(registry.GroupHeld(0), c.want);
    EXPECT_EQ(registry.BeginGroupWrite(0, x, 3), c.want != x) << "nothing to write when held";
    EXPECT_EQ(registry.GroupHeld(1), std::vector<std::string>{}) << "another group";
  }
}

// Update runs that overlap on a slow API, the older one failing last: the problem lines and the
// status (each made from the report the registry delivers) say the same, whether or not the
// newer run had left the record to the older one.
class LateFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }
  void SetUp() override {
    api.SetRecords("example.com",
                   json::array({test::FakeDNSPod::Record("11", "www", "A", kOldIp),
                                test::FakeDNSPod::Record("12", "api", "A", kOldIp)}));
    echo.SetAddress(kIp);
  }

  std::vector<std::string> ProblemLines() {
    std::vector<std::string> lines;
    for (const std::string& line : logFile.NewLines()) {
      const std::string message = test::MessageOf(line, {kToken});
      if (message.starts_with("problem")) lines.push_back(message);
    }
    return lines;
  }

  static constexpr char kToken[] = "380514,l4teT0kenNotForPrinting";
  static constexpr char kOldIp[] = "198.51.100.1";
  static constexpr char kIp[] = "203.0.113.7";
  test::FakeDNSPod api{{.loginToken = kToken}};
  test::FakeEcho echo;
  HttpClient http{test::TestHttpOptions()};
  DNSPod client{kToken, api.BaseUrl(), http};
  test::LogFile logFile;
};

TEST_F(LateFailureTest, LogStatusAndNotifierAgree) {
  const struct {
    const char* name;
    const char* laterIp;                        // the newer run's address; the older run's is kIp
    std::vector<std::string> wantProblemLines;  // once the older run has failed
    std::optional<std::string> wantStatus;      // sent once the older run has failed
  } cases[] = {
      // The newer run wrote www itself: the older run's failure there is old news.
      {"newer run wrote another address", "203.0.113.99", {}, std::nullopt},
      // The newer run left www to the older run: that run's failure is the news.
      {"newer run left the record to it",
       kIp,
       {"problem: www.example.com: update record error\n"},
       "STATUS=203.0.113.7 on 1 of 2 records; 1 failed: www.example.com: update record error; "
       "checked HH:MM:SS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::NotifySocket socket;
    ASSERT_TRUE(socket.Ok());
    const test::ScopedEnv notify("NOTIFY_SOCKET", socket.Path().c_str());
    const test::ScopedEnv zone("TZ", "UTC0");
    SystemdNotifier notifier;
    ProblemLog problems(logFile.Fd());
    const Config config{LoginToken{kToken}, {{"example.com", "www"}, {"example.com", "api"}}};
    Updater updater(config, client, http,
                    AddressSources{EchoSource{echo.Url(), IpFamily::kV4},
                                   EchoSource{echo.Url(), IpFamily::kV6}},
                    UpdaterOptions{.logFd = logFile.Fd(), .report = [&](const RunReport& report) {
                                     problems.ReportRun(report);
                                     notifier.ReportRun(report);
                                   }});
    // The older run's first change call (www) waits until released.
    const test::RequestStall stall(std::chrono::seconds(20));
    api.SetRequestHook([hold = stall.Hook(), first = std::make_shared<std::atomic<bool>>(true)](
                           const test::FakeRequest& request) {
      if (request.path == "/Record.Ddns" && first->exchange(false)) hold(request);
    });
    std::thread older([&] { updater.UpdateDnspodRecords(); });
    while (stall.Held() == 0) std::this_thread::sleep_for(milliseconds(5));
    echo.SetAddress(c.laterIp);
    updater.UpdateDnspodRecords();
    ASSERT_TRUE(socket.Receive(milliseconds(5000))) << "the newer run's status";
    EXPECT_EQ(ProblemLines(), std::vector<std::string>{}) << "the newer run saw no problem";

    api.SetOverride("/Record.Ddns",
                    test::FakeReply{.body = R"({"status":{"code":"8","message":"x"}})"});
    stall.Release();
    older.join();
    api.SetRequestHook(nullptr);
    api.ClearOverrides();
    EXPECT_EQ(ProblemLines(), c.wantProblemLines);
    std::optional<std::string> status =
        socket.Receive(c.wantStatus ? milliseconds(5000) : milliseconds(200));
    if (status && status->size() > 8) status->replace(status->size() - 8, 8, "HH:MM:SS");
    EXPECT_EQ(status, c.wantStatus);
  }
}

}  // namespace
}  // namespace tovra
