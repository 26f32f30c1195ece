#include "tovra/host_part.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tovra {
namespace {

constexpr char kPrefix[] = "2001:db8:1:2:aaaa:bbbb:cccc:dddd";

ParsedHostPart parse(const std::string& key, const std::string& value) {
  return key == "mac" ? ParseMacHostPart(value) : ParseIpv6Suffix(value);
}

// Each case: a value as written in an ipv6_suffix or mac key, and the address a record gets
// from it inside kPrefix's /64.
TEST(HostPartTest, SuffixesAndMacs) {
  struct Case {
    const char* key;
    const char* value;
    const char* wantAddress;
  } cases[] = {
      {"ipv6_suffix", "::211:32ff:fe12:3456", "2001:db8:1:2:211:32ff:fe12:3456"},
      {"ipv6_suffix", "::1", "2001:db8:1:2::1"},
      {"ipv6_suffix", "::ABCD:0:0:1", "2001:db8:1:2:abcd::1"},
      {"ipv6_suffix", "0:0:0:0:1:2:3:4", "2001:db8:1:2:1:2:3:4"},
      // EUI-64: ff:fe in the middle and the universal/local bit (0x02 of the first byte)
      // flipped, so a universal MAC's 00 becomes 02 and a local one's 02 becomes 00.
      {"mac", "00:11:32:12:34:56", "2001:db8:1:2:211:32ff:fe12:3456"},
      {"mac", "00-11-32-12-34-56", "2001:db8:1:2:211:32ff:fe12:3456"},
      {"mac", "02:00:5E:10:00:01", "2001:db8:1:2:0:5eff:fe10:1"},
      {"mac", "b8:27:eb:01:02:03", "2001:db8:1:2:ba27:ebff:fe01:203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const ParsedHostPart parsed = parse(c.key, c.value);
    ASSERT_EQ(parsed.error, std::nullopt);
    EXPECT_EQ(WithHostPart(kPrefix, parsed.part), c.wantAddress);
  }
}

// Each refusal: the values of one key that it holds for.
TEST(HostPartTest, RefusedSuffixesAndMacs) {
  const struct {
    const char* key;
    std::vector<const char*> values;
    const char* wantError;
  } refusals[] = {
      {"ipv6_suffix", {"::"}, "no host part: all of its bits are zero"},
      {"ipv6_suffix",
       {"2001:db8::1", "::1:0:0:0:1"},
       "sets bits of the first 64, which come from the network: write the host part alone, as "
       "in ::211:32ff:fe12:3456"},
      {"ipv6_suffix", {"211:32ff:fe12:3456", "::1%eth0", "10.0.0.1"}, "not an IPv6 address"},
      {"mac",
       {"00:11:32:12:34", "00:11:32:12:34:56:78", "00:11-32:12:34:56",
        "0:11:32:12:34:56:", "00:11:32:12:34:5g", "001132123456"},
       "not a MAC address of six bytes, such as 00:11:22:33:44:55"},
  };
  for (const auto& refusal : refusals) {
    for (const char* value : refusal.values) {
      SCOPED_TRACE(std::string(refusal.key) + " = " + value);
      EXPECT_EQ(parse(refusal.key, value).error, refusal.wantError);
    }
  }
}

TEST(HostPartTest, OnlyIpv6AddressesTakeAHostPart) {
  const Ipv6HostPart part = ParseIpv6Suffix("::5").part;
  EXPECT_EQ(WithHostPart("2001:db8::", part), "2001:db8::5");
  EXPECT_EQ(WithHostPart("203.0.113.7", part), std::nullopt);
  EXPECT_EQ(WithHostPart("", part), std::nullopt);
}

}  // namespace
}  // namespace tovra
