#include "tovra/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/notify_send.h"
#include "tovra/testing/notify_socket.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using std::chrono::milliseconds;

using test::ScopedEnv;

constexpr std::time_t kNoon = 1709208030;  // 2024-02-29 12:00:30 UTC

FamilyOutcome Found(std::string ip, int records, int holding,
                    std::vector<FamilyOutcome::Failure> failures = {},
                    IpFamily family = IpFamily::kV4) {
  FamilyOutcome found;
  found.family = family;
  found.ip = std::move(ip);
  found.records = records;
  found.holding = holding;
  found.failures = std::move(failures);
  return found;
}

FamilyOutcome NotFound(std::string error, IpFamily family = IpFamily::kV4) {
  FamilyOutcome found;
  found.family = family;
  found.lookupError = std::move(error);
  return found;
}

RunOutcome Of(std::vector<FamilyOutcome> families) {
  RunOutcome outcome;
  outcome.checkedAt = kNoon;
  outcome.families = std::move(families);
  return outcome;
}

RunOutcome Outcome(int records, int holding, std::vector<FamilyOutcome::Failure> failures) {
  return Of({Found("203.0.113.7", records, holding, std::move(failures))});
}

RunOutcome LookupFailed(std::string error) { return Of({NotFound(std::move(error))}); }

RunOutcome Refused(std::string refusal) {
  RunOutcome outcome = Outcome(2, 0, {{"www.example.com", refusal}});
  outcome.refusal = std::move(refusal);
  outcome.nextTry = kNoon + 90;
  return outcome;
}

RunOutcome Noted(std::string note) {
  FamilyOutcome found = Found("2001:db8::7", 1, 1, {}, IpFamily::kV6);
  found.note = std::move(note);
  return Of({found});
}

RunOutcome Pending(int records, int holding, int pending) {
  RunOutcome outcome = Outcome(records, holding, {});
  outcome.families[0].pending = pending;
  return outcome;
}

RunOutcome WithTrustProblem(RunOutcome outcome, std::string problem) {
  outcome.trustProblem = std::move(problem);
  return outcome;
}

constexpr char kTrustProblem[] =
    "trusted roots: /etc/ssl/certs/ca-certificates.crt: no certificate in file; "
    "using the roots loaded at 11:00:00";

