// Takes any bytes as a configuration file's text: the checks of the file itself, then its
// sections part by part, which must name the very sections the INI reader makes of the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inidoc/inidoc.h"
#include "tovra/config_file.h"
#include "tovra/config_sections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tovra::ConfigText checked = tovra::CheckConfigText(text);
  if (checked.error) return 0;
  inidoc::IniDocument document;
  document.LoadString(checked.text);
  const std::vector<std::string> names = document.GetNames("");
  for (const tovra::SectionPart& part : tovra::SectionParts(checked.text)) {
    if (part.line == 0 || part.broken) continue;
    bool known = false;
    for (const std::string& name : names) known = known || name == part.name;
    if (!known) {
      std::fprintf(stderr, "section part \"%s\" of line %zu is no section of the reader's\n",
                   part.name.c_str(), part.line);
      std::abort();
    }
  }
  return 0;
}
