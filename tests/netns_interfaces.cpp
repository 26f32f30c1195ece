#include "tests/netns_interfaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/netns.h"

namespace tovra::test {

void RunIp(const std::vector<std::string>& args) { ASSERT_EQ(Ip(args), std::nullopt); }

void AddUplink(const std::string& name, const std::string& address) {
  const std::string peer = name + "peer";
  RunIp({"link", "add", name, "type", "veth", "peer", "name", peer});
  RunIp({"link", "set", name, "up"});
  RunIp({"link", "set", peer, "up"});
  RunIp({"-4", "addr", "add", address, "dev", name});
}

void MakePrivacyInterfaces() {
  RunIp({"link", "set", "lo", "up"});
  RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ASSERT_EQ(SetNetSysctl("ipv6/conf/veth0/accept_dad", "0"), std::nullopt);
  ASSERT_EQ(SetNetSysctl("ipv6/conf/veth0/use_tempaddr", "2"), std::nullopt);
  RunIp({"link", "set", "veth0", "up"});
  RunIp({"link", "set", "veth1", "up"});
  RunIp({"-6", "addr", "add", std::string(kStable) + "/64", "dev", "veth0", "mngtmpaddr", "nodad"});
  RunIp({"-6", "addr", "add", "2001:db8:1::5/64", "dev", "veth0", "nodad", "preferred_lft", "0"});
  RunIp({"-6", "addr", "add", "fd00::1/64", "dev", "veth0", "nodad"});
}

std::optional<HostAddress> WaitForTemporary() {
  // The kernel does this at once; no figure is asserted on the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const HostAddress& address : ReadHostAddresses().addresses) {
      if (address.interfaceName == "veth0" && (address.flags & kTemporaryAddress) != 0) {
        return address;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace tovra::test
