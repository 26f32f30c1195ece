// Runs tovra-local, the service built to talk to local fakes, as a process: reads its log on
// standard error while it runs, changes what the fake API and echo service answer, and ends
// it. The period of tovra-local is TOVRA_LOCAL_PERIOD_MS.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/startup.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/notify_socket.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeReply;

class ServiceProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                               FakeDNSPod::Record("12", "api", "A", kOldIp)}));
    echo.SetAddress(kIp);
  }

  void TearDown() override { service.Finish(); }

  // Starts tovra-local with a configuration of the given record names in example.com.
  void Start(const std::vector<std::string>& prefixes, const std::string& echoUrl,
             std::vector<std::string> extraEnv = {}) {
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    service.Start(entries, api.BaseUrl(), echoUrl, std::move(extraEnv));
  }

  // Whether a line with exactly this message comes within timeout; lines before it are
  // passed over.
  bool WaitForMessage(const std::string& message, milliseconds timeout) {
    const auto match = [&](const std::string& line) { return service.MessageOf(line) == message; };
    return service.Process().WaitForLine(match, timeout).has_value();
  }

  std::string ValueOf(const std::string& name) const {
    return api.ValueOf("example.com", "name", name);
  }

  test::LocalService service{kTokenId, kTokenSecret};
  FakeDNSPod api{{.loginToken = service.Token()}};
  test::FakeEcho echo;
};

// Outside systemd the reason is in the log: one line when a record starts failing, after the
// run's own lines, nothing more while it fails the same way, and one line when it is over.
TEST_F(ServiceProcessTest, SaysWhyOnceAndWhenItIsOver) {
  Start({"www", "nosuch"}, echo.Url());
  const std::vector<std::string> failingRun{test::SucceededMessage(kIp, "www.example.com"),
                                            test::FailedMessage(kIp, "nosuch.example.com")};
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(service.NextMessages(2), failingRun);
  }
  EXPECT_EQ(service.Problems(),
            std::vector<std::string>{"problem: nosuch.example.com: record not found"});

  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("13", "nosuch", "A", kOldIp)}));
  // The run that mends it may already be under way with the old records.
  ASSERT_TRUE(WaitForMessage(test::SucceededMessage(kIp, "nosuch.example.com"), kRunWait * 2));
  EXPECT_EQ(service.NextMessages(1), std::vector<std::string>{test::UnchangedMessage(kIp)});
  EXPECT_EQ(service.Problems(),
            (std::vector<std::string>{"problem: nosuch.example.com: record not found",
                                      "problem gone: nosuch.example.com: record not found"}));
}

// -check asks for every record as a run would, prints what the run would do with each, and
// exits without changing any: 3 while a record cannot be updated, 0 once all can.
TEST_F(ServiceProcessTest, CheckReportsEveryRecordAndChangesNothing) {
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("12", "api", "A", kOldIp)}));
  const std::string path = service.Dir() + "/check.ini";
  const std::string common =
      std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
  const std::string records =
      "[domain<www>]\ndomain = example.com\nprefix = www\n"
      "[domain<api>]\ndomain = example.com\nprefix = api\n";
  const std::string missing = "[domain<nosuch>]\ndomain = example.com\nprefix = nosuch\n";
  const struct {
    const char* name;
    std::string config;
    int wantStatus;
    std::string wantLines;
  } cases[] = {
      {"a record that cannot be updated", common + records + missing, 3,
       "www.example.com (A): holds 203.0.113.7\n"
       "api.example.com (A): would be changed from 198.51.100.1 to 203.0.113.7\n"
       "nosuch.example.com (A): cannot be updated: record not found\n"},
      {"every record can be updated", common + records, 0,
       "www.example.com (A): holds 203.0.113.7\n"
       "api.example.com (A): would be changed from 198.51.100.1 to 203.0.113.7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.config;
    api.Traffic().Clear();
    test::ProcessOptions options;
    options.argv = {TOVRA_LOCAL_BINARY, "-check", "-c", path};
    options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                        "TOVRA_LOCAL_ECHO_URL=" + echo.Url()};
    const test::ProcessResult result = test::RunProcess(options);
    EXPECT_EQ(result.exitCode, c.wantStatus);
    EXPECT_FALSE(service.HasToken(result.out + result.err));
    EXPECT_TRUE(result.out.ends_with("----\n" + c.wantLines)) << service.Shown(result.out);
    EXPECT_EQ(result.err, "") << service.Shown(result.err);
    EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 0);
    EXPECT_EQ(api.Traffic().Count("/Record.Modify"), 0);
    EXPECT_EQ(ValueOf("api"), kOldIp);
  }
}

