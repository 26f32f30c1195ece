// The service as a process keeping an AAAA record on the stable address of an interface, in a
// network namespace of the test's own: a veth pair where the kernel makes a real temporary
// address beside the stable one, a deprecated and a unique-local address. The fakes listen on
// the namespace's own loopback only.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/local_service.h"
#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tests/process_test.h"
#include "tovra/address_choice.h"
#include "tovra/host_part.h"
#include "tovra/interface_address.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/notify_socket.h"
#include "tovra/testing/test_env.h"

namespace tovra::test {
namespace {

constexpr char kNewStable[] = "2001:db8:1::11";
constexpr char kOldValue[] = "2001:db8:ffff::1";

// The ticks are a minute apart here: a record that follows an address change within the waits
// below was moved by the kernel's notification, not by a tick.
const milliseconds kPeriod(60000);

class Ipv6NetnsProcessTest : public test::ProcessTest {
 protected:
  // The value of the AAAA record, as the fake holds it.
  static std::string Aaaa(const FakeDNSPod& api) {
    for (const json& record : api.Records("example.com")) {
      if (record.value("type", "") == "AAAA") return record.value("value", "");
    }
    return "<none>";
  }

  static void SetRecords(FakeDNSPod& api) {
    api.SetRecords("example.com",
                   json::array({FakeDNSPod::Record("1", "home", "A", "192.0.2.1"),
                                FakeDNSPod::Record("2", "home", "AAAA", kOldValue)}));
  }

  // The next status line that contains text, if one comes within timeout.
  static std::optional<std::string> StatusWith(test::NotifySocket& socket, const std::string& text,
                                               milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::optional<std::string> message = socket.Receive(left);
      if (message && message->find(text) != std::string::npos) return message;
    }
    return std::nullopt;
  }
};

// ipv6_interface: the record gets the interface's stable address, never the temporary, the
// deprecated or the unique-local one, and follows a new address within a moment, where the
// ticks alone would wait a minute. The A record of the same name keeps coming from the echo
// service.
TEST_F(Ipv6NetnsProcessTest, RecordFollowsTheInterfacesStableAddress) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(test::MakePrivacyInterfaces());
  ASSERT_TRUE(test::WaitForTemporary()) << "the kernel made no temporary address";
  FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  SetRecords(api);
  test::FakeEcho echo({.body = std::string(kIp) + "\n", .https = true});
  test::LocalService service(kTokenId, kTokenSecret, {.commonLines = "ipv6_interface = veth0\n"});
  service.Start({{"example.com", "home", IpFamily::kV4}, {"example.com", "home", IpFamily::kV6}},
                api.BaseUrl(), echo.Url(),
                {"TOVRA_LOCAL_PERIOD_MS=" + std::to_string(kPeriod.count())});

  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kStable, "home.example.com"), 0, kNetnsWait));
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kIp, "home.example.com"), 0, kNetnsWait));
  EXPECT_EQ(Aaaa(api), kStable);
  EXPECT_EQ(api.ValueOf("example.com", "id", "1"), kIp);

  // The stable address replaced: the record follows it before the next tick.
  const std::size_t since = service.Logged().size();
  RunIp({"-6", "addr", "del", std::string(kStable) + "/64", "dev", "veth0"});
  RunIp({"-6", "addr", "add", std::string(kNewStable) + "/64", "dev", "veth0", "nodad"});
  EXPECT_TRUE(
      service.WaitFor(test::SucceededMessage(kNewStable, "home.example.com"), since, kNetnsWait))
      << "the record did not follow the interface before the next tick";
  EXPECT_EQ(Aaaa(api), kNewStable);
  EXPECT_EQ(api.ValueOf("example.com", "id", "1"), kIp) << "the A record is left alone";
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 1) << "the IPv4 address did not change";

  const std::set<std::string> addresses{kStable, kNewStable, kIp};
  service.Finish(&addresses);
}

// Records of the LAN's other hosts (ipv6_suffix, mac) hold the interface's /64 with their own
// host part, and follow the prefix when the router replaces it, before the next tick.
TEST_F(Ipv6NetnsProcessTest, HostRecordsFollowAReplacedPrefix) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(test::MakePrivacyInterfaces());
  FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("1", "home", "AAAA", kOldValue),
                                             FakeDNSPod::Record("2", "nas", "AAAA", kOldValue),
                                             FakeDNSPod::Record("3", "cam", "AAAA", kOldValue)}));
  test::LocalService service(kTokenId, kTokenSecret, {.commonLines = "ipv6_interface = veth0\n"});
  const std::vector<DomainConfig> entries = {
      {"example.com", "home", IpFamily::kV6},
      {"example.com", "nas", IpFamily::kV6, ParseMacHostPart("00:11:32:12:34:56").part},
      {"example.com", "cam", IpFamily::kV6, ParseIpv6Suffix("::c").part}};
  service.Start(entries, api.BaseUrl(), "https://127.0.0.1:9/",
                {"TOVRA_LOCAL_PERIOD_MS=" + std::to_string(kPeriod.count())});

  const struct {
    const char* home;
    const char* nas;
    const char* cam;
  } prefixes[] = {
      {kStable, "2001:db8:1:0:211:32ff:fe12:3456", "2001:db8:1::c"},
      {"2001:db8:2::10", "2001:db8:2:0:211:32ff:fe12:3456", "2001:db8:2::c"},
  };
  std::set<std::string> addresses;
  std::size_t since = 0;
  for (const auto& prefix : prefixes) {
    SCOPED_TRACE(prefix.home);
    if (prefix.home != kStable) {
      since = service.Logged().size();
      RunIp({"-6", "addr", "del", std::string(kStable) + "/64", "dev", "veth0"});
      RunIp({"-6", "addr", "add", std::string(prefix.home) + "/64", "dev", "veth0", "nodad"});
    }
    for (const char* value : {prefix.home, prefix.nas, prefix.cam}) addresses.insert(value);
    EXPECT_TRUE(
        service.WaitFor(test::SucceededMessage(prefix.cam, "cam.example.com"), since, kNetnsWait))
        << "the host records did not follow the prefix before the next tick";
    EXPECT_EQ(api.ValueOf("example.com", "id", "1"), prefix.home);
    EXPECT_EQ(api.ValueOf("example.com", "id", "2"), prefix.nas);
    EXPECT_EQ(api.ValueOf("example.com", "id", "3"), prefix.cam);
  }
  service.Finish(&addresses);
}

