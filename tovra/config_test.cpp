/*
 * Writes small INI texts to a temporary file, passes the path to LoadConfig and compares what
 * comes back at three levels: an error, which stands for a configuration tovra will not start
 * with, warnings, which do not stop it, and a reason on a single record or channel that is left
 * unused. The fixture supplies the directory and the file; the tests, many of them tables of
 * cases, share only the helpers and the token constant. Expected messages are written out in full
 * or by their start, so a change of wording in the loader needs the same change here.
 */
#include "tovra/config.h"
#include "tovra/config_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tovra {
namespace {

// The login token a configuration holds, empty when it holds none.
std::string tokenOf(const Config& config) {
  // login is an optional around a variant, so it is tested before it is dereferenced; get_if then
  // yields null when the variant holds the other kind of credentials. A configuration with a key
  // pair therefore gives "" here, the same as one with no credentials.
  const auto* token = config.login ? std::get_if<LoginToken>(&*config.login) : nullptr;
  return token ? token->value : "";
}

// Whether the configuration leaves nothing to run: no credentials or no record.
bool empty(const Config& config) { return !config.login || config.DomainList.empty(); }

// Stands for a credential in texts whose messages are searched for leaks. UnknownKeyWarnings
// expects its length, 18 bytes, in a message and uses it as the first word of a line, so a
// replacement must be just as long and hold no space or "=".
constexpr char kSecret[] = "s3cr3t-Tok3n-value";

// GoogleTest constructs a new fixture object for each TEST_F, so a test has a directory of its own
// and finds nothing that another test wrote. Within one test the single file is reused from case
// to case.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable array
    // and not a pointer to a literal; only afterwards does it hold a name worth keeping in dir.
    char pattern[] = "/tmp/tovra-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& content) {
    const std::string path = dir + "/tovra.ini";
    // Binary mode keeps "\r\n" as written, and inserting a std::string writes its full length,
    // embedded NUL bytes included. The stream is a temporary that is destroyed at the end of this
    // statement, so the content is flushed and the file closed before a caller opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string dir;
};

// Reduces the records to "prefix.domain" in list order, so that one vector comparison checks their
// number, order and content. Records marked unusable are listed too, since that field is not
// looked at.
std::vector<std::string> describe(const std::vector<DomainConfig>& list) {
  std::vector<std::string> out;
  for (const DomainConfig& entry : list) out.push_back(entry.Prefix + "." + entry.Domain);
  return out;
}

// One table for how sections and keys become a token and records. id and token are expected joined
// by a comma, so id "123" with token 'a b,c' gives 123,a b,c with the inner comma kept. A prefix
// of "" counts as missing. For a section under two headers the first value of each key wins:
// domain a.org from the first header and prefix x from the second give x.a.org, at the place of
// the first header.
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
       // Headers one slip away from a domain section's are records that cannot be updated.
       {"a.a.org", "b.b.org", "c.c.org", "e.e.org"}},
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
    EXPECT_TRUE(tokenOf(config) == c.wantToken);  // compared unprinted: it is a token
    EXPECT_EQ(describe(config.DomainList), c.wantDomains);
    // The two columns determine the rest: a case with records but no token, or the reverse, must
    // still come out as empty, and an error is expected exactly then. A new case therefore needs
    // no column of its own for the error.
    EXPECT_EQ(empty(config), c.wantToken.empty() || c.wantDomains.empty());
    EXPECT_EQ(loaded.error.has_value(), empty(config));
  }
}

// Each error must match to the letter; want is "" where the text must load. A half-given key pair
// is reported as a missing secret_id and secret_key, while a lone id, or no credentials at all, is
// reported as a missing id and token.
TEST_F(ConfigTest, Problems) {
  // Ends inside section [common], so a case puts a further key into that section by appending it
  // before goodDomain. With goodDomain first, the same line would land in domain<1>.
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
      {"host parts in AAAA sections",
       goodCommon + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nmac=00-11-22-33-44-55\n" +
           "[domain<cam>]\ndomain=a.org\nprefix=cam\ntype=AAAA\nipv6_suffix=::1\n",
       ""},
      {"suffix and mac",
       goodCommon + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nipv6_suffix=::1\nmac=00:"
                    "11:22:33:44:55\n",
       "section \"domain<nas>\": both ipv6_suffix \"::1\" and mac \"00:11:22:33:44:55\": keep one"},
      {"suffix with network bits",
       goodCommon + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nipv6_suffix=2001:db8::1\n",
       "section \"domain<nas>\": ipv6_suffix \"2001:db8::1\": sets bits of the first 64, which "
       "come from the network: write the host part alone, as in ::211:32ff:fe12:3456"},
      {"suffix that is no address",
       goodCommon + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nipv6_suffix=nas.lan\n",
       "section \"domain<nas>\": ipv6_suffix \"nas.lan\": not an IPv6 address"},
      {"allow_private neither yes nor no",
       goodCommon + "[domain<lan>]\ndomain=a.org\nprefix=nas\nallow_private = maybe\n",
       "section \"domain<lan>\": allow_private \"maybe\" is neither yes nor no"},
      {"allow_private of common neither yes nor no",
       goodCommon + "allow_private = sure\n" + goodDomain,
       "section \"common\": allow_private \"sure\" is neither yes nor no"},
      {"create neither yes nor no",
       goodCommon + "[domain<lan>]\ndomain=a.org\nprefix=nas\ncreate = please\n",
       "section \"domain<lan>\": create \"please\" is neither yes nor no"},
      {"an echo service over plain http",
       goodCommon + "ipv4_echo = https://a.test/ http://b.test/\n" + goodDomain,
       "section \"common\": ipv4_echo \"http://b.test/\" is not an https:// address"},
      {"a section's echo service that is no address",
       goodCommon + "[domain<six>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nipv6_echo = b.test\n",
       "section \"domain<six>\": ipv6_echo \"b.test\" is not an https:// address"},
      {"echo_quorum of none",
       goodCommon + "echo_quorum = 0\n" + goodDomain,
       "section \"common\": echo_quorum \"0\" is not a number from 1 to 9"},
      {"echo_quorum beyond the section's services",
       goodCommon + "[domain<lan>]\ndomain=a.org\nprefix=nas\necho_quorum = 3\n"
                    "ipv4_echo = https://a.test/ https://b.test/\n",
       "section \"domain<lan>\": echo_quorum 3 asks for more answers than its 2 echo services "
       "can give"},
      {"mac of five bytes",
       goodCommon + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nmac=00:11:22:33:44\n",
       "section \"domain<nas>\": mac \"00:11:22:33:44\": not a MAC address of six bytes, such as "
       "00:11:22:33:44:55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const Error error = LoadConfig(path).error;
    // This has to come before the comparison below: a failing EXPECT_EQ prints both values, which
    // would put a leaked secret into the test log. Being fatal, it ends the whole test at the
    // first leak and leaves the later cases unrun.
    ASSERT_TRUE(!error || error->find(kSecret) == std::string::npos);
    EXPECT_EQ(error, c.want.empty() ? Error() : "configuration " + path + ": " + c.want);
  }
}