// -once makes the run the service makes first, with the same lines and nothing else, and
// exits: 0 when every record holds the address, 3 when a record or the address lookup failed.
// It tells systemd nothing, even where NOTIFY_SOCKET is set.
TEST_F(ServiceProcessTest, OnceMakesTheServicesFirstRunAndExits) {
  test::FakeEcho gone;
  const std::string goneUrl = gone.Url();
  gone.Stop();
  test::NotifySocket notify;
  ASSERT_TRUE(notify.Ok());
  const std::vector<std::string> updated{test::SucceededMessage(kIp, "www.example.com"),
                                         test::SucceededMessage(kIp, "api.example.com")};
  const struct {
    const char* name;
    const char* held;  // what www and api hold before the run
    std::vector<std::string> prefixes;
    std::string echoUrl;
    int wantStatus;
    std::vector<std::string> wantStarts;  // the start of each message, in order
  } cases[] = {
      {"records updated", kOldIp, {"www", "api"}, echo.Url(), 0, updated},
      {"records holding the address already", kIp, {"www", "api"}, echo.Url(), 0, updated},
      {"a record that fails",
       kOldIp,
       {"www", "nosuch"},
       echo.Url(),
       3,
       {test::SucceededMessage(kIp, "www.example.com"),
        test::FailedMessage(kIp, "nosuch.example.com"),
        "problem: nosuch.example.com: record not found"}},
      {"the address lookup fails",
       kOldIp,
       {"www"},
       goneUrl,
       3,
       {"problem: address lookup failed: request " + goneUrl + ": "}},
  };
  const auto anyLine = [](const std::string&) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setRecords = [&] {
      api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", c.held),
                                                 FakeDNSPod::Record("12", "api", "A", c.held)}));
    };
    // The service's first run, for comparison.
    setRecords();
    Start(c.prefixes, c.echoUrl);
    std::vector<std::string> serviceRun;
    while (serviceRun.size() < c.wantStarts.size()) {
      const std::optional<std::string> line = service.Process().WaitForLine(anyLine, kRunWait);
      if (!line) break;
      serviceRun.push_back(service.MessageOf(*line));
    }
    service.Finish();

    setRecords();
    test::ProcessOptions options;
    options.argv = {TOVRA_LOCAL_BINARY, "-once", "-c", service.Dir() + "/tovra.ini"};
    options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                        "TOVRA_LOCAL_ECHO_URL=" + c.echoUrl, notify.Variable()};
    const test::ProcessResult result = test::RunProcess(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.wantStatus) << service.Shown(result.err);
    EXPECT_FALSE(service.HasToken(result.out + result.err));
    EXPECT_EQ(result.out, WelcomeText(TOVRA_WEBSITE, TOVRA_QQ, TOVRA_EMAIL));
    std::vector<std::string> onceRun;
    for (const test::LoggedMessage& line : test::OutcomesOf(result.err, {kTokenId, kTokenSecret})) {
      onceRun.push_back(line.message);
    }
    EXPECT_EQ(onceRun, serviceRun);
    ASSERT_EQ(onceRun.size(), c.wantStarts.size());
    for (std::size_t i = 0; i < onceRun.size(); ++i) {
      EXPECT_TRUE(onceRun[i].starts_with(c.wantStarts[i])) << onceRun[i];
    }
    if (c.wantStatus == 0) {
      EXPECT_EQ(ValueOf("www"), kIp);
    }
    EXPECT_EQ(notify.Receive(milliseconds(0)), std::nullopt);
  }
}

