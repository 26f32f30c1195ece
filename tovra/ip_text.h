#ifndef TOVRA_IP_TEXT_H_
#define TOVRA_IP_TEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// The canonical text of the IPv4 or IPv6 address in text (already trimmed), or nothing when
// text is not exactly one address.
std::optional<std::string> CanonicalIp(std::string_view text);

// The bytes of an IPv6 address in text form, or nothing when text is not one (an IPv4 address
// is not one; "::ffff:1.2.3.4" is).
std::optional<std::array<std::uint8_t, 16>> ParseIpv6Bytes(std::string_view text);

}  // namespace tovra

#endif  // TOVRA_IP_TEXT_H_
