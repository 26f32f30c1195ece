#include "tovra/public_ip.h"

#include <cstddef>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

// An echo reply is one address; anything near this size is not one.
constexpr std::size_t kMaxEchoBytes = 1u << 20;

}  // namespace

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
                            std::optional<IpFamily> family, const std::string& interface) {
  return ReadEchoReply(http.Get(echoUrl, kMaxEchoBytes, family, interface), family);
}

std::vector<PublicIp> GetPublicNetworkIps(HttpClient& http, const std::vector<std::string>& urls,
                                          IpFamily family, std::chrono::milliseconds grace,
                                          const std::string& interface) {
  std::vector<PublicIp> answers;
  for (const HttpReply& reply : http.GetAll(urls, kMaxEchoBytes, family, grace, interface)) {
    answers.push_back(ReadEchoReply(reply, family));
  }
  return answers;
}

PublicIp ReadEchoReply(const HttpReply& reply, std::optional<IpFamily> family) {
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
