#include "inidoc/inidoc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace inidoc {
namespace {

using namespace std::string_literals;

using Keys = std::vector<std::pair<std::string, std::string>>;
// Section names in order, each with its keys and values in order.
using Layout = std::vector<std::pair<std::string, Keys>>;

Layout layoutOf(const IniDocument& doc) {
  Layout layout;
  for (const std::string& name : doc.GetNames("")) {
    Keys keys;
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      keys.emplace_back(key, doc.GetString(name, key));
    }
    layout.emplace_back(name, std::move(keys));
  }
  return layout;
}

IniDocument loaded(std::string_view text) {
  IniDocument doc;
  doc.LoadString(text);
  return doc;
}

TEST(IniDocumentTest, NewDocumentIsEmpty) {
  const IniDocument doc;
  EXPECT_TRUE(doc.GetNames("").empty());
  EXPECT_TRUE(doc.GetNameKeys("", "").empty());
  EXPECT_EQ(doc.GetString("", "a"), "");
  EXPECT_EQ(doc.String(), "");
}

TEST(IniDocumentTest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    Layout want;
  };
  const Case cases[] = {
      {"empty text", "", {{"BuiltCommon", {}}}},
      {"equals sign", "a=b", {{"BuiltCommon", {{"a", "b"}}}}},
      {"space separator", "a b", {{"BuiltCommon", {{"a", "b"}}}}},
      {"equals sign before space", "a b = c", {{"BuiltCommon", {{"a b", "c"}}}}},
      {"tab is not a separator", "a\tb", {{"BuiltCommon", {}}}},
      {"two-byte line skipped", "a=", {{"BuiltCommon", {}}}},
      {"three-byte line read", "ab=", {{"BuiltCommon", {{"ab", ""}}}}},
      {"short line after trim", "  a=  \n\tb \t", {{"BuiltCommon", {}}}},
      {"empty key", "= v\n =v", {{"BuiltCommon", {}}}},
      {"spaces around key and value",
       "  key   =   some value  ",
       {{"BuiltCommon", {{"key", "some value"}}}}},
      {"value keeps later equals signs", "a = b=c = d", {{"BuiltCommon", {{"a", "b=c = d"}}}}},
      {"space separator keeps the rest", "a b c", {{"BuiltCommon", {{"a", "b c"}}}}},
      {"comments", "#a=1\n;b=2\n  # c=3\n\t;d=4", {{"BuiltCommon", {}}}},
      {"no comment after a value",
       "a = b ; c\nd = e # f",
       {{"BuiltCommon", {{"a", "b ; c"}, {"d", "e # f"}}}}},
      {"keys before a header go to the default section",
       "x=1\n[s]\ny=2",
       {{"BuiltCommon", {{"x", "1"}}}, {"s", {{"y", "2"}}}}},
      {"header names the default section",
       "x=1\n[s]\ny=2\n[BuiltCommon]\nz=3",
       {{"BuiltCommon", {{"x", "1"}, {"z", "3"}}}, {"s", {{"y", "2"}}}}},
      {"header name trimmed", "[  s \t]\nk=v", {{"BuiltCommon", {}}, {"s", {{"k", "v"}}}}},
      {"blank header skipped", "[s]\n[   ]\nk=v", {{"BuiltCommon", {}}, {"s", {{"k", "v"}}}}},
      {"unclosed bracket is a key line", "[a = b", {{"BuiltCommon", {{"[a", "b"}}}}},
      {"bracket inside header name", "[a]b]\nk=v", {{"BuiltCommon", {}}, {"a]b", {{"k", "v"}}}}},
      {"section without keys",
       "[s]\n[t]\nk=v",
       {{"BuiltCommon", {}}, {"s", {}}, {"t", {{"k", "v"}}}}},
      {"repeated header adds to the section",
       "[s]\na=1\n[t]\nb=2\n[s]\nc=3",
       {{"BuiltCommon", {}}, {"s", {{"a", "1"}, {"c", "3"}}}, {"t", {{"b", "2"}}}}},
      {"first definition wins", "b=1\na=2\nb=3", {{"BuiltCommon", {{"b", "1"}, {"a", "2"}}}}},
      {"same key in two sections",
       "[s]\nk=1\n[t]\nk=2",
       {{"BuiltCommon", {}}, {"s", {{"k", "1"}}}, {"t", {{"k", "2"}}}}},
      {"letter case matters",
       "[common]\nid=1\n[Common]\nID=2",
       {{"BuiltCommon", {}}, {"common", {{"id", "1"}}}, {"Common", {{"ID", "2"}}}}},
      {"double quotes", "k = \" a 'b' `c` \"", {{"BuiltCommon", {{"k", " a 'b' `c` "}}}}},
      {"single quotes", "k = ' a \"b\" '", {{"BuiltCommon", {{"k", " a \"b\" "}}}}},
      {"backquotes", "k = ` a `", {{"BuiltCommon", {{"k", " a "}}}}},
      {"empty quotes", "k = \"\"", {{"BuiltCommon", {{"k", ""}}}}},
      {"mixed quotes kept", "k = \"a'", {{"BuiltCommon", {{"k", "\"a'"}}}}},
      {"single quote character kept", "k = \"", {{"BuiltCommon", {{"k", "\""}}}}},
      {"only one pair stripped", "k = \"\"a\"\"", {{"BuiltCommon", {{"k", "\"a\""}}}}},
      {"quotes inside kept", "k = a\"b\"", {{"BuiltCommon", {{"k", "a\"b\""}}}}},
      {"windows line ends",
       "a=1\r\n[s]\r\nb=2\r\n",
       {{"BuiltCommon", {{"a", "1"}}}, {"s", {{"b", "2"}}}}},
      {"carriage returns alone make one line",
       "a=1\rb=2\r[s]",
       {{"BuiltCommon", {{"a", "1\rb=2\r[s]"}}}}},
      // Windows Notepad starts a UTF-8 file with one; it must not cost the first header.
      {"leading byte-order mark skipped",
       "\xEF\xBB\xBF[common]\nid=1\n[s]\nk=v",
       {{"BuiltCommon", {}}, {"common", {{"id", "1"}}}, {"s", {{"k", "v"}}}}},
      {"byte-order mark before spaces", "\xEF\xBB\xBF \n k=v", {{"BuiltCommon", {{"k", "v"}}}}},
      // Only the file's start may hold the mark; elsewhere it is a character like any other.
      {"byte-order mark inside the text kept",
       "a=1\n\xEF\xBB\xBF[s]\nk=v",
       {{"BuiltCommon", {{"a", "1"}, {"k", "v"}}}}},
      {"a second byte-order mark kept",
       "\xEF\xBB\xBF\xEF\xBB\xBFk=v",
       {{"BuiltCommon", {{"\xEF\xBB\xBFk", "v"}}}}},
      {"unicode spaces trimmed",
       "\xE3\x80\x80[\xC2\xA0s\xE2\x80\x83]\xC2\x85\n\xC2\xA0key\xE3\x80\x80="
       "\xE2\x80\x89v\xC2\xA0w\xE2\x80\xA8",
       {{"BuiltCommon", {}}, {"s", {{"key", "v\xC2\xA0w"}}}}},
      {"unicode text", "[域名]\n名前 = 値", {{"BuiltCommon", {}}, {"域名", {{"名前", "値"}}}}},
      {"nul bytes are plain bytes",
       "a\0b=c\0d\n[s\0]\nk=\0"s,
       {{"BuiltCommon", {{"a\0b"s, "c\0d"s}}}, {"s\0"s, {{"k", "\0"s}}}}},
      {"invalid utf-8 is not trimmed",
       "\xFF\xFE = \xC0\xA0\n\xC2 \xE3\x80",
       {{"BuiltCommon", {{"\xFF\xFE", "\xC0\xA0"}, {"\xC2", "\xE3\x80"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layoutOf(loaded(c.text)), c.want);
  }
}

TEST(IniDocumentTest, GetString) {
  const IniDocument doc = loaded("x=1\n[common]\nid=7\nempty=\"\"");
  EXPECT_EQ(doc.GetString("", "x"), "1");
  EXPECT_EQ(doc.GetString("BuiltCommon", "x"), "1");
  EXPECT_EQ(doc.GetString("common", "id"), "7");
  EXPECT_EQ(doc.GetString("common", "empty"), "");
  EXPECT_EQ(doc.GetString("common", "x"), "");
  EXPECT_EQ(doc.GetString("Common", "id"), "");
  EXPECT_EQ(doc.GetString("missing", "id"), "");
}

TEST(IniDocumentTest, GetNamesFiltersByUnanchoredSearch) {
  const IniDocument doc = loaded(
      "[common]\nid=1\n[domain<1>]\n[domain<>]\n[Domain<2>]\n[domain<home>]\n[my domain<x>]");
  EXPECT_EQ(doc.GetNames("^domain<.+>$"), (std::vector<std::string>{"domain<1>", "domain<home>"}));
  EXPECT_EQ(doc.GetNames("domain<"),
            (std::vector<std::string>{"domain<1>", "domain<>", "domain<home>", "my domain<x>"}));
  EXPECT_EQ(doc.GetNames("^B|^c"), (std::vector<std::string>{"BuiltCommon", "common"}));
  EXPECT_EQ(doc.GetNames("").size(), 7u);
  EXPECT_TRUE(doc.GetNames("^nothing$").empty());
}

// Names and keys that are not valid UTF-8 (a label saved in GBK, say) are matched as if each
// invalid byte were one character, U+FFFD; what comes back is the name as it was written.
TEST(IniDocumentTest, PatternsSeeEachInvalidByteAsOneCharacter) {
  const IniDocument doc =
      loaded("[domain<\xbc\xd2>]\nk\xff=1\n[domain<\xe4\xb8>]\n[x\xc0\x80]\n[y\xe4\xb8\xad]");
  const struct {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"^domain<.+>$", {"domain<\xbc\xd2>", "domain<\xe4\xb8>"}},
      {"^domain<..>$", {"domain<\xbc\xd2>", "domain<\xe4\xb8>"}},  // a truncated sequence too
      {"^domain<.>$", {}},
      {"^x..$", {"x\xc0\x80"}},  // an overlong form is two invalid bytes
      {"^y.$", {"y\xe4\xb8\xad"}},  // a valid character stays one
      {"\\x{FFFD}>$", {"domain<\xbc\xd2>", "domain<\xe4\xb8>"}},
      {"\\x{FFFD}$", {"x\xc0\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(doc.GetNames(c.pattern), c.want);
  }
  EXPECT_EQ(doc.GetNameKeys("domain<\xbc\xd2>", "^k.$"), std::vector<std::string>{"k\xff"});
}

TEST(IniDocumentTest, GetNameKeys) {
  const IniDocument doc = loaded("top=1\n[d]\ndomain=a\nprefix=b\nid=c\n[none]");
  EXPECT_EQ(doc.GetNameKeys("", ""), std::vector<std::string>{"top"});
  EXPECT_EQ(doc.GetNameKeys("d", ""), (std::vector<std::string>{"domain", "prefix", "id"}));
  EXPECT_EQ(doc.GetNameKeys("d", "^[pi]"), (std::vector<std::string>{"prefix", "id"}));
  EXPECT_EQ(doc.GetNameKeys("d", "^d"), std::vector<std::string>{"domain"});
  EXPECT_TRUE(doc.GetNameKeys("none", "").empty());
  EXPECT_TRUE(doc.GetNameKeys("missing", "").empty());
  EXPECT_TRUE(doc.GetNameKeys("D", "").empty());
}

TEST(IniDocumentTest, InvalidPatternMatchesNothingQuietly) {
  const IniDocument doc = loaded("k=v\n[s]\nk=v");
  for (const std::string pattern : {"(", "[a-", "*x", "a{2,1}", "\\", "(?P<n", "x++"}) {
    SCOPED_TRACE(pattern);
    testing::internal::CaptureStderr();
    const std::vector<std::string> names = doc.GetNames(pattern);
    const std::vector<std::string> keys = doc.GetNameKeys("s", pattern);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(printed, "");
  }
}

TEST(IniDocumentTest, SecondLoadReplacesTheDocument) {
  IniDocument doc;
  doc.LoadString("a=1\n[s]\nk=v");
  doc.LoadString("b=2\n[t]\nk=w");
  EXPECT_EQ(layoutOf(doc), (Layout{{"BuiltCommon", {{"b", "2"}}}, {"t", {{"k", "w"}}}}));
  EXPECT_EQ(doc.String(), "b = 2\n\n[t]\nk = w");
}

TEST(IniDocumentTest, String) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", "# only a comment", ""},
      {"default section and a spaced value", "x=1\n[s]\nk=\" v \"", "x = 1\n\n[s]\nk = \" v \""},
      {"no default keys: header first", "[s]\nk=v", "[s]\nk = v"},
      {"section without keys", "[s]\n[t]\nk=v\n[u]", "[s]\n\n[t]\nk = v\n\n[u]"},
      {"default section named in a header", "[s]\na=1\n[BuiltCommon]\nb=2", "b = 2\n\n[s]\na = 1"},
      {"key order kept", "b=1\nc=2\na=3", "b = 1\nc = 2\na = 3"},
      {"empty value", "ab=", "ab = "},
      {"double-quoted value in backquotes", "k=`\"v\"`", "k = `\"v\"`"},
      {"single-quoted value in double quotes", "k=\"'v'\"", "k = \"'v'\""},
      {"backquoted value in double quotes", "k=\"`v`\"", "k = \"`v`\""},
      {"two double quotes", "k=`\"\"`", "k = `\"\"`"},
      {"lone quote unquoted", "k=\"", "k = \""},
      {"mixed quotes unquoted", "k=\"v'", "k = \"v'"},
      {"leading tab", "k=\"\tv\"", "k = \"\tv\""},
      {"trailing carriage return", "k=\"v\r\"", "k = \"v\r\""},
      {"trailing form feed", "k='v\f'", "k = \"v\f\""},
      {"only a space", "k=\" \"", "k = \" \""},
      {"space inside quotes wins over quotes", "k=' \"v\"'", "k = \" \"v\"\""},
      {"inner spaces unquoted", "k = a b", "k = a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IniDocument doc = loaded(c.text);
    EXPECT_EQ(doc.String(), c.want);
    EXPECT_EQ(layoutOf(loaded(doc.String())), layoutOf(doc));
  }
}

// Only tab, line feed, form feed, carriage return and space make the writer quote a value: a
// value that begins or ends with another Unicode space is written bare and trimmed on reload.
TEST(IniDocumentTest, OtherUnicodeSpacesAtValueEdgesAreLostOnReload) {
  struct Case {
    const char* name;
    std::string stored;
    std::string reloaded;
  };
  const Case cases[] = {
      {"vertical tab", "\vv", "v"},
      {"U+0085", "v\xC2\x85", "v"},
      {"U+00A0", "\xC2\xA0v\xC2\xA0", "v"},
      {"U+3000", "v\xE3\x80\x80", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IniDocument doc = loaded("k = \"" + c.stored + "\"");
    ASSERT_EQ(doc.GetString("", "k"), c.stored);
    EXPECT_EQ(doc.String(), "k = " + c.stored);
    EXPECT_EQ(loaded(doc.String()).GetString("", "k"), c.reloaded);
  }
}

// Builds random documents, writes each as INI text with every value quoted so that the
// stored value is exactly the generated one, and checks that loading, rendering and loading
// again keeps every section, key, value and order.
class RoundTrip {
 public:
  explicit RoundTrip(unsigned seed) : rng(seed) {}

  Layout document() {
    Layout layout;
    std::set<std::string> names = {"BuiltCommon"};
    layout.emplace_back("BuiltCommon", keys(chance(2) ? 0 : below(5)));
    const int sections = below(6);
    for (int i = 0; i < sections; ++i) {
      std::string name = word(kNameFirst);
      if (!names.insert(name).second) continue;
      layout.emplace_back(std::move(name), keys(below(6)));
    }
    return layout;
  }

 private:
  // Keys never begin with "[": the writer puts a key and its value on one line, and a line
  // such as "[a = b]" reads back as a header.
  static constexpr const char* kKeyFirst[] = {"a", "Z", "0", "_", "é", "名", "\"", "'", "`", "."};
  static constexpr const char* kNameFirst[] = {"a", "Z", "1", "[", "]", "é", "域", "\"", "=", "#"};
  static constexpr const char* kInner[] = {
      "a", "b", "Z", "0",  " ",  "  ",       "\t",           "=",       "#", ";", "[", "]", "\"",
      "'", "`", "é", "名", "\v", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85"};
  // Value edges may hold the spaces the writer quotes, never the ones it cannot keep.
  static constexpr const char* kValueEdge[] = {"a", "1", " ", "\t", "\r", "\f", "\"", "'",
                                               "`", "=", "#", ";",  "[",  "]",  "é",  "名"};

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int n) { return below(n) == 0; }
  template <std::size_t N>
  std::string pick(const char* const (&from)[N]) {
    return from[below(static_cast<int>(N))];
  }

  template <std::size_t N>
  std::string word(const char* const (&first)[N]) {
    std::string w = pick(first);
    const int inner = below(5);
    for (int i = 0; i < inner; ++i) {
      std::string part = pick(kInner);
      if (part != "=") w += part;
    }
    if (inner > 0) w += pick(first);
    return w;
  }

  std::string value() {
    if (chance(8)) return "";
    std::string v = pick(kValueEdge);
    const int inner = below(8);
    for (int i = 0; i < inner; ++i) v += pick(kInner);
    if (inner > 0 || chance(2)) v += pick(kValueEdge);
    return v;
  }

  Keys keys(int count) {
    Keys out;
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
      std::string key = word(kKeyFirst);
      if (!seen.insert(key).second) continue;
      out.emplace_back(std::move(key), value());
    }
    return out;
  }

  std::mt19937 rng;
};

std::string quotedText(const Layout& layout) {
  std::string text;
  for (const auto& [name, keys] : layout) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : keys) text += key + "=\"" + value + "\"\n";
  }
  return text;
}

TEST(IniDocumentTest, RoundTripOfGeneratedDocuments) {
  RoundTrip gen(20240601);
  for (int i = 0; i < 500; ++i) {
    const Layout want = gen.document();
    const std::string text = quotedText(want);
    SCOPED_TRACE("document " + std::to_string(i) + ":\n" + text);
    const IniDocument doc = loaded(text);
    ASSERT_EQ(layoutOf(doc), want);
    const std::string rendered = doc.String();
    SCOPED_TRACE("rendered:\n" + rendered);
    ASSERT_EQ(layoutOf(loaded(rendered)), want);
  }
}

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "inidoc_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    for (const std::string& file : created) std::remove(file.c_str());
    rmdir(dir.c_str());
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    created.push_back(path);
    return path;
  }

  std::string dir;
  std::vector<std::string> created;
};