TEST_F(ServiceProcessTest, LogLineIsStampedWithTheLocalTime) {
  // Eight hours east of UTC, as a POSIX rule that needs no time zone database.
  const std::time_t before = std::time(nullptr);
  Start({"www"}, echo.Url(), {"TZ=CST-8"});
  const std::optional<std::string> line =
      service.Process().WaitForLine([](const std::string&) { return true; }, kRunWait);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(line.has_value());

  // 2024/05/01 20:00:00 公网IP：203.0.113.7，域名记录：www.example.com，刷新成功
  static const std::regex kLine("(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) (.*)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, kLine)) << service.Shown(*line);
  EXPECT_EQ(match[2].str(), test::SucceededMessage(kIp, "www.example.com"));
  // The line feed is the only one: the next line starts right after it.
  EXPECT_EQ(service.Process().Err().find(*line + "\n"), 0u);

  const std::set<std::string> allowed = test::LocalTimes(before, after, "%Y/%m/%d %H:%M:%S");
  EXPECT_TRUE(allowed.count(match[1].str())) << match[1].str() << " is not the local time between "
                                             << *allowed.begin() << " and " << *allowed.rbegin();
}

TEST_F(ServiceProcessTest, FailedEntryIsTriedAgainInTheNextRun) {
  Start({"nosuch", "www"}, echo.Url());
  const std::vector<std::string> want{test::FailedMessage(kIp, "nosuch.example.com"),
                                      test::SucceededMessage(kIp, "www.example.com")};
  EXPECT_EQ(service.NextMessages(2), want);
  api.Traffic().Clear();
  EXPECT_EQ(service.NextMessages(2), want);
  // The record that already holds the address costs a list call and no update.
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 2);
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 0);
}

TEST_F(ServiceProcessTest, OneReasonWhileTheEchoServiceIsUnreachable) {
  // A loopback port that nothing listens on any more.
  test::FakeEcho gone;
  const int port = gone.Port();
  const std::string url = gone.Url();
  gone.Stop();
  Start({"www"}, url);

  // The first run says why it has no address; the runs after it, failing the same way, end
  // without a word, and the service keeps going.
  const std::vector<std::string> lines =
      service.Process().Lines(kLocalPeriod * 3 + kLocalPeriod / 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(service.MessageOf(lines[0]).starts_with("problem: address lookup failed: request " +
                                                      url + ": "))
      << service.MessageOf(lines[0]);
  EXPECT_TRUE(service.Process().Running());
  EXPECT_TRUE(api.Traffic().Requests().empty());

  // An echo service at that address: the next run does its work.
  test::FakeEcho back({.body = std::string(kIp) + "\n", .port = port});
  EXPECT_EQ(service.NextMessages(1),
            std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com")});
}

TEST_F(ServiceProcessTest, ApiFailuresAreLoggedUntilTheApiRecovers) {
  const struct {
    const char* name;
    FakeReply reply;
    milliseconds firstLineWithin;
  } cases[] = {
      {"500 with an html page",
       FakeReply{.status = 500,
                 .body = "<html><head><title>500</title></head><body>oops</body></html>",
                 .contentType = "text/html"},
       kRunWait},
      // Beyond the 10-second limit of every request.
      {"no answer in time", FakeReply{.delay = seconds(11)}, seconds(10) + kRunWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearOverrides();
    api.SetOverride(c.reply);
    const Clock::time_point started = Clock::now();
    Start({"www"}, echo.Url());

    EXPECT_EQ(service.NextMessages(1, c.firstLineWithin),
              std::vector<std::string>{test::FailedMessage(kIp, "www.example.com")});
    if (c.reply.delay > milliseconds(0)) {
      const double waited = std::chrono::duration<double>(Clock::now() - started).count();
      EXPECT_GT(waited, 9.5) << "gave up before the time limit";
      EXPECT_LT(waited, 12.5) << "waited well past the time limit";
    } else {
      // Failed again by the next run: a failure never marks the address as done.
      EXPECT_EQ(service.NextMessages(1),
                std::vector<std::string>{test::FailedMessage(kIp, "www.example.com")});
    }
    EXPECT_TRUE(service.Process().Running());

    // The API is back: a later run updates the record, and then the address is settled.
    api.ClearOverrides();
    EXPECT_TRUE(WaitForMessage(test::SucceededMessage(kIp, "www.example.com"), c.firstLineWithin));
    EXPECT_EQ(ValueOf("www"), kIp);
    EXPECT_TRUE(WaitForMessage(test::UnchangedMessage(kIp), c.firstLineWithin));
    EXPECT_TRUE(service.Process().Running());

    service.Finish();
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp)}));
  }
}

