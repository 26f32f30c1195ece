#include "tovra/host_part.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "tovra/address_choice.h"
#include "tovra/ip_text.h"

namespace tovra {

namespace {

std::optional<std::uint8_t> hexByte(std::string_view two) {
  std::uint8_t value = 0;
  for (char c : two) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = static_cast<std::uint8_t>(value * 16 + digit);
  }
  return value;
}

}  // namespace

ParsedHostPart ParseIpv6Suffix(std::string_view text) {
  ParsedHostPart out;
  const std::optional<std::array<std::uint8_t, 16>> bytes = ParseIpv6Bytes(text);
  if (!bytes) {
    out.error = "not an IPv6 address";
    return out;
  }
  if (std::any_of(bytes->begin(), bytes->begin() + 8, [](std::uint8_t b) { return b != 0; })) {
    out.error =
        "sets bits of the first 64, which come from the network: write the host part "
        "alone, as in ::211:32ff:fe12:3456";
    return out;
  }
  std::copy(bytes->begin() + 8, bytes->end(), out.part.begin());
  if (out.part == Ipv6HostPart{}) out.error = "no host part: all of its bits are zero";
  return out;
}

ParsedHostPart ParseMacHostPart(std::string_view text) {
  ParsedHostPart out;
  // "xx:xx:xx:xx:xx:xx": six pairs and five separators, all the same.
  bool wellFormed = text.size() == 17 && (text[2] == ':' || text[2] == '-');
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; wellFormed && i < mac.size(); ++i) {
    const std::optional<std::uint8_t> byte = hexByte(text.substr(i * 3, 2));
    if (!byte || (i < 5 && text[i * 3 + 2] != text[2])) wellFormed = false;
    if (byte) mac[i] = *byte;
  }
  if (!wellFormed) {
    out.error = "not a MAC address of six bytes, such as 00:11:22:33:44:55";
    return out;
  }
  out.part = {
      static_cast<std::uint8_t>(mac[0] ^ 0x02), mac[1], mac[2], 0xff, 0xfe, mac[3], mac[4], mac[5]};
  return out;
}

std::optional<std::string> WithHostPart(std::string_view address, const Ipv6HostPart& part) {
  std::optional<std::array<std::uint8_t, 16>> bytes = ParseIpv6Bytes(address);
  if (!bytes) return std::nullopt;
  std::copy(part.begin(), part.end(), bytes->begin() + 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes->data(), text, sizeof text) == nullptr) return std::nullopt;
  return CanonicalIp(text);
}

}  // namespace tovra
