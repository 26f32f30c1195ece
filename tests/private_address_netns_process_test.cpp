// The service as a process keeping A records on the IPv4 address of an interface behind
// carrier-grade NAT, in a network namespace of the test's own: the shared address goes only to
// the record that allows private addresses; the other one is left alone with a reason that says
// what the address is, where it came from and how to allow it, in the service's problem line
// and in -check alike. The fakes listen on the namespace's own loopback only.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/local_service.h"
#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/test_env.h"

namespace tovra::test {
namespace {

constexpr char kShared[] = "100.64.12.34";

using PrivateAddressNetnsProcessTest = test::ProcessTest;

TEST_F(PrivateAddressNetnsProcessTest, SharedAddressOnlyWhereAllowed) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  ASSERT_NO_FATAL_FAILURE(AddUplink("wan", std::string(kShared) + "/10"));

  FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("1", "home", "A", kOldIp),
                                             FakeDNSPod::Record("2", "lan", "A", kOldIp)}));
  test::LocalService service(kTokenId, kTokenSecret, {.commonLines = "ipv4_interface = wan\n"});
  DomainConfig lan{"example.com", "lan", IpFamily::kV4};
  lan.allowPrivate = true;
  service.Start({{"example.com", "home", IpFamily::kV4}, lan}, api.BaseUrl(),
                "https://127.0.0.1:9/");

  const std::string reason =
      std::string("interface wan: ") + kShared +
      " is a shared address of carrier-grade NAT (100.64.0.0/10), which the internet cannot "
      "reach; allow_private = yes in the record's section publishes it anyway";
  EXPECT_TRUE(service.WaitFor(test::FailedMessage(kShared, "home.example.com"), 0, kNetnsWait));
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kShared, "lan.example.com"), 0, kNetnsWait));
  EXPECT_EQ(api.ValueOf("example.com", "id", "1"), kOldIp);
  EXPECT_EQ(api.ValueOf("example.com", "id", "2"), kShared);
  // The problem line closes the run, after its record lines.
  service.PumpUntil([&service] { return !service.Problems().empty(); }, kNetnsWait);
  EXPECT_EQ(service.Problems(), std::vector<std::string>{"problem: home.example.com: " + reason});

  // The next run finds the same address: no call, and the refused record is not retried.
  const std::size_t since = service.Logged().size();
  EXPECT_TRUE(service.WaitFor(test::UnchangedMessage(kShared), since, kNetnsWait));
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 1);

  // -check says the same of each record, and changes nothing.
  test::ProcessOptions check;
  check.argv = {TOVRA_LOCAL_BINARY, "-check", "-c", service.Dir() + "/tovra.ini"};
  check.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                    "TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:9/"};
  const test::ProcessResult checked = test::RunProcess(check);
  EXPECT_EQ(checked.exitCode, 3);
  EXPECT_FALSE(service.HasToken(checked.out + checked.err));
  EXPECT_TRUE(checked.out.ends_with("----\nhome.example.com (A): cannot be updated: " + reason +
                                    "\nlan.example.com (A): holds " + kShared + "\n"))
      << service.Shown(checked.out);
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 1);

  // A public address on the interface: both records take it, and the problem is gone.
  const std::size_t beforePublic = service.Logged().size();
  RunIp({"-4", "addr", "add", std::string(kIp) + "/24", "dev", "wan"});
  EXPECT_TRUE(
      service.WaitFor(test::SucceededMessage(kIp, "home.example.com"), beforePublic, kNetnsWait));
  EXPECT_TRUE(
      service.WaitFor(test::SucceededMessage(kIp, "lan.example.com"), beforePublic, kNetnsWait));
  EXPECT_EQ(api.ValueOf("example.com", "id", "1"), kIp);
  EXPECT_EQ(api.ValueOf("example.com", "id", "2"), kIp);
  service.PumpUntil([&service] { return service.Problems().size() >= 2; }, kNetnsWait);
  ASSERT_EQ(service.Problems().size(), 2u);
  EXPECT_EQ(service.Problems().back(), "problem gone: home.example.com: " + reason);

  const std::set<std::string> addresses{kShared, kIp};
  service.Finish(&addresses);
}

}  // namespace
}  // namespace tovra::test