TEST_F(IniFileTest, LoadFileTrimsAndParses) {
  const std::string path = write("a.ini", "\r\n  x=1\r\n[common]\r\nid = 7\r\n\n");
  IniDocument doc;
  ASSERT_EQ(doc.LoadFile(path), std::nullopt);
  EXPECT_EQ(layoutOf(doc), (Layout{{"BuiltCommon", {{"x", "1"}}}, {"common", {{"id", "7"}}}}));
}

TEST_F(IniFileTest, ReadFailuresLeaveTheDocumentAlone) {
  const std::string ok = write("ok.ini", "[s]\nk=v");
  const std::string locked = write("locked.ini", "[t]\nk=w");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"directory", dir, "is a directory"},
      {"missing file", dir + "/missing.ini", "no such file or directory"},
      {"missing directory", dir + "/nope/missing.ini", "no such file or directory"},
  };
  // Permission bits do not stop root.
  if (geteuid() != 0) cases.push_back({"unreadable file", locked, "permission denied"});

  IniDocument doc;
  ASSERT_EQ(doc.LoadFile(ok), std::nullopt);
  const Layout before = layoutOf(doc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> err = doc.LoadFile(c.path);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find(c.path), std::string::npos) << *err;
    EXPECT_NE(err->find(c.reason), std::string::npos) << *err;
    EXPECT_EQ(layoutOf(doc), before);
  }
}

