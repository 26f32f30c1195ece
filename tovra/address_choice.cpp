#include "tovra/address_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>


namespace tovra {

namespace {

// Addresses the kernel created less than this far apart (in its hundredths of a second) count
// as created at once: the router advertisement that brings two prefixes, or two uplinks that
// come up together, make their addresses within a few milliseconds, in an order that differs
// from one boot (and one machine) to the next.
constexpr std::int32_t kSameMoment = 100;

// The creation stamp of the most recently created of pool (not empty). The stamp wraps: the
// newer of two is the one less than half the stamp's range ahead, as long as the two were
// created within half of it (248 days on a 64-bit kernel). Only stamps spread over more than
// that (a 32-bit kernel's stamp, which restarts at 2^32/HZ) can have none ahead of all others;
// the highest then stands, so that the answer never depends on the order of pool.
std::uint32_t newestCreated(const std::vector<const HostAddress*>& pool) {
  for (const HostAddress* candidate : pool) {
    if (std::none_of(pool.begin(), pool.end(), [&](const HostAddress* other) {
          return static_cast<std::int32_t>(other->created - candidate->created) > 0;
        })) {
      return candidate->created;
    }
  }
  return (*std::max_element(
              pool.begin(), pool.end(),
              [](const HostAddress* a, const HostAddress* b) { return a->created < b->created; }))
      ->created;
}

// The address to publish among pool (not empty), whatever pool's order: a permanent one before
// a dynamic one; then the one first seen last (the newest prefix is the one a renumbering
// router moves to; the lifetimes left are no guide, since every router advertisement resets
// them and two prefixes would take turns); among those seen at once, the most recently
// created, those created within kSameMoment of it alike; then the lowest address. Of the
// addresses there at the first look, only what the kernel keeps for each decides, so every
// start chooses the same.
const HostAddress& publishedFirst(std::vector<const HostAddress*>& pool) {
  const auto permanent = [](const HostAddress* a) { return (a->flags & kPermanentAddress) != 0; };
  if (std::any_of(pool.begin(), pool.end(), permanent)) {
    std::erase_if(pool, [&](const HostAddress* a) { return !permanent(a); });
  }
  const std::uint64_t lastSeen =
      (*std::max_element(pool.begin(), pool.end(), [](const HostAddress* a, const HostAddress* b) {
        return a->firstSeen < b->firstSeen;
      }))->firstSeen;
  std::erase_if(pool, [&](const HostAddress* a) { return a->firstSeen != lastSeen; });
  const std::uint32_t newest = newestCreated(pool);
  std::erase_if(pool, [&](const HostAddress* a) {
    return static_cast<std::int32_t>(newest - a->created) >= kSameMoment;
  });
  return **std::min_element(
      pool.begin(), pool.end(),
      [](const HostAddress* a, const HostAddress* b) { return a->bytes < b->bytes; });
}

// Whether address is usable as the host's IPv6 address wherever it is: not temporary,
// deprecated (by flag or by a preferred lifetime of 0), tentative or DAD-failed, and valid.
bool usableIpv6(const HostAddress& address) {
  if (address.family != IpFamily::kV6) return false;
  constexpr std::uint32_t kUnusable =
      kTemporaryAddress | kDeprecatedAddress | kTentativeAddress | kDadFailedAddress;
  if ((address.flags & kUnusable) != 0) return false;
  return address.preferredLifetime > 0 && address.validLifetime > 0;
}

bool inside(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix,
            int bits) {
  int byte = 0;
  for (std::uint8_t want : prefix) {
    const int take = std::min(bits - byte * 8, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((bytes[byte] & mask) != (want & mask)) return false;
    ++byte;
  }
  return true;
}

template <typename Qualifies>
std::optional<HostAddress> chooseAmong(std::span<const HostAddress> addresses,
                                       Qualifies qualifies) {
  std::vector<const HostAddress*> pool;
  for (const HostAddress& address : addresses) {
    if (qualifies(address)) pool.push_back(&address);
  }
  if (pool.empty()) return std::nullopt;
  return publishedFirst(pool);
}

bool samePrefix64(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
  return std::equal(a.begin(), a.begin() + 8, b.begin());
}

}  // namespace

std::string AddressText(const HostAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == IpFamily::kV4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return "";
  // inet_ntop writes some forms ("::ffff:1.2.3.4", a lone zero group) unlike CanonicalIp; the
  // text published and compared is always CanonicalIp's.
  return CanonicalIp(text).value_or("");
}

bool IsStableIpv6(const HostAddress& address) {
  return usableIpv6(address) && inside(address.bytes, {0x20}, 3);
}

bool IsPublicIpv4(const HostAddress& address) {
  if (address.family != IpFamily::kV4 || !address.universeScope) return false;
  if (address.bytes[0] == 169 && address.bytes[1] == 254) return false;
  return (address.flags & kSecondaryAddress) == 0;
}

std::string_view NonPublicKind(const HostAddress& address) {
  const std::array<std::uint8_t, 16>& ip = address.bytes;
  if (address.family == IpFamily::kV4) {
    if (inside(ip, {10}, 8)) return "a private address (10.0.0.0/8)";
    if (inside(ip, {172, 16}, 12)) return "a private address (172.16.0.0/12)";
    if (inside(ip, {192, 168}, 16)) return "a private address (192.168.0.0/16)";
    if (inside(ip, {100, 64}, 10)) return "a shared address of carrier-grade NAT (100.64.0.0/10)";
    if (inside(ip, {127}, 8)) return "a loopback address (127.0.0.0/8)";
    if (inside(ip, {169, 254}, 16)) return "a link-local address (169.254.0.0/16)";
    return "";
  }
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kLoopback) return "the loopback address (::1)";
  if (inside(ip, {0xFC}, 7)) return "a unique local address (fc00::/7)";
  if (inside(ip, {0xFE, 0x80}, 10)) return "a link-local address (fe80::/10)";
  return "";
}

std::optional<HostAddress> ChooseStableIpv6(std::span<const HostAddress> addresses) {
  return chooseAmong(addresses, IsStableIpv6);
}

std::optional<HostAddress> ChoosePrivateIpv6(std::span<const HostAddress> addresses) {
  return chooseAmong(addresses, [](const HostAddress& address) {
    return usableIpv6(address) && !NonPublicKind(address).empty() &&
           !inside(address.bytes, {0xFE, 0x80}, 10);
  });
}

void FirstSightings::Stamp(std::span<HostAddress> addresses, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mu);
  std::map<Key, std::uint64_t> current;
  for (HostAddress& address : addresses) {
    Key key{address.interfaceName, address.family, address.bytes};
    const auto known = seen.find(key);
    address.firstSeen = known != seen.end() ? known->second : looked ? now : 0;
    current.emplace(std::move(key), address.firstSeen);
  }
  seen = std::move(current);
  looked = true;
}

std::optional<TemporaryMatch> MatchTemporaryAddress(const std::array<std::uint8_t, 16>& ip,
                                                    std::span<const HostAddress> hostAddresses) {
  const auto temporary =
      std::find_if(hostAddresses.begin(), hostAddresses.end(), [&](const HostAddress& address) {
        return address.family == IpFamily::kV6 && address.bytes == ip &&
               (address.flags & kTemporaryAddress) != 0;
      });
  if (temporary == hostAddresses.end()) return std::nullopt;

  std::vector<HostAddress> neighbours;
  for (const HostAddress& address : hostAddresses) {
    if (address.family == IpFamily::kV6 && address.interfaceName == temporary->interfaceName &&
        samePrefix64(address.bytes, ip)) {
      neighbours.push_back(address);
    }
  }
  return TemporaryMatch{*temporary, ChooseStableIpv6(neighbours)};
}

}  // namespace tovra
