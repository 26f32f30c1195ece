#include "tovra/problem_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tovra/dnspod.h"
#include "tovra/http.h"
#include "tovra/run_registry.h"
#include "tovra/tencent_dnspod.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/test_values.h"
#include "tovra/updater.h"

namespace tovra {
namespace {

using json = nlohmann::json;
using test::FakeDNSPod;
using test::FakeReply;

constexpr char kRefusal[] =
    "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini";

// Update runs against the fakes, each reporting to a problem log that shares the run's log.
class ProblemLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  void SetUp() override {
    ASSERT_GE(logFile.Fd(), 0);
    api.SetRecords("example.com",
                   json::array({FakeDNSPod::Record("11", "www", "A", test::kOldIp),
                                FakeDNSPod::Record("12", "api", "A", test::kOldIp)}));
    echo.SetAddress(test::kIp);
    echo6.SetAddress("2001:db8::7");
  }

  // The messages logged since the last call, the next try's time written as HH:MM:SS.
  std::vector<std::string> NewMessages() {
    static const std::regex clock("next try \\d\\d:\\d\\d:\\d\\d");
    std::vector<std::string> messages;
    for (const std::string& line : logFile.NewLines()) {
      messages.push_back(
          std::regex_replace(test::MessageOf(line, {test::kToken}), clock, "next try HH:MM:SS"));
    }
    return messages;
  }

  // An updater for config whose runs report to problems.
  Updater MakeUpdater(const Config& config, ProblemLog& problems) {
    return Updater(
        config, client, http,
        AddressSources{EchoSource{echo.Url(), IpFamily::kV4},
                       EchoSource{echo6.Url(), IpFamily::kV6}},
        UpdaterOptions{
            .logFd = logFile.Fd(),
            .report = [&problems](const RunReport& outcome) { problems.ReportRun(outcome); },
            .backoff = std::chrono::hours(1)});
  }

