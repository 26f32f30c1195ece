// The address sources against the kernel's real address handling, in a network namespace of the
// test's own: a veth pair whose stable address gets a kernel-made temporary neighbour, beside a
// deprecated, a dynamic and a unique-local address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tovra/address_choice.h"
#include "tovra/address_source.h"
#include "tovra/address_watch.h"
#include "tovra/http.h"
#include "tovra/interface_address.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

namespace tovra::test {
namespace {

// A generous bound for the kernel to do what it does at once; no figure is asserted on it.
constexpr auto kKernelWait = std::chrono::seconds(10);

void SetSysctl(const std::string& path, const std::string& value) {
  ASSERT_EQ(test::SetNetSysctl(path, value), std::nullopt);
}

// veth0 as MakePrivacyInterfaces builds it, also holding a dynamic address below the stable
// one, and on IPv4 a primary and a secondary address.
void MakeInterfaces() {
  ASSERT_NO_FATAL_FAILURE(test::MakePrivacyInterfaces());
  RunIp({"-6", "addr", "add", "2001:db8:1::3/64", "dev", "veth0", "nodad", "valid_lft", "7200",
         "preferred_lft", "3600"});
  RunIp({"-4", "addr", "add", "192.0.2.10/24", "dev", "veth0"});
  RunIp({"-4", "addr", "add", "192.0.2.20/24", "dev", "veth0"});
}

const HostAddress* Find(const HostAddressList& host, const std::string& ip) {
  for (const HostAddress& address : host.addresses) {
    if (AddressText(address) == ip) return &address;
  }
  return nullptr;
}

TEST(InterfaceAddressNetnsTest, ReadsTheKernelsAddressesAndFlags) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeInterfaces());
  const std::optional<HostAddress> temporary = WaitForTemporary();
  ASSERT_TRUE(temporary) << "the kernel made no temporary address";

  const HostAddressList host = ReadHostAddresses();
  ASSERT_EQ(host.error, std::nullopt);
  struct Case {
    const char* ip;
    const char* interfaceName;
    std::uint32_t flags;  // the AddressFlag bits that must be set
    std::uint32_t clear;  // and those that must not
  } const cases[] = {
      {kStable, "veth0", kPermanentAddress, kTemporaryAddress | kDeprecatedAddress},
      {"2001:db8:1::5", "veth0", kPermanentAddress | kDeprecatedAddress, kTemporaryAddress},
      {"2001:db8:1::3", "veth0", 0, kPermanentAddress | kDeprecatedAddress},
      {"fd00::1", "veth0", kPermanentAddress, kTemporaryAddress},
      {"192.0.2.10", "veth0", kPermanentAddress, kSecondaryAddress},
      {"192.0.2.20", "veth0", kSecondaryAddress, 0},
      {"::1", "lo", kPermanentAddress, 0},
      {"127.0.0.1", "lo", kPermanentAddress, kSecondaryAddress},
  };
  for (const Case& c : cases) {
    const HostAddress* address = Find(host, c.ip);
    ASSERT_NE(address, nullptr) << c.ip;
    EXPECT_EQ(address->interfaceName, c.interfaceName) << c.ip;
    EXPECT_EQ(address->flags & c.flags, c.flags) << c.ip;
    EXPECT_EQ(address->flags & c.clear, 0u) << c.ip;
  }
  const HostAddress* dynamic = Find(host, "2001:db8:1::3");
  ASSERT_NE(dynamic, nullptr);
  EXPECT_LE(dynamic->preferredLifetime, 3600u);
  EXPECT_GT(dynamic->preferredLifetime, 0u);
  EXPECT_LE(dynamic->validLifetime, 7200u);
  EXPECT_EQ(temporary->prefixLength, 64);
  EXPECT_NE(temporary->validLifetime, kForeverLifetime);
}

