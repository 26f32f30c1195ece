#include "tovra/public_ip.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

// An echo reply is one address; anything near this size is not one.
constexpr std::size_t kMaxEchoBytes = 1u << 20;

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

std::string EchoAnswerShown(std::string_view body) {
  constexpr std::size_t kShownCharacters = 40;
  std::string shown;
  std::size_t characters = 0;
  bool space = false;
  for (std::string_view rest = inidoc::TrimSpace(body);
       !rest.empty() && characters < kShownCharacters;) {
    char32_t rune = 0;
    const std::size_t width = inidoc::DecodeRune(rest, &rune);
    const std::string_view character = rest.substr(0, width == 0 ? 1 : width);
    rest.remove_prefix(character.size());
    // Line breaks and other controls would end or garble the log line; bytes that are not
    // UTF-8 are not printable either.
    if (width == 0 || rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune <= 0x9f) ||
        inidoc::TrimSpace(character).empty()) {
      space = !shown.empty();
      continue;
    }
    if (space) {
      if (characters + 1 == kShownCharacters) break;
      shown += ' ';
      ++characters;
      space = false;
    }
    shown += character;
    ++characters;
  }
  return shown;
}

PublicIp GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                            std::optional<IpFamily> family) {
  HttpReply reply = http.Get(echoUrl, kMaxEchoBytes, family);
  if (reply.error) return PublicIp{"", reply.error};
  // An error page may quote the client's address; only a success is an answer.
  if (reply.status < 200 || reply.status > 299) {
    return PublicIp{"", "echo service answered HTTP " + std::to_string(reply.status)};
  }
  std::optional<std::string> ip = CanonicalIp(inidoc::TrimSpace(reply.body));
  // An IPv4-mapped IPv6 address reads as IPv4, so that is no IPv6 answer either.
  const bool v4 = ip && ip->find(':') == std::string::npos;
  if (!ip || (family && v4 != (*family == IpFamily::kV4))) {
    const char* kind = !family ? "an IP" : *family == IpFamily::kV4 ? "an IPv4" : "an IPv6";
    const std::string shown = EchoAnswerShown(reply.body);
    return PublicIp{"", std::string("echo service answered something that is not ") + kind +
                            " address: " + (shown.empty() ? "(nothing)" : shown)};
  }
  return PublicIp{*ip, std::nullopt};
}

}  // namespace tovra