// The echo services of the record's own family and the quorum, of the section else of section
// common.
TEST_F(ConfigTest, EchoServicesAndQuorum) {
  // Section own sets both keys, common inherits both and adds two interfaces, and six is an AAAA
  // record to which the ipv4 keys of [common] must not apply. own needs its own echo_quorum of 1:
  // with one service, the quorum of 2 from [common] would ask for more answers than it can get.
  const LoadedConfig loaded = LoadConfig(
      write("[common]\nid = 1\ntoken = t\nipv4_echo = https://a.test/ https://b.test/\n"
            "echo_quorum = 2\n"
            "[domain<own>]\ndomain=a.org\nprefix=www\nipv4_echo = https://c.test/\n"
            "echo_quorum = 1\n"
            "[domain<common>]\ndomain=a.org\nprefix=home\nipv4_echo_interface = wan1 wan2\n"
            "[domain<six>]\ndomain=a.org\nprefix=home\ntype=AAAA\n"));
  ASSERT_EQ(loaded.error, std::nullopt);
  EXPECT_TRUE(loaded.warnings.empty());
  const std::vector<DomainConfig>& list = loaded.config.DomainList;
  // Fatal, because the checks that follow index the list without looking at its size.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].echo, std::vector<std::string>{"https://c.test/"});
  EXPECT_EQ(list[0].echoQuorum, 1);
  EXPECT_EQ(list[1].echo, (std::vector<std::string>{"https://a.test/", "https://b.test/"}));
  EXPECT_EQ(list[1].echoQuorum, 2);
  EXPECT_EQ(list[1].echoInterfaces, (std::vector<std::string>{"wan1", "wan2"}));
  EXPECT_TRUE(list[1].AddressSet()) << "an echo through each of two uplinks";
  EXPECT_TRUE(list[0].echoInterfaces.empty());
  EXPECT_TRUE(list[2].echo.empty()) << "an AAAA record reads ipv6_echo";
}

// line and create of a section; the interfaces of the record's own family, of the section else
// of section common, split into words.
TEST_F(ConfigTest, LinesCreateAndInterfaces) {
  // The [common] interfaces differ by family, wan and lan, so each record shows which one it took:
  // plain, an A record, must end up with wan and six, an AAAA record, with lan. The last line,
  // line=10=1, holds two equals signs; only the first separates key from value, which leaves 10=1
  // as the Line.
  const LoadedConfig loaded = LoadConfig(
      write("[common]\nid = 1\ntoken = t\nipv4_interface = wan\nipv6_interface = lan\n"
            "[domain<telecom>]\ndomain=a.org\nprefix=www\nline=电信\nipv4_interface=pppoe-wan\n"
            "[domain<both>]\ndomain=a.org\nprefix=www\nipv4_interface= pppoe-wan \t pppoe-wan2\n"
            "create = yes\n"
            "[domain<plain>]\ndomain=a.org\nprefix=home\nipv6_interface=eth9\n"
            "[domain<six>]\ndomain=a.org\nprefix=home\ntype=AAAA\nline=10=1\n"));
  ASSERT_EQ(loaded.error, std::nullopt);
  // The text loads without an error: the IPv6 key in an A section is named and ignored, and plain
  // falls back to the interface of [common]. The single expected entry also shows that
  // ipv6_interface in [common] draws no warning, though three of the four records are of type A.
  EXPECT_EQ(loaded.warnings,
            std::vector<std::string>{"configuration " + dir +
                                     "/tovra.ini: section \"domain<plain>\": unknown key "
                                     "\"ipv6_interface\" ignored: a record of type A reads "
                                     "ipv4_interface"});
  const std::vector<DomainConfig>& list = loaded.config.DomainList;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Line, "电信");
  EXPECT_EQ(list[0].interfaces, std::vector<std::string>{"pppoe-wan"});
  EXPECT_FALSE(list[0].create);
  EXPECT_EQ(list[1].interfaces, (std::vector<std::string>{"pppoe-wan", "pppoe-wan2"}));
  EXPECT_TRUE(list[1].AddressSet());
  EXPECT_EQ(list[1].LineFilter(), "默认") << "a set without a line keeps to the default line";
  EXPECT_TRUE(list[1].create);
  EXPECT_EQ(list[2].interfaces, std::vector<std::string>{"wan"}) << "an A record's own family";
  // With one interface and no line key the filter is empty, in contrast to the set in entry 1,
  // which is held to the default line.
  EXPECT_EQ(list[2].LineFilter(), "");
  EXPECT_EQ(list[3].interfaces, std::vector<std::string>{"lan"});
  EXPECT_EQ(list[3].Line, "10=1");
}

TEST_F(ConfigTest, HostParts) {
  // router gives neither a mac nor a suffix, so its host part must stay unset; nas and cam
  // describe the same host part in the two accepted ways and must agree byte for byte.
  const LoadedConfig loaded = LoadConfig(write(
      "[common]\nid = 1\ntoken = t\n[domain<router>]\ndomain=a.org\nprefix=home\ntype=AAAA\n"
      "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=AAAA\nmac=00:11:32:12:34:56\n"
      "[domain<cam>]\ndomain=a.org\nprefix=cam\ntype=AAAA\nipv6_suffix=::211:32ff:fe12:3456\n"));
  ASSERT_EQ(loaded.error, std::nullopt);
  const std::vector<DomainConfig>& list = loaded.config.DomainList;
  ASSERT_EQ(list.size(), 3u);
  // The eight bytes follow the modified EUI-64 form of the MAC address 00:11:32:12:34:56: ff fe
  // goes between its third and fourth byte, and the 0x02 bit of the first is flipped, turning 00
  // into 02. Written as an IPv6 suffix, the same bytes read ::211:32ff:fe12:3456.
  const Ipv6HostPart want{0x02, 0x11, 0x32, 0xff, 0xfe, 0x12, 0x34, 0x56};
  EXPECT_EQ(list[0].HostPart, std::nullopt);
  EXPECT_EQ(list[1].HostPart, want);
  EXPECT_EQ(list[2].HostPart, want);
}