TEST(FormatStatusTest, OneLineForEveryKindOfRun) {
  const ScopedEnv zone("TZ", "UTC0");
  const std::string longReason(5000, 'x');
  const struct {
    const char* name;
    RunOutcome outcome;
    std::string want;
  } cases[] = {
      {"every record holds the address", Outcome(3, 3, {}),
       "203.0.113.7 on 3 of 3 records; checked 12:00:30"},
      {"one record failed", Outcome(3, 2, {{"home.example.com", "record not found"}}),
       "203.0.113.7 on 2 of 3 records; 1 failed: home.example.com: record not found; "
       "checked 12:00:30"},
      {"the first failure is named",
       Outcome(2, 0, {{"home.example.com", "update record error"}, {"vpn.example.net", "x"}}),
       "203.0.113.7 on 0 of 2 records; 2 failed: home.example.com: update record error; "
       "checked 12:00:30"},
      {"a record left to an earlier run", Pending(3, 2, 1),
       "203.0.113.7 on 2 of 3 records; 1 still being written by an earlier run; "
       "checked 12:00:30"},
      {"lookup failed", LookupFailed("request https://ipv4.icanhazip.com/: timed out"),
       "address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: timed out"},
      // A reason from the API is the service's text: it cannot add a line to the notification.
      {"control characters", Outcome(1, 0, {{"www.example.com", "bad\nREADY=1\r\tx\x7f"}}),
       "203.0.113.7 on 0 of 1 records; 1 failed: www.example.com: bad READY=1  x ; "
       "checked 12:00:30"},
      {"long reason cut short", LookupFailed(longReason),
       "address lookup failed at 12:00:30: " + std::string(300, 'x') + "..."},
      {"trusted roots not as last read", WithTrustProblem(Outcome(1, 1, {}), kTrustProblem),
       "203.0.113.7 on 1 of 1 records; checked 12:00:30; " + std::string(kTrustProblem)},
      {"lookup failed and no trusted roots",
       WithTrustProblem(LookupFailed("request https://ipv4.icanhazip.com/: certificate problem"),
                        "trusted roots: open /etc/ssl/certs/ca-certificates.crt: no such file"),
       "address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: certificate "
       "problem; trusted roots: open /etc/ssl/certs/ca-certificates.crt: no such file"},
      // Cut before the three bytes of 公, not inside them.
      {"cut on a character boundary", LookupFailed(std::string(299, 'x') + "\xe5\x85\xac"),
       "address lookup failed at 12:00:30: " + std::string(299, 'x') + "..."},
      // Words stay whole: "or..." tells nothing, and a half path misleads.
      {"cut after the last whole word",
       LookupFailed(std::string(280, 'x') + " certificates, or name a bundle"),
       "address lookup failed at 12:00:30: " + std::string(280, 'x') + " certificates, or..."},
      // Without a CA bundle every request fails with the trust problem's words: once.
      {"no CA bundle is said once",
       WithTrustProblem(LookupFailed("request https://ipv4.icanhazip.com/: no CA bundle found "
                                     "(looked for /etc/ssl/cert.pem): install ca-certificates"),
                        "no CA bundle found (looked for /etc/ssl/cert.pem): install "
                        "ca-certificates"),
       "address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: no CA bundle "
       "found (looked for /etc/ssl/cert.pem): install ca-certificates"},
      // A record name from a file saved as GBK: systemd would drop the whole status.
      {"bytes that are not UTF-8",
       Outcome(1, 0, {{"\xbc\xd2.example.com", "record not found \xff"}}),
       "203.0.113.7 on 0 of 1 records; 1 failed: \ufffd\ufffd.example.com: "
       "record not found \ufffd; checked 12:00:30"},
      {"both families",
       Of({Found("203.0.113.7", 2, 2),
           Found("2001:db8::7", 1, 0, {{"v6.example.com", "x"}}, IpFamily::kV6)}),
       "203.0.113.7 on 2 of 2 A records; 2001:db8::7 on 0 of 1 AAAA records; 1 failed: "
       "v6.example.com: x; checked 12:00:30"},
      {"one family's lookup failed",
       Of({Found("203.0.113.7", 1, 1),
           NotFound("interface ppp0: no such interface", IpFamily::kV6)}),
       "203.0.113.7 on 1 of 1 A records; IPv6 address lookup failed: interface ppp0: no such "
       "interface; checked 12:00:30"},
      {"the address published is not the one answered",
       Noted("echo saw temporary address 2001:db8::99; published the stable address of eth0"),
       "2001:db8::7 on 1 of 1 records; echo saw temporary address 2001:db8::99; published the "
       "stable address of eth0; checked 12:00:30"},
      {"refused login",
       Refused("DNSPod refused the login (-1 Login fail): check id and token in tovra.ini"),
       "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini; "
       "next try 12:02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStatus(c.outcome), c.want);
  }
}

RunOutcome ClockOff(RunOutcome outcome, std::int64_t offset) {
  outcome.clockOffset = offset;
  return outcome;
}

// The problems as the log names them: the status's words without its times, every failed
// record rather than the first, the refusal once.
TEST(FormatProblemsTest, TheStatusWordsWithoutTimes) {
  const struct {
    const char* name;
    RunOutcome outcome;
    std::string want;
  } cases[] = {
      {"no problem", Outcome(3, 3, {}), ""},
      {"no problem, an address note", Noted("echo saw temporary address 2001:db8::99"), ""},
      {"every failed record",
       Outcome(3, 1, {{"home.example.com", "record not found"}, {"vpn.example.net", "x\ny"}}),
       "home.example.com: record not found; vpn.example.net: x y"},
      {"lookup failed", LookupFailed("ip not found"), "address lookup failed: ip not found"},
      {"refused login, said once",
       Refused("DNSPod refused the login (-1 Login fail): check id and token in tovra.ini"),
       "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini"},
      {"both families",
       Of({Found("203.0.113.7", 1, 0, {{"home.example.com", "record not found"}}),
           NotFound("interface ppp0: no such interface", IpFamily::kV6)}),
       "home.example.com (A): record not found; IPv6 address lookup failed: interface ppp0: no "
       "such interface"},
      {"trusted roots are no run's problem", WithTrustProblem(Outcome(1, 1, {}), kTrustProblem),
       ""},
      {"clock far from the API's", ClockOff(Outcome(1, 1, {}), -7200),
       "this machine's clock is off by 7200 seconds (ahead of DNSPod's): check its time service"},
      {"clock close enough", ClockOff(Outcome(1, 1, {}), 59), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatProblems(c.outcome), c.want);
  }
}

TEST(FormatStatusTest, LocalTime) {
  const ScopedEnv zone("TZ", "CST-8");  // eight hours east of UTC
  EXPECT_EQ(FormatStatus(Outcome(1, 1, {})), "203.0.113.7 on 1 of 1 records; checked 20:00:30");
  RunOutcome early = Outcome(1, 1, {});
  early.checkedAt = 946684800 + 3 * 3600 + 4 * 60 + 5;  // 2000-01-01 03:04:05 UTC
  EXPECT_EQ(FormatStatus(early), "203.0.113.7 on 1 of 1 records; checked 11:04:05");
}

TEST(SystemdNotifierTest, SendsReadinessAndTheNewestRunsStatus) {
  const ScopedEnv zone("TZ", "UTC0");
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  const ScopedEnv notify("NOTIFY_SOCKET", socket.Path().c_str());
  SystemdNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());

  notifier.Ready();
  EXPECT_EQ(socket.Receive(milliseconds(2000)), "READY=1");

  RunOutcome second = Outcome(2, 2, {});
  second.run = 2;
  RunOutcome first = Outcome(2, 1, {{"www.example.com", "record not found"}});
  first.run = 1;
  RunOutcome third = LookupFailed("ip not found");
  third.run = 3;
  notifier.ReportRun(second);
  notifier.ReportRun(first);  // started before the run that has reported: dropped
  notifier.ReportRun(third);
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 2 of 2 records; checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=address lookup failed at 12:00:30: ip not found");
  EXPECT_EQ(socket.Receive(milliseconds(200)), std::nullopt);
}