// What -once says: an echo service's error status by its number, a refused login without a
// next try (the process ends with its run), and a record whose section holds a misspelt key
// left alone and named, the other records updated. Status 3 in each case.
TEST_F(ServiceProcessTest, OnceSaysWhatHappened) {
  test::FakeEcho echo6{{.body = "", .bindAddress = "::1"}};
  echo6.SetAddress("2001:db8::7");
  const std::string path = service.Dir() + "/once.ini";
  const std::string common =
      std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
  const std::string www = "[domain<www>]\ndomain = example.com\nprefix = www\n";
  const std::string nas =
      "[domain<nas>]\ndomain = example.com\nprefix = nas\ntype = AAAA\n"
      "ipv6_sufix = ::211:32ff:fe12:3456\n";
  const std::string nasAddress = "2001:db8::1";
  const struct {
    const char* name;
    std::string config;
    std::function<void()> arrange;
    std::string wantLine;  // a line of standard error
    const char* wantWww;   // what the other record holds after the run
  } cases[] = {
      {"a misspelt key", common + www + nas, [] {},
       "problem: nas.example.com (AAAA): section \"domain<nas>\": unknown key \"ipv6_sufix\" (did "
       "you mean \"ipv6_suffix\"?)",
       kIp},
      {"echo service unavailable", common + www, [this] { echo.SetStatus(503); },
       "problem: address lookup failed: echo service answered HTTP 503", kOldIp},
      {"login refused", common + www,
       [this] {
         api.SetOverride("/Record.List",
                         FakeReply{.body = R"({"status":{"code":"-1","message":"Login fail"}})"});
       },
       "problem: DNSPod refused the login (-1 Login fail): check id and token in tovra.ini",
       kOldIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearOverrides();
    echo.SetStatus(200);
    api.SetRecords("example.com",
                   json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                FakeDNSPod::Record("13", "nas", "AAAA", nasAddress)}));
    c.arrange();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.config;
    test::ProcessOptions options;
    options.argv = {TOVRA_LOCAL_BINARY, "-once", "-c", path};
    options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                        "TOVRA_LOCAL_ECHO_URL=" + echo.Url(),
                        "TOVRA_LOCAL_ECHO6_URL=" + echo6.Url()};
    const test::ProcessResult result = test::RunProcess(options);
    EXPECT_EQ(result.exitCode, 3) << service.Shown(result.err);
    EXPECT_FALSE(service.HasToken(result.out + result.err));
    std::vector<std::string> messages;
    for (std::size_t start = 0, end; (end = result.err.find('\n', start)) != std::string::npos;
         start = end + 1) {
      messages.push_back(service.MessageOf(result.err.substr(start, end - start)));
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.wantLine), messages.end())
        << service.Shown(result.err);
    EXPECT_EQ(result.err.find("next try"), std::string::npos) << service.Shown(result.err);
    EXPECT_EQ(api.ValueOf("example.com", "name", "nas"), nasAddress) << "the record left alone";
    EXPECT_EQ(ValueOf("www"), c.wantWww);
  }
  api.ClearOverrides();
}