// allow_private of a domain section, else of section common, else no.
TEST_F(ConfigTest, AllowPrivate) {
  // The cases cross the two places the key can stand in, with the section expected to win in both
  // directions: its no beats a yes in [common], and its yes beats a no. The last three check other
  // spellings, true and 1 for yes, off for no.
  const struct {
    const char* name;
    std::string common;  // lines of section "common" after the token
    std::string domain;  // lines of the domain section after domain and prefix
    bool want;
  } cases[] = {
      {"nowhere", "", "", false},
      {"in the section", "", "allow_private = yes\n", true},
      {"in common", "allow_private = yes\n", "", true},
      {"the section's own no before common's yes", "allow_private = yes\n", "allow_private = no\n",
       false},
      {"the section's own yes before common's no", "allow_private = no\n", "allow_private = yes\n",
       true},
      {"true", "", "allow_private = true\n", true},
      {"1", "", "allow_private = 1\n", true},
      {"off", "allow_private = yes\n", "allow_private = off\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = LoadConfig(write(
        "[common]\nid = 1\ntoken = t\n" + c.common + "[domain<lan>]\ndomain=a.org\nprefix=nas\n" +
        c.domain + "[domain<other>]\ndomain=a.org\nprefix=www\n"));
    ASSERT_EQ(loaded.error, std::nullopt);
    EXPECT_TRUE(loaded.warnings.empty());
    ASSERT_EQ(loaded.config.DomainList.size(), 2u);
    EXPECT_EQ(loaded.config.DomainList[0].allowPrivate, c.want);
    // Another section has only what common says.
    EXPECT_EQ(loaded.config.DomainList[1].allowPrivate, c.common.find("yes") != std::string::npos);
  }
}

// Half a key pair counts as none: with only secret_id or only secret_key, login holds no
// TencentKeys and loading reports an error.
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
    const auto* keys =
        loaded.config.login ? std::get_if<TencentKeys>(&*loaded.config.login) : nullptr;
    ASSERT_EQ(keys != nullptr, c.wantKeys);
    if (keys) {
      EXPECT_EQ(keys->secretId, "AKID42");
      EXPECT_TRUE(keys->secretKey == kSecret);  // compared unprinted: it is a key
    }
    EXPECT_EQ(loaded.error.has_value(), !c.wantKeys);
  }
}

// Keys tovra does not read are named with their section, and a close known key suggested; the
// configuration is read as if they were not there.
TEST_F(ConfigTest, UnknownKeyWarnings) {
  // Ends inside domain<home>, so a line appended to it becomes a key of that record, which has no
  // type key and is treated as type A until one is added. The case of a record's key in [common]
  // cuts the text at "[domain" to reuse the section without bringing a second [common] along.
  const std::string complete = "[common]\nid = 123\ntoken = " + std::string(kSecret) +
                               "\n[domain<home>]\ndomain = example.org\nprefix = home\n";
  // An unknown key comes out in one of several ways. Close to a key of its own section, it is
  // named with the suggestion and holds the record back. Belonging to the other section, or close
  // to one of its keys, it is ignored with a pointer there. Close to nothing, it is ignored, and
  // if it may be a secret, only its length is given.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;  // after "configuration <path>: "
  } cases[] = {
      {"every key known", complete + "type = AAAA\n", {}},
      {"misspelt type",
       complete + "typ = AAAA\n",
       {"section \"domain<home>\": unknown key \"typ\" (did you mean \"type\"?): the record is "
        "not updated until it is fixed"}},
      {"swapped letters, capitals",
       complete + "Perfix = www\n",
       {"section \"domain<home>\": unknown key \"Perfix\" (did you mean \"prefix\"?): the "
        "record is not updated until it is fixed"}},
      {"nothing close",
       complete + "ttl = 600\n",
       {"section \"domain<home>\": unknown key \"ttl\" ignored"}},
      {"key of the other section",
       complete + "hook_timeout = 10\n",
       {"section \"domain<home>\": key \"hook_timeout\" ignored: it belongs in section "
        "\"common\""}},
      {"a record's key in common", "[common]\nid = 1\ntoken = t\ncreate = yes\n" + complete.substr(complete.find("[domain")),
       {"section \"common\": key \"create\" ignored: it belongs in a domain section"}},
      {"keys of the other family",
       complete + "ipv6_echo = https://a.test/\nipv6_echo_interface = wan\nipv6_interface = br-lan\n",
       {"section \"domain<home>\": unknown key \"ipv6_interface\" ignored: a record of type A reads "
        "ipv4_interface",
        "section \"domain<home>\": unknown key \"ipv6_echo\" ignored: a record of type A reads "
        "ipv4_echo",
        "section \"domain<home>\": unknown key \"ipv6_echo_interface\" ignored: a record of type A "
        "reads ipv4_echo_interface"}},
      {"slip of a key of the other section",
       complete + "hook-timeout = 10\n",
       {"section \"domain<home>\": unknown key \"hook-timeout\" ignored; did you mean "
        "\"hook_timeout\" in section \"common\"?"}},
      {"in file order",
       "[domain<a>]\ndomian=x.org\nprefix=a\nttl=1\n[common]\nid=1\ntoken=t\nzone=k\n",
       {"section \"domain<a>\": unknown key \"domian\" (did you mean \"domain\"?): the record is "
        "not updated until it is fixed",
        "section \"domain<a>\": unknown key \"ttl\" ignored",
        "section \"common\": unknown key \"zone\" ignored"}},
      // A token pasted on a line of its own, a space in it: the line's first word is a key.
      {"a secret's fragment is not named",
       complete + "0123456789abcdef0123 456789abcdef\n",
       {"section \"domain<home>\": unknown key of 20 bytes ignored (not shown: it may be a "
        "secret)"}},
      {"the token itself is not named",
       "[common]\nid=1\ntoken=" + std::string(kSecret) + "\n" + std::string(kSecret) + " x\n",
       {"section \"common\": unknown key of 18 bytes ignored (not shown: it may be a secret)"}},
      {"sections tovra does not read", complete + "[other]\nfoo = 1\n[mydomain<x>]\ntyp=A\n", {}},
      {"headers like those tovra reads",
       complete + "[Common]\n[COMMON]\n[domain]\n[domain<>]\n[Domain<x>]\n[DOMAIN]\n",
       {"section [Common] is not read: tovra reads [common] (section names are case-sensitive)",
        "section [COMMON] is not read: tovra reads [common] (section names are case-sensitive)",
        "section [domain] is not read: tovra reads [domain<NAME>], NAME being any label of your "
        "choice",
        "section [domain<>] is not read: tovra reads [domain<NAME>], NAME being any label of "
        "your choice",
        "section [Domain<x>] is not read: tovra reads [domain<x>] (section names are "
        "case-sensitive)",
        "section [DOMAIN] is not read: tovra reads [domain<NAME>], NAME being any label of your "
        "choice"}},
  };
  // The line with a pasted token has no "=", so its first space splits it: the 20 characters
  // before it become the key, and only that count may appear in the warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const LoadedConfig loaded = LoadConfig(path);
    std::vector<std::string> want;
    for (const std::string& warning : c.want)
      want.push_back("configuration " + path + ": " + warning);
    // Whole lists are compared, so the order counts as well as the wording. For keys of the other
    // address family that order is not the file's: ipv6_interface stands last in the text but is
    // named first. loaded.error is not compared; the text with the token as a key, for one, has no
    // domain section.
    EXPECT_EQ(loaded.warnings, want);
    for (const std::string& warning : loaded.warnings) {
      EXPECT_EQ(warning.find(kSecret), std::string::npos);
    }
  }
}