TEST_F(IniFileTest, LargeSingleLineFile) {
  std::string content = "[s]\nk=" + std::string(20 << 20, 'x');
  const std::string path = write("big.ini", content);
  IniDocument doc;
  ASSERT_EQ(doc.LoadFile(path), std::nullopt);
  EXPECT_EQ(doc.GetString("s", "k").size(), std::size_t{20 << 20});
}

TEST(IniDocumentBadInputTest, LongLines) {
  const std::string filler(20 << 20, 'x');
  EXPECT_EQ(layoutOf(loaded(filler)), (Layout{{"BuiltCommon", {}}}));
  EXPECT_EQ(loaded(filler + " v").GetString("", filler), "v");
  EXPECT_EQ(loaded("[" + filler + "]").GetNames("").size(), 2u);
  const std::string spaces(10 << 20, ' ');
  EXPECT_EQ(loaded("k=" + spaces + "v" + spaces).GetString("", "k"), "v");
  std::string unicodeSpaces;
  for (int i = 0; i < (1 << 20); ++i) unicodeSpaces += "\xE3\x80\x80";
  EXPECT_EQ(loaded(unicodeSpaces + "k=v" + unicodeSpaces).GetString("", "k"), "v");
  std::string brokenSequences;
  for (int i = 0; i < (1 << 20); ++i) brokenSequences += "\xE3\x80";
  EXPECT_EQ(loaded("k=" + brokenSequences).GetString("", "k"), brokenSequences);
}

