// Runs tovra-local against several echo services at once: their answers must agree before a
// record is changed, a failing or slow service does not stop the others' answer, a quorum asks
// for more than one, and an answer that cannot be a line's public address is never published.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/fake_api.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"

namespace tovra {
namespace {

using test::Api;
using test::FakeApi;
using test::FakeEcho;

class EchoServicesProcessTest : public test::ProcessTest {
 protected:
  // The first n echo fakes, each as "ipv4_echo" names them.
  std::string Urls(std::size_t n) const {
    std::string urls;
    for (std::size_t i = 0; i < n; ++i) urls += (i == 0 ? "" : " ") + echoes[i]->Url();
    return urls;
  }

  // Starts the service on www with the first n echo services, in section "common" with
  // further common lines.
  void Start(std::size_t n, const std::string& lines = "") {
    service = std::make_unique<LocalService>(
        kTokenId, kTokenSecret,
        test::LocalServiceOptions{.commonLines = "ipv4_echo = " + Urls(n) + "\n" + lines});
    // The built-in services are none of these: a run that asked them would fail.
    service->Start({{"example.com", "www"}}, api.BaseUrl(), "https://127.0.0.1:9/");
  }

  // Reads until a problem line holds text; whether one came.
  bool ProblemSays(const std::string& text) {
    return service->PumpUntil(
        [&] {
          for (const std::string& problem : service->Problems()) {
            if (problem.find(text) != std::string::npos) return true;
          }
          return false;
        },
        kRunWait);
  }

  std::string Host(std::size_t i) const { return "127.0.0.1:" + std::to_string(echoes[i]->Port()); }

  void TearDown() override {
    if (service) service->Finish();
  }

  std::unique_ptr<LocalService> service;
  FakeApi api{Api::kLegacy};
  std::vector<std::unique_ptr<FakeEcho>> echoes = [] {
    std::vector<std::unique_ptr<FakeEcho>> three;
    for (int i = 0; i < 3; ++i) {
      three.push_back(std::make_unique<FakeEcho>(test::FakeEchoOptions{.https = true}));
      three.back()->SetAddress(kIp);
    }
    return three;
  }();
};

TEST_F(EchoServicesProcessTest, ThreeThatAgreeUpdateAndOneFailingDoesNotStopTheOthers) {
  api.SetRecords({{"www", kOldIp}});
  echoes[1]->SetStatus(503);
  Start(3);
  EXPECT_EQ(service->NextMessages(1),
            std::vector<std::string>{test::SucceededMessage(kIp, "www.example.com")});
  EXPECT_EQ(api.ValueOf("www"), kIp);
  // The failing service is named, by its host, once.
  EXPECT_TRUE(ProblemSays("echo service " + Host(1) + ": echo service answered HTTP 503"));
  service->Pump(kLocalPeriod * 2);
  EXPECT_EQ(service->Problems().size(), 1u);
  for (const auto& echo : echoes) EXPECT_GE(echo->Traffic().Count(), 1);
}

TEST_F(EchoServicesProcessTest, TwoThatDisagreeWriteNothingAndAreBothNamed) {
  api.SetRecords({{"www", kOldIp}});
  echoes[1]->SetAddress(kNewIp);
  Start(2);
  EXPECT_TRUE(ProblemSays("echo services disagree: " + Host(0) + " answered " + kIp + " and " +
                          Host(1) + " answered " + kNewIp +
                          "; a proxy or VPN on the path, or a router balancing two uplinks"));
  EXPECT_EQ(api.Writes(), 0);
  EXPECT_EQ(api.ValueOf("www"), kOldIp);

  // Once they agree again, the record follows.
  echoes[1]->SetAddress(kIp);
  EXPECT_TRUE(service->WaitFor(test::SucceededMessage(kIp, "www.example.com"), 0, kRunWait));
}

TEST_F(EchoServicesProcessTest, AQuorumOfTwoIsNotMetByALoneChangedAnswer) {
  api.SetRecords({{"www", kOldIp}});
  echoes[1]->SetStatus(503);
  Start(2, "echo_quorum = 2\n");
  EXPECT_TRUE(ProblemSays("only 1 echo service (" + Host(0) + ") answered " + kIp +
                          ", echo_quorum is 2: no record written"));
  EXPECT_EQ(api.Writes(), 0);

  // Both answering: the quorum is met.
  echoes[1]->SetStatus(200);
  EXPECT_TRUE(service->WaitFor(test::SucceededMessage(kIp, "www.example.com"), 0, kRunWait));
  EXPECT_EQ(api.ValueOf("www"), kIp);
}

// The run goes on 3 s after the first answer, not when the slow service's 10-second request
// would have ended.
TEST_F(EchoServicesProcessTest, ASlowServiceHoldsTheRunOnlyAWhile) {
  api.SetRecords({{"www", kOldIp}});
  echoes[2]->SetDelay(std::chrono::seconds(20));
  const Clock::time_point started = Clock::now();
  Start(3);
  EXPECT_TRUE(service->WaitFor(test::SucceededMessage(kIp, "www.example.com"), 0,
                               std::chrono::seconds(3) + kRunWait));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(9)) << "held up by the slow service";
  EXPECT_TRUE(ProblemSays("echo service " + Host(2) + ": request " + echoes[2]->Url() +
                          ": no reply within 3 s of another service's"));
  echoes[2]->Stop();
}

// Answers that cannot be the line's public address are not published, however many agree.
TEST_F(EchoServicesProcessTest, AnswersInRefusedRangesAreNotPublished) {
  api.SetRecords({{"www", kOldIp}});
  const struct {
    const char* answer;
    const char* kind;
  } answers[] = {
      {"10.1.2.3", "a private address"},     {"172.16.5.4", "a private address"},
      {"192.168.1.1", "a private address"},  {"100.64.0.9", "a shared address"},
      {"127.0.0.1", "a loopback address"},   {"169.254.3.3", "a link-local address"},
      {"0.0.0.0", "an unspecified address"}, {"224.0.0.1", "a multicast address"},
      {"240.0.0.7", "a reserved address"},
  };
  echoes[0]->SetAddress(answers[0].answer);
  echoes[1]->SetAddress(answers[0].answer);
  Start(2);
  for (const auto& [answer, kind] : answers) {
    SCOPED_TRACE(answer);
    for (int i = 0; i < 2; ++i) echoes[i]->SetAddress(answer);
    EXPECT_TRUE(ProblemSays("www.example.com: echo services " + Host(0) + " and " + Host(1) +
                            " answered " + answer + ", " + kind +
                            ", which cannot be the line's public address"));
  }
  EXPECT_EQ(api.Writes(), 0);
  EXPECT_EQ(api.ValueOf("www"), kOldIp);
}

}  // namespace
}  // namespace tovra