// A slip of the fingers for a key that tovra reads means the user meant that key: in a domain
// section that record alone is left alone, with the reason; in "common", on which every record
// hangs, the start stops.
TEST_F(ConfigTest, MisspeltKnownKeys) {
  const std::string common = "[common]\nid = 123\ntoken = " + std::string(kSecret) + "\n";
  const std::string nas = "[domain<nas>]\ndomain = example.org\nprefix = nas\ntype = AAAA\n";
  const std::string router = "[domain<router>]\ndomain = example.org\nprefix = router\n";
  const struct {
    const char* name;
    std::string content;
    std::string wantError;                  // after "configuration <path>: "; "" for none
    std::vector<std::string> wantUnusable;  // per record, "" for a usable one
  } cases[] = {
      {"host part",
       common + nas + "ipv6_sufix = ::211:32ff:fe12:3456\n" + router,
       "",
       {"section \"domain<nas>\": unknown key \"ipv6_sufix\" (did you mean \"ipv6_suffix\"?)", ""}},
      {"mac, letters swapped",
       common + nas + "mca = 00:11:32:12:34:56\n" + router,
       "",
       {"section \"domain<nas>\": unknown key \"mca\" (did you mean \"mac\"?)", ""}},
      {"type, in the second record",
       common + router + nas + "tpye = A\n",
       "",
       {"", "section \"domain<nas>\": unknown key \"tpye\" (did you mean \"type\"?)"}},
      {"the first of two slips",
       common + router + "Typ = AAAA\nprefx = x\n",
       "",
       {"section \"domain<router>\": unknown key \"Typ\" (did you mean \"type\"?)"}},
      {"key of the other section: a warning only",
       common + router + "ipv4_interface = wan\n",
       "",
       {""}},
      {"interface in common",
       common + "ipv4_interfac = pppoe-wan\n" + router,
       "section \"common\": unknown key \"ipv4_interfac\" (did you mean \"ipv4_interface\"?): "
       "every record depends on it, fix it to start",
       {}},
      {"hyphen for underscore in common",
       "[common]\nipv6-interface = eth0\n" + common + router,
       "section \"common\": unknown key \"ipv6-interface\" (did you mean \"ipv6_interface\"?): "
       "every record depends on it, fix it to start",
       {}},
      {"token in common, before the missing credentials",
       "[common]\nid = 123\ntokne = abc\n" + router,
       "section \"common\": unknown key \"tokne\" (did you mean \"token\"?): every record "
       "depends on it, fix it to start",
       {}},
  };
  // With two slips in one section, Typ and then prefx, the record is expected to carry the reason
  // for the first only. In [common], a slip is reported ahead of what it causes: tokne leaves the
  // token missing, yet the error names tokne and not the missing credentials.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const LoadedConfig loaded = LoadConfig(path);
    if (c.wantError.empty()) {
      EXPECT_EQ(loaded.error, std::nullopt);
    } else {
      EXPECT_EQ(loaded.error, "configuration " + path + ": " + c.wantError);
      // The start-up line is the error itself, said once.
      for (const std::string& warning : loaded.warnings) {
        EXPECT_EQ(warning.find("did you mean"), std::string::npos) << warning;
      }
    }
    // Usable records become "", which keeps positions aligned with wantUnusable: router before nas
    // gives "" first and the reason second. The reason stands alone here; in the warnings that
    // UnknownKeyWarnings compares, it is followed by the ending about the record not being
    // updated.
    std::vector<std::string> unusable;
    for (const DomainConfig& entry : loaded.config.DomainList) {
      unusable.push_back(entry.unusable.value_or(""));
    }
    if (c.wantError.empty()) {
      EXPECT_EQ(unusable, c.wantUnusable);
    }
  }
}

// The errors for a missing "common" or a missing domain section name a header that looks like
// the one meant.
TEST_F(ConfigTest, MissingSectionsNameTheHeaderMeant) {
  const std::string record = "domain = example.org\nprefix = home\n";
  const struct {
    const char* name;
    std::string content;
    std::string want;  // after "configuration <path>: "
  } cases[] = {
      {"[Common]", "[Common]\nid = 1\ntoken = t\n[domain<home>]\n" + record,
       "no \"id\" and \"token\" in section \"common\"; section [Common] is not read: tovra "
       "reads [common] (section names are case-sensitive)"},
      {"[domain]", "[common]\nid = 1\ntoken = t\n[domain]\n" + record,
       "no domain section with both \"domain\" and \"prefix\"; section [domain] is not read: "
       "tovra reads [domain<NAME>], NAME being any label of your choice"},
      {"no header of the kind", "[common]\nid = 1\ntoken = t\n[other]\n" + record,
       "no domain section with both \"domain\" and \"prefix\""},
  };
  // The hint follows the usual error after "; ". [Common] and [domain] are near enough to be
  // named; [other] is not, and its error must end without a hint.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    EXPECT_EQ(LoadConfig(path).error, "configuration " + path + ": " + c.want);
  }
}

// Every key of the shipped example is one tovra reads, commented-out sections included once
// their ";" is taken away.
TEST_F(ConfigTest, ExampleDrawsNoWarning) {
  const LoadedConfig example = LoadConfig(TOVRA_EXAMPLE_INI);
  EXPECT_FALSE(example.error);
  EXPECT_EQ(example.warnings, std::vector<std::string>{});
  std::string text;
  {
    std::ifstream file(TOVRA_EXAMPLE_INI, std::ios::binary);
    // A lone ";" fails the size test, which also keeps line[1] in range, and stays a comment.
    // getline drops the newline, so one is put back after each line, including a last line that
    // had none.
    for (std::string line; std::getline(file, line);) {
      // A commented key or header: ";key = value" or ";[section]", not prose after "; ".
      if (line.size() > 1 && line[0] == ';' && line[1] != ' ') line.erase(0, 1);
      text += line + "\n";
    }
  }
  // Both credential pairs at once stop the start; only the warnings matter here.
  const LoadedConfig enabled = LoadConfig(write(text));
  EXPECT_EQ(enabled.warnings, std::vector<std::string>{});
}