// In a container the service is PID 1 of its PID namespace, and the kernel drops every signal
// such a process has no handler for. SIGTERM from outside must still end it, with status 0,
// within 3 s: between runs, and with a run waiting on an echo service that does not answer
// (it gets 2 s).
TEST_F(ServiceProcessTest, SigtermEndsItAsPidOneOfItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a PID namespace (unshare -p) needs root";
  if (test::UnderEmulator()) GTEST_SKIP() << "skipped: the kernel's rule for init, not qemu's";
  const std::string path = service.Dir() + "/pid1.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "[common]\nid = " << kTokenId << "\ntoken = " << kTokenSecret
      << "\n[domain<www>]\ndomain = example.com\nprefix = www\n";
  const struct {
    const char* name;
    std::chrono::milliseconds echoDelay;
  } cases[] = {{"between runs", milliseconds(0)}, {"a lookup under way", seconds(60)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    echo.SetDelay(c.echoDelay);
    const int requestsBefore = echo.Traffic().Count();
    test::ProcessOptions options;
    options.argv = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                    TOVRA_LOCAL_BINARY, "-c",    path};
    options.native = true;
    options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                        "TOVRA_LOCAL_ECHO_URL=" + echo.Url(), test::NoLeakCheckAsPidOne()};
    test::RunningProcess unshare(options);
    ASSERT_TRUE(unshare.Started());
    // The service is unshare's only child.
    const std::string children = "/proc/" + std::to_string(unshare.Pid()) + "/task/" +
                                 std::to_string(unshare.Pid()) + "/children";
    pid_t pid = 0;
    // The lines read meanwhile: the first run may have ended by the time the service is found.
    std::vector<std::string> early;
    auto refreshed = [](const std::string& line) { return line.find("刷新") != std::string::npos; };
    for (const auto deadline = Clock::now() + seconds(5); pid == 0 && Clock::now() < deadline;) {
      std::ifstream(children) >> pid;
      if (pid == 0 && !unshare.Running()) break;
      if (pid == 0) {
        for (std::string& line : unshare.Lines(milliseconds(20))) early.push_back(std::move(line));
      }
    }
    if (pid == 0) GTEST_SKIP() << "skipped: unshare -p cannot run here: " << unshare.Stop().err;
    std::string status;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/status"), status, '\0');
    EXPECT_NE(status.find("NSpid:\t" + std::to_string(pid) + "\t1\n"), std::string::npos)
        << "not PID 1 of a namespace of its own";
    if (c.echoDelay.count() == 0) {
      ASSERT_TRUE(std::any_of(early.begin(), early.end(), refreshed) ||
                  unshare.WaitForLine(refreshed, kRunWait));
    } else {
      for (const auto deadline = Clock::now() + kRunWait;
           echo.Traffic().Count() == requestsBefore && Clock::now() < deadline;) {
        (void)unshare.Lines(milliseconds(20));
      }
      ASSERT_GT(echo.Traffic().Count(), requestsBefore) << "no lookup under way";
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const std::optional<test::ProcessResult> end = unshare.Wait(seconds(3));
    ASSERT_TRUE(end.has_value()) << "still running 3 s after SIGTERM";
    EXPECT_EQ(end->exitCode, 0) << service.Shown(end->err);
    EXPECT_FALSE(service.HasToken(end->out + end->err));
  }
  echo.SetDelay(milliseconds(0));
}


