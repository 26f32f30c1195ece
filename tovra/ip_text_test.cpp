#include "tovra/ip_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tovra {
namespace {

struct IpCase {
  const char* text;
  std::optional<std::string> want;  // nullopt: not an address
};

TEST(CanonicalIpTest, ParsesAndFormats) {
  const IpCase cases[] = {
      // IPv4.
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"001.002.003.004", "1.2.3.4"},
      {"010.0.0.1", "10.0.0.1"},  // leading zeros read as decimal, never octal
      {"0000000001.2.3.4", "1.2.3.4"},
      {"00000000000000000000000000000000000000000000000000000000255.2.3.4", "255.2.3.4"},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"99999999999999999999999.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"1.2.3.4 5.6.7.8", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"1.2.3.0x4", std::nullopt},
      {"1.2::3", std::nullopt},    // "." comes first, so this must be IPv4
      {" 1.2.3.4", std::nullopt},  // trimming is the caller's job
      {"1.2.3.4%eth0", std::nullopt},
      // IPv6.
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::AbCd", "2001:db8::abcd"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // two equal runs: the first is compressed
      {"1:0:0:2:0:0:0:4", "1:0:0:2::4"},       // the longer run wins
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays "0"
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:102:304", "1.2.3.4"},
      {"0:0:0:0:0:FFFF:0102:0304", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"0000:0000:0000:0000:0000:ffff:0001:0002", "0.1.0.2"},
      {"::ffff:001.002.003.004", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible, not mapped: stays IPv6
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},
      {"::ffff:1.2.3.4:5", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::ffff:256.2.3.4", std::nullopt},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4::5:6:7:8", std::nullopt},  // "::" must stand for at least one group
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {":1::2", std::nullopt},
      {"1::2:", std::nullopt},
      {"1:2:3:4:5:6:7:8:", std::nullopt},
      {"12345::1", std::nullopt},  // a group is worth at most ffff
      {"10000::1", std::nullopt},
      {"00001::1", "1::1"},  // however many digits
      {"00000::1", "::1"},
      {"0:0:0:0:0:0:0:00001", "::1"},
      {"0000000000000000000000ffff::1", "ffff::1"},
      {"0000000000000000000010000::1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%25eth0", std::nullopt},  // the zone as a URL writes it
      {"fe80::1%", std::nullopt},
      {"::ffff:1.2.3.4%eth0", std::nullopt},
      {"FE80::ABCD:EF01", "fe80::abcd:ef01"},
      {"fe80::g", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:80", std::nullopt},
      // Neither.
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"<html><body>error</body></html>", std::nullopt},
      {"1234", std::nullopt},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CanonicalIp(c.text), c.want);
  }
}

TEST(CanonicalIpTest, SurvivesHostileInput) {
  const std::string inputs[] = {
      std::string(100000, ':'),
      std::string(100000, '.'),
      std::string(100000, '0'),
      "::" + std::string(100000, 'f'),
      std::string(100000, '1') + ".1.1.1",
      std::string("1.2.3.4\0", 8),
      std::string("::\xff\xfe", 4),
  };
  for (const std::string& input : inputs) EXPECT_EQ(CanonicalIp(input), std::nullopt);
}

using Bytes = std::array<std::uint8_t, 16>;

TEST(ParseIpv6BytesTest, Table) {
  const struct {
    const char* text;
    std::optional<Bytes> want;  // nullopt: not an IPv6 address
  } cases[] = {
      {"::", Bytes{}},
      {"::1", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::1", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:DB8::AbCd", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}},
      {"2001:0db8:0000:0000:0000:0000:0000:0001",
       Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::211:32ff:fe12:3456",
       Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x32, 0xff, 0xfe, 0x12, 0x34, 0x56}},
      // An IPv4-mapped address is an IPv6 address, in either notation.
      {"::ffff:1.2.3.4", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"::FFFF:102:304", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"192.0.2.7", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"fe80::g", std::nullopt},
      {" ::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIpv6Bytes(c.text), c.want);
  }
  EXPECT_EQ(ParseIpv6Bytes(std::string(100000, ':')), std::nullopt);
  EXPECT_EQ(ParseIpv6Bytes(std::string("::1\0", 4)), std::nullopt);
}

// The canonical form is the same address as the text it came from, not only a text that looks
// right: its bytes are the bytes of the original.
TEST(CanonicalIpTest, KeepsTheAddress) {
  const char* const texts[] = {
      "2001:DB8::AbCd",   "2001:0db8:0000:0000:0000:0000:0000:0001",
      "1:0:0:2:0:0:3:4",  "1:0:0:2:0:0:0:4",
      "0:0:1:2:3:4:5:6",  "1:2:3:4:5:6:0:0",
      "fe80::1:2",        "::1.2.3.4",
      "64:ff9b::1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
      "::fffe:1.2.3.4",   "1:2:3:4:5:6:7:8",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::optional<std::string> canonical = CanonicalIp(text);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(ParseIpv6Bytes(*canonical), ParseIpv6Bytes(text));
    EXPECT_EQ(CanonicalIp(*canonical), canonical) << "canonical twice";
  }
}

}  // namespace
}  // namespace tovra