// With the three mark bytes still in place the first line would not begin with "[", so [common]
// would go unseen and its credentials be lost. The lines also end in "\r\n": a carriage return
// left on a value would make the token differ from 123,abc.
TEST_F(ConfigTest, ByteOrderMarkIsSkipped) {
  const LoadedConfig loaded =
      LoadConfig(write("\xEF\xBB\xBF[common]\r\nid = 123\r\ntoken = abc\r\n"
                       "[domain<home>]\r\ndomain = example.org\r\nprefix = home\r\n"));
  EXPECT_FALSE(loaded.error);
  EXPECT_TRUE(tokenOf(loaded.config) == "123,abc");
}

// The two paths fail at different steps of ReadConfigFile. The missing file fails in open; the
// directory opens for reading on Linux, is not a regular file and so passes the size check, and
// fails in the first read. The system's messages begin with a capital, which errorText lowers,
// hence "no such file".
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
    EXPECT_TRUE(empty(loaded.config));
    EXPECT_EQ(loaded.error, "configuration " + c.path + ": " + c.want);
  }
}

// Each slip that would write a record nobody asked for leaves that record alone, in file order
// among the others, with a line at start that names it; the record beside it is read as usual.
TEST_F(ConfigTest, SlipsLeaveTheRecordAlone) {
  const std::string common = "[common]\nid = 1\ntoken = abc\n";
  const std::string api = "[domain<api>]\ndomain = a.org\nprefix = api\n";
  const struct {
    const char* name;
    std::string content;
    std::string record;   // the record left alone, as "prefix.domain"
    std::string unusable;  // the start of why
    std::string warning;   // a line at start holds this
  } cases[] = {
      {"a copied section that keeps its label",
       common + "[domain<www>]\ndomain = a.org\nprefix = www\n" + api +
           "[domain<www>]\ndomain = a.org\nprefix = cloud\ntype = AAAA\ncreate = yes\n",
       "www.a.org", "section \"domain<www>\" appears twice (lines 4 and 10): tovra reads them",
       "appears twice (lines 4 and 10)"},
      {"a header misspelt",
       common + "[domian<www>]\ndomain = a.org\nprefix = www\n" + api, "www.a.org",
       "section [domian<www>] is not read: tovra reads [domain<www>]",
       "section [domian<www>] is not read: tovra reads [domain<www>]"},
      {"a space in the header",
       common + "[domain <www>]\ndomain = a.org\nprefix = www\n" + api, "www.a.org",
       "section [domain <www>] is not read: tovra reads [domain<www>]", "[domain <www>]"},
      {"an angle bracket missing",
       common + "[domain<www]\ndomain = a.org\nprefix = www\n" + api, "www.a.org",
       "section [domain<www] is not read: tovra reads [domain<www>]", "[domain<www]"},
      {"the closing bracket missing",
       common + api + "[domain<www>\ndomain = b.org\nprefix = www\n", "api.a.org",
       "line 7: [domain<www> is not a section header (no closing \"]\"): tovra reads "
       "[domain<www>]; its keys are read into section \"domain<api>\"",
       "line 7: [domain<www> is not a section header"},
      {"a misspelt prefix", common + "[domain<home>]\ndomain = a.org\nprefx = home\n" + api,
       "home.a.org", "section \"domain<home>\": unknown key \"prefx\" (did you mean \"prefix\"?)",
       "unknown key \"prefx\""},
      {"a full name as the prefix",
       common + "[domain<www>]\ndomain = a.org\nprefix = www.A.org\ncreate = yes\n" + api,
       "www.A.org.a.org",
       "section \"domain<www>\": prefix \"www.A.org\" ends in its domain a.org, which tovra adds "
       "itself: write prefix = www",
       "write prefix = www: the record is not updated until it is fixed"},
      {"the full name of another zone's record",
       common + "[domain<nas>]\ndomain = a.org\nprefix = nas.B.org\ncreate = yes\n" +
           "[domain<b>]\ndomain = b.org\nprefix = api\n",
       "nas.B.org.a.org",
       "section \"domain<nas>\": prefix \"nas.B.org\" is a name in b.org, the domain of section "
       "\"domain<b>\", not in a.org: write domain = b.org and prefix = nas",
       "prefix = nas: the record is not updated until it is fixed"},
      {"another zone itself as the prefix",
       common + "[domain<b>]\ndomain = a.org\nprefix = b.org\n" +
           "[domain<api>]\ndomain = b.org\nprefix = api\n",
       "b.org.a.org", "section \"domain<b>\": prefix \"b.org\" is a name in b.org",
       "write domain = b.org and prefix = @"},
      {"a suffix in an A section",
       common + "[domain<nas>]\ndomain=a.org\nprefix=nas\nipv6_suffix=::1\n" + api,
       "nas.a.org",
       "section \"domain<nas>\": unknown key \"ipv6_suffix\" in a record of type A (a host part "
       "is only for AAAA records)",
       "(a host part is only for AAAA records): the record is not updated until it is fixed"},
      {"a MAC address in an A section",
       common + "[domain<nas>]\ndomain=a.org\nprefix=nas\ntype=A\nmac=00:11:22:33:44:55\n" + api,
       "nas.a.org", "section \"domain<nas>\": unknown key \"mac\" in a record of type A",
       "unknown key \"mac\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = LoadConfig(write(c.content));
    ASSERT_EQ(loaded.error, std::nullopt);
    std::vector<std::string> unusable, usable;
    for (const DomainConfig& entry : loaded.config.DomainList) {
      if (entry.unusable) {
        unusable.push_back(entry.FullName());
        EXPECT_TRUE(entry.unusable->starts_with(c.unusable)) << *entry.unusable;
      } else {
        usable.push_back(entry.FullName());
      }
    }
    EXPECT_EQ(unusable, std::vector<std::string>{c.record});
    // Each text has a second, sound record, with one exception: when the closing bracket is
    // missing, the keys under the broken header are read into api, so api is itself the record
    // held back and none is left to use.
    EXPECT_EQ(usable.size(), c.record == "api.a.org" ? 0u : 1u);
    EXPECT_TRUE(std::any_of(loaded.warnings.begin(), loaded.warnings.end(),
                            [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
        << ::testing::PrintToString(loaded.warnings);
  }
}

// Two sections that would write the same records (name, type and line) are both left alone;
// names compare as DNS compares them. Sections of other lines or types stay as they are.
TEST_F(ConfigTest, SectionsWritingOneRecord) {
  const std::string common = "[common]\nid = 1\ntoken = abc\n";
  const auto section = [](const char* label, const char* prefix, const std::string& more) {
    return std::string("[domain<") + label + ">]\ndomain = a.org\nprefix = " + prefix + "\n" +
           more;
  };
  const struct {
    const char* name;
    std::string sections;
    int wantUnusable;
  } cases[] = {
      {"two single records, one spelt in capitals",
       section("one", "home", "") + section("two", "Home", "ipv4_interface = wan2\n"), 2},
      {"a single record and a set on its line",
       section("one", "home", "line = 默认\n") +
           section("two", "home", "ipv4_interface = wan wan2\n"),
       2},
      {"two sets", section("one", "home", "ipv4_interface = a b\n") +
                       section("two", "home", "ipv4_interface = c d\n"),
       2},
      {"lines of their own", section("one", "home", "line = 电信\n") +
                                 section("two", "home", "line = 联通\n"),
       0},
      {"two types", section("one", "home", "") + section("two", "home", "type = AAAA\n"), 0},
  };
  // The clash depends on the line each section writes. A set without a line key works on the
  // default line 默认, so it collides with a single record that names 默认, while 电信 and 联通 keep two
  // sections apart. Home and home are one name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = LoadConfig(write(common + c.sections));
    ASSERT_EQ(loaded.error, std::nullopt);
    int unusable = 0;
    for (const DomainConfig& entry : loaded.config.DomainList) {
      if (!entry.unusable) continue;
      ++unusable;
      EXPECT_TRUE(entry.unusable->starts_with(
          "sections \"domain<one>\" and \"domain<two>\" both write home.a.org (A"))
          << *entry.unusable;
    }
    EXPECT_EQ(unusable, c.wantUnusable);
    // A clash draws one warning for the pair, not one for each record held back.
    EXPECT_EQ(loaded.warnings.size(), c.wantUnusable > 0 ? 1u : 0u)
        << ::testing::PrintToString(loaded.warnings);
  }
  // A section without line keeps off the records of the lines the others name.
  const LoadedConfig lines = LoadConfig(
      write(common + section("one", "home", "") + section("two", "Home", "line = 电信\n") +
            section("three", "home", "ipv4_interface = a b\n")));
  ASSERT_EQ(lines.error, std::nullopt);
  // Entry 0 names no line, so it must know those of its neighbours: 电信 is written in section two,
  // and 默认 comes from the set in section three, which has no line key. Entry 1 has a line of its
  // own and needs no such list.
  EXPECT_EQ(lines.config.DomainList[0].linesOfOthers, (std::vector<std::string>{"电信", "默认"}));
  EXPECT_EQ(lines.config.DomainList[1].linesOfOthers, std::vector<std::string>{});
}

// What stays fine: a section seen twice with the same values, a slip in a second [common]
// stops the start.
TEST_F(ConfigTest, SectionsSeenTwice) {
  const std::string www = "[domain<www>]\ndomain = a.org\nprefix = www\n";
  const LoadedConfig same = LoadConfig(write("[common]\nid = 1\ntoken = abc\n" + www + www));
  ASSERT_EQ(same.error, std::nullopt);
  ASSERT_EQ(same.config.DomainList.size(), 1u);
  EXPECT_FALSE(same.config.DomainList[0].unusable);
  EXPECT_EQ(same.warnings.size(), 1u);
  const std::string path =
      write("[common]\nid = 1\ntoken = abc\n" + www + "[common]\nipv4_interface = wan\n");
  EXPECT_EQ(LoadConfig(path).error,
            "configuration " + path +
                ": section \"common\" appears twice (lines 1 and 7): tovra reads them as one, the "
                "first value of each key winning; keep one: every record depends on it, fix it "
                "to start");
}

// What cannot be a configuration is named for what it is, before any key is looked for; a
// file over 1 MiB is refused from its size, unread.
TEST_F(ConfigTest, FileThatIsNoConfiguration) {
  // Starts with "[c", two bytes neither of which is NUL, so wideEncoding passes it over and the
  // trailing zeros of one case are met only by the later search for NUL bytes.
  const std::string valid = "[common]\nid = 1\ntoken = abc\n[domain<www>]\ndomain = a.org\nprefix = www\n";
  std::string utf16;
  // An ASCII character followed by a NUL byte is its UTF-16 little-endian form. Without a mark the
  // text starts with "[" and NUL, which wideEncoding takes for UTF-16LE; with the mark, the bytes
  // FF FE are followed by "[", not by two NULs, so the UTF-32LE test that comes first does not
  // match.
  for (char c : valid) utf16 += std::string{c, '\0'};
  // This local hides the function empty() for the rest of the test, so the check in the loop
  // spells out its condition.
  const std::string empty = "the file is empty: it needs section [common] with the credentials "
                            "and a domain section for each record";
  const struct {
    const char* name;
    // Contents with NUL bytes inside the literal are built with an explicit length. Built from a
    // plain literal, the UTF-32 case would end at its first NUL, leaving FF FE alone, and be
    // reported as UTF-16LE.
    std::string content;
    std::string want;
  } cases[] = {
      {"empty", "", empty},
      {"blank lines and a byte-order mark", "\xEF\xBB\xBF\r\n \n", empty},
      {"UTF-16 with its mark", "\xFF\xFE" + utf16, "the file is UTF-16LE text: save it as UTF-8"},
      {"UTF-16 without a mark", utf16, "the file is UTF-16LE text: save it as UTF-8"},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0[", 4), "the file is UTF-16BE text: save it as UTF-8"},
      {"UTF-32", std::string("\xFF\xFE\0\0[\0\0\0", 8), "the file is UTF-32LE text: save it as UTF-8"},
      {"zeros after the text", valid + std::string(100, '\0'),
       "the file holds NUL bytes: it is not a text file"},
      {"over 1 MiB", valid + std::string(kMaxConfigSize, ';'),
       "the file is " + std::to_string(valid.size() + kMaxConfigSize) +
           " bytes, larger than the 1 MiB a configuration may hold: is it the right file?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const LoadedConfig loaded = LoadConfig(path);
    EXPECT_TRUE(!loaded.config.login || loaded.config.DomainList.empty());
    // The oversized file is reported with its exact size, taken from fstat; the device below has
    // none and is only said to be more than 1 MiB. CheckConfigText tests the size ahead of NUL
    // bytes, so an endless run of zeros counts as too large, not as binary.
    EXPECT_EQ(loaded.error, "configuration " + path + ": " + c.want);
  }
  // A device has no size to ask; it is read no further than the limit.
  EXPECT_EQ(LoadConfig("/dev/zero").error,
            "configuration /dev/zero: the file is more than 1 MiB, larger than the 1 MiB a "
            "configuration may hold: is it the right file?");
}

// A file saved in another encoding is read, and each line that is not UTF-8 named by its number
// only (it may hold a credential); a file of exactly 1 MiB still loads.
TEST_F(ConfigTest, LinesNotUtf8AreNamed) {
  const std::string path = write("[common]\nid = 1\ntoken = \xB5\xE7\xD0\xC5\n"
                                 "; \xB5\xE7\xD0\xC5 GBK\n[domain<www>]\ndomain = a.org\n"
                                 "prefix = www\nline = \xE7\x94\xB5\xE4\xBF\xA1\n");
  const LoadedConfig loaded = LoadConfig(path);
  EXPECT_FALSE(loaded.error);
  const std::string tail = " is not UTF-8 (saved in another encoding, such as GBK?): its names "
                           "will not match DNSPod's; save the file as UTF-8";
  EXPECT_EQ(loaded.warnings, (std::vector<std::string>{
                                 "configuration " + path + ": line 3" + tail,
                                 "configuration " + path + ": line 4" + tail}));
  for (const std::string& warning : loaded.warnings) {
    EXPECT_EQ(warning.find("\xB5\xE7"), std::string::npos);
  }
  std::string full = "[common]\nid = 1\ntoken = abc\n[domain<www>]\ndomain = a.org\nprefix = www\n";
  // Newlines fill the text up to exactly 1048576 bytes. Both size tests refuse only what is
  // larger, so this is the largest file that loads; one more byte would be refused.
  full += std::string(kMaxConfigSize - full.size(), '\n');
  EXPECT_FALSE(LoadConfig(write(full)).error);
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// The hook keys: words as written, a domain section's own command first, and every value that
// would hand a hook a secret or cannot work refused with the section and the key.
TEST_F(ConfigTest, Hooks) {
  const std::string common = std::string("[common]\nid = 1\ntoken = ") + kSecret + "\n";
  const std::string www = "[domain<www>]\ndomain = a.org\nprefix = www\n";
  const std::string api =
      "[domain<api>]\ndomain = a.org\nprefix = api\non_change = /bin/true own\n";
  const struct {
    const char* name;
    std::string content;
    std::string wantError;
    std::vector<std::string> wantCommands;  // of www, then api, each joined by "|"
  } cases[] = {
      {"words as written, a section's own first",
       common + "on_change = /bin/echo  $HOME\t'a b' ~\n" + www + api,
       "",
       {"/bin/echo|$HOME|'a|b'|~", "/bin/true|own"}},
      {"a program from PATH",
       common + "on_change = logger -t tovra\n" + www,
       "",
       {"logger|-t|tovra"}},
      {"no hook", common + www, "", {""}},
      {"a program that is not there",
       common + "on_change = /nonexistent/hook\n" + www,
       "section \"common\": on_change program \"/nonexistent/hook\" is not an executable file",
       {}},
      {"a time limit of zero",
       common + "hook_timeout = 0\n" + www,
       "section \"common\": hook_timeout \"0\" is not a number of seconds from 1 to 3600",
       {}},
      {"a time limit that is not a number",
       common + "hook_timeout = 30s\n" + www,
       "section \"common\": hook_timeout \"30s\" is not a number of seconds from 1 to 3600",
       {}},
      {"a webhook over plain http",
       common + "webhook = http://10.0.0.2/hook\n" + www,
       "section \"common\": webhook is not an https:// address",
       {}},
      {"a header without a colon, its value unshown",
       common + "webhook = https://h/\nwebhook_header = X-Key: k; Bearer " + kSecret + "\n" + www,
       "section \"common\": webhook_header \"...\" is not \"Name: value\"",
       {}},
      {"a body without a webhook",
       common + "webhook_body = {}\n" + www,
       "section \"common\": webhook_body without webhook",
       {}},
      {"the token in a body",
       common + "webhook = https://h/\nwebhook_body = t=" + kSecret + "\n" + www,
       "section \"common\": webhook_body holds the API token: hooks are never handed tovra's "
       "credentials",
       {}},
      {"the token in a command",
       common + www + "on_change = /bin/echo " + kSecret + "\n",
       "section \"domain<www>\": on_change holds the API token: hooks are never handed tovra's "
       "credentials",
       {}},
      {"a header value in the address",
       common + "webhook = https://h/?k=hdr-Value-1\nwebhook_header = X-Key: hdr-Value-1\n" + www,
       "section \"common\": webhook holds a webhook_header value: hooks are never handed tovra's "
       "credentials",
       {}},
      {"the token in a channel's address",
       common + www + "[notify<a>]\nurl = https://h.example/x?t=" + kSecret + "\nservice = webhook\n",
       "section \"notify<a>\": url holds the API token: notifications are never handed tovra's "
       "credentials",
       {}},
      {"a heartbeat that is no web address",
       common + "heartbeat = ftp://kuma.lan/api/push/x\n" + www,
       "section \"common\": heartbeat is not an http:// or https:// address",
       {}},
  };
  // The first case shows that no shell is involved in reading the command: $HOME and ~ stay as
  // they are, the run of spaces and the tab separate words, and the quotes are ordinary
  // characters, so 'a b' becomes the two words 'a and b'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.content);
    const LoadedConfig loaded = LoadConfig(path);
    if (!c.wantError.empty()) {
      // The messages for a webhook, heartbeat or url value leave the value out, and the header's
      // is shown as "...", since such values can hold a key.
      EXPECT_EQ(loaded.error, "configuration " + path + ": " + c.wantError);
      EXPECT_EQ(loaded.error.value_or("").find(kSecret), std::string::npos);
      continue;
    }
    EXPECT_EQ(loaded.error, std::nullopt);
    std::vector<std::string> commands;
    for (const DomainConfig& entry : loaded.config.DomainList) {
      std::string joined;
      for (const std::string& word : entry.onChange) joined += (joined.empty() ? "" : "|") + word;
      commands.push_back(joined);
    }
    EXPECT_EQ(commands, c.wantCommands);
  }
}

TEST_F(ConfigTest, HookSettings) {
  // The braces of {name} and {new} must come through untouched: loading stores the templates and
  // does not fill them in. webhook_body starts with "{", so its inner quotes are not a matching
  // pair around the value and stay.
  const LoadedConfig loaded = LoadConfig(
      write("[common]\nid = 1\ntoken = t0ken\nhook_timeout = 5\nwebhook = https://h/{name}\n"
            "webhook_body = {\"a\": \"{new}\"}\nwebhook_header = X-One: 1; X-Two: a;b\n"
            "[domain<www>]\ndomain = a.org\nprefix = www\n"));
  ASSERT_EQ(loaded.error, std::nullopt);
  EXPECT_TRUE(loaded.warnings.empty());
  const HookConfig& hooks = loaded.config.hooks;
  EXPECT_EQ(hooks.timeout, std::chrono::seconds(5));
  EXPECT_EQ(hooks.webhook, "https://h/{name}");
  EXPECT_EQ(hooks.webhookBody, "{\"a\": \"{new}\"}");
  // Split at "; " only: a value may hold ";".
  EXPECT_EQ(hooks.webhookHeaders, (std::vector<std::string>{"X-One: 1", "X-Two: a;b"}));
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// Notify sections: the channels that can be used, a line for each that cannot (the rest of the
// file still runs), and a credential in a channel's address stops the start.
TEST_F(ConfigTest, NotifySections) {
  const std::string common = std::string("[common]\nid = 1\ntoken = ") + kSecret + "\n";
  const std::string www = "[domain<www>]\ndomain = a.org\nprefix = www\n";
  // An address from which the service is recognised, so cases can use it without a service key.
  const std::string dingtalk = "https://oapi.dingtalk.com/robot/send?access_token=abc";
  // Events are compared as a number. The default, which takes in all three event names, is 7;
  // problem with problem_gone gives 6, so changed accounts for 1. A min_interval of 0 is accepted
  // as given, and 60 is expected where the key is absent.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> wantChannels;  // "label service events interval"
    std::vector<std::string> wantUnusable;
  } cases[] = {
      {"the service known from the address, with defaults",
       common + www + "[notify<phone>]\nurl = " + dingtalk + "\nsecret = SECabc\n",
       {"phone DingTalk 7 60"},
       {}},
      {"several, events and interval, a self-hosted service",
       common + www +
           "[notify<a>]\nurl = https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k\n" +
           "events = problem, problem_gone\nmin_interval = 0\n" +
           "[notify<b>]\nurl = https://push.example.net/mykey\nservice = Bark\n",
       {"a WeCom 6 0", "b Bark 7 60"},
       {}},
      {"a webhook with a body and headers",
       common + www + "[notify<w>]\nurl = https://h.example/x\nservice = webhook\n" +
           "body = {\"t\": \"{message}\"}\nheader = X-Key: v1; X-Two: 2\n",
       {"w webhook 7 60"},
       {}},
      {"no url; an address of no known service; an unknown service; a bad event",
       common + www + "[notify<a>]\nservice = wecom\n[notify<b>]\nurl = https://h.example/x\n" +
           "[notify<c>]\nurl = https://h.example/x\nservice = slack\n" +
           "[notify<d>]\nurl = " + dingtalk + "\nevents = changes\n",
       {},
       {"notify a: WeCom: no url",
        "notify b: https://h.example: the address of no service tovra knows; name it with "
        "service = (webhook for any other receiver)",
        "notify c: service \"slack\" is none of wecom, dingtalk, feishu, lark, telegram, bark, "
        "serverchan, pushplus, ntfy, gotify, webhook",
        "notify d: events \"changes\" is none of changed, problem, problem_gone"}},
      {"a slip of the fingers leaves the channel unused",
       common + www + "[notify<a>]\nurl = " + dingtalk + "\nmin_intervall = 5\n",
       {},
       {"notify a: section \"notify<a>\": unknown key \"min_intervall\" (did you mean "
        "\"min_interval\"?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = LoadConfig(write(c.content));
    ASSERT_EQ(loaded.error, std::nullopt);
    std::vector<std::string> channels;
    for (const ChannelConfig& channel : loaded.config.channels) {
      channels.push_back(channel.label + " " + std::string(ChatServiceName(channel.service)) + " " +
                         std::to_string(channel.events) + " " +
                         std::to_string(channel.minInterval.count()));
    }
    EXPECT_EQ(channels, c.wantChannels);
    EXPECT_EQ(loaded.config.unusableChannels, c.wantUnusable);
    EXPECT_EQ(loaded.warnings.size(), c.wantUnusable.size());
  }
}

// The [common] webhook with a placeholder it does not know, or a body that is not the JSON
// it looks like, is not used; the rest runs. The secrets masked in hook output take in the
// channels' keys.
TEST_F(ConfigTest, WebhookChecksAndChannelSecrets) {
  const std::string start = "[common]\nid = 1\ntoken = t0ken\nwebhook = https://h.example/x\n";
  const std::string www = "[domain<www>]\ndomain = a.org\nprefix = www\n";
  for (const char* body : {"webhook_body = {nmae}\n", "webhook_body = {\"a\": \"{name}\"\n"}) {
    SCOPED_TRACE(body);
    const LoadedConfig loaded = LoadConfig(write(start + body + www));
    ASSERT_EQ(loaded.error, std::nullopt);
    // The address itself is withdrawn, so code that looks only at webhook finds none to call,
    // while loading still succeeds.
    EXPECT_TRUE(loaded.config.hooks.webhook.empty());
    ASSERT_EQ(loaded.config.unusableChannels.size(), 1u);
    // The reason gives scheme and host and drops the path, where a receiver's key may stand.
    EXPECT_TRUE(loaded.config.unusableChannels[0].starts_with("webhook https://h.example: "))
        << loaded.config.unusableChannels[0];
  }
  // A bare [notify] is accepted and gets an empty label. The address carries the bot's key inside
  // its path, and the service is left to be recognised from the address.
  const LoadedConfig loaded =
      LoadConfig(write(start + www +
                       "[notify]\nurl = https://api.telegram.org/bot123456:AAbbCCddEEffGG/"
                       "sendMessage?chat_id=42\n"));
  ASSERT_EQ(loaded.config.channels.size(), 1u);
  EXPECT_EQ(loaded.config.channels[0].label, "");
  // HookSecrets must have taken the bot's key out of the address, so MaskSecrets replaces number,
  // colon and key together. The text holds neither the login token nor the webhook's address, so
  // the match can come only from the channel.
  EXPECT_EQ(MaskSecrets("leak 123456:AAbbCCddEEffGG", HookSecrets(loaded.config)), "leak ***");
}

}  // namespace
}  // namespace tovra