// SIGHUP reads the configuration again: a file that can be used replaces the running one at
// once, with one line saying so; one that cannot is named, and the service goes on with the
// configuration it has.
TEST_F(ServiceProcessTest, SighupReadsTheConfigurationAgain) {
  const std::string path = service.Dir() + "/reload.ini";
  const std::string common =
      std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
  const auto write = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  write(common + "[domain<www>]\ndomain = example.com\nprefix = www\n");
  test::ProcessOptions options;
  options.argv = {TOVRA_LOCAL_BINARY, "-c", path};
  options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                      "TOVRA_LOCAL_ECHO_URL=" + echo.Url()};
  test::RunningProcess tovra(options);
  ASSERT_TRUE(tovra.Started());
  const auto waitFor = [&](const std::string& message) {
    return tovra
        .WaitForLine([&](const std::string& line) { return service.MessageOf(line) == message; },
                     kRunWait)
        .has_value();
  };
  ASSERT_TRUE(waitFor(test::SucceededMessage(kIp, "www.example.com")));
  EXPECT_EQ(ValueOf("api"), kOldIp);

  // A changed file takes effect without a restart.
  write(common + "[domain<api>]\ndomain = example.com\nprefix = api\n");
  tovra.Signal(SIGHUP);
  EXPECT_TRUE(waitFor("configuration " + path + ": read again on SIGHUP, going on with 1 record"));
  EXPECT_TRUE(waitFor(test::SucceededMessage(kIp, "api.example.com")));
  EXPECT_EQ(ValueOf("api"), kIp);

  // A broken one is named, and the running configuration goes on.
  write("[common]\nid = " + std::string(kTokenId) + "\n");
  tovra.Signal(SIGHUP);
  EXPECT_TRUE(waitFor("configuration " + path +
                      ": no \"id\" and \"token\" in section \"common\"; the running "
                      "configuration goes on"));
  EXPECT_TRUE(waitFor(test::UnchangedMessage(kIp)));
  EXPECT_TRUE(tovra.Running());

  const test::ProcessResult result = tovra.Stop();
  EXPECT_EQ(result.exitCode, 0) << service.Shown(result.err);
  EXPECT_FALSE(service.HasToken(result.out + result.err));
}


