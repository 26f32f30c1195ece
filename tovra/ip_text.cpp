#include "tovra/ip_text.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

namespace tovra {

namespace {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint16_t, 8>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly four decimal numbers 0-255 joined by ".". Leading zeros are allowed and read as
// decimal ("010" is 10), however many there are: the value is checked as digits arrive, so a
// long run of digits can never overflow.
std::optional<Ipv4> parseIpv4(std::string_view text) {
  Ipv4 out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    unsigned value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

// The address of the count groups parsed, with "::" standing at group index ellipsis (none
// when negative) for the zero groups it leaves out.
std::optional<Ipv6> expanded(Ipv6 groups, std::size_t count, int ellipsis) {
  if (ellipsis < 0) {
    if (count != groups.size()) return std::nullopt;
    return groups;
  }
  if (count == groups.size()) return std::nullopt;  // "::" must stand for at least one group
  // Move the groups after "::" to the end; the ones between become zero.
  const std::size_t shift = groups.size() - count;
  for (std::size_t j = count; j-- > static_cast<std::size_t>(ellipsis);) {
    groups[j + shift] = groups[j];
    groups[j] = 0;
  }
  return groups;
}

// Eight groups of hex digits, each worth at most ffff however many leading zeros it has,
// joined by ":", at most one "::" standing for one or more zero groups, optionally ending in a
// dotted IPv4 address worth two groups. No zone.
std::optional<Ipv6> parseIpv6(std::string_view text) {
  Ipv6 groups{};
  std::size_t count = 0;
  int ellipsis = -1;  // the group index where "::" stands, if any
  std::size_t i = 0;

  if (text.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) return groups;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }

  while (true) {
    // The group's hex digits, as many as there are; a value past what unsigned holds is
    // out of range and refused below like any value over ffff.
    unsigned value = 0;
    const char* const first = text.data() + i;
    const std::from_chars_result group =
        std::from_chars(first, text.data() + text.size(), value, 16);
    const std::size_t end = i + static_cast<std::size_t>(group.ptr - first);
    if (end < text.size() && text[end] == '.') {
      // The dotted tail must end the text and fill the last two groups.
      if (count + 2 > groups.size()) return std::nullopt;
      const std::optional<Ipv4> tail = parseIpv4(text.substr(i));
      if (!tail) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*tail)[0] << 8 | (*tail)[1]);
      groups[count++] = static_cast<std::uint16_t>((*tail)[2] << 8 | (*tail)[3]);
      break;
    }
    if (end == i || group.ec != std::errc() || value > 0xffff) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    i = end;

    if (i == text.size()) break;
    if (text[i] != ':' || count == groups.size()) return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(count);
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return std::nullopt;
    }
  }

  return expanded(groups, count, ellipsis);
}

std::string formatIpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

std::string formatIpv6(const Ipv6& groups) {
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    return formatIpv4(groups[6] >> 8, groups[6] & 0xff, groups[7] >> 8, groups[7] & 0xff);
  }

  // The first longest run of two or more zero groups becomes "::".
  std::size_t bestStart = groups.size();
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const unsigned group = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalIp(std::string_view text) {
  const std::size_t separator = text.find_first_of(".:");
  if (separator == std::string_view::npos) return std::nullopt;
  if (text[separator] == '.') {
    const std::optional<Ipv4> address = parseIpv4(text);
    if (!address) return std::nullopt;
    return formatIpv4((*address)[0], (*address)[1], (*address)[2], (*address)[3]);
  }
  const std::optional<Ipv6> address = parseIpv6(text);
  if (!address) return std::nullopt;
  return formatIpv6(*address);
}

std::optional<std::array<std::uint8_t, 16>> ParseIpv6Bytes(std::string_view text) {
  // inet_pton wants a terminated string; anything this long is no address anyway, and a NUL
  // inside would end the text early.
  if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace tovra
