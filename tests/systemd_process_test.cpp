// Runs tovra-local as systemd runs the service (Type=notify): with NOTIFY_SOCKET naming a
// datagram socket of the test's own, it must say READY=1 once it has a usable configuration,
// and after every run a one-line STATUS= that "systemctl status" shows; its standard output
// and standard error stay exactly what they are without systemd, problem lines included.

#include <signal.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process.h"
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
using test::ProcessOptions;
using test::RunningProcess;

std::string shown(const std::string& text) { return test::Shown(text, {kTokenId, kTokenSecret}); }

// The banner byte for byte is the start-up tests' concern; here it only has to be all there is.
std::string banner() { return WelcomeText(TOVRA_WEBSITE, TOVRA_QQ, TOVRA_EMAIL); }

// The status line's clock times from one second to the other.
std::set<std::string> clockTimes(std::time_t from, std::time_t to) {
  return test::LocalTimes(from, to, "%H:%M:%S");
}

class SystemdProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notify.Ok());
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp)}));
    echo.SetAddress(kIp);
  }

  void TearDown() override {
    if (!service.Started()) return;
    const test::ProcessResult result = service.Finish();
    // Nothing on standard output but the banner, nothing on standard error but log lines.
    EXPECT_EQ(shown(result.out), banner());
    for (const test::LoggedMessage& line : test::OutcomesOf(result.err, {kTokenId, kTokenSecret})) {
      EXPECT_TRUE(loggedMessages.count(line.message)) << line.message;
    }
  }

  void Start(const std::vector<std::string>& prefixes, const std::string& echoUrl) {
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    service.Start(entries, api.BaseUrl(), echoUrl, {notify.Variable(), "TZ=CST-8"});
  }

  // The next notification; the service's output is read meanwhile, so it never blocks on a
  // full pipe. Checked never to hold the token, and to fit systemd's 4 KiB buffer.
  std::optional<std::string> NextNotification(milliseconds timeout = kRunWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<std::string> message = notify.Receive(milliseconds(50))) {
        EXPECT_EQ(shown(*message), *message) << "a notification holds the token";
        EXPECT_LT(message->size(), 4096u) << "systemd would drop this notification";
        return message;
      }
      if (service.Started()) (void)service.Process().Running();
    }
    return std::nullopt;
  }

  // The next STATUS= notification, split into the text before its time and the time.
  std::optional<std::pair<std::string, std::string>> NextStatus(const std::regex& shape) {
    const std::optional<std::string> message = NextNotification();
    if (!message) return std::nullopt;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(*message, match, shape)) << shown(*message);
    if (match.size() != 3) return std::nullopt;
    return std::make_pair(match[1].str(), match[2].str());
  }

  test::NotifySocket notify;
  FakeDNSPod api{{.loginToken = std::string(kTokenId) + "," + kTokenSecret}};
  test::FakeEcho echo;
  test::LocalService service{kTokenId, kTokenSecret};
  std::set<std::string> loggedMessages;
};

TEST_F(SystemdProcessTest, ReadyThenTheStatusOfEveryRun) {
  static const std::regex kRecords("STATUS=(.*; )checked (\\d\\d:\\d\\d:\\d\\d)");
  const std::time_t before = std::time(nullptr);
  Start({"www", "nosuch"}, echo.Url());
  EXPECT_EQ(NextNotification(), "READY=1");

  // The first run: one record holds the address, the other is not there.
  const auto first = NextStatus(kRecords);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, std::string(kIp) +
                              " on 1 of 2 records; 1 failed: nosuch.example.com: "
                              "record not found; ");
  EXPECT_TRUE(clockTimes(before, std::time(nullptr)).count(first->second))
      << first->second << " is not the local time of the run";

  // The record appears: a run finds both holding the address, and the run after it finds
  // the address unchanged, which says the same with its own time.
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("12", "nosuch", "A", kOldIp)}));
  std::optional<std::pair<std::string, std::string>> status;
  for (int i = 0; i < 3; ++i) {
    status = NextStatus(kRecords);
    if (!status || status->first == std::string(kIp) + " on 2 of 2 records; ") break;
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->first, std::string(kIp) + " on 2 of 2 records; ");
  const std::time_t beforeUnchanged = std::time(nullptr);
  ASSERT_TRUE(service.Process().WaitForLine(
      [](const std::string& line) {
        return test::MessageOf(line, {}) == test::UnchangedMessage(kIp);
      },
      kRunWait));
  const auto unchanged = NextStatus(kRecords);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->first, std::string(kIp) + " on 2 of 2 records; ");
  EXPECT_TRUE(clockTimes(beforeUnchanged, std::time(nullptr)).count(unchanged->second))
      << unchanged->second << " is not the local time of the unchanged run";

  // The journal keeps what the status said: the reason in the status's words, and its end.
  loggedMessages = {test::SucceededMessage(kIp, "www.example.com"),
                    test::SucceededMessage(kIp, "nosuch.example.com"),
                    test::FailedMessage(kIp, "nosuch.example.com"),
                    test::UnchangedMessage(kIp),
                    "problem: nosuch.example.com: record not found",
                    "problem gone: nosuch.example.com: record not found"};
}

TEST_F(SystemdProcessTest, FailedLookupSaysWhyInTheStatusAndOnceInTheLog) {
  test::FakeEcho gone;
  const std::string url = gone.Url();
  gone.Stop();
  Start({"www"}, url);
  EXPECT_EQ(NextNotification(), "READY=1");

  // The reason is the request's own error: the address asked, then what went wrong.
  static const std::regex kLookup(
      "STATUS=address lookup failed at (\\d\\d:\\d\\d:\\d\\d): request (http://127\\.0\\.0\\.1:"
      "\\d+/): [^\\n]+");
  const std::optional<std::string> message = NextNotification();
  ASSERT_TRUE(message.has_value());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*message, match, kLookup)) << *message;
  EXPECT_EQ(match[2].str(), url);
  // The log line comes before the status and gives the same reason, without the time.
  const std::string reason = message->substr(match.position(2) - std::string("request ").size());
  const std::vector<std::string> lines = service.Process().Lines(milliseconds(200));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(test::MessageOf(lines[0], {}), "problem: address lookup failed: " + reason);
  EXPECT_TRUE(api.Traffic().Requests().empty());
  loggedMessages = {"problem: address lookup failed: " + reason};
}

TEST_F(SystemdProcessTest, BrokenConfigurationIsNeverReady) {
  // A token without any domain: the start fails, so systemd must never hear READY=1.
  test::LocalService broken(kTokenId, kTokenSecret);
  broken.StartWith(std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n",
                   {notify.Variable()});
  const std::optional<test::ProcessResult> result = broken.Process().Wait(seconds(10));
  ASSERT_TRUE(result.has_value()) << "the service did not end";
  EXPECT_EQ(result->exitCode, 1) << shown(result->err);
  EXPECT_EQ(notify.Receive(milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace tovra