// A newer run that left a record to an older one has not the last word on it: the older run's
// status still goes out, once, and the older runs it did not wait for stay hidden.
TEST(SystemdNotifierTest, OlderRunANewerOneLeftRecordsToIsSent) {
  const ScopedEnv zone("TZ", "UTC0");
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  const ScopedEnv notify("NOTIFY_SOCKET", socket.Path().c_str());
  SystemdNotifier notifier;

  RunOutcome leaving = Pending(2, 1, 1);
  leaving.run = 3;
  leaving.leftTo = {2};
  RunOutcome writer = Outcome(2, 1, {{"www.example.com", "update record error"}});
  writer.run = 2;
  RunOutcome older = Outcome(2, 2, {});
  older.run = 1;
  notifier.ReportRun(leaving);
  notifier.ReportRun(older);  // the newer run did not leave anything to it: dropped
  notifier.ReportRun(writer);
  notifier.ReportRun(writer);  // sent once only
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 1 of 2 records; 1 still being written by an earlier run; "
            "checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 1 of 2 records; 1 failed: www.example.com: update record "
            "error; checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(200)), std::nullopt);
}

TEST(SystemdNotifierTest, SilentWithoutNotifySocket) {
  const ScopedEnv notify("NOTIFY_SOCKET", nullptr);
  SystemdNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
}

// The sender the static binary uses in place of libsystemd's: the datagram systemd expects, at a
// file system path or an abstract address, and no send at all to an address that is neither.
TEST(SendNotificationTest, OneDatagramToAPathOrAnAbstractAddress) {
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  EXPECT_TRUE(SendNotification(socket.Path(), "STATUS=203.0.113.7 on 2 of 2 records"));
  EXPECT_EQ(socket.Receive(std::chrono::seconds(5)), "STATUS=203.0.113.7 on 2 of 2 records");

  const std::string abstractName = "tovra-notify-test-" + std::to_string(getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  abstractName.copy(address.sun_path + 1, abstractName.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
            0);
  EXPECT_TRUE(SendNotification("@" + abstractName, "READY=1"));
  char received[32] = {};
  EXPECT_EQ(recv(fd, received, sizeof received, MSG_DONTWAIT), 7);
  EXPECT_STREQ(received, "READY=1");
  close(fd);

  for (const std::string& bad :
       {std::string(), std::string("@"), std::string("relative/notify"), std::string(200, '/')}) {
    EXPECT_FALSE(SendNotification(bad, "READY=1")) << bad;
  }
}

}  // namespace
}  // namespace tovra
