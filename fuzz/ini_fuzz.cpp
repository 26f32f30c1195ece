// Loads any bytes as an INI document and checks that its rendering loads back into the same
// sections, keys and values, in the same orders, where the renderer promises that.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inidoc/inidoc.h"
#include "inidoc/unicode_space.h"

namespace {

// A pattern's \s, the white space the renderer quotes a value for.
bool isRenderedSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A value that begins or ends with white space other than \s (vertical tab, U+0085,
// U+00A0, the other Unicode spaces) and none of \s: the renderer writes it bare and the
// parser's trim removes that edge on a reload.
bool losesEdgeSpace(std::string_view value) {
  if (inidoc::TrimSpace(value).size() == value.size()) return false;
  return !isRenderedSpace(value.front()) && !isRenderedSpace(value.back());
}

// A known limit of the format: the line of a key that begins with "[" and whose value ends
// with "]" reads back as a section header.
bool readsAsHeader(std::string_view key, std::string_view value) {
  const std::string_view trimmed = inidoc::TrimSpace(value);
  return key.starts_with('[') && trimmed.ends_with(']');
}

// Another: a byte-order mark at the very start of a file is skipped, so a first key that
// begins with U+FEFF loses it when its rendering is read back.
bool startsWithByteOrderMark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

[[noreturn]] void fail(const char* what, const std::string& rendered) {
  std::fprintf(stderr, "round trip broken: %s\nrendered:\n%s\n", what, rendered.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  inidoc::IniDocument doc;
  doc.LoadString(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::vector<std::string> names = doc.GetNames("");
  for (const std::string& name : names) {
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      if (readsAsHeader(key, doc.GetString(name, key))) return 0;
    }
  }

  const std::string rendered = doc.String();
  if (startsWithByteOrderMark(rendered)) return 0;
  inidoc::IniDocument again;
  again.LoadString(rendered);
  if (again.GetNames("") != names) fail("section names", rendered);
  bool everyValueKept = true;
  for (const std::string& name : names) {
    const std::vector<std::string> keys = doc.GetNameKeys(name, "");
    if (again.GetNameKeys(name, "") != keys) fail("keys", rendered);
    for (const std::string& key : keys) {
      const std::string value = doc.GetString(name, key);
      if (losesEdgeSpace(value)) {
        everyValueKept = false;
        continue;
      }
      if (again.GetString(name, key) != value) fail("value", rendered);
    }
  }
  // What loads back the same must also render the same.
  if (everyValueKept && again.String() != rendered) fail("second rendering", rendered);
  return 0;
}