TEST(InterfaceAddressNetnsTest, ChoosesTheStableAddress) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeInterfaces());
  ASSERT_TRUE(WaitForTemporary()) << "the kernel made no temporary address";
  // veth1 has only its link-local address; on a point-to-point address our end is IFA_LOCAL.
  RunIp({"-4", "addr", "add", "10.0.0.1", "peer", "10.0.0.2", "dev", "veth1"});

  // veth2 has a unique-local address only.
  RunIp({"link", "add", "veth2", "type", "veth", "peer", "name", "veth3"});
  RunIp({"-6", "addr", "add", "fd00:2::1/64", "dev", "veth2", "nodad"});
  // Up, with carrier: a link that is down has no address to publish.
  RunIp({"link", "set", "veth3", "up"});
  RunIp({"link", "set", "veth2", "up"});

  struct Case {
    const char* interfaceName;
    IpFamily family;
    const char* want;   // "" when an error is wanted
    const char* error;  // the error wanted
    const char* kind;   // what the address is when the internet cannot reach it
  } const cases[] = {
      {"veth0", IpFamily::kV6, kStable, "", ""},
      {"veth0", IpFamily::kV4, "192.0.2.10", "", ""},
      {"veth1", IpFamily::kV4, "10.0.0.1", "", "a private address (10.0.0.0/8)"},
      {"veth1", IpFamily::kV6, "", "interface veth1: no stable global IPv6 address", ""},
      {"veth2", IpFamily::kV6, "fd00:2::1", "", "a unique local address (fc00::/7)"},
      {"lo", IpFamily::kV6, "::1", "", "the loopback address (::1)"},
      {"lo", IpFamily::kV4, "127.0.0.1", "", "a loopback address (127.0.0.0/8)"},
      {"ppp0", IpFamily::kV6, "", "interface ppp0: no such interface", ""},
      {"ppp0", IpFamily::kV4, "", "interface ppp0: no such interface", ""},
  };
  HttpClient http(test::TestHttpOptions());
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.interfaceName) + (c.family == IpFamily::kV6 ? " ipv6" : " ipv4");
    const FoundAddress got = LookUpAddress(InterfaceSource{c.interfaceName, c.family}, http);
    EXPECT_EQ(got.ip, c.want) << name;
    EXPECT_EQ(got.error.value_or(""), c.error) << name;
    EXPECT_EQ(got.note, "") << name;
    const std::string reason =
        *c.kind == '\0'
            ? ""
            : "interface " + std::string(c.interfaceName) + ": " + c.want + " is " + c.kind +
                  ", which the internet cannot reach; allow_private = yes in the "
                  "record's section publishes it anyway";
    EXPECT_EQ(got.privateReason, reason) << name;
  }

  // An interface that comes up later is read once it is there; a link-local or a shared
  // address first on it is passed over for a public one, and one alone is only for records
  // that allow private addresses.
  AddUplink("ppp0", "169.254.7.7/16");
  RunIp({"-4", "addr", "add", "100.64.7.7/10", "dev", "ppp0"});
  RunIp({"-4", "addr", "add", "198.51.100.7/32", "dev", "ppp0"});
  RunIp({"-4", "addr", "add", "169.254.8.8/16", "dev", "ppp0peer"});
  const FoundAddress later = LookUpAddress(InterfaceSource{"ppp0", IpFamily::kV4}, http);
  EXPECT_EQ(later.ip, "198.51.100.7");
  EXPECT_EQ(later.error, std::nullopt);
  EXPECT_EQ(later.privateReason, "");
  const FoundAddress linkLocal = LookUpAddress(InterfaceSource{"ppp0peer", IpFamily::kV4}, http);
  EXPECT_EQ(linkLocal.ip, "169.254.8.8");
  EXPECT_NE(linkLocal.privateReason.find("a link-local address (169.254.0.0/16)"),
            std::string::npos);
  // Without any address of the family, there is nothing even for those.
  RunIp({"-4", "addr", "flush", "dev", "ppp0peer"});
  const FoundAddress noIpv4 = LookUpAddress(InterfaceSource{"ppp0peer", IpFamily::kV4}, http);
  EXPECT_EQ(noIpv4.error, "interface ppp0peer: no global IPv4 address");
}

TEST(EchoNetnsTest, TemporaryAddressSeenIsReplacedByTheStableOne) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeInterfaces());
  const std::optional<HostAddress> temporary = WaitForTemporary();
  ASSERT_TRUE(temporary) << "the kernel made no temporary address";
  const std::string temporaryText = AddressText(*temporary);

  test::ClearProxyVariables();
  test::FakeEchoOptions options;
  options.https = true;
  options.bindAddress = "::1";
  test::FakeEcho echo(options);
  HttpClient http(test::TestHttpOptions());
  const EchoSource source{echo.Url(), IpFamily::kV6};

  echo.SetAddress(temporaryText);
  const FoundAddress swapped = LookUpAddress(source, http);
  EXPECT_EQ(swapped.error, std::nullopt);
  EXPECT_EQ(swapped.ip, kStable);
  EXPECT_EQ(swapped.note, "echo saw temporary address " + temporaryText +
                              "; published the stable address of veth0");

  struct Case {
    const char* name;
    const char* seen;
  } const standing[] = {
      {"the stable address itself", kStable},
      {"a deprecated address of the host, not temporary", "2001:db8:1::5"},
      {"an address of another host (behind NAT66)", "2001:db8:9::1"},
  };
  for (const Case& c : standing) {
    echo.SetAddress(c.seen);
    const FoundAddress got = LookUpAddress(source, http);
    EXPECT_EQ(got.error, std::nullopt) << c.name;
    EXPECT_EQ(got.ip, c.seen) << c.name;
    EXPECT_EQ(got.note, "") << c.name;
  }
  ASSERT_GE(echo.Traffic().Count(), 1);
  EXPECT_EQ(echo.Traffic().Requests()[0].remoteAddr, "::1");
}