// Without any setting: the IPv6 echo service sees the host's temporary address (the one the
// host connects from), and the service publishes the stable address of the same interface and
// prefix instead, saying so in its status.
TEST_F(Ipv6NetnsProcessTest, EchoOfATemporaryAddressPublishesTheStableOne) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(test::MakePrivacyInterfaces());
  const std::optional<HostAddress> found = test::WaitForTemporary();
  ASSERT_TRUE(found) << "the kernel made no temporary address";
  const std::string temporary = AddressText(*found);
  FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  SetRecords(api);
  test::FakeEcho echo6({.body = temporary + "\n", .https = true, .bindAddress = "::1"});
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  test::LocalService service(kTokenId, kTokenSecret);
  service.Start({{"example.com", "home", IpFamily::kV6}}, api.BaseUrl(), "https://127.0.0.1:9/",
                {"TOVRA_LOCAL_ECHO6_URL=" + echo6.Url(), socket.Variable()});

  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kStable, "home.example.com"), 0, kNetnsWait));
  EXPECT_EQ(Aaaa(api), kStable);
  EXPECT_EQ(echo6.Traffic().Count(), 1);
  const std::optional<std::string> status =
      StatusWith(socket, "echo saw temporary address " + temporary, kNetnsWait);
  EXPECT_TRUE(status) << "no status names the temporary address";
  if (status) {
    EXPECT_NE(status->find("published the stable address of veth0"), std::string::npos);
  }

  const std::set<std::string> addresses{kStable};
  service.Finish(&addresses);
}

// Two live, preferred prefixes on the interface before the service starts (two uplinks, or a
// renumbering whose old prefix is still preferred): every start publishes the same one, so a
// restart never moves the record, and only the first start writes it. Which one is decided by
// the kernel's creation stamps: the newer, unless the two were made within a second of each
// other (as one router advertisement makes them), then the lower, whichever came first.
TEST_F(Ipv6NetnsProcessTest, EveryStartChoosesTheSamePrefix) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ASSERT_EQ(test::SetNetSysctl("ipv6/conf/veth0/accept_dad", "0"), std::nullopt);
  RunIp({"link", "set", "veth0", "up"});
  RunIp({"link", "set", "veth1", "up"});
  constexpr char kLow[] = "2001:db8:a::10";
  constexpr char kHigh[] = "2001:db8:b::10";
  constexpr int kStarts = 10;
  const struct {
    const char* first;
    const char* second;
    milliseconds apart;
    const char* want;
  } cases[] = {
      {kLow, kHigh, milliseconds(30), kLow},
      {kHigh, kLow, milliseconds(30), kLow},
      {kLow, kHigh, milliseconds(1500), kHigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + ", then " + c.second + " " +
                 std::to_string(c.apart.count()) + " ms later");
    RunIp({"-6", "addr", "flush", "dev", "veth0", "scope", "global"});
    for (const char* address : {c.first, c.second}) {
      if (address == c.second) std::this_thread::sleep_for(c.apart);
      RunIp({"-6", "addr", "add", std::string(address) + "/64", "dev", "veth0", "nodad",
             "valid_lft", "7200", "preferred_lft", "3600"});
    }
    FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
    SetRecords(api);
    auto writes = [&api] {
      return api.Traffic().Count("/Record.Modify") + api.Traffic().Count("/Record.Ddns");
    };
    const std::set<std::string> addresses{c.want};
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      test::LocalService service(kTokenId, kTokenSecret,
                                 {.commonLines = "ipv6_interface = veth0\n"});
      service.Start({{"example.com", "home", IpFamily::kV6}}, api.BaseUrl(), "https://127.0.0.1:9/",
                    {"TOVRA_LOCAL_PERIOD_MS=" + std::to_string(kPeriod.count())});
      EXPECT_TRUE(
          service.WaitFor(test::SucceededMessage(c.want, "home.example.com"), 0, kNetnsWait));
      service.Finish(&addresses);
      EXPECT_EQ(Aaaa(api), c.want);
      EXPECT_EQ(writes(), 1) << "a start after the first wrote the record";
    }
  }
}

}  // namespace
}  // namespace tovra::test
