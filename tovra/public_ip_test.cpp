#include "tovra/public_ip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tovra/http.h"
#include "tovra/ip_text.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

class PublicIpTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so that a proxy configured in the environment does not come
  // between the client and the fake.
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  // Declared before the client so that the client and its connections go first.
  test::FakeEcho echo;
  HttpClient http{test::TestHttpOptions()};
};

TEST_F(PublicIpTest, ReadsTheAddressFromTheBody) {
  // 1.2.3.4 alone, with white space around it (ASCII, no-break, ideographic, next line), or as
  // an IPv4-mapped IPv6 address.
  const std::string bodiesOf1234[] = {
      "1.2.3.4",        "1.2.3.4\n",           " \t1.2.3.4\r\n",        "::ffff:1.2.3.4\n",
      "::ffff:102:304", "\u00a01.2.3.4\u00a0", "\u30001.2.3.4\u3000\n", "\u00851.2.3.4\u0085",
  };
  for (const std::string& body : bodiesOf1234) {
    // PrintToString escapes line breaks and other white space, without which several of these
    // bodies would look the same in a failure message.
    SCOPED_TRACE(::testing::PrintToString(body));
    echo.SetBody(body);
    echo.SetStatus(200);
    const PublicIp got = GetPublicNetworkIp(http, echo.Url());
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.ip, "1.2.3.4");
  }

  // The calls below give no family, hence "an IP"; with one given the text would say "an IPv4" or
  // "an IPv6".
  const std::string notAnAddress = "echo service answered something that is not an IP address: ";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the address, or the error
  };
  // The long page shows how the 40 characters are counted: "<html>" is 6, the line break and
  // indent become one space (7), "<head>" makes 13, "<title>" 20, the title text 37, and "</t"
  // fills the rest.
  const Case cases[] = {
      {"leading zeros", "001.002.030.004\n", 200, "1.2.30.4"},
      {"ipv6", "2001:DB8:0:0:1:0:0:1\n", 200, "2001:db8::1:0:0:1"},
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
    // The want column holds either kind of outcome: text that parses as an address is the expected
    // ip, anything else the expected error. An expected address must be in canonical spelling,
    // since it is compared as text.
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
  // Shows that one call makes one request, and guards the index into Requests() below.
  ASSERT_EQ(echo.Traffic().Count(), 1);
  const test::FakeRequest request = echo.Traffic().Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.body, "");
}

TEST_F(PublicIpTest, RequestErrorIsReturned) {
  test::FakeEcho stopped;
  // The address is read while the fake still runs; after Stop() nothing answers there.
  const std::string url = stopped.Url();
  stopped.Stop();
  const PublicIp got = GetPublicNetworkIp(http, url);
  ASSERT_TRUE(got.error.has_value());
  // The wording of a request error is left open. It must only differ from the texts that
  // GetPublicNetworkIp builds itself once it has a reply to judge.
  EXPECT_EQ(got.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(got.ip, "");
}

// The body is 1,048,576 spaces plus 7 characters, so 7 bytes over kMaxEchoBytes. Trimming the
// whole body would leave a valid address, so an error here shows that the size limit came first.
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
