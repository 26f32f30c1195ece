#include "tovra/run_report.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::ScopedEnv;

using test::Failure;
using test::Found;
using test::kNoon;
using test::LookupFailed;
using test::NotFound;
using test::Of;
using test::Outcome;

RunReport Refused(std::string refusal) {
  RunReport outcome = Outcome(2, 0, {{"www.example.com", refusal}});
  outcome.refusal = std::move(refusal);
  outcome.nextTry = kNoon + 90;
  return outcome;
}

RunReport Noted(std::string note) {
  FamilyReport found = Found("2001:db8::7", 1, 1, {}, IpFamily::kV6);
  found.note = std::move(note);
  return Of({found});
}

RunReport Pending(int records, int holding) { return Outcome(records, holding, {}); }

RunReport WithTrustProblem(RunReport outcome, std::string problem) {
  outcome.trustProblem = std::move(problem);
  return outcome;
}

constexpr char kTrustProblem[] =
    "trusted roots: /etc/ssl/certs/ca-certificates.crt: no certificate in file; "
    "using the roots loaded at 11:00:00";

RunReport WithApiProblem(RunReport report, std::string problem) {
  report.apiProblem = std::move(problem);
  return report;
}

constexpr char kClockProblem[] =
    "this machine's clock is off by 7200 seconds (ahead of DNSPod's): check its time service";

TEST(FormatStatusTest, OneLineForEveryKindOfRun) {
  const ScopedEnv zone("TZ", "UTC0");
  const std::string longReason(5000, 'x');
  const struct {
    const char* name;
    RunReport outcome;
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
      {"a record left to an earlier run", Pending(3, 2),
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
      // Cut before the three bytes of 公, not inside them.
      {"cut on a character boundary", LookupFailed(std::string(299, 'x') + "\xe5\x85\xac"),
       "address lookup failed at 12:00:30: " + std::string(299, 'x') + "..."},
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
      {"the API client's problem", WithApiProblem(Outcome(1, 1, {}), kClockProblem),
       "203.0.113.7 on 1 of 1 records; checked 12:00:30; " + std::string(kClockProblem)},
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

// The problems as the log names them: the status's words without its times, every failed
// record rather than the first, the refusal once.
TEST(FormatProblemsTest, TheStatusWordsWithoutTimes) {
  const struct {
    const char* name;
    RunReport outcome;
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
      {"the API client's problem", WithApiProblem(Outcome(1, 1, {}), kClockProblem), kClockProblem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatProblems(c.outcome), c.want);
  }
}

TEST(FormatStatusTest, LocalTime) {
  const ScopedEnv zone("TZ", "CST-8");  // eight hours east of UTC
  EXPECT_EQ(FormatStatus(Outcome(1, 1, {})), "203.0.113.7 on 1 of 1 records; checked 20:00:30");
  RunReport early = Outcome(1, 1, {});
  early.checkedAt = 946684800 + 3 * 3600 + 4 * 60 + 5;  // 2000-01-01 03:04:05 UTC
  EXPECT_EQ(FormatStatus(early), "203.0.113.7 on 1 of 1 records; checked 11:04:05");
}

// The log line of each outcome; a record left to another run has none here.
TEST(RecordLineTest, OnePerOutcome) {
  const struct {
    RecordOutcome outcome;
    std::string want;
  } cases[] = {
      {{.id = test::Named("www.example.com"), .value = "203.0.113.7"},
       "公网IP：203.0.113.7，域名记录：www.example.com，刷新成功\n"},
      {{.id = test::Named("www.example.com"),
        .value = "203.0.113.7",
        .state = RecordState::kChanged,
        .from = "198.51.100.1"},
       "公网IP：203.0.113.7，域名记录：www.example.com，刷新成功\n"},
      {{.id = test::Named("v6.example.com"),
        .value = "2001:db8::1",
        .state = RecordState::kFailed,
        .error = ApiError{"record not found"}},
       "公网IP：2001:db8::1，域名记录：v6.example.com，刷新失败\n"},
      {{.id = test::Named("www.example.com"), .value = "203.0.113.7", .state = RecordState::kLeft},
       ""},
      // A record on a line is named with it, as the reason lines name it.
      {{.id = RecordId{"example.com", "home", IpFamily::kV4, "电信"},
        .value = "203.0.113.7",
        .state = RecordState::kChanged,
        .from = "198.51.100.1"},
       "公网IP：203.0.113.7，域名记录：home.example.com (A, line 电信)，刷新成功\n"},
      {{.id = RecordId{"example.com", "home", IpFamily::kV6, "联通"},
        .value = "2001:db8::1",
        .state = RecordState::kFailed,
        .error = ApiError{"record not found"}},
       "公网IP：2001:db8::1，域名记录：home.example.com (AAAA, line 联通)，刷新失败\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordLine(c.outcome), c.want) << c.outcome.id.FullName();
}

}  // namespace
}  // namespace tovra
