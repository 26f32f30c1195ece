#include "tovra/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tovra {
namespace {

constexpr char kSecret[] = "s3cr3t-Tok3n-value";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& content) {
    const std::string path = dir + "/tovra.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string dir;
};

std::vector<std::string> describe(const std::vector<DomainConfig>& list) {
  std::vector<std::string> out;
  for (const DomainConfig& entry : list) out.push_back(entry.Prefix + "." + entry.Domain);
  return out;
}

TEST_F(ConfigTest, Mapping) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantToken;
    std::vector<std::string> wantDomains;
  } cases[] = {
      {"complete",
       "[common]\nid = 123\ntoken = abc\n[domain<home>]\ndomain = example.org\nprefix = home\n",
       "123,abc",
       {"home.example.org"}},
      {"quoted token",
       "[common]\nid = \"123\"\ntoken = 'a b,c'\n[domain<1>]\ndomain=`example.org`\nprefix=www\n",
       "123,a b,c",
       {"www.example.org"}},
      {"id without token",
       "[common]\nid = 123\n[domain<1>]\ndomain=a.org\nprefix=www\n",
       "",
       {"www.a.org"}},
      {"token without id", "[common]\ntoken = abc\n", "", {}},
      {"keys before any header are not read",
       "id = 123\ntoken = abc\n[domain<1>]\ndomain=a.org\nprefix=www\n",
       "",
       {"www.a.org"}},
      {"section names keep their case", "[Common]\nid = 1\ntoken = t\n", "", {}},
      {"not domain sections",
       "[domain<>]\ndomain=a.org\nprefix=a\n[Domain<x>]\ndomain=b.org\nprefix=b\n"
       "[domain<y]\ndomain=c.org\nprefix=c\n[mydomain<z>]\ndomain=d.org\nprefix=d\n"
       "[domain<ok>]\ndomain=e.org\nprefix=e\n",
       "",
       {"e.e.org"}},
      {"incomplete domain sections are skipped",
       "[domain<a>]\ndomain=a.org\n[domain<b>]\nprefix=b\n[domain<c>]\ndomain=c.org\nprefix=\"\"\n"
       "[domain<d>]\ndomain=d.org\nprefix=d\n",
       "",
       {"d.d.org"}},
      {"one section under two headers, first definition wins",
       "[domain<x>]\ndomain=a.org\n[domain<y>]\ndomain=b.org\nprefix=b\n"
       "[domain<x>]\ndomain=c.org\nprefix=x\nprefix=z\n",
       "",
       {"x.a.org", "b.b.org"}},
      {"same domain, two prefixes",
       "[domain<www>]\ndomain=a.org\nprefix=www\n[domain<home>]\ndomain=a.org\nprefix=home\n",
       "",
       {"www.a.org", "home.a.org"}},
      {"a label that is not utf-8",
       "[domain<\xbc\xd2>]\ndomain=a.org\nprefix=www\n",
       "",
       {"www.a.org"}},
      {"empty file", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = LoadConfig(write(c.content));
    const Config& config = loaded.config;
    EXPECT_TRUE(config.LoginToken == c.wantToken);  // compared unprinted: it is a token
    EXPECT_EQ(describe(config.DomainList), c.wantDomains);
    EXPECT_EQ(config.Empty(), c.wantToken.empty() || c.wantDomains.empty());
    EXPECT_EQ(loaded.error.has_value(), config.Empty());
  }
}