// Counts AddressWatch's calls and lets the test wait for the next.
class CallCounter {
 public:
  void Called() {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    changed.notify_all();
  }
  // Waits until there have been more than `than` calls; the count then.
  int WaitForMore(int than, std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, timeout, [&] { return calls > than; });
    return calls;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;  // Guarded by mu.
};

TEST(AddressWatchNetnsTest, CallsOnceAfterEachBurstOfChanges) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  CallCounter counter;
  // A quiet wait far longer than a burst of ip commands takes, so that "one call per burst"
  // never depends on how fast this machine runs them.
  AddressWatch watch([&] { counter.Called(); },
                     AddressWatchTiming{std::chrono::seconds(2), std::chrono::seconds(8)});
  ASSERT_EQ(watch.Error(), std::nullopt);

  // An address appears.
  RunIp({"-6", "addr", "add", "2001:db8:5::1/64", "dev", "lo"});
  EXPECT_EQ(counter.WaitForMore(0, kKernelWait), 1);

  // A burst: several addresses of both families go and come, and a link appears.
  RunIp({"-6", "addr", "del", "2001:db8:5::1/64", "dev", "lo"});
  for (int i = 1; i <= 5; ++i) {
    RunIp({"-4", "addr", "add", "10.9.0." + std::to_string(i) + "/32", "dev", "lo"});
  }
  RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  EXPECT_EQ(counter.WaitForMore(1, kKernelWait), 2);

  // An address changes state: deprecated.
  RunIp({"-4", "addr", "change", "10.9.0.1/32", "dev", "lo", "preferred_lft", "0"});
  EXPECT_EQ(counter.WaitForMore(2, kKernelWait), 3);
}

TEST(AddressWatchNetnsTest, StopsWithABurstPending) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  std::atomic<int> calls = 0;
  {
    AddressWatch watch([&] { ++calls; },
                       AddressWatchTiming{std::chrono::seconds(30), std::chrono::seconds(60)});
    ASSERT_EQ(watch.Error(), std::nullopt);
    RunIp({"link", "set", "lo", "up"});
  }
  // The destructor returned without waiting out the burst, and no call comes after it.
  EXPECT_EQ(calls, 0);
}

TEST(AddressWatchNetnsTest, LinkStateChangesCount) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  // No IPv6 on the pair, so that the change below is the link's own, with no address with it.
  SetSysctl("ipv6/conf/veth0/disable_ipv6", "1");
  SetSysctl("ipv6/conf/veth1/disable_ipv6", "1");
  CallCounter counter;
  AddressWatch watch([&] { counter.Called(); });
  ASSERT_EQ(watch.Error(), std::nullopt);
  RunIp({"link", "set", "veth0", "up"});
  EXPECT_GE(counter.WaitForMore(0, kKernelWait), 1);
}

// A router's advertisement refreshes the lifetimes of the addresses it made, each as a
// notification; what the host can publish stays as it was, so no call comes, whether two
// prefixes are refreshed in turn or a link changes something other than its state. The next
// real change (the published prefix deprecated) is called at once.
TEST(AddressWatchNetnsTest, LifetimeRefreshesAloneCallNothing) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  RunIp({"link", "set", "veth0", "up"});
  RunIp({"link", "set", "veth1", "up"});
  const std::vector<std::string> prefixes = {"2001:db8:a::1/64", "2001:db8:b::1/64"};
  for (const std::string& address : prefixes) {
    RunIp({"-6", "addr", "add", address, "dev", "veth0", "nodad", "valid_lft", "7200",
           "preferred_lft", "3600"});
  }
  CallCounter counter;
  // Quick to call, so that a call for a refresh would come well within the waits below.
  AddressWatch watch([&] { counter.Called(); },
                     AddressWatchTiming{std::chrono::milliseconds(100), std::chrono::seconds(1)});
  ASSERT_EQ(watch.Error(), std::nullopt);

  for (int refresh = 0; refresh < 10; ++refresh) {
    RunIp({"-6", "addr", "change", prefixes[refresh % 2], "dev", "veth0", "nodad", "valid_lft",
           std::to_string(7200 - refresh), "preferred_lft", std::to_string(3600 - refresh)});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  RunIp({"link", "set", "veth0", "mtu", "1400"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(counter.Calls(), 0) << "a refresh or an MTU started a run";

  RunIp({"-6", "addr", "change", prefixes[1], "dev", "veth0", "nodad", "valid_lft", "7200",
         "preferred_lft", "0"});
  EXPECT_EQ(counter.WaitForMore(0, kKernelWait), 1);
}

}  // namespace
}  // namespace tovra::test