// Each slip that would put a record nobody asked for into DNS leaves that record alone: no
// write reaches the API, the line at start names it, -check lists it and -once exits 3. The
// spellings that are fine (quoted values, a byte-order mark, CRLF) still update.
TEST_F(ServiceProcessTest, SlipsLeaveTheirRecordAlone) {
  const std::string path = service.Dir() + "/slips.ini";
  const std::string common =
      std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
  const std::string apiSection = "[domain<api>]\ndomain = example.com\nprefix = api\n";
  const std::string www = "[domain<www>]\ndomain = example.com\nprefix = www\n";
  const struct {
    const char* name;
    std::string config;
    std::string record;  // the record left alone; empty where every record updates
    std::string why;     // the start of the reason, at start and in -check
  } cases[] = {
      {"a copied section keeps its label",
       common + www + apiSection + "[domain<www>]\ndomain = example.com\nprefix = cloud\ntype = AAAA\n"
                            "create = yes\n",
       // Read as one section, the copy's type among its values.
       "www.example.com (AAAA)", "section \"domain<www>\" appears twice (lines 4 and 10)"},
      {"a misspelt header", common + "[domian<www>]\ndomain = example.com\nprefix = www\n" + apiSection,
       "www.example.com (A)", "section [domian<www>] is not read: tovra reads [domain<www>]"},
      {"a space in the header",
       common + "[domain <www>]\ndomain = example.com\nprefix = www\n" + apiSection,
       "www.example.com (A)", "section [domain <www>] is not read: tovra reads [domain<www>]"},
      {"a bracket missing", common + "[domain<www]\ndomain = example.com\nprefix = www\n" + apiSection,
       "www.example.com (A)", "section [domain<www] is not read: tovra reads [domain<www>]"},
      {"a header not closed",
       common + apiSection + "[domain<www>\ndomain = example.org\nprefix = www\n",
       "api.example.com (A)", "line 7: [domain<www> is not a section header"},
      {"a misspelt prefix", common + "[domain<www>]\ndomain = example.com\nprefx = www\n" + apiSection,
       "www.example.com (A)", "section \"domain<www>\": unknown key \"prefx\""},
      {"a full name as the prefix",
       common + "[domain<www>]\ndomain = example.com\nprefix = www.example.com\ncreate = yes\n" +
           apiSection,
       "www.example.com.example.com (A)", "section \"domain<www>\": prefix \"www.example.com\" "
                                          "ends in its domain example.com"},
      {"the full name of another zone's record",
       common + "[domain<www>]\ndomain = example.org\nprefix = www.example.com\ncreate = yes\n" +
           apiSection,
       "www.example.com.example.org (A)",
       "section \"domain<www>\": prefix \"www.example.com\" is a name in example.com, the domain "
       "of section \"domain<api>\", not in example.org: write domain = example.com and prefix = www"},
      {"a host part in an A section",
       common + "[domain<www>]\ndomain = example.com\nprefix = www\nipv6_suffix = ::1\n" + apiSection,
       "www.example.com (A)",
       "section \"domain<www>\": unknown key \"ipv6_suffix\" in a record of type A"},
      {"quoted values", common + "[domain<www>]\ndomain = \"example.com\"\nprefix = 'www'\n" + apiSection,
       "", ""},
      {"a byte-order mark and CRLF",
       "\xEF\xBB\xBF" + std::regex_replace(common + www + apiSection, std::regex("\n"), "\r\n"), "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                               FakeDNSPod::Record("12", "api", "A", kIp)}));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.config;
    api.Traffic().Clear();
    const auto run = [&](const char* mode) {
      test::ProcessOptions options;
      options.argv = {TOVRA_LOCAL_BINARY, mode, "-c", path};
      options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                          "TOVRA_LOCAL_ECHO_URL=" + echo.Url()};
      const test::ProcessResult result = test::RunProcess(options);
      EXPECT_FALSE(service.HasToken(result.out + result.err));
      return result;
    };
    const test::ProcessResult check = run("-check");
    const test::ProcessResult once = run("-once");
    if (c.record.empty()) {
      EXPECT_EQ(check.exitCode, 0) << service.Shown(check.out + check.err);
      EXPECT_EQ(once.exitCode, 0) << service.Shown(once.err);
      EXPECT_EQ(ValueOf("www"), kIp);
      continue;
    }
    EXPECT_EQ(check.exitCode, 3) << service.Shown(check.out + check.err);
    EXPECT_NE(check.out.find(c.record + ": cannot be updated: " + c.why), std::string::npos)
        << service.Shown(check.out);
    EXPECT_NE(check.err.find(c.why), std::string::npos) << service.Shown(check.err);
    if (c.record.starts_with("www")) {
      // In file order, whatever the records' types.
      EXPECT_LT(check.out.find(c.record), check.out.find("api.example.com (A)"))
          << service.Shown(check.out);
    }
    EXPECT_EQ(once.exitCode, 3) << service.Shown(once.err);
    if (c.record.starts_with("www") && c.record.ends_with("(A)")) {
      const std::size_t failedAt =
          once.err.find("，域名记录：" + c.record.substr(0, c.record.find(" (")));
      EXPECT_NE(failedAt, std::string::npos) << service.Shown(once.err);
      EXPECT_LT(failedAt, once.err.find("，域名记录：api.example.com")) << service.Shown(once.err);
    }
    EXPECT_EQ(api.Traffic().Count("/Record.Ddns") + api.Traffic().Count("/Record.Modify") +
                  api.Traffic().Count("/Record.Create"),
              0);
    EXPECT_EQ(ValueOf("www"), kOldIp);
  }
}

}  // namespace
}  // namespace tovra
