#ifndef INIDOC_UNICODE_SPACE_H_
#define INIDOC_UNICODE_SPACE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace inidoc {

// The length of the well-formed UTF-8 sequence at the start of text (overlong forms,
// surrogates and values past U+10FFFF are not), with its character in *rune when given; 0 when
// text is empty or starts with a byte that begins no such sequence.
std::size_t DecodeRune(std::string_view text, char32_t* rune = nullptr);

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// so that a text matcher sees each such byte as one character.
std::string ReplaceInvalidUtf8(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property, reading the
// text as UTF-8. A malformed UTF-8 sequence is not white space and stops the trim there.
std::string_view TrimSpace(std::string_view text);

}  // namespace inidoc

#endif  // INIDOC_UNICODE_SPACE_H_
