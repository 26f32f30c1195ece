#ifndef TOVRA_INTERFACE_ADDRESS_H_
#define TOVRA_INTERFACE_ADDRESS_H_

#include <string>
#include <vector>

#include "tovra/address_choice.h"
#include "tovra/ip_family.h"
#include "tovra/error.h"

namespace tovra {

struct HostAddressList {
  std::vector<HostAddress> addresses;   // in the kernel's order; empty on error
  std::vector<std::string> interfaces;  // the names of every interface, with or without address
  Error error;
};

// Every IPv4 and IPv6 address of the host's interfaces, read from the kernel through rtnetlink
// (Linux). Safe from several threads; each call opens and closes its own socket.
[[nodiscard]] HostAddressList ReadHostAddresses();

struct InterfaceIp {
  std::string ip;  // canonical text; empty on error
  Error error;     // e.g. "interface ppp0: no such interface"
};

// The address of the family that interface name has to publish: for IPv6 the one
// ChooseStableIpv6 picks among its addresses, for IPv4 the first that IsPublicIpv4 takes. An
// interface that does not exist, or has no such address, is an error naming the interface.
// Safe from several threads.
[[nodiscard]] InterfaceIp ReadInterfaceAddress(const std::string& name, IpFamily family);

}  // namespace tovra

#endif  // TOVRA_INTERFACE_ADDRESS_H_
