#include "tovra/public_ip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tovra/http.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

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

class PublicIpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  // Declared before the client so that the client and its connections go first.
  test::FakeEcho echo;
  HttpClient http{test::TestHttpOptions()};
};

TEST_F(PublicIpTest, ReadsTheAddressFromTheBody) {
  const std::string notAnAddress = "echo service answered something that is not an IP address: ";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the address, or the error
  };
  const Case cases[] = {
      {"plain", "1.2.3.4", 200, "1.2.3.4"},
      {"line feed", "1.2.3.4\n", 200, "1.2.3.4"},
      {"spaces and crlf", " \t1.2.3.4\r\n", 200, "1.2.3.4"},
      {"leading zeros", "001.002.030.004\n", 200, "1.2.30.4"},
      {"mapped ipv6", "::ffff:1.2.3.4\n", 200, "1.2.3.4"},
      {"mapped ipv6 in hex", "::ffff:102:304", 200, "1.2.3.4"},
      {"ipv6", "2001:DB8:0:0:1:0:0:1\n", 200, "2001:db8::1:0:0:1"},
      {"no-break spaces", "\u00a01.2.3.4\u00a0", 200, "1.2.3.4"},
      {"ideographic spaces", "\u30001.2.3.4\u3000\n", 200, "1.2.3.4"},
      {"next line", "\u00851.2.3.4\u0085", 200, "1.2.3.4"},
      {"another success", "1.2.3.4\n", 203, "1.2.3.4"},
      // An overloaded service or a proxy may put an address in its error page.
      {"service unavailable", "1.2.3.4\n", 503, "echo service answered HTTP 503"},
      {"html error page", "<html><body><h1>502 Bad Gateway</h1></body></html>", 502,
       "echo service answered HTTP 502"},
      {"html page with status 200", "<html>1.2.3.4</html>", 200,
       notAnAddress + "<html>1.2.3.4</html>"},
      {"long page, first 40 characters",
       "<html>\r\n  <head><title>Welcome to nginx!</title></head>", 200,
       notAnAddress + "<html> <head><title>Welcome to nginx!</t"},
      {"controls and bytes that are not UTF-8", "ip\x1b[2J\xff\xfe=\u00e9t\u00e9", 200,
       notAnAddress + "ip [2J =\u00e9t\u00e9"},
      {"address with port", "1.2.3.4:8080\n", 200, notAnAddress + "1.2.3.4:8080"},
      {"second address", "1.2.3.4\n5.6.7.8\n", 200, notAnAddress + "1.2.3.4 5.6.7.8"},
      {"second address after a space", "1.2.3.4 5.6.7.8", 200, notAnAddress + "1.2.3.4 5.6.7.8"},
      {"empty body", "", 200, notAnAddress + "(nothing)"},
      {"only white space", " \n\u3000", 200, notAnAddress + "(nothing)"},
      {"zone", "fe80::1%eth0\n", 200, notAnAddress + "fe80::1%eth0"},
      {"octet over 255", "1.2.3.256\n", 200, notAnAddress + "1.2.3.256"},
      {"five octets", "1.2.3.4.5\n", 200, notAnAddress + "1.2.3.4.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echo.SetBody(c.body);
    echo.SetStatus(c.status);
    const PublicIp got = GetPublicNetworkIp(http, echo.Url());
    if (CanonicalIp(c.want)) {
      EXPECT_EQ(got.error, std::nullopt);
      EXPECT_EQ(got.ip, c.want);
    } else {
      EXPECT_EQ(got.error, c.want);
      EXPECT_EQ(got.ip, "");
    }
  }
}

TEST_F(PublicIpTest, SendsAPlainGetOfTheGivenAddress) {
  echo.SetAddress("1.2.3.4");
  ASSERT_EQ(GetPublicNetworkIp(http, echo.Url()).ip, "1.2.3.4");
  ASSERT_EQ(echo.Traffic().Count(), 1);
  const test::FakeRequest request = echo.Traffic().Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.body, "");
}

TEST_F(PublicIpTest, RequestErrorIsReturned) {
  test::FakeEcho stopped;
  const std::string url = stopped.Url();
  stopped.Stop();
  const PublicIp got = GetPublicNetworkIp(http, url);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(got.ip, "");
}

TEST_F(PublicIpTest, OversizedBodyIsAnError) {
  // An address hidden behind more than a mebibyte of white space is not read at all.
  echo.SetBody(std::string(1 << 20, ' ') + "1.2.3.4");
  const PublicIp got = GetPublicNetworkIp(http, echo.Url());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(got.ip, "");
}

}  // namespace
}  // namespace tovra
