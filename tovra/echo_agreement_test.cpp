/*
 * Checks the three public functions against fixed inputs, with no network. Two tests loop over
 * tables in which an empty expected string stands for a result that must be absent; the third
 * checks single URLs. The range table also runs through AgreeOnEchoAnswers, so the wording of its
 * reason is tested along with the lookup.
 */
#include "tovra/echo_agreement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

// The inner empty braces leave the error unset, which is what makes AgreeOnEchoAnswers count the
// answer.
EchoAnswer answered(const std::string& host, const std::string& ip) { return {host, {ip, {}}}; }
// The set error alone marks a failure; the empty address is not read then.
EchoAnswer failed(const std::string& host, const std::string& error) { return {host, {"", error}}; }

TEST(EchoAgreementTest, AnswersCountOnlyWhenTheyAgree) {
  const struct {
    const char* name;
    std::vector<EchoAnswer> answers;
    int quorum;
    std::string held;
    std::string ip;       // empty: no address counts
    std::string error;    // a part of the error, when no address counts
    std::string problem;  // a part of the problem; empty: none
  } cases[] = {
      {"a lone service", {answered("a.test", "203.0.113.5")}, 1, "", "203.0.113.5", "", ""},
      {"a lone service fails in its own words",
       {failed("a.test", "echo service answered HTTP 503")},
       1,
       "",
       "",
       "echo service answered HTTP 503",
       ""},
      {"three agree",
       {answered("a.test", "203.0.113.5"), answered("b.test", "203.0.113.5"),
        answered("c.test", "203.0.113.5")},
       2,
       "",
       "203.0.113.5",
       "",
       ""},
      {"two disagree",
       {answered("a.test", "203.0.113.5"), answered("b.test", "198.51.100.7")},
       1,
       "",
       "",
       "echo services disagree: a.test answered 203.0.113.5 and b.test answered 198.51.100.7; "
       "a proxy or VPN",
       ""},
      {"one of three disagrees",
       {answered("a.test", "203.0.113.5"), answered("b.test", "198.51.100.7"),
        answered("c.test", "203.0.113.5")},
       1,
       "",
       "",
       "a.test and c.test answered 203.0.113.5 and b.test answered 198.51.100.7",
       ""},
      {"one fails, the others agree",
       {answered("a.test", "203.0.113.5"), failed("b.test", "request https://b.test/: timeout"),
        answered("c.test", "203.0.113.5")},
       2,
       "",
       "203.0.113.5",
       "",
       "echo service b.test: request https://b.test/: timeout"},
      {"all fail",
       {failed("a.test", "refused"), failed("b.test", "timeout")},
       1,
       "",
       "",
       "no echo service answered: echo service a.test: refused; echo service b.test: timeout",
       ""},
      {"a lone changed answer short of the quorum",
       {answered("a.test", "203.0.113.5"), failed("b.test", "timeout")},
       2,
       "198.51.100.7",
       "",
       "only 1 echo service (a.test) answered 203.0.113.5, echo_quorum is 2",
       ""},
      {"the held address needs no quorum",
       {answered("a.test", "203.0.113.5"), failed("b.test", "timeout")},
       2,
       "203.0.113.5",
       "203.0.113.5",
       "",
       "echo service b.test: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EchoAgreement agreement = AgreeOnEchoAnswers(c.answers, c.quorum, c.held);
    EXPECT_EQ(agreement.ip, c.ip);
    if (c.ip.empty()) {
      // ASSERT leaves the test before the next line can dereference an unset error; the cases
      // after it then do not run.
      ASSERT_TRUE(agreement.error);
      // Matching a part lets a case leave out the rest of a long message.
      EXPECT_NE(agreement.error->find(c.error), std::string::npos) << *agreement.error;
    } else {
      EXPECT_EQ(agreement.error, std::nullopt);
    }
    if (c.problem.empty()) {
      // The problem must be unset, not merely empty. This holds for refused cases too: the one
      // short of the quorum has a failed service, yet expects no problem.
      EXPECT_EQ(agreement.problem, std::nullopt);
    } else {
      ASSERT_TRUE(agreement.problem);
      EXPECT_NE(agreement.problem->find(c.problem), std::string::npos) << *agreement.problem;
    }
  }
}

TEST(EchoAgreementTest, AnswersThatCannotBeALinesAddressAreNamed) {
  const struct {
    const char* ip;
    const char* kind;  // empty: a public address
  } cases[] = {
      {"10.1.2.3", "a private address"},
      {"172.16.0.1", "a private address"},
      {"172.31.255.255", "a private address"},
      {"192.168.1.1", "a private address"},
      {"100.64.0.1", "a shared address"},
      {"100.127.255.255", "a shared address"},
      {"127.0.0.1", "a loopback address"},
      {"169.254.1.1", "a link-local address"},
      {"0.0.0.0", "an unspecified address"},
      {"0.1.2.3", "an unspecified address"},
      {"224.0.0.1", "a multicast address"},
      {"239.255.255.250", "a multicast address"},
      {"240.0.0.1", "a reserved address"},
      {"255.255.255.255", "a reserved address"},
      {"fd00::1", "a unique-local address"},
      {"fc00::1", "a unique-local address"},
      {"fe80::1", "a link-local address"},
      {"::1", "a loopback address"},
      {"::", "an unspecified address"},
      {"::ffff:203.0.113.5", "an IPv4-mapped address"},
      {"ff02::1", "a multicast address"},
      // Just outside the ranges: public.
      {"172.32.0.1", ""},
      {"100.128.0.1", ""},
      {"11.0.0.1", ""},
      {"223.255.255.255", ""},
      {"203.0.113.5", ""},
      {"2001:db8::1", ""},
      {"fec0::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(RefusedEchoRange(c.ip), c.kind);
    // Two equal answers with a quorum of 1 get past the earlier checks and bring out the plural
    // wording.
    const EchoAgreement agreement =
        AgreeOnEchoAnswers({answered("a.test", c.ip), answered("b.test", c.ip)}, 1, "");
    EXPECT_EQ(agreement.ip, c.ip);
    // kind is a char pointer, so its first character is tested; comparing it with a literal by ==
    // would compare pointers.
    if (*c.kind == '\0') {
      EXPECT_EQ(agreement.privateReason, "");
    } else {
      EXPECT_EQ(agreement.privateReason,
                std::string("echo services a.test and b.test answered ") + c.ip + ", " + c.kind +
                    ", which cannot be the line's public address; allow_private = yes in the "
                    "record's section publishes it anyway");
    }
  }
}

// The URLs cover a plain host, a port that is kept while path and query go, and a user name and
// password that are dropped.
TEST(EchoAgreementTest, HostOfAService) {
  EXPECT_EQ(EchoHost("https://ipv4.icanhazip.com/"), "ipv4.icanhazip.com");
  EXPECT_EQ(EchoHost("https://127.0.0.1:8443/ip?x=1"), "127.0.0.1:8443");
  EXPECT_EQ(EchoHost("https://user:pw@echo.test/"), "echo.test");
}

}  // namespace
}  // namespace tovra
