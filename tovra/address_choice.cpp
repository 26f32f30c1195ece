#include "tovra/address_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "tovra/public_ip.h"

namespace tovra {

namespace {

// Whether a is to be published before b; both pass IsStableIpv6.
bool publishedBefore(const HostAddress& a, const HostAddress& b) {
  const bool aPermanent = (a.flags & kPermanentAddress) != 0;
  const bool bPermanent = (b.flags & kPermanentAddress) != 0;
  if (aPermanent != bPermanent) return aPermanent;
  // The newest prefix is the one a renumbering router moves to. The lifetimes left are no
  // guide: every router advertisement resets them, so two prefixes would take turns.
  if (a.firstSeen != b.firstSeen) return a.firstSeen > b.firstSeen;
  // The creation count wraps: the newer of two addresses is the one less than half the count's
  // range ahead, as long as the two were created within half of it (248 days on a 64-bit
  // kernel). A 32-bit kernel's count restarts at 2^32/HZ, a point not known here: there only
  // firstSeen is sure.
  if (a.created != b.created) return static_cast<std::int32_t>(a.created - b.created) > 0;
  return a.bytes < b.bytes;
}

bool samePrefix64(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
  return std::equal(a.begin(), a.begin() + 8, b.begin());
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> ParseIpv6Bytes(std::string_view text) {
  // inet_pton wants a terminated string; anything this long is no address anyway.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string AddressText(const HostAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == IpFamily::kV4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return "";
  // inet_ntop writes some forms ("::ffff:1.2.3.4", a lone zero group) unlike CanonicalIp; the
  // text published and compared is always CanonicalIp's.
  return CanonicalIp(text).value_or("");
}

bool IsStableIpv6(const HostAddress& address) {
  if (address.family != IpFamily::kV6) return false;
  if ((address.bytes[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  constexpr std::uint32_t kUnusable =
      kTemporaryAddress | kDeprecatedAddress | kTentativeAddress | kDadFailedAddress;
  if ((address.flags & kUnusable) != 0) return false;
  return address.preferredLifetime > 0 && address.validLifetime > 0;
}

bool IsPublicIpv4(const HostAddress& address) {
  if (address.family != IpFamily::kV4 || !address.universeScope) return false;
  if (address.bytes[0] == 169 && address.bytes[1] == 254) return false;
  return (address.flags & kSecondaryAddress) == 0;
}

std::optional<HostAddress> ChooseStableIpv6(std::span<const HostAddress> addresses) {
  const HostAddress* best = nullptr;
  for (const HostAddress& address : addresses) {
    if (!IsStableIpv6(address)) continue;
    if (best == nullptr || publishedBefore(address, *best)) best = &address;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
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
