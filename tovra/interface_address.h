#ifndef TOVRA_INTERFACE_ADDRESS_H_
#define TOVRA_INTERFACE_ADDRESS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovra/address_choice.h"
#include "tovra/error.h"
#include "tovra/ip_family.h"

namespace tovra {

// One of the host's network interfaces.
struct HostLink {
  std::string name;
  // The IFF_UP, IFF_RUNNING, IFF_LOWER_UP and IFF_DORMANT bits of its flags: whether it is up
  // and carries traffic. Flags that say nothing of that (promiscuous mode, say) are left out.
  std::uint32_t state = 0;

  bool operator==(const HostLink&) const = default;
};

struct HostAddressList {
  std::vector<HostAddress> addresses;  // in the kernel's order; empty on error
  std::vector<HostLink> links;         // every interface, with or without address, by index
  Error error;
};

// Every IPv4 and IPv6 address of the host's interfaces, read from the kernel through rtnetlink
// (Linux), with when this process first saw it (HostAddress::firstSeen). Safe from several
// threads; each call opens and closes its own socket.
[[nodiscard]] HostAddressList ReadHostAddresses();

struct InterfaceIp {
  std::string ip;  // canonical text; empty on error
  Error error;     // e.g. "interface ppp0: no such interface"
  // NonPublicKind of ip: set when the interface has no address the internet can reach, and ip
  // is one that only a name used inside the network may have.
  std::string nonPublicKind{};
  // With the error of a link that is down: the address the interface would publish, held back.
  std::string heldBack{};
};

// Why a link carries no traffic: down, without carrier, dormant or with operstate down;
// nothing when it is up. A link whose operstate is unknown (PPP, a tunnel) counts as up.
Error LinkDownReason(const HostLink& link);

// The address of the family that interface name has to publish: for IPv6 the one
// ChooseStableIpv6 picks among its addresses, for IPv4 the first that IsPublicIpv4 takes and
// NonPublicKind finds public. Without such an address, the private one in their place: for
// IPv6 the one ChoosePrivateIpv6 picks, for IPv4 the first address that is not secondary. An
// interface that does not exist, has no such address, or whose link is down (LinkDownReason),
// is an error naming the interface.
// Safe from several threads.
[[nodiscard]] InterfaceIp ReadInterfaceAddress(const std::string& name, IpFamily family);

// The reply to one rtnetlink dump request, read datagram by datagram.
struct NetlinkDump {
  std::vector<std::vector<char>> messages;  // the payloads of the messages of the wanted type
  Error error;                              // the kernel's error for the dump
  bool done = false;                        // the end of the dump has been read
  // The dump cannot be trusted whole: the kernel's set changed while it was dumped, or a
  // datagram was cut short. Ask again.
  bool incomplete = false;
};

// Reads one datagram of the reply to the dump request numbered seq into dump. received is what
// recv returned with MSG_TRUNC: larger than datagram.size() when the datagram was cut short, in
// which case none of it is read and the dump is incomplete. Messages of other requests are
// passed over; an error message, or an end of dump that carries an error, sets dump.error.
void ReadDumpDatagram(std::span<const char> datagram, std::size_t received, std::uint32_t seq,
                      std::uint16_t wantType, NetlinkDump& dump);

// The address in the payload of an RTM_NEWADDR message; names maps interface indexes to names.
// Nothing when the payload holds no IPv4 or IPv6 address.
std::optional<HostAddress> ParseAddressMessage(std::span<const char> payload,
                                               const std::map<int, std::string>& names);

}  // namespace tovra

#endif  // TOVRA_INTERFACE_ADDRESS_H_
