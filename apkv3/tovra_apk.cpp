// tovra-apk: writes and reads apk v3 packages and signed indexes, for tovra's OpenWrt packages.
//   tovra-apk package --files DIR --output FILE --mtime SECONDS [--info KEY:VALUE]...
//                   [--script KIND:FILE]... [--trigger GLOB]... [--replaces-priority N]
//   tovra-apk index   --output FILE [--sign-key PEM] [--description TEXT] PACKAGE...
//   tovra-apk dump [--key PEM]... FILE        the tree as text; checks every file's hash
//   tovra-apk verify --key PEM INDEX [PACKAGE...]
//                   the index's signature by the key, and each package named in it by its
//                   identity, its files' hashes checked
//   tovra-apk extract [--scripts DIR] PACKAGE DEST
//   tovra-apk keyid PEM
// The modes of a package's files are those of DIR (the caller sets them); every path belongs to
// root. Exit status: 0 done, 1 failed (the reason on stderr), 2 wrong usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apkv3/adb.h"
#include "apkv3/index.h"
#include "apkv3/package.h"
#include "apkv3/schema.h"

namespace apkv3 {
namespace {

// The option sets passed to ParseArgs in Main must be kept in step with this text.
constexpr const char* kUsage =
    "usage: tovra-apk package --files DIR --output FILE --mtime SECONDS [--info KEY:VALUE]...\n"
    "                       [--script KIND:FILE]... [--trigger GLOB]... [--replaces-priority N]\n"
    "       tovra-apk index   --output FILE [--sign-key PEM] [--description TEXT] PACKAGE...\n"
    "       tovra-apk dump [--key PEM]... FILE\n"
    "       tovra-apk verify --key PEM INDEX [PACKAGE...]\n"
    "       tovra-apk extract [--scripts DIR] PACKAGE DEST\n"
    "       tovra-apk keyid PEM\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// Returns the exit status along with the message, so a command can end with "return Fail(...)".
int Fail(const std::string& text) {
  std::cerr << "tovra-apk: " << text << "\n";
  return 1;
}

// The command line after the command: options with a value, by name, and the other words.
struct Args {
  // A multimap keeps every use of a repeated option, and equal keys stay in the order they were
  // given.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> words;
  // An absent option reads as an empty string, just like one given an empty value, so callers test
  // for empty() to see whether it was set.
  std::string Get(const std::string& name) const {
    auto found = options.find(name);
    return found == options.end() ? "" : found->second;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = options.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

// Starts at 2, past the program and the command. An option takes the next word as its value
// whatever that word looks like, even one starting with "--". An option outside known, or one at
// the end with no value, makes the whole line wrong usage. A word with a single dash counts as a
// plain word.
bool ParseArgs(int argc, char** argv, const std::set<std::string>& known, Args& args) {
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      if (!known.count(word) || i + 1 >= argc) return false;
      args.options.emplace(word, argv[++i]);
    } else {
      args.words.push_back(word);
    }
  }
  return true;
}

bool ReadText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Writes beside the target and then renames over it, so a reader of path does not meet a
// half-written file. The inner scope closes the stream, and so flushes its buffer, before the
// rename.
bool WriteText(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Digits only, so a sign or a space is refused before std::stoull could accept it. The limit of 19
// digits keeps the value within 64 bits: the largest, 9999999999999999999, is below
// 18446744073709551615, so the conversion cannot overflow and throw.
bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
    return false;
  out = std::stoull(text);
  return true;
}

// Two digits make a byte: "0aFF" gives 0x0a and 0xff. The digits are checked first, so std::stoi
// has no bad input to throw on. An empty text passes and gives no bytes.
bool ParseHex(const std::string& text, std::string& out) {
  if (text.size() % 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return true;
}

Error AddInfo(const std::string& option, PackageInfo& info) {
  // Splits at the first colon only, so the value may contain colons of its own.
  size_t colon = option.find(':');
  if (colon == std::string::npos) return "--info " + option + ": not KEY:VALUE";
  std::string key = option.substr(0, colon), value = option.substr(colon + 1);
  // Slots are numbered from 1, which leaves 0 to mean that no name matched.
  uint32_t slot = 0;
  for (uint32_t i = 1; i <= kInfoSlots; ++i) {
    if (key == kInfoNames[i]) slot = i;
  }
  if (slot == 0 || slot == kInfoHashes || slot == kInfoInstalledSize || slot == kInfoFileSize)
    return "--info " + key + ": not a field a package is given";
  if (slot == kInfoRepoCommit) {
    if (!ParseHex(value, info.text[slot])) return "--info repo-commit: not hex";
  } else if (slot == kInfoBuildTime || slot == kInfoProviderPriority || slot == kInfoLayer) {
    if (!ParseNumber(value, info.number[slot])) return "--info " + key + ": not a number";
  } else if (slot >= kInfoDepends && slot <= kInfoRecommends) {
    // The range covers depends (15), provides (16) and recommends (19). The value is a list
    // separated by white space, and a repeated --info for the same key adds to the list, where the
    // text and number fields are overwritten by the later one.
    std::istringstream words(value);
    std::string word;
    while (words >> word) {
      Dependency dep;
      if (!ParseDependency(word, dep))
        return "--info " + key + ": '" + word + "' is not a dependency";
      info.deps[slot].push_back(dep);
    }
  } else if (slot == kInfoTags) {
    std::istringstream words(value);
    std::string word;
    while (words >> word) info.tags.push_back(word);
  } else {
    if (value.find('\n') != std::string::npos) return "--info " + key + ": more than one line";
    info.text[slot] = value;
  }
  return std::nullopt;
}

int MakePackage(const Args& args) {
  std::string files = args.Get("--files"), output = args.Get("--output");
  PackageContents contents;
  // --mtime is required: when it is absent, Get gives an empty string, which ParseNumber refuses.
  // Plain words are refused too, as this command takes options only.
  if (files.empty() || output.empty() || !args.words.empty() ||
      !ParseNumber(args.Get("--mtime"), contents.mtime))
    return Usage();
  if (Error error = ReadTree(files, contents.entries)) return Fail(*error);
  for (const std::string& info : args.All("--info")) {
    if (Error error = AddInfo(info, contents.info)) return Fail(*error);
  }
  for (const std::string& script : args.All("--script")) {
    // Without a colon, substr(0, npos) is the whole word, which could still match a kind. That is
    // why the test below looks at colon as well as at slot, and has to come before the file name
    // is cut out after the colon.
    size_t colon = script.find(':');
    uint32_t slot = 0;
    for (uint32_t i = 1; i <= kScriptSlots; ++i) {
      if (script.substr(0, colon) == kScriptNames[i]) slot = i;
    }
    if (colon == std::string::npos || slot == 0)
      return Fail("--script " + script + ": not KIND:FILE");
    // Each kind has one slot, so a second script of the same kind replaces the first.
    if (!ReadText(script.substr(colon + 1), contents.scripts[slot]))
      return Fail(script.substr(colon + 1) + ": cannot be read");
  }
  contents.triggers = args.All("--trigger");
  // Optional, unlike --mtime: when not given, the field keeps the value PackageContents starts
  // with.
  if (!args.Get("--replaces-priority").empty() &&
      !ParseNumber(args.Get("--replaces-priority"), contents.replacesPriority))
    return Usage();
  // The package is built whole in memory, so an error in its contents is reported before the
  // output path is touched.
  std::string bytes;
  if (Error error = WritePackage(contents, bytes)) return Fail(*error);
  if (!WriteText(output, bytes)) return Fail(output + ": cannot be written");
  return 0;
}

int MakeIndex(const Args& args) {
  std::string output = args.Get("--output"), key = args.Get("--sign-key");
  if (output.empty() || args.words.empty()) return Usage();
  std::vector<IndexInput> packages;
  for (const std::string& path : args.words) {
    IndexInput input;
    if (Error error = ReadAdbFile(path, input.bytes, input.file)) return Fail(*error);
    // Every input passes its own check before the index is built, so one bad package stops the
    // command with no index written.
    if (Error error = CheckPackage(input.file)) return Fail(path + ": " + *error);
    packages.push_back(std::move(input));
  }
  AdbFile index;
  if (Error error = WriteIndex(packages, args.Get("--description"), index)) return Fail(*error);
  // Signing comes after WriteIndex has filled the index and before SerializeBlocks turns it into
  // bytes. Without --sign-key the index is written unsigned.
  if (!key.empty()) {
    if (Error error = SignIndex(index, key)) return Fail(*error);
  }
  std::string bytes;
  if (Error error = Compress(SerializeBlocks(index), bytes)) return Fail(*error);
  if (!WriteText(output, bytes)) return Fail(output + ": cannot be written");
  return 0;
}

int Dump(const Args& args) {
  if (args.words.size() != 1) return Usage();
  std::string bytes;
  AdbFile file;
  if (Error error = ReadAdbFile(args.words[0], bytes, file)) return Fail(*error);
  std::vector<SigStatus> status;
  // The statuses are only shown in the text: an untrusted signature does not make dump fail.
  if (Error error = CheckSignatures(file, args.All("--key"), status)) return Fail(*error);
  std::cout << DumpTree(file, status);
  // Checked after printing, so the tree of a package with a wrong hash can still be read, though
  // the exit status is 1. Other schemas skip this check.
  if (file.schema == kSchemaPackage) {
    if (Error error = CheckPackage(file)) return Fail(args.words[0] + ": " + *error);
  }
  return 0;
}

int Verify(const Args& args) {
  std::string key = args.Get("--key");
  if (key.empty() || args.words.empty()) return Usage();
  std::string bytes;
  AdbFile index;
  const std::string& indexPath = args.words[0];
  if (Error error = ReadAdbFile(indexPath, bytes, index)) return Fail(*error);
  if (index.schema != kSchemaIndex) return Fail(indexPath + ": not an index");
  std::vector<SigStatus> status;
  if (Error error = CheckSignatures(index, {key}, status)) return Fail(*error);
  // One verified signature is enough, whatever the other blocks came to. An index with no status
  // at all stays untrusted. This is settled before any package entry is read from the index.
  bool trusted = false;
  for (SigStatus s : status) trusted = trusted || s == SigStatus::kVerified;
  if (!trusted) return Fail(indexPath + ": UNTRUSTED signature (no signature by " + key + ")");
  std::cout << indexPath << ": signature good\n";
  AdbView view(index.payload);
  std::set<std::string> identities;
  for (Tag entry : view.Slots(view.Field(view.Root(), kIndexPackages))) {
    // Entries whose hash is absent or not 32 bytes long are left out, so no package can match
    // through them. The set holds its own copies of the hashes, and the index is not used again
    // once bytes is reused for the packages below.
    if (auto hash = view.Blob(view.Field(entry, kInfoHashes)); hash && hash->size() == 32)
      identities.emplace(*hash);
  }
  // Word 0 is the index itself; with no further words only the signature is checked. The first
  // failing package ends the run, after the good ones before it have been printed.
  for (size_t i = 1; i < args.words.size(); ++i) {
    AdbFile package;
    if (Error error = ReadAdbFile(args.words[i], bytes, package)) return Fail(*error);
    // Both checks are needed: the identity ties the package to the signed index, while
    // CheckPackage sees only the package and knows nothing of the index.
    if (!identities.count(PackageIdentity(package)))
      return Fail(args.words[i] + ": ADB integrity error (not in the index by its identity)");
    if (Error error = CheckPackage(package)) return Fail(args.words[i] + ": " + *error);
    std::cout << args.words[i] << ": in the index, files good\n";
  }
  return 0;
}

int Extract(const Args& args) {
  if (args.words.size() != 2) return Usage();
  std::string bytes;
  AdbFile file;
  if (Error error = ReadAdbFile(args.words[0], bytes, file)) return Fail(*error);
  // Without --scripts the last argument is an empty string.
  if (Error error = ExtractPackage(file, args.words[1], args.Get("--scripts")))
    return Fail(args.words[0] + ": " + *error);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  Args args;
  // Each command passes its own set of options, so one that belongs to another command is wrong
  // usage: "dump --output x" returns 2.
  if (command == "package") {
    if (!ParseArgs(argc, argv,
                   {"--files", "--output", "--mtime", "--info", "--script", "--trigger",
                    "--replaces-priority"},
                   args))
      return Usage();
    return MakePackage(args);
  }
  if (command == "index") {
    if (!ParseArgs(argc, argv, {"--output", "--sign-key", "--description"}, args)) return Usage();
    return MakeIndex(args);
  }
  if (command == "dump") {
    if (!ParseArgs(argc, argv, {"--key"}, args)) return Usage();
    return Dump(args);
  }
  if (command == "verify") {
    if (!ParseArgs(argc, argv, {"--key"}, args)) return Usage();
    return Verify(args);
  }
  if (command == "extract") {
    if (!ParseArgs(argc, argv, {"--scripts"}, args)) return Usage();
    return Extract(args);
  }
  // Takes exactly one word and no options, so it bypasses ParseArgs. Any other count falls through
  // to Usage, as an unknown command does.
  if (command == "keyid" && argc == 3) {
    std::string id;
    if (Error error = KeyId(argv[2], id)) return Fail(*error);
    std::cout << id << "\n";
    return 0;
  }
  return Usage();
}

}  // namespace
}  // namespace apkv3

int main(int argc, char** argv) { return apkv3::Main(argc, argv); }
