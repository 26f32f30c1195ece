#ifndef TOVRA_HOST_PART_H_
#define TOVRA_HOST_PART_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovra/error.h"

namespace tovra {

// The last 64 bits of an IPv6 address: a host's interface identifier inside its network's /64.
using Ipv6HostPart = std::array<std::uint8_t, 8>;

struct ParsedHostPart {
  Ipv6HostPart part{};
  Error error;  // why text is no host part, e.g. "not an IPv6 address"
};

// A host part written as an IPv6 address whose first 64 bits are zero ("::211:32ff:fe12:3456").
// An address with any of those bits set, or with no bit of the host part set, is an error.
[[nodiscard]] ParsedHostPart ParseIpv6Suffix(std::string_view text);

// The modified EUI-64 host part of a MAC address written as six two-digit hexadecimal bytes
// joined by ":" or by "-" ("00:11:22:33:44:55"): ff:fe inserted in the middle, the
// universal/local bit flipped.
[[nodiscard]] ParsedHostPart ParseMacHostPart(std::string_view text);

// The canonical text of the address made of the first 64 bits of the IPv6 address in
// address (canonical text) and part; nothing when address is no IPv6 address.
std::optional<std::string> WithHostPart(std::string_view address, const Ipv6HostPart& part);

}  // namespace tovra

#endif  // TOVRA_HOST_PART_H_