  const test::ScopedEnv zone{"TZ", "UTC0"};
  FakeDNSPod api{{.loginToken = test::kToken}};
  test::FakeEcho echo;
  test::FakeEcho echo6{{.body = "", .bindAddress = "::1"}};
  // Declared after the fakes, so that the client and its connections go first.
  HttpClient http{test::TestHttpOptions()};
  DNSPod client{test::kToken, api.BaseUrl(), http};
  test::LogFile logFile;
};

std::string Failed(const std::string& record) {
  return test::FailedMessage(test::kIp, record) + "\n";
}
std::string Succeeded(const std::string& record) {
  return test::SucceededMessage(test::kIp, record) + "\n";
}

// Each problem gets its one line after the run's own lines; a second run with the same
// problem logs its own lines and nothing more.
TEST_F(ProblemLogTest, OneLinePerProblemThenQuiet) {
  const Config twoRecords{LoginToken{test::kToken},
                          {{"example.com", "www"}, {"example.com", "api"}}};
  const struct {
    const char* name;
    std::function<void()> arrange;
    Config config;
    std::vector<std::string> runLines;  // the run's own lines
    std::string problemLine;
    std::optional<std::vector<std::string>> againLines{};  // the second run's, if not runLines
  } cases[] = {
      {"address lookup fails",
       [this] { echo.SetBody("no address here\n"); },
       twoRecords,
       {},
       "problem: address lookup failed: echo service answered something that is not an IPv4 "
       "address: no address here\n"},
      {"record not found",
       [] {},
       Config{LoginToken{test::kToken}, {{"example.com", "nosuch"}, {"example.com", "www"}}},
       {Failed("nosuch.example.com"), Succeeded("www.example.com")},
       "problem: nosuch.example.com: record not found\n"},
      // The second run is held back by the back-off: it calls nothing and says nothing new.
      {"login refused, then the back-off",
       [this] {
         api.SetOverride("/Record.List",
                         FakeReply{.body = R"({"status":{"code":"-1","message":"Login fail"}})"});
       },
       twoRecords,
       {Failed("www.example.com"), Failed("api.example.com")},
       std::string("problem: ") + kRefusal + "; next try HH:MM:SS\n"},
      {"update refused",
       [this] {
         api.SetOverride("/Record.Ddns",
                         FakeReply{.body = R"({"status":{"code":"7","message":"denied"}})"});
       },
       Config{LoginToken{test::kToken}, {{"example.com", "www"}}},
       {Failed("www.example.com")},
       "problem: www.example.com: update record error\n"},
      {"one family's lookup fails",
       [this] { echo6.SetBody("203.0.113.50\n"); },
       Config{LoginToken{test::kToken},
              {{"example.com", "www"}, {"example.com", "www", IpFamily::kV6}}},
       {Succeeded("www.example.com")},
       "problem: IPv6 address lookup failed: echo service answered something that is not an "
       "IPv6 address: 203.0.113.50\n",
       std::vector<std::string>{test::UnchangedMessage(test::kIp) + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearOverrides();
    SetUp();
    c.arrange();
    ProblemLog problems(logFile.Fd());
    Updater updater = MakeUpdater(c.config, problems);
    (void)NewMessages();

    std::vector<std::string> first = c.runLines;
    first.push_back(c.problemLine);
    updater.UpdateDnspodRecords();
    EXPECT_EQ(NewMessages(), first);
    updater.UpdateDnspodRecords();
    EXPECT_EQ(NewMessages(), c.againLines.value_or(c.runLines))
        << "the second run adds no line of its own";
  }
}

// -once ends with its run: a refused login there promises no next try.
TEST_F(ProblemLogTest, SingleRunNamesNoNextTry) {
  api.SetOverride("/Record.List",
                  FakeReply{.body = R"({"status":{"code":"-1","message":"Login fail"}})"});
  ProblemLog problems(logFile.Fd(), false);
  const Config config{LoginToken{test::kToken}, {{"example.com", "www"}}};
  Updater updater = MakeUpdater(config, problems);
  (void)NewMessages();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), (std::vector<std::string>{Failed("www.example.com"),
                                                     std::string("problem: ") + kRefusal + "\n"}));
}

// A clock far from the API's is signed around, but said once: the time service needs fixing.
TEST_F(ProblemLogTest, ClockCorrection) {
  test::FakeTencentDNSPod api3(
      {.secretId = test::kSecretId, .secretKey = test::kSecretKey, .clock = [] {
         return static_cast<std::int64_t>(std::time(nullptr)) + 3600;
       }});
  api3.SetRecords("example.com",
                  json::array({test::FakeTencentDNSPod::Record(11, "www", "A", test::kIp)}));
  TencentDNSPod client3(test::kSecretId, test::kSecretKey, api3.BaseUrl(), http);
  ProblemLog problems(logFile.Fd());
  const Config config{{}, {{"example.com", "www"}}};
  Updater updater(
      config, client3, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo6.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFile.Fd(), .report = [&problems](const RunReport& outcome) {
                       problems.ReportRun(outcome);
                     }});
  updater.UpdateDnspodRecords();
  const std::vector<std::string> first = NewMessages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], Succeeded("www.example.com"));
  static const std::regex kClock(
      "problem: this machine's clock is off by 3\\d\\d\\d seconds \\(behind DNSPod's\\): "
      "check its time service\n");
  EXPECT_TRUE(std::regex_match(first[1], kClock)) << first[1];
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{test::UnchangedMessage(test::kIp) + "\n"});
}

// A problem that changes gets a line; one that goes away gets a line saying what is gone.
TEST_F(ProblemLogTest, ChangeAndEnd) {
  const Config config{LoginToken{test::kToken}, {{"example.com", "nosuch"}}};
  ProblemLog problems(logFile.Fd());
  Updater updater = MakeUpdater(config, problems);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{Failed("nosuch.example.com"),
                                      "problem: nosuch.example.com: record not found\n"}));

  echo.SetBody("503 Service Unavailable\n");
  updater.UpdateDnspodRecords();
  std::vector<std::string> lookupFailed = NewMessages();
  ASSERT_EQ(lookupFailed.size(), 1u);
  EXPECT_TRUE(lookupFailed[0].starts_with("problem: address lookup failed: ")) << lookupFailed[0];

  echo.SetAddress(test::kIp);
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("13", "nosuch", "A", test::kIp)}));
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{Succeeded("nosuch.example.com"),
                                      lookupFailed[0].replace(0, 9, "problem gone: ")}));
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{test::UnchangedMessage(test::kIp) + "\n"});
}

// Runs that overlap report out of order: an older run ending late does not bring back what
// a newer one found, as the registry delivers reports.
TEST(ProblemLogOrderTest, OlderRunEndingLateIsIgnored) {
  test::LogFile logFile;
  ProblemLog problems(logFile.Fd());
  RunRegistry registry(std::chrono::seconds(40));
  RunReport failed = test::LookupFailed("ip not found");
  failed.run = 1;
  RunReport fine = test::Outcome(1, 1, {});
  fine.run = 2;
  for (RunReport* report : {&fine, &failed}) {
    registry.Deliver(*report,
                     [&problems](const RunReport& standing) { problems.ReportRun(standing); });
  }
  EXPECT_TRUE(logFile.NewLines().empty());
}

}  // namespace
}  // namespace tovra
