#ifndef TOVRA_TEXT_H_
#define TOVRA_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// text as part of one line of a log, a terminal or a systemd status: every byte outside a UTF-8
// sequence (a record name saved as GBK) becomes U+FFFD, every control character a space, so
// that an answer from afar can neither start a line nor move a cursor. A text over max bytes is
// cut after its last word that fits (on a character boundary when a single word is longer) and
// ends in "...".
std::string OneLine(std::string_view text, std::size_t max = std::string_view::npos);

// OneLine's text with its line feeds and tabs kept, for a reader that takes several lines
// (a hook's environment, a JSON string).
std::string PrintableText(std::string_view text, std::size_t max = std::string_view::npos);

// A time of day as the status and the log's notes show it: local "HH:MM:SS".
std::string ClockTime(std::time_t when);

// Whether two names are one, as DNS compares them: ASCII letters in either case alike.
bool SameDnsName(std::string_view a, std::string_view b);

// The words of value, split at spaces and tabs; no word is expanded or unquoted.
std::vector<std::string> SplitWords(std::string_view value);

// The texts with separator between each two: Join({"a", "b"}, "; ") is "a; b". An empty text
// at the start adds nothing, not even a separator.
std::string Join(const std::vector<std::string>& texts, std::string_view separator = " ");

// text with every place secret stands in as "***"; text as it is for an empty secret.
std::string MaskSecret(std::string text, std::string_view secret);

// The value of text when it is decimal digits only (no sign, no space, not empty) worth at most
// max (>= 0); nothing otherwise. Never overflows, however long the text.
std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t max);

// what, ": " and the text of errno as it stands.
Error SystemError(std::string_view what);

}  // namespace tovra

#endif  // TOVRA_TEXT_H_
