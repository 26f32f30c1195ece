#ifndef TESTS_NETNS_INTERFACES_H_
#define TESTS_NETNS_INTERFACES_H_

// The interfaces that the tests in a network namespace of their own (tests/netns.h) build.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tovra/interface_address.h"

namespace tovra::test {

// veth0's stable address, from which the kernel derives its temporary ones.
inline constexpr char kStable[] = "2001:db8:1::10";

// How long the tests in a namespace wait for a run of the service and for the kernel:
// generous, so that no figure is asserted on it.
inline constexpr std::chrono::milliseconds kNetnsWait{15000};

// Runs `ip args...`; a failure is a fatal failure of the test, with ip's output.
void RunIp(const std::vector<std::string>& args);

// An uplink: name, a veth up with its peer (name + "peer") up too, holding the IPv4 address
// (with its prefix length, "203.0.113.1/24"). Call it inside ASSERT_NO_FATAL_FAILURE.
void AddUplink(const std::string& name, const std::string& address);

// lo up; veth0 (with its peer veth1) up with privacy addresses and no duplicate address
// detection, holding kStable (a /64 the kernel derives temporary addresses from), the lower
// 2001:db8:1::5 that is deprecated, and the unique-local fd00::1. Call it inside
// ASSERT_NO_FATAL_FAILURE.
void MakePrivacyInterfaces();

// The kernel's temporary address on veth0 once it has made one (it does so when the stable
// address is added, or soon after); nothing when it has not within a generous bound.
std::optional<HostAddress> WaitForTemporary();

}  // namespace tovra::test

#endif  // TESTS_NETNS_INTERFACES_H_
