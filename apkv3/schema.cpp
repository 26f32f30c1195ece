/*
 * Describes the layout of packages and indexes as tables and prints their payload as YAML-like
 * text. DumpTree picks the table for the file's schema and hands the root to ObjectLines, which
 * pairs each slot with a field and calls ValueLines; that calls back into ObjectLines for nested
 * objects and lists of them. A field's place in its table is its slot number, so inserting or
 * moving a row relabels the values after it. DependencyText turns match bits back into the
 * operators ParseDependency reads.
 */
#include "apkv3/schema.h"

#include <cstdio>
#include <string_view>

namespace apkv3 {

// Indexed by slot, hence the empty name at 0. ExtractPackage uses these as file names; their order
// must agree with kScripts.
const char* const kScriptNames[kScriptSlots + 1] = {
    "",           "trigger",       "pre-install", "post-install",
    "pre-deinstall", "post-deinstall", "pre-upgrade", "post-upgrade"};

// Indexed by slot as well, in the same order as the fields of kInfo.
const char* const kInfoNames[kInfoSlots + 1] = {
    "",           "name",          "version",     "hashes",         "description",
    "arch",       "license",       "origin",      "maintainer",     "url",
    "repo-commit", "build-time",   "installed-size", "file-size",   "provider-priority",
    "depends",    "provides",      "replaces",    "install-if",     "recommends",
    "layer",      "tags"};

namespace {

// The kind decides how a value is printed: kMstr may span several lines, kHex is for raw bytes,
// kOct for modes, and kDep puts a whole dependency object on one line.
enum class Kind { kStr, kMstr, kHex, kInt, kOct, kObj, kArr, kDep };

// Declared ahead because Type points to a Schema, whose fields in turn hold a Type.
struct Schema;
struct Type {
  Kind kind;
  const Schema* schema = nullptr;  // kObj, and kArr of objects
  Kind item = Kind::kStr;          // kArr: the items' kind
};
struct Field {
  const char* name;
  Type type;
};
// Fields by slot, from slot 1.
struct Schema {
  std::vector<Field> fields;
};

const Schema kAcl{{{"mode", {Kind::kOct}},
                   {"user", {Kind::kStr}},
                   {"group", {Kind::kStr}},
                   {"xattrs", {Kind::kArr, nullptr, Kind::kHex}}}};
// The target is hex because it starts with a binary kind: a symbolic link to "a" holds the bytes
// 00 A0 61.
const Schema kFile{{{"name", {Kind::kStr}},
                    {"acl", {Kind::kObj, &kAcl}},
                    {"size", {Kind::kInt}},
                    {"mtime", {Kind::kInt}},
                    {"hash", {Kind::kHex}},
                    {"target", {Kind::kHex}}}};
const Schema kDir{{{"name", {Kind::kStr}},
                   {"acl", {Kind::kObj, &kAcl}},
                   {"files", {Kind::kArr, &kFile, Kind::kObj}}}};
const Schema kScripts{{{"trigger", {Kind::kMstr}},
                       {"pre-install", {Kind::kMstr}},
                       {"post-install", {Kind::kMstr}},
                       {"pre-deinstall", {Kind::kMstr}},
                       {"post-deinstall", {Kind::kMstr}},
                       {"pre-upgrade", {Kind::kMstr}},
                       {"post-upgrade", {Kind::kMstr}}}};
// Stands before kInfo, which copies it into its five dependency fields.
const Type kDeps{Kind::kArr, nullptr, Kind::kDep};
const Schema kInfo{{{"name", {Kind::kStr}},
                    {"version", {Kind::kStr}},
                    {"hashes", {Kind::kHex}},
                    {"description", {Kind::kStr}},
                    {"arch", {Kind::kStr}},
                    {"license", {Kind::kStr}},
                    {"origin", {Kind::kStr}},
                    {"maintainer", {Kind::kStr}},
                    {"url", {Kind::kStr}},
                    {"repo-commit", {Kind::kHex}},
                    {"build-time", {Kind::kInt}},
                    {"installed-size", {Kind::kInt}},
                    {"file-size", {Kind::kInt}},
                    {"provider-priority", {Kind::kInt}},
                    {"depends", kDeps},
                    {"provides", kDeps},
                    {"replaces", kDeps},
                    {"install-if", kDeps},
                    {"recommends", kDeps},
                    {"layer", {Kind::kInt}},
                    {"tags", {Kind::kArr, nullptr, Kind::kStr}}}};
const Schema kPackage{{{"info", {Kind::kObj, &kInfo}},
                       {"paths", {Kind::kArr, &kDir, Kind::kObj}},
                       {"scripts", {Kind::kObj, &kScripts}},
                       {"triggers", {Kind::kArr, nullptr, Kind::kStr}},
                       {"replaces-priority", {Kind::kInt}}}};
// Each package of an index has the layout of a package's own info, so both use kInfo.
const Schema kIndex{{{"description", {Kind::kStr}},
                     {"packages", {Kind::kArr, &kInfo, Kind::kObj}},
                     {"pkgname-spec", {Kind::kStr}}}};

// A one-line text as YAML shows it: plain unless a plain scalar would read otherwise.
std::string Scalar(std::string_view text) {
  // The test for empty text comes first, as front() and back() need at least one character; an
  // empty text is shown as ''.
  bool quote = text.empty() || text.front() == ' ' || text.back() == ' ' ||
               std::string_view("!&*-?:,[]{}#|>@`%'\"").find(text.front()) != std::string_view::npos ||
               text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos;
  if (!quote) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Inside single quotes YAML writes a quote twice, so 'a' with its own quotes becomes '''a'''.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

using Lines = std::vector<std::string>;

// FIRST goes before the first line and REST before the others; a list passes "  - " and four
// spaces, so an item's later lines align with its first.
void Indent(const Lines& lines, const std::string& first, const std::string& rest, Lines& out) {
  for (size_t i = 0; i < lines.size(); ++i) out.push_back((i == 0 ? first : rest) + lines[i]);
}

Lines ObjectLines(const AdbView& view, Tag tag, const Schema& schema);

std::string DepText(const AdbView& view, Tag tag) {
  auto text = [&](uint32_t slot) {
    auto blob = view.Blob(view.Field(tag, slot));
    return blob ? std::string(*blob) : std::string();
  };
  // A missing match reads as 0, which DependencyText shows as "=" when there is a version.
  uint32_t match = static_cast<uint32_t>(view.Int(view.Field(tag, kDepMatch)).value_or(0));
  return DependencyText(text(kDepName), text(kDepVersion), match);
}

// The lines of one value of kind KIND after "NAME:" (the first line continues that line).
bool ValueLines(const AdbView& view, Tag tag, const Type& type, Lines& out) {
  switch (type.kind) {
    case Kind::kStr:
    case Kind::kHex:
    case Kind::kMstr: {
      auto blob = view.Blob(tag);
      if (!blob || blob->empty()) return false;
      if (type.kind == Kind::kHex) {
        out.push_back(" " + Hex(*blob));
      } else if (type.kind == Kind::kStr || blob->find('\n') == std::string_view::npos) {
        out.push_back(" " + Scalar(*blob));
      } else {
        bool ends = blob->back() == '\n';
        // "|" keeps the final newline and "|-" says there is none: "a\nb\n" gives " |", "  a", "
        // b", while "a\nb" gives " |-" and the same two lines.
        out.push_back(ends ? " |" : " |-");
        std::string_view rest = *blob;
        while (!rest.empty()) {
          size_t end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          std::string indented;
          // A blank line stays quite empty, without trailing spaces.
          if (!line.empty()) indented.append("  ").append(line);
          out.push_back(indented);
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
      }
      return true;
    }
    case Kind::kInt:
    case Kind::kOct: {
      auto value = view.Int(tag);
      if (!value) return false;
      char text[32];
      // The leading 0 marks octal: the value 493 is shown as 0755.
      std::snprintf(text, sizeof text, type.kind == Kind::kOct ? " 0%llo" : " %llu",
                    static_cast<unsigned long long>(*value));
      out.push_back(text);
      return true;
    }
    case Kind::kDep:
      out.push_back(" " + Scalar(DepText(view, tag)));
      return true;
    case Kind::kObj: {
      Lines lines = ObjectLines(view, tag, *type.schema);
      if (lines.empty()) return false;
      // The empty first line ends the "NAME:" line, and the object's fields follow two spaces
      // further in.
      out.push_back("");
      Indent(lines, "  ", "  ", out);
      return true;
    }
    case Kind::kArr: {
      std::vector<Tag> items = view.Slots(tag);
      if (items.empty()) return false;
      out.push_back(" # " + std::to_string(items.size()) + " items");
      for (Tag item : items) {
        Lines lines;
        if (type.item == Kind::kObj) {
          lines = ObjectLines(view, item, *type.schema);
        } else {
          Lines value;
          // A single value starts with the space that would follow "NAME:", which an item after "-
          // " must lose. Taking only value[0] is enough because the tables use text, hex and
          // dependency items, each of one line.
          if (ValueLines(view, item, {type.item}, value)) lines = {value[0].substr(1)};
        }
        // An item with nothing to show still gets a line, so the list agrees with the count above
        // it.
        if (lines.empty()) lines = {"{}"};
        Indent(lines, "  - ", "    ", out);
      }
      return true;
    }
  }
  return false;
}

// Slots that are NULL or lie beyond the table are left out.
Lines ObjectLines(const AdbView& view, Tag tag, const Schema& schema) {
  Lines out;
  std::vector<Tag> slots = view.Slots(tag);
  for (size_t i = 0; i < slots.size() && i < schema.fields.size(); ++i) {
    Lines value;
    if (slots[i] == kNull || !ValueLines(view, slots[i], schema.fields[i].type, value)) continue;
    // value[0] already brings its own space, or is empty for a nested object, so only the colon is
    // added.
    out.push_back(schema.fields[i].name + std::string(":") + value[0]);
    out.insert(out.end(), value.begin() + 1, value.end());
  }
  return out;
}

}  // namespace

std::string DependencyText(const std::string& name, const std::string& version, uint32_t match) {
  std::string out = (match & kConflict) ? "!" + name : name;
  // Without a version the ordering bits are dropped, so "!foo", parsed with all three of them set,
  // prints as "!foo" again.
  if (version.empty()) return out;
  uint32_t op = match & ~kConflict;
  if (op == 0) op = kEqual;
  const char* text = "=";
  switch (op) {
    case kLess: text = "<"; break;
    case kLess | kEqual: text = "<="; break;
    // ParseDependency gives these three bits for "<~", as its "~" includes kEqual.
    case kLess | kEqual | kFuzzy: text = "<~"; break;
    case kEqual | kFuzzy: text = "~"; break;
    case kGreater | kEqual: text = ">="; break;
    case kGreater | kEqual | kFuzzy: text = ">~"; break;
    case kGreater: text = ">"; break;
    case kGreater | kLess: text = "><"; break;
    default: break;
  }
  return out + text + version;
}

// The payload must hold at least two bytes, since the first two are shown as compat and ver. A
// schema that is neither package nor index gets no tree, only the header, signature and data block
// lines.
std::string DumpTree(const AdbFile& file, const std::vector<SigStatus>& status) {
  char line[128];
  std::snprintf(line, sizeof line, "#%%SCHEMA: %08X\n", file.schema);
  std::string out = line;
  AdbView view(file.payload);
  std::snprintf(line, sizeof line, "# ADB block, size: %zu, compat: %u, ver: %u\n",
                file.payload.size(), static_cast<unsigned char>(file.payload[0]),
                static_cast<unsigned char>(file.payload[1]));
  out += line;
  const Schema* schema = file.schema == kSchemaPackage ? &kPackage
                         : file.schema == kSchemaIndex ? &kIndex
                                                        : nullptr;
  if (schema) {
    for (const std::string& text : ObjectLines(view, view.Root(), *schema)) out += text + "\n";
  }
  for (size_t i = 0; i < file.sigs.size(); ++i) {
    const std::string& sig = file.sigs[i];
    // The two bytes shown as v and h must be there before they are read.
    if (sig.size() < 2) {
      out += "# sig (too short)\n";
      continue;
    }
    std::snprintf(line, sizeof line, "# sig v%02x h%02x ", static_cast<unsigned char>(sig[0]),
                  static_cast<unsigned char>(sig[1]));
    constexpr size_t kShown = 54;
    // At most 54 bytes after those two are shown: a 72-byte block has 70 of them, so it is cut and
    // marked with "..".
    out += line + Hex(std::string_view(sig).substr(2, kShown)) + (sig.size() - 2 > kShown ? ".." : "");
    // STATUS runs parallel to the SIG blocks. A block without a status counts as unverified, so an
    // empty vector marks each full block UNTRUSTED.
    bool verified = i < status.size() && status[i] == SigStatus::kVerified;
    out += verified ? ": OK\n" : ": UNTRUSTED signature\n";
  }
  // The size shown is 8 more than the content: 100 bytes appear as 108.
  for (const DataBlock& data : file.data)
    out += "# data block, size: " + std::to_string(8 + data.content.size()) + "\n";
  return out;
}

}  // namespace apkv3
