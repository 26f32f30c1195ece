/*
 * Walks a configuration's text once and gives each key to the part most recently opened by a
 * header, so repeated and unclosed headers stay visible to the caller. Parts are only appended,
 * which makes the last one the current section throughout.
 */
#include "tovra/config_sections.h"

#include <utility>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

std::vector<SectionPart> SectionParts(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The part for keys before any header exists from the start, so parts.back() is valid at the
  // first key.
  std::vector<SectionPart> parts(1);
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = inidoc::TrimSpace(text.substr(pos, eol - pos));
    pos = eol + 1;
    ++number;
    if (line.size() < 3 || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const bool closed = line.back() == ']';
      // Both forms of a header give the same name: "[common]" has 8 characters and yields 6 from
      // index 1, as does "[common" with 7.
      const std::string_view name =
          inidoc::TrimSpace(line.substr(1, line.size() - (closed ? 2 : 1)));
      if (closed && name.empty()) continue;
      SectionPart part{number, std::string(name), !closed, {}, {}};
      if (!closed) {
        // The reader puts the keys under it into the last section that had a real header.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          if (!it->broken) {
            part.readInto = it->name;
            break;
          }
        }
      }
      parts.push_back(std::move(part));
      continue;
    }
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(' ');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = inidoc::TrimSpace(line.substr(0, sep));
    if (key.empty()) continue;
    std::string_view value = inidoc::TrimSpace(line.substr(sep + 1));
    // The size test keeps a lone quote character as the value.
    if (value.size() >= 2 && isQuote(value.front()) && value.front() == value.back()) {
      value = value.substr(1, value.size() - 2);
    }
    parts.back().keys.emplace_back(key, value);
  }
  return parts;
}

}  // namespace tovra
