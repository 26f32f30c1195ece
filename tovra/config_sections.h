#ifndef TOVRA_CONFIG_SECTIONS_H_
#define TOVRA_CONFIG_SECTIONS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra {

// One header line of a configuration's text and the keys under it, as the INI reader sees
// them: a section's name may come back several times, once per header.
struct SectionPart {
  std::size_t line = 0;  // the header's line number, from 1; 0 for the keys before any header
  std::string name;      // the section's name: the header without its brackets
  // A line that starts as a header but does not end as one ("[domain<www>" without "]"): not
  // a header to the reader, which reads the keys under it into the section before.
  bool broken = false;
  std::string readInto{};  // of a broken header: the section the reader puts its keys into
  std::vector<std::pair<std::string, std::string>> keys{};  // in order, values unquoted
};

// The parts of text in file order, by the reader's rules: a UTF-8 byte-order mark skipped,
// lines trimmed, comments (";" or "#") and short lines passed over, "key = value" or
// "key value", a value in matching quotes unquoted.
std::vector<SectionPart> SectionParts(std::string_view text);

}  // namespace tovra

#endif  // TOVRA_CONFIG_SECTIONS_H_
