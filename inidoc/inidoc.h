#ifndef INIDOC_INIDOC_H_
#define INIDOC_INIDOC_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace inidoc {

// A lenient INI reader and writer: sections of keys with text values, keeping the order in
// which sections and keys first appear. Malformed lines are skipped; only reading can fail.
// Not safe for concurrent mutation; const methods may be called from several threads.
class IniDocument {
 public:
  IniDocument() = default;

  // Reads the whole file and parses it; a UTF-8 byte-order mark at its start is skipped. On
  // failure returns the read error (a short text that names the path) and leaves the document
  // as it was.
  [[nodiscard]] std::optional<std::string> LoadFile(const std::string& path);
  // Parses text as if it were the content of a file.
  void LoadString(std::string_view text);

  // Section names in order of first appearance, the default section first; with a non-empty
  // pattern (a regular expression of inidoc/pattern.h, an unanchored search) only the names it
  // matches, each byte that is not UTF-8 matched as one character U+FFFD. An invalid pattern
  // matches nothing.
  std::vector<std::string> GetNames(const std::string& pattern) const;
  // Keys of a section ("" is the default section) in acceptance order, filtered like GetNames.
  std::vector<std::string> GetNameKeys(const std::string& name, const std::string& pattern) const;
  // The stored value, or "" when the section or the key is absent.
  std::string GetString(const std::string& name, const std::string& key) const;
  // The document as INI text that loads back into the same sections, keys, values and orders.
  std::string String() const;

 private:
  void parse();

  std::string data;
  std::map<std::string, std::map<std::string, std::string>> dataMap;
  std::vector<std::string> nameList;
  std::map<std::string, std::vector<std::string>> dataKeyList;
  std::string commonField = "BuiltCommon";
};

}  // namespace inidoc

#endif  // INIDOC_INIDOC_H_
