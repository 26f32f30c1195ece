// The service as a process in a network namespace of the test's own, through a redial as a
// PPPoE router makes it: the uplink interface goes away, and comes back as a new interface (a
// new index) of the same name with a new address. Its record takes the new address at once,
// through the address watch alone (the period lies far beyond the test), and while the
// interface is gone the one line said is the lookup's problem. A message that waits to be sent
// again goes at once when the kernel reports an address change.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_api.h"
#include "tests/local_service.h"
#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_chat.h"
#include "tovra/testing/log_lines.h"

namespace tovra::test {
namespace {

constexpr char kBefore[] = "203.0.113.1";
constexpr char kAfter[] = "198.51.100.7";
constexpr char kStale[] = "192.0.2.9";
// How soon after the interface comes back its record holds the new address: the one figure
// asserted.
const milliseconds kFollowDeadline(3000);

// The uplink ppp0 up with address.
void Dial(const std::string& address) { AddUplink("ppp0", address + "/24"); }

using RedialNetnsProcessTest = test::ProcessTest;

TEST_F(RedialNetnsProcessTest, TheRecordFollowsTheUplinkThroughARedial) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  ASSERT_NO_FATAL_FAILURE(Dial(kBefore));
  LocalService service(kTokenId, kTokenSecret);
  FakeApi api{Api::kLegacy};
  api.SetRecords({{"www", kStale}});
  service.Start({{.Domain = "example.com", .Prefix = "www", .interfaces = {"ppp0"}}}, api.BaseUrl(),
                "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=600000"});
  ASSERT_TRUE(service.PumpUntil([&] { return api.ValueOf("www") == kBefore; }, kNetnsWait));
  // The first run's own line may come a moment after the record holds its value.
  ASSERT_TRUE(service.WaitFor(test::SucceededMessage(kBefore, "www.example.com"), 0, kNetnsWait));

  // The redial: the interface goes, and with it its address.
  const std::size_t linesBefore = service.Logged().size();
  RunIp({"link", "del", "ppp0"});
  ASSERT_TRUE(service.PumpUntil([&] { return !service.Problems().empty(); }, kNetnsWait))
      << "no line said the address is gone";
  service.Pump(milliseconds(1500));
  ASSERT_EQ(service.Problems().size(), 1u);
  EXPECT_TRUE(service.Problems()[0].starts_with("problem: address lookup failed: ") &&
              service.Problems()[0].find("ppp0") != std::string::npos)
      << service.Problems()[0];
  EXPECT_EQ(service.Logged().size(), linesBefore) << "a failure line while the uplink was gone";
  EXPECT_EQ(api.ValueOf("www"), kBefore) << "the record was touched while the uplink was gone";

  // Back, as a new interface of the same name with a new address.
  const Clock::time_point back = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Dial(kAfter));
  ASSERT_TRUE(service.PumpUntil([&] { return api.ValueOf("www") == kAfter; }, kNetnsWait));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - back);
  std::printf("redial: the record held the new address %lld ms after the interface came back\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, kFollowDeadline);
  EXPECT_TRUE(service.PumpUntil(
      [&] {
        return !service.Problems().empty() &&
               service.Problems().back().starts_with("problem gone:");
      },
      kNetnsWait));
  service.Finish();
}

// A message waiting out its back-off after its receiver could not be reached is sent at once
// when an address changes, not when its wait is over.
TEST_F(RedialNetnsProcessTest, WaitingMessageGoesAtOnceAfterAnAddressChange) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  ASSERT_NO_FATAL_FAILURE(Dial(kBefore));
  test::FakeChat chat;
  chat.Down();
  LocalService service(kTokenId, kTokenSecret,
                       test::LocalServiceOptions{.commonLines = "[notify<team>]\nurl = " +
                                                                chat.Url(ChatService::kWeCom) +
                                                                "\nservice = wecom\n"});
  FakeApi api{Api::kLegacy};
  api.SetRecords({{"www", kStale}});
  service.Start({{.Domain = "example.com", .Prefix = "www", .interfaces = {"ppp0"}}}, api.BaseUrl(),
                "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=600000"});
  const std::string waits = "notify team (WeCom): not delivered, trying again: ";
  ASSERT_TRUE(service.PumpUntil([&] { return service.Count(waits) > 0; }, kNetnsWait));
  // Tried after 2, 4 and 8 s: the next try is 16 s away.
  service.Pump(milliseconds(15000));
  ASSERT_TRUE(chat.Messages(ChatService::kWeCom).empty());
  chat.Up();
  const Clock::time_point kicked = Clock::now();
  RunIp({"-4", "addr", "add", "192.0.2.77/24", "dev", "ppp0"});
  ASSERT_TRUE(service.PumpUntil(
      [&] { return !chat.Delivered(ChatService::kWeCom).empty(); }, kNetnsWait));
  EXPECT_LT(Clock::now() - kicked, milliseconds(5000)) << "not sent at once after the change";
  service.Finish();
}

}  // namespace
}  // namespace tovra::test