TEST_F(ConfigTest, Problems) {
  const std::string goodCommon = std::string("[common]\nid = 42\ntoken = ") + kSecret + "\n";
  const std::string goodDomain = "[domain<1>]\ndomain = a.org\nprefix = www\n";
  const std::string goodKeys =
      std::string("[common]\nsecret_id = AKID42\nsecret_key = ") + kSecret + "\n";
  struct Case {
    const char* name;
    std::string content;  // empty: read the directory instead of a file
    std::string want;     // after "configuration <path>: "
  } cases[] = {
      {"complete", goodCommon + goodDomain, ""},
      {"no token", "[common]\nid = 42\n" + goodDomain,
       "no \"id\" and \"token\" in section \"common\""},
      {"token but no domain", goodCommon, "no domain section with both \"domain\" and \"prefix\""},
      {"nothing at all", "# just a comment\n", "no \"id\" and \"token\" in section \"common\""},
      {"key pair alone", goodKeys + goodDomain, ""},
      {"both pairs", goodCommon + "secret_id = AKID42\nsecret_key = " + kSecret + "\n" + goodDomain,
       "both \"id\" and \"token\" and \"secret_id\" and \"secret_key\" in section \"common\": "
       "keep one of the two pairs"},
      {"secret_id without secret_key", "[common]\nsecret_id = AKID42\n" + goodDomain,
       "no \"secret_id\" and \"secret_key\" in section \"common\""},
      {"secret_key without secret_id",
       std::string("[common]\nsecret_key = ") + kSecret + "\n" + goodDomain,
       "no \"secret_id\" and \"secret_key\" in section \"common\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const Error error = LoadConfig(path).error;
    ASSERT_TRUE(!error || error->find(kSecret) == std::string::npos);
    EXPECT_EQ(error, c.want.empty() ? Error() : "configuration " + path + ": " + c.want);
  }
}

TEST_F(ConfigTest, KeyPair) {
  const struct {
    const char* name;
    std::string common;
    bool wantKeys;
  } cases[] = {
      {"both keys", std::string("secret_id = AKID42\nsecret_key = ") + kSecret + "\n", true},
      {"id only", "secret_id = AKID42\n", false},
      {"key only", std::string("secret_key = ") + kSecret + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded =
        LoadConfig(write("[common]\n" + c.common + "[domain<1>]\ndomain=a.org\nprefix=www\n"));
    EXPECT_EQ(loaded.config.HasApi3Keys(), c.wantKeys);
    EXPECT_EQ(loaded.config.SecretId, c.wantKeys ? "AKID42" : "");
    EXPECT_TRUE(loaded.config.SecretKey == (c.wantKeys ? kSecret : ""));  // unprinted: a key
    EXPECT_TRUE(loaded.config.LoginToken.empty());
    EXPECT_EQ(loaded.error.has_value(), !c.wantKeys);
  }
}

// Keys tovra does not read are named with their section, and a close known key suggested; the
// configuration is read as if they were not there.
TEST_F(ConfigTest, UnknownKeyWarnings) {
  const std::string complete = "[common]\nid = 123\ntoken = " + std::string(kSecret) +
                               "\n[domain<home>]\ndomain = example.org\nprefix = home\n";
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;  // after "configuration <path>: "
  } cases[] = {
      {"every key known", complete + "type = AAAA\n", {}},
      {"misspelt type",
       complete + "typ = AAAA\n",
       {"section \"domain<home>\": unknown key \"typ\" ignored; did you mean \"type\"?"}},
      {"hyphen for underscore",
       "[common]\nipv6-interface = eth0\n" + complete,
       {"section \"common\": unknown key \"ipv6-interface\" ignored; did you mean "
        "\"ipv6_interface\"?"}},
      {"swapped letters, capitals",
       complete + "Perfix = www\n",
       {"section \"domain<home>\": unknown key \"Perfix\" ignored; did you mean \"prefix\"?"}},
      {"nothing close",
       complete + "ttl = 600\n",
       {"section \"domain<home>\": unknown key \"ttl\" ignored"}},
      {"key of the other section",
       complete + "ipv6_interface = eth0\n",
       {"section \"domain<home>\": key \"ipv6_interface\" ignored: it belongs in section "
        "\"common\""}},
      {"in file order",
       "[domain<a>]\ndomian=x.org\nprefix=a\n[common]\nid=1\ntoken=t\nsecret-key=k\n",
       {"section \"domain<a>\": unknown key \"domian\" ignored; did you mean \"domain\"?",
        "section \"common\": unknown key \"secret-key\" ignored; did you mean \"secret_key\"?"}},
      // A token pasted on a line of its own, a space in it: the line's first word is a key.
      {"a secret's fragment is not named",
       complete + "0123456789abcdef0123 456789abcdef\n",
       {"section \"domain<home>\": unknown key of 20 bytes ignored (not shown: it may be a "
        "secret)"}},
      {"the token itself is not named",
       "[common]\nid=1\ntoken=" + std::string(kSecret) + "\n" + std::string(kSecret) + " x\n",
       {"section \"common\": unknown key of 18 bytes ignored (not shown: it may be a secret)"}},
      {"sections tovra does not read", complete + "[other]\nfoo = 1\n[Domain<x>]\ntyp=A\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const LoadedConfig loaded = LoadConfig(path);
    std::vector<std::string> want;
    for (const std::string& warning : c.want)
      want.push_back("configuration " + path + ": " + warning);
    EXPECT_EQ(loaded.warnings, want);
    for (const std::string& warning : loaded.warnings) {
      EXPECT_EQ(warning.find(kSecret), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, ByteOrderMarkIsSkipped) {
  const LoadedConfig loaded =
      LoadConfig(write("\xEF\xBB\xBF[common]\r\nid = 123\r\ntoken = abc\r\n"
                       "[domain<home>]\r\ndomain = example.org\r\nprefix = home\r\n"));
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config.LoginToken, "123,abc");
}

TEST_F(ConfigTest, ReadFailures) {
  const std::string missing = dir + "/missing.ini";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "cannot read: open " + missing + ": no such file or directory"},
      {dir, "cannot read: read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LoadedConfig loaded = LoadConfig(c.path);
    EXPECT_TRUE(loaded.config.Empty());
    EXPECT_EQ(loaded.error, "configuration " + c.path + ": " + c.want);
    EXPECT_TRUE(GetIniConfig(c.path).Empty());
  }
}

}  // namespace
}  // namespace tovra
