/*
 * Checks trimming, replacement and decoding on raw byte strings, most of them tables whose rows
 * give an input and the exact bytes expected back. Malformed input matters as much as valid text:
 * truncated, overlong, surrogate and lone continuation bytes must neither count as space nor pull
 * a neighbouring byte into their sequence. One test instead runs the trim over every slice of a
 * single broken string and checks only where the result lies, not what it holds.
 */
#include "inidoc/unicode_space.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace inidoc {
namespace {

using namespace std::string_literals;

TEST(TrimSpaceTest, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Literals are split where the next letter is a hex digit, since "\x80a" would read as one
  // escape. In "space after malformed" the back trim steps from the last byte to E3, decodes
  // U+3000 and drops three bytes; the next pass finds E3 80, two bytes where the lead announces
  // three, and stops there.
  const Case cases[] = {
      {"tab", "\ta\t", "a"},
      {"line feed", "\na\n", "a"},
      {"vertical tab", "\va\v", "a"},
      {"form feed", "\fa\f", "a"},
      {"carriage return", "\ra\r", "a"},
      {"space", " a ", "a"},
      {"all ASCII spaces", "\t\n\v\f\r a \r\f\v\n\t", "a"},
      {"only spaces", " \t\r\n ", ""},
      {"only U+3000", "\xE3\x80\x80\xE3\x80\x80", ""},
      {"mixed", " \xC2\xA0\t\xE3\x80\x80x y\xE2\x80\x89\r\n", "x y"},
      // Malformed sequences are not white space and stop the trim where they stand.
      {"truncated U+3000 at end", " a\xE3\x80", "a\xE3\x80"},
      {"truncated U+3000 at start",
       "\xE3\x80"
       "a ",
       "\xE3\x80"
       "a"},
      {"space then lone continuation", " \xA0", "\xA0"},
      {"lone continuation then space", "\xA0 ", "\xA0"},
      {"invalid lead bytes", " \xFF\xFE ", "\xFF\xFE"},
      {"surrogate", "\xED\xA0\x80 ", "\xED\xA0\x80"},
      {"space after malformed", "\xE3\x80\xE3\x80\x80", "\xE3\x80"},
      {"space before malformed", "\xE3\x80\x80\xE3\x80", "\xE3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

// A text with no white space at either end comes back as it is: neighbours of the set that
// are not white space, and malformed sequences, which stop the trim where they stand.
TEST(TrimSpaceTest, LeavesTextWithoutSpaceAtItsEnds) {
  // One string is both input and expected result. The overlong rows would be spaces if only their
  // bits counted: C0 A0 carries 0x20, but a two-byte form must hold at least 0x80. The NUL row
  // needs the s suffix, because a string built from a plain literal ends at its first NUL.
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"empty", ""},
      {"nothing to trim", "a b"},
      {"inner spaces kept",
       "a\xE3\x80\x80"
       "b"},
      {"U+200B zero width space",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B"},
      {"U+180E mongolian vowel separator",
       "\xE1\xA0\x8E"
       "a"},
      {"U+FEFF byte-order mark",
       "\xEF\xBB\xBF"
       "a"},
      {"NUL", "\0a\0"s},
      {"non-space multibyte at edges",
       "\xC3\xA9"
       "a"
       "\xC3\xA9"},
      {"truncated lead byte alone at end", "a \xE3"},
      {"truncated two-byte at end after space", "a \xC2"},
      {"truncated sequence only", "\xE3\x80"},
      {"overlong space",
       "\xC0\xA0"
       "a"
       "\xC0\xA0"},
      {"overlong U+0085",
       "\xE0\x82\x85"
       "a"},
      {"overlong U+3000", "a\xF0\x83\x80\x80"},
      {"lone continuation at start", "\x80 a"},
      {"lone continuation at end", "a \x85"},
      {"continuation bytes only", "\x80\x80\x80\x80\x80"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.text), c.text);
  }
}

// Each white-space character beyond ASCII is trimmed at both ends, and kept between words.
TEST(TrimSpaceTest, UnicodeSpaces) {
  const struct {
    const char* name;
    std::string space;  // as UTF-8
  } spaces[] = {
      {"U+0085 next line", "\xC2\x85"},
      {"U+00A0 no-break space", "\xC2\xA0"},
      {"U+1680 ogham space", "\xE1\x9A\x80"},
      {"U+2000 en quad", "\xE2\x80\x80"},
      {"U+200A hair space", "\xE2\x80\x8A"},
      {"U+2028 line separator", "\xE2\x80\xA8"},
      {"U+2029 paragraph separator", "\xE2\x80\xA9"},
      {"U+202F narrow no-break space", "\xE2\x80\xAF"},
      {"U+205F math space", "\xE2\x81\x9F"},
      {"U+3000 ideographic space", "\xE3\x80\x80"},
  };
  for (const auto& c : spaces) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.space + "a" + c.space), "a");
    // The doubled space in front needs a second pass of the front loop. The returned view points
    // into the temporary argument, which lives until the comparison ends; a view kept for a later
    // statement would dangle.
    EXPECT_EQ(TrimSpace(c.space + c.space + "a" + c.space + "b" + c.space), "a" + c.space + "b");
  }
}

// Every trim of every prefix and suffix of a text full of broken sequences stays inside it.
TEST(TrimSpaceTest, StaysInsideTheInput) {
  const std::string text = "\xE3\x80\x80\xC2\x85\x80\xE3\x80 \xC2\xF0\x9F\x98\x80\xE3\x80\x80\xE2";
  for (std::size_t begin = 0; begin <= text.size(); ++begin) {
    for (std::size_t end = begin; end <= text.size(); ++end) {
      // The slice has no terminator, and real bytes follow it. With begin 0 and end 2 it is E3 80,
      // and reading one byte too far would complete U+3000 and move the result past the end.
      const std::string_view input(text.data() + begin, end - begin);
      const std::string_view got = TrimSpace(input);
      ASSERT_GE(got.data(), input.data());
      ASSERT_LE(got.data() + got.size(), input.data() + input.size());
    }
  }
}

// Each byte that is no part of a well-formed sequence becomes one U+FFFD; well-formed text,
// four-byte characters included, stays as it is.
TEST(ReplaceInvalidUtf8Test, Table) {
  // A failed decode advances one byte, so F4 90 80 80, which works out to 0x110000, yields four
  // replacements, not one.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "domain<1>", "domain<1>"},
      {"valid characters", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"gbk label", "<\xBC\xD2>", "<" + r + r + ">"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"truncated at the end", "a\xE4\xB8", "a" + r + r},
      {"truncated before ascii",
       "\xE4\xB8"
       "a",
       r + r + "a"},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"bytes that lead nothing", "\xF8\xFF", r + r},
      {"U+FFFD itself", r, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUtf8(c.input), c.want);
  }
}

// A length of 0 means failure, so a row's character counts only when its length is positive. The
// "x" after C3 A9 shows that decoding stops at the first character.
TEST(DecodeRuneTest, LengthAndCharacter) {
  const struct {
    std::string input;
    std::size_t wantSize;
    char32_t wantRune;
  } cases[] = {
      {"", 0, 0},
      {"a", 1, U'a'},
      {"\xC3\xA9x", 2, U'\u00E9'},
      {"\xE4\xB8\xAD", 3, U'\u4E2D'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xE4\xB8", 0, 0},
      {"\xC0\x80", 0, 0},
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.input, &rune), c.wantSize);
    if (c.wantSize > 0) {
      EXPECT_EQ(rune, c.wantRune);
    }
  }
}

}  // namespace
}  // namespace inidoc
