#include "tovra/address_source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovra/http.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

// Whether this machine can listen on ::1 (a kernel or container without IPv6 cannot).
bool Ipv6LoopbackUsable() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool usable = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return usable;
}

// An HTTPS echo fake on bindAddress; with answerPeer it answers with the address it sees.
test::FakeEchoOptions EchoOn(const char* bindAddress, bool answerPeer = false) {
  test::FakeEchoOptions options;
  options.https = true;
  options.bindAddress = bindAddress;
  options.answerPeer = answerPeer;
  return options;
}

class AddressSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  void SetUp() override {
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "this machine cannot listen on ::1 (no IPv6)";
    echo4 = std::make_unique<test::FakeEcho>(EchoOn("127.0.0.1"));
    echo6 = std::make_unique<test::FakeEcho>(EchoOn("::1"));
  }

  FoundAddress LookUp(IpFamily family, const std::string& url) {
    return LookUpAddress(EchoSource{url, family}, http);
  }

  // Declared before the client so that the client and its connections go first.
  std::unique_ptr<test::FakeEcho> echo4;
  std::unique_ptr<test::FakeEcho> echo6;
  HttpClient http{test::TestHttpOptions()};
};

TEST_F(AddressSourceTest, EachFamilyConnectsOverItself) {
  // Echo services that answer with the address they see, as real ones do.
  test::FakeEcho peer4(EchoOn("127.0.0.1", true));
  test::FakeEcho peer6(EchoOn("::1", true));
  ASSERT_EQ(peer6.Url().substr(0, 14), "https://[::1]:");

  const FoundAddress v4 = LookUp(IpFamily::kV4, peer4.Url());
  EXPECT_EQ(v4.error, std::nullopt);
  EXPECT_EQ(v4.ip, "127.0.0.1");
  EXPECT_EQ(v4.note, "");
  const FoundAddress v6 = LookUp(IpFamily::kV6, peer6.Url());
  EXPECT_EQ(v6.error, std::nullopt);
  EXPECT_EQ(v6.ip, "::1");  // loopback is no temporary address: the answer stands
  EXPECT_EQ(v6.note, "");
  ASSERT_EQ(peer4.Traffic().Count(), 1);
  EXPECT_EQ(peer4.Traffic().Requests()[0].remoteAddr, "127.0.0.1");
  ASSERT_EQ(peer6.Traffic().Count(), 1);
  EXPECT_EQ(peer6.Traffic().Requests()[0].remoteAddr, "::1");
  EXPECT_EQ(peer6.Traffic().Requests()[0].method, "GET");
}

TEST_F(AddressSourceTest, NeverConnectsOverTheOtherFamily) {
  echo4->SetAddress("192.0.2.1");
  echo6->SetAddress("2001:db8::1");
  const FoundAddress v6OverV4 = LookUp(IpFamily::kV6, echo4->Url());
  EXPECT_TRUE(v6OverV4.error.has_value());
  EXPECT_EQ(v6OverV4.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(v6OverV4.ip, "");
  const FoundAddress v4OverV6 = LookUp(IpFamily::kV4, echo6->Url());
  EXPECT_TRUE(v4OverV6.error.has_value());
  EXPECT_EQ(v4OverV6.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(v4OverV6.ip, "");
  EXPECT_EQ(echo4->Traffic().Count(), 0);
  EXPECT_EQ(echo6->Traffic().Count(), 0);
}

TEST_F(AddressSourceTest, AnswerMustBeOfTheFamilyAsked) {
  const auto answered = [&](IpFamily family, const std::string& body) {
    test::FakeEcho& echo = family == IpFamily::kV6 ? *echo6 : *echo4;
    echo.SetBody(body);
    return LookUp(family, echo.Url());
  };
  struct Case {
    const char* name;
    IpFamily family;
    const char* body;
    const char* want;
  };
  const Case taken[] = {
      {"ipv4", IpFamily::kV4, "192.0.2.1\n", "192.0.2.1"},
      {"ipv4 with leading zeros", IpFamily::kV4, " 192.000.002.001\r\n", "192.0.2.1"},
      {"ipv4 asked, ipv4-mapped answered", IpFamily::kV4, "::ffff:192.0.2.1\n", "192.0.2.1"},
      {"ipv6", IpFamily::kV6, "2001:DB8:0:0:1::1\n", "2001:db8::1:0:0:1"},
  };
  for (const Case& c : taken) {
    const FoundAddress got = answered(c.family, c.body);
    EXPECT_EQ(got.error, std::nullopt) << c.name;
    EXPECT_EQ(got.ip, c.want) << c.name;
    EXPECT_EQ(got.note, "") << c.name;
  }

  // By the family asked: each refused answer, and what the reason shows of it. The other
  // family, a mapped address when IPv6 is asked, a zone, brackets, two addresses, a page, nothing.
  const struct {
    IpFamily family;
    std::vector<std::pair<std::string, std::string>> answers;
  } refused[] = {
      {IpFamily::kV4, {{"2001:db8::1\n", "2001:db8::1"}}},
      {IpFamily::kV6,
       {{"192.0.2.1\n", "192.0.2.1"},
        {"::ffff:192.0.2.1\n", "::ffff:192.0.2.1"},
        {"::ffff:c000:201", "::ffff:c000:201"},
        {"fe80::1%eth0\n", "fe80::1%eth0"},
        {"[2001:db8::1]\n", "[2001:db8::1]"},
        {"2001:db8::1 2001:db8::2\n", "2001:db8::1 2001:db8::2"},
        {"<html>2001:db8::1</html>", "<html>2001:db8::1</html>"},
        {"", "(nothing)"}}},
  };
  for (const auto& group : refused) {
    const std::string reason = std::string("echo service answered something that is not ") +
                               (group.family == IpFamily::kV6 ? "an IPv6" : "an IPv4") +
                               " address: ";
    for (const auto& [body, shown] : group.answers) {
      SCOPED_TRACE(::testing::PrintToString(body));
      const FoundAddress got = answered(group.family, body);
      EXPECT_EQ(got.error, reason + shown);
      EXPECT_EQ(got.ip, "");
      EXPECT_EQ(got.note, "");
    }
  }
}

TEST_F(AddressSourceTest, RequestErrorIsReturned) {
  test::FakeEcho stopped(EchoOn("::1"));
  const std::string url = stopped.Url();
  stopped.Stop();
  const FoundAddress got = LookUp(IpFamily::kV6, url);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->find("echo service answered"), std::string::npos);
  EXPECT_EQ(got.ip, "");
}

TEST(InterfaceSourceTest, MissingInterfaceIsAnErrorNotACrash) {
  HttpClient http(test::TestHttpOptions());
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    // Names are at most 15 bytes; no machine has this one.
    const FoundAddress got = LookUpAddress(InterfaceSource{"tovra-none9", family}, http);
    EXPECT_EQ(got.error, "interface tovra-none9: no such interface");
    EXPECT_EQ(got.ip, "");
  }
}

}  // namespace
}  // namespace tovra
