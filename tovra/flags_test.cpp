#include "tovra/flags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tovra {
namespace {

constexpr char kProgram[] = "./bin/tovra";
constexpr char kDefault[] = "/opt/updater/bin/tovra.ini";
constexpr char kUsage[] =
    "Usage of ./bin/tovra:\n"
    "  -c string\n"
    "    \t (default \"/opt/updater/bin/tovra.ini\")\n"
    "  -check\n"
    "    \tlook up the addresses and every record, change nothing, and exit: status 0 when "
    "every record can be updated, 3 when not\n"
    "  -once\n"
    "    \tmake one update run and exit: status 0 when every record holds its address, 3 when "
    "an address lookup or a record failed\n"
    "  -test-notify\n"
    "    \tsend a test message to every notification channel and exit: status 0 when every one "
    "was delivered, 3 when not\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(FlagsTest, Usage) {
  EXPECT_EQ(Usage(kProgram, kDefault), kUsage);
  EXPECT_TRUE(Usage("", "a b").starts_with("Usage of :\n  -c string\n    \t (default \"a b\")\n"));
}

TEST(FlagsTest, CommandLines) {
  const std::string usage = kUsage;
  struct Case {
    std::vector<std::string> args;
    std::string wantPath;
    int wantStatus;
    std::string wantStderr;
  } cases[] = {
      {{}, kDefault, 0, ""},
      {{"-c", "x.ini"}, "x.ini", 0, ""},
      {{"--c", "x.ini"}, "x.ini", 0, ""},
      {{"-c=x.ini"}, "x.ini", 0, ""},
      {{"--c=x.ini"}, "x.ini", 0, ""},
      {{"-c=a=b"}, "a=b", 0, ""},
      {{"-c="}, "", 0, ""},
      {{"-c", ""}, "", 0, ""},
      {{"-c", "-h"}, "-h", 0, ""},  // the value is taken whatever it looks like
      {{"-c", "--"}, "--", 0, ""},
      {{"-c", "a", "-c", "b"}, "b", 0, ""},  // the last one counts
      {{"-c", "a", "extra", "-x"}, "a", 0, ""},
      {{"word", "-c", "a"}, kDefault, 0, ""},
      {{"-", "-c", "a"}, kDefault, 0, ""},
      {{"--", "-c", "a"}, kDefault, 0, ""},
      {{"-c", "a", "--", "-x"}, "a", 0, ""},
      {{"-h"}, kDefault, 2, usage},
      {{"--h"}, kDefault, 2, usage},
      {{"-help"}, kDefault, 2, usage},
      {{"--help"}, kDefault, 2, usage},
      {{"-help=yes"}, kDefault, 2, usage},
      {{"-c", "a", "-h", "-x"}, "a", 2, usage},
      {{"-x"}, kDefault, 2, "flag provided but not defined: -x\n" + usage},
      {{"--config=a"}, kDefault, 2, "flag provided but not defined: -config\n" + usage},
      {{"-C", "a"}, kDefault, 2, "flag provided but not defined: -C\n" + usage},
      {{"-c"}, kDefault, 2, "flag needs an argument: -c\n" + usage},
      {{"-x", "-c"}, kDefault, 2, "flag provided but not defined: -x\n" + usage},
      {{"---c"}, kDefault, 2, "bad flag syntax: ---c\n" + usage},
      {{"-=x"}, kDefault, 2, "bad flag syntax: -=x\n" + usage},
      {{"--=x"}, kDefault, 2, "bad flag syntax: --=x\n" + usage},
      {{"---"}, kDefault, 2, "bad flag syntax: ---\n" + usage},
      {{"-check=maybe"},
       kDefault,
       2,
       "invalid boolean value \"maybe\" for -check: parse error\n" + usage},
      {{"--version="},
       kDefault,
       2,
       "invalid boolean value \"\" for -version: parse error\n" + usage},
      {{"-check", "x.ini"}, kDefault, 0, ""},  // a switch takes no value of its own
      {{"-once=yes"},
       kDefault,
       2,
       "invalid boolean value \"yes\" for -once: parse error\n" + usage},
      // One changes nothing, the other updates: neither wins silently, not even -version.
      {{"-check", "--once"}, kDefault, 2, "-check and -once cannot be used together\n" + usage},
      {{"-once", "-version", "-check=t"},
       kDefault,
       2,
       "-check and -once cannot be used together\n" + usage},
      {{"-test-notify", "-once"}, kDefault, 2, "-test-notify cannot be used with -once\n" + usage},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    FlagResult result = ParseFlags(kProgram, c.args, kDefault);
    EXPECT_EQ(result.exitStatus, c.wantStatus);
    EXPECT_EQ(result.error.value_or(""), c.wantStderr);
    EXPECT_EQ(result.error.has_value(), c.wantStatus != 0);
    if (c.wantStatus == 0) {
      EXPECT_EQ(result.path, c.wantPath);
    }
  }
}

TEST(FlagsTest, Switches) {
  const struct {
    std::vector<std::string> args;
    bool wantCheck;
    bool wantOnce;
    bool wantVersion;
    std::string wantPath;
  } cases[] = {
      {{}, false, false, false, kDefault},
      {{"-check"}, true, false, false, kDefault},
      {{"--check", "-c", "x.ini"}, true, false, false, "x.ini"},
      {{"-c", "x.ini", "-check=true"}, true, false, false, "x.ini"},
      {{"-check", "-check=false"}, false, false, false, kDefault},  // the last one counts
      {{"-check=0"}, false, false, false, kDefault},
      {{"-check=T"}, true, false, false, kDefault},
      {{"-version"}, false, false, true, kDefault},
      {{"--version", "--check"}, true, false, true, kDefault},
      {{"-c", "a", "--", "-check"}, false, false, false, "a"},
      {{"-once"}, false, true, false, kDefault},
      {{"--once", "-c", "x.ini"}, false, true, false, "x.ini"},
      {{"-once=1", "-check=false"}, false, true, false, kDefault},
      {{"-check", "-once", "-check=F"}, false, true, false, kDefault},  // the last -check counts
      {{"--once=FALSE", "-check"}, true, false, false, kDefault},
      {{"-once", "--version"}, false, true, true, kDefault},  // -version still answers alone
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    const FlagResult result = ParseFlags(kProgram, c.args, kDefault);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.check, c.wantCheck);
    EXPECT_EQ(result.once, c.wantOnce);
    EXPECT_EQ(result.version, c.wantVersion);
    EXPECT_EQ(result.path, c.wantPath);
  }
}

TEST(FlagsTest, QuoteText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"/opt/a b/tovra.ini", "\"/opt/a b/tovra.ini\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"/home/用户/配置.ini", "\"/home/用户/配置.ini\""},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"a\xc3", "\"a\\xc3\""},                           // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // U+FFFD itself is printable
      {"\xc2\x85|\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf", "\"\\u0085|\\u00a0|\\u2028|\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteText(c.text), c.want);
  }
}

}  // namespace
}  // namespace tovra