TEST(IniDocumentBadInputTest, BinaryGarbage) {
  std::mt19937 rng(7);
  std::string garbage(4 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  const IniDocument doc = loaded(garbage);
  const std::vector<std::string> names = doc.GetNames("");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "BuiltCommon");
  EXPECT_FALSE(loaded(doc.String()).GetNames("").empty());
}

TEST(IniDocumentBadInputTest, ManyLinesAndSections) {
  std::string text;
  const int kSections = 20000;
  for (int i = 0; i < kSections; ++i) {
    text += "[s" + std::to_string(i) + "]\r\nk = " + std::to_string(i) + "\r\n";
    if (i == kSections / 2) text += std::string(1 << 20, '\n') + std::string(1 << 20, '\r');
  }
  const IniDocument doc = loaded(text);
  const std::vector<std::string> names = doc.GetNames("");
  ASSERT_EQ(names.size(), std::size_t{kSections} + 1);
  EXPECT_EQ(names[1], "s0");
  EXPECT_EQ(names[kSections], "s" + std::to_string(kSections - 1));
  EXPECT_EQ(doc.GetNames("^s1999.$").size(), 10u);
  EXPECT_EQ(doc.GetString("s12345", "k"), "12345");
  EXPECT_EQ(layoutOf(loaded(doc.String())), layoutOf(doc));

  // Carriage returns alone never end a line, however many lines they hold.
  std::string oldMac;
  for (int i = 0; i < kSections; ++i) oldMac += "[m" + std::to_string(i) + "]\rk=v\r";
  EXPECT_EQ(loaded(oldMac).GetNames("").size(), 1u);
}

}  // namespace
}  // namespace inidoc
