#ifndef TOVRA_ADDRESS_CHOICE_H_
#define TOVRA_ADDRESS_CHOICE_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "tovra/ip_family.h"
#include "tovra/ip_text.h"

namespace tovra {

// The state bits of an address that the choice looks at; the kernel's IFA_F_* flags of the same
// meaning (IFA_F_TEMPORARY and IFA_F_SECONDARY share a bit: which one depends on the family).
enum AddressFlag : std::uint32_t {
  kTemporaryAddress = 1u << 0,   // IPv6 privacy address
  kSecondaryAddress = 1u << 1,   // IPv4 address after the primary one of its prefix
  kDeprecatedAddress = 1u << 2,  // preferred lifetime over: kept for old connections only
  kTentativeAddress = 1u << 3,   // duplicate address detection still running
  kDadFailedAddress = 1u << 4,   // duplicate address detection found another host using it
  kPermanentAddress = 1u << 5,   // configured statically, not from a router advertisement
};

// A lifetime that never runs out.
inline constexpr std::uint32_t kForeverLifetime = 0xFFFFFFFF;

// One address of one of the host's interfaces, as the kernel reports it.
struct HostAddress {
  std::string interfaceName;
  IpFamily family = IpFamily::kV6;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
  int prefixLength = 0;
  std::uint32_t flags = 0;                             // AddressFlag bits
  std::uint32_t preferredLifetime = kForeverLifetime;  // seconds left
  std::uint32_t validLifetime = kForeverLifetime;      // seconds left
  // When the kernel created the address, in hundredths of a second since boot. Unlike the
  // lifetimes left, a router's refresh leaves it as it is. The count wraps: after 497 days on a
  // 64-bit kernel, and every few days on a 32-bit one, where the kernel computes it in 32 bits.
  std::uint32_t created = 0;
  // When this process first saw the address (FirstSightings), on a clock that never wraps; 0
  // for the addresses that were there at its first look, which only created orders.
  std::uint64_t firstSeen = 0;
  // Where the address is valid: true for universe scope, the only one reachable from outside;
  // false for link, host (loopback) and site scope.
  bool universeScope = true;
};

// The address as canonical text, as CanonicalIp writes it.
std::string AddressText(const HostAddress& address);

// Whether address may be published as the host's IPv6 address: a global unicast IPv6 address
// (2000::/3) that is not temporary, deprecated (by flag or by a preferred lifetime of 0),
// tentative or DAD-failed and still valid. Link-local, unique-local and loopback addresses are
// outside 2000::/3 and so never taken.
bool IsStableIpv6(const HostAddress& address);

// The address to publish among addresses (normally one interface's): of those IsStableIpv6
// takes, a permanent one before a dynamic one, then the newest (the one first seen last, and
// among those seen at once the most recently created, the creation count's wrap allowed for,
// and those created within a second of it alike), then the lowest address. The choice
// depends on the host's state, never on the order of addresses or on when it is asked:
// refreshed lifetimes never move it, a new prefix takes over at once, and every start chooses
// the same. Nothing when none qualifies.
std::optional<HostAddress> ChooseStableIpv6(std::span<const HostAddress> addresses);

// The address ChooseStableIpv6's order picks among the unique-local and loopback addresses
// that it would take but for being outside 2000::/3: for a name used inside the network on
// purpose, when there is no global address. Link-local addresses are never taken: a record
// cannot carry the interface that such an address needs.
std::optional<HostAddress> ChoosePrivateIpv6(std::span<const HostAddress> addresses);

// Whether address may be the interface's IPv4 address: an IPv4 address of universe scope
// outside 169.254.0.0/16 (link-local), and not secondary. Whether the internet can reach it is
// NonPublicKind's question.
bool IsPublicIpv4(const HostAddress& address);

// What keeps an address from being reachable from the internet, as a user reads it, e.g.
// "a shared address of carrier-grade NAT (100.64.0.0/10)": a private, shared, loopback or
// link-local IPv4 address, or a unique-local, loopback or link-local IPv6 address. Empty for
// any other address.
std::string_view NonPublicKind(const HostAddress& address);

// Remembers when this process first saw each of the host's addresses, so that the newest of two
// prefixes is known without the kernel's wrapping creation count; only the addresses there at
// the first look are ordered by that count. Safe from several threads; not copyable.
class FirstSightings {
 public:
  FirstSightings() = default;
  FirstSightings(const FirstSightings&) = delete;
  FirstSightings& operator=(const FirstSightings&) = delete;

  // Sets firstSeen of every address of a whole reading of the host's addresses: 0 on the first
  // reading, then the stamp from the reading where the address first appeared, or now (> 0)
  // for one that is new. An address gone from a reading is forgotten: if it comes back, it is
  // new again.
  void Stamp(std::span<HostAddress> addresses, std::uint64_t now);

 private:
  using Key = std::tuple<std::string, IpFamily, std::array<std::uint8_t, 16>>;
  std::mutex mu;
  // Guarded by mu.
  bool looked = false;
  std::map<Key, std::uint64_t> seen;
};

// What the host knows of an address an echo service saw.
struct TemporaryMatch {
  HostAddress temporary;              // the host's temporary address it is
  std::optional<HostAddress> stable;  // the address ChooseStableIpv6 picks among the same
                                      // interface's addresses in the same /64; none if none
};

// When ip is one of hostAddresses that is a temporary IPv6 address, that address and the stable
// one to publish in its place; nothing when ip is no temporary address of the host.
std::optional<TemporaryMatch> MatchTemporaryAddress(const std::array<std::uint8_t, 16>& ip,
                                                    std::span<const HostAddress> hostAddresses);

}  // namespace tovra

#endif  // TOVRA_ADDRESS_CHOICE_H_
