/*
 * Turns the answers of several echo services into one address, or into the reason why none counts.
 * AgreeOnEchoAnswers groups the answers by address, refuses more than one group, holds a single
 * group to the quorum, and last asks RefusedEchoRange about the address. That lookup parses the
 * text to bytes and compares leading bits with two tables. EchoHost stands apart and cuts a URL
 * down to its host. Nothing here keeps state between calls.
 */
#include "tovra/echo_agreement.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "tovra/ip_text.h"

namespace tovra {

namespace {

// A range of addresses: its first bytes, the number of leading bits that count, and its kind.
struct Range {
  // Bytes left out of an initialiser are zero, so short prefixes need no padding.
  std::array<std::uint8_t, 16> prefix;
  int bits;
  std::string_view kind;
};

// No two ranges overlap, here or in the IPv6 table, so the order of entries does not change the
// result.
constexpr Range kIpv4Ranges[] = {
    {{0}, 8, "an unspecified address"},       {{10}, 8, "a private address"},
    {{100, 64}, 10, "a shared address"},      {{127}, 8, "a loopback address"},
    {{169, 254}, 16, "a link-local address"}, {{172, 16}, 12, "a private address"},
    {{192, 168}, 16, "a private address"},    {{224}, 4, "a multicast address"},
    {{240}, 4, "a reserved address"},
};

constexpr Range kIpv6Ranges[] = {
    {{0}, 128, "an unspecified address"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "a loopback address"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "an IPv4-mapped address"},
    {{0xfc}, 7, "a unique-local address"},
    {{0xfe, 0x80}, 10, "a link-local address"},
    {{0xff}, 8, "a multicast address"},
};

// Compares bit by bit from the top of each byte, so a prefix may end inside a byte. For 172.16/12,
// bits 8 to 11 of 172.31 are 0001 and match, while 172.32 has 0010 and fails at bit 10. bytes must
// hold at least range.bits bits.
bool inRange(const std::uint8_t* bytes, const Range& range) {
  for (int bit = 0; bit < range.bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (range.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view kindOf(const std::uint8_t* bytes, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (inRange(bytes, range)) return range.kind;
  }
  return "";
}

// "a" / "a and b" / "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string EchoHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // Cutting the path and query first keeps an '@' in them out of the search below. With no
  // delimiter the count exceeds what is left, and substr stops at the end.
  std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
  // Never a user name or password.
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

std::string_view RefusedEchoRange(const std::string& ip) {
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return kindOf(v4.data(), kIpv4Ranges);
  if (const std::optional<std::array<std::uint8_t, 16>> v6 = ParseIpv6Bytes(ip)) {
    return kindOf(v6->data(), kIpv6Ranges);
  }
  return "";
}

EchoAgreement AgreeOnEchoAnswers(const std::vector<EchoAnswer>& answers, int quorum,
                                 const std::string& held) {
  EchoAgreement agreement;
  // The hosts of each address answered, in the order of the first answer of each.
  std::vector<std::pair<std::string, std::vector<std::string>>> byAddress;
  std::vector<std::string> failures;
  for (const EchoAnswer& echo : answers) {
    // A failure casts no vote: it neither counts towards the quorum nor makes a disagreement.
    if (echo.answer.error) {
      failures.push_back("echo service " + echo.host + ": " + *echo.answer.error);
      continue;
    }
    // Addresses are compared as text, so the answers must share one canonical spelling to count as
    // equal.
    auto same = std::find_if(byAddress.begin(), byAddress.end(),
                             [&](const auto& entry) { return entry.first == echo.answer.ip; });
    if (same == byAddress.end()) same = byAddress.insert(byAddress.end(), {echo.answer.ip, {}});
    same->second.push_back(echo.host);
  }
  auto joinedFailures = [&failures] {
    std::string text;
    for (const std::string& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    return text;
  };

  if (byAddress.empty()) {
    // A lone service's failure in its own words, as ever.
    if (answers.size() == 1) {
      agreement.error = answers.front().answer.error;
    } else {
      // An empty list of answers ends here too.
      agreement.error = "no echo service answered: " + joinedFailures();
    }
    return agreement;
  }
  // There is no majority vote: two against one is refused even with a quorum of 1, and a held
  // address does not change that.
  if (byAddress.size() > 1) {
    std::vector<std::string> each;
    for (const auto& [ip, hosts] : byAddress) each.push_back(listed(hosts) + " answered " + ip);
    agreement.error = "echo services disagree: " + listed(each) +
                      "; a proxy or VPN on the path, or a router balancing two uplinks, shows "
                      "services different addresses: no record written";
    return agreement;
  }
  const auto& [ip, hosts] = byAddress.front();
  const int agreeing = static_cast<int>(hosts.size());
  // One answer with a quorum of 2 is refused when it differs from the held address, but passes
  // when it equals it.
  if (agreeing < quorum && ip != held) {
    agreement.error = "only " + std::to_string(agreeing) + " echo service" +
                      (agreeing == 1 ? "" : "s") + " (" + listed(hosts) + ") answered " + ip +
                      ", echo_quorum is " + std::to_string(quorum) + ": no record written";
    return agreement;
  }
  agreement.ip = ip;
  if (!failures.empty()) agreement.problem = joinedFailures();
  // The address stays set beside the reason, which leaves the choice to the caller.
  if (const std::string_view kind = RefusedEchoRange(ip); !kind.empty()) {
    agreement.privateReason =
        "echo service" + std::string(hosts.size() == 1 ? " " : "s ") + listed(hosts) +
        " answered " + ip + ", " + std::string(kind) +
        ", which cannot be the line's public address; allow_private = yes in the record's "
        "section publishes it anyway";
  }
  return agreement;
}

}  // namespace tovra
