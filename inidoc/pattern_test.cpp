/*
 * Checks Pattern from outside, through Compile and Search, with two tables. The first pairs a
 * pattern and a text with the expected answer, and the second lists patterns that must not
 * compile. A new piece of syntax needs rows in the first, and any form it makes valid must leave
 * the second.
 */
#include "inidoc/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace inidoc {
namespace {

// A pattern that does not compile reads as no match, so a row expecting true also shows that its
// pattern is valid.
bool searches(const std::string& pattern, const std::string& text) {
  const std::optional<Pattern> compiled = Pattern::Compile(pattern);
  return compiled && compiled->Search(text);
}

TEST(PatternTest, MatchesAsTheCommonSyntaxDoes) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"a$", "abc", false},
      {"\\Aab", "abc", true},
      {"b\\z", "abc", false},
      {"^$", "", true},
      {"^a.c$", "a\nc", false},  // "." is any character but a line feed
      {"^(ab|cd)+$", "abcdab", true},
      {"^(?:ab|cd)+$", "abca", false},
      {"^a|b$", "xb", true},
      {"^(a|)$", "", true},
      {"^a*$", "", true},
      {"^a+$", "", false},
      {"^ab?c$", "ac", true},
      {"^a{2}$", "aa", true},
      {"^a{2}$", "aaa", false},
      {"^a{2,}$", "aaaa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,3}?$", "aaa", true},
      {"^a*?b$", "aab", true},
      {"^(a*)*$", "aaa", true},  // an empty loop ends
      {"a{,2}", "a{,2}", true},  // no bounds: a literal "{"
      {"^x{$", "x{", true},
      {"^[a-c]+$", "abcb", true},
      {"^[a-c]+$", "abd", false},
      {"^[^a-c]$", "d", true},
      {"^[^a-c]$", "b", false},
      {"^[]a]+$", "]a]", true},
      {"^[a-]+$", "-a", true},
      {"^[\\d_]+$", "1_2", true},
      {"^[\\D]$", "7", false},
      {"^\\d\\D\\w\\W\\s\\S$", "1a_ \tx", true},
      {"^\\s$", "\v", false},  // \s is [\t\n\f\r ]
      {"^\\.\\*\\[\\\\$", ".*[\\", true},
      {"^\\x41\\x{42}\\t$", "AB\t", true},
      {"^\\x{4E2D}$", "\xe4\xb8\xad", true},
      {"^[\\x{4E00}-\\x{9FFF}]+$", "\xe4\xb8\xad\xe6\x96\x87", true},
      {"^\xe4\xb8\xad.$", "\xe4\xb8\xad\xff", true},
      {"^.$", "\xff", true},
      {"^..$", "\xe4\xb8", true},  // a truncated sequence: two characters
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    EXPECT_EQ(searches(c.pattern, c.text), c.match);
  }
}

TEST(PatternTest, RefusesWhatItDoesNotKnow) {
  // The entries fail at different stages: "\xff" while the pattern is decoded, "a{1001}" in the
  // parser, and "(a{1000}){1000}", whose bounds are each allowed, when the program grows too
  // large.
  for (const char* pattern : {"(",       ")",     "a)",          "(?i)a",   "(?P<n>a)",
                              "[a",      "[a-",   "[z-a]",       "[\\d-z]", "*",
                              "+a",      "?",     "{2}",         "a**",     "a+*",
                              "a{2}{3}", "a???",  "a{2,1}",      "a{1001}", "(a{1000}){1000}",
                              "\\",      "\\b",   "\\1",         "\\p{L}",  "\\x",
                              "\\x4",    "\\x{}", "\\x{110000}", "\xff"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(Pattern::Compile(pattern).has_value());
  }
}

}  // namespace
}  // namespace inidoc
