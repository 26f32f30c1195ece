#include "inidoc/inidoc.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "inidoc/pattern.h"
#include "inidoc/read_file.h"
#include "inidoc/unicode_space.h"

namespace inidoc {

namespace {

std::vector<std::string> filterNames(const std::vector<std::string>& names,
                                     const std::string& pattern) {
  if (pattern.empty()) return names;
  std::vector<std::string> matched;
  const std::optional<Pattern> filter = Pattern::Compile(pattern);
  if (!filter) return matched;
  // A name saved in another encoding is matched as the rest of the text rules read it, each
  // byte that is not UTF-8 one character.
  for (const std::string& name : names) {
    if (filter->Search(name)) matched.push_back(name);
  }
  return matched;
}

// The white space "\s" of a pattern: a value that begins or ends with one is quoted so the
// parser's trim keeps it. Other Unicode spaces are not covered and are lost on a reload.
bool isEdgeSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

bool isQuoted(std::string_view value) {
  return value.size() >= 2 && isQuote(value.front()) && value.front() == value.back();
}

}  // namespace

std::optional<std::string> IniDocument::LoadFile(const std::string& path) {
  FileText file = ReadFile(path);
  if (file.error) return file.error;
  LoadString(file.text);
  return std::nullopt;
}

void IniDocument::LoadString(std::string_view text) {
  // Editors such as Windows Notepad start a UTF-8 file with a byte-order mark. It is not
  // whitespace, so left in place it would turn a first line "[common]" into a line without a
  // separator, skipped, and the section's keys would land in the section before it.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  data = std::string(TrimSpace(text));
  parse();
}

void IniDocument::parse() {
  std::map<std::string, std::map<std::string, std::string>> sections;
  // A second load starts a fresh order, so the lists always describe the maps.
  nameList.clear();
  dataKeyList.clear();

  std::map<std::string, std::string>* keys = &sections[commonField];
  nameList.push_back(commonField);
  std::string current = commonField;
  std::vector<std::string>* keyList = nullptr;

  const std::string_view text = data;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, eol - pos));
    pos = eol + 1;

    if (line.size() < 3 || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty()) continue;
      current = std::string(name);
      const auto [it, added] = sections.try_emplace(current);
      keys = &it->second;
      if (added) nameList.push_back(current);
      keyList = nullptr;
      continue;
    }

    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(' ');
    if (sep == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, sep));
    if (key.empty()) continue;
    const auto [it, added] = keys->try_emplace(std::string(key));
    if (!added) continue;

    std::string_view value = TrimSpace(line.substr(sep + 1));
    if (isQuoted(value)) value = value.substr(1, value.size() - 2);
    it->second = std::string(value);
    if (keyList == nullptr) keyList = &dataKeyList[current];
    keyList->push_back(it->first);
  }

  dataMap = std::move(sections);
}

std::vector<std::string> IniDocument::GetNames(const std::string& pattern) const {
  return filterNames(nameList, pattern);
}

std::vector<std::string> IniDocument::GetNameKeys(const std::string& name,
                                                  const std::string& pattern) const {
  const auto it = dataKeyList.find(name.empty() ? commonField : name);
  if (it == dataKeyList.end()) return {};
  return filterNames(it->second, pattern);
}

std::string IniDocument::GetString(const std::string& name, const std::string& key) const {
  const auto section = dataMap.find(name.empty() ? commonField : name);
  if (section == dataMap.end()) return "";
  const auto it = section->second.find(key);
  if (it == section->second.end()) return "";
  return it->second;
}

std::string IniDocument::String() const {
  std::string out;
  for (const std::string& name : nameList) {
    if (name != commonField) {
      if (!out.empty()) out += "\n\n";
      out += '[';
      out += name;
      out += ']';
    }
    const auto keyList = dataKeyList.find(name);
    if (keyList == dataKeyList.end()) continue;
    const auto section = dataMap.find(name);
    if (section == dataMap.end()) continue;
    for (const std::string& key : keyList->second) {
      const auto entry = section->second.find(key);
      const std::string_view value =
          entry == section->second.end() ? std::string_view() : std::string_view(entry->second);
      if (!out.empty()) out += '\n';
      out += key;
      if (!value.empty() && (isEdgeSpace(value.front()) || isEdgeSpace(value.back()))) {
        out += " = \"";
        out += value;
        out += '"';
      } else if (isQuoted(value)) {
        const char wrap = value.front() == '"' ? '`' : '"';
        out += " = ";
        out += wrap;
        out += value;
        out += wrap;
      } else {
        out += " = ";
        out += value;
      }
    }
  }
  return out;
}

}  // namespace inidoc
