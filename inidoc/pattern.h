#ifndef INIDOC_PATTERN_H_
#define INIDOC_PATTERN_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace inidoc {

// A regular expression of the common syntax, matched over the characters of a UTF-8 text
// (each byte that is not part of a well-formed sequence one character, U+FFFD), with no
// locale involved. It knows literals and "\" escapes of punctuation, ".", classes "[...]"
// and "[^...]" with ranges, "\d \s \w" and their negations, "\x{HHHH}" and "\xHH", the
// escapes "\t \n \v \f \r \a", "^" and "$" (the text's start and end), groups "(...)" and
// "(?:...)", "|", and the repetitions "*", "+", "?", "{n}", "{n,}", "{n,m}" (n, m at most
// 1000), each optionally followed by "?". Anything else, such as a repetition of a repetition,
// a flag group or a back-reference, makes the pattern invalid.
class Pattern {
 public:
  // The compiled pattern, or nothing when the text is not a valid pattern.
  static std::optional<Pattern> Compile(std::string_view pattern);

  // Whether the pattern matches somewhere in text (an unanchored search). Time linear in the
  // text's length, whatever the pattern.
  bool Search(std::string_view text) const;

  struct Instruction;

 private:
  explicit Pattern(std::vector<Instruction> program);

  std::shared_ptr<const std::vector<Instruction>> program;
};

}  // namespace inidoc

#endif  // INIDOC_PATTERN_H_
