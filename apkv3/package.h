#ifndef APKV3_PACKAGE_H_
#define APKV3_PACKAGE_H_

// An apk v3 package: what it is made of (PackageContents), written byte for byte the same for the
// same contents (WritePackage), checked against its own hashes (CheckPackage) and unpacked
// (ExtractPackage).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apkv3/adb.h"

namespace apkv3 {

struct Acl {
  uint32_t mode = 0755;
  std::string user = "root";
  std::string group = "root";
};

// One path of the package's tree. The root directory is the directory of path "".
struct Entry {
  enum class Kind { kDir, kFile, kSymlink };
  std::string path;  // relative to the root, no leading or trailing '/'
  Kind kind = Kind::kFile;
  Acl acl;
  std::string content;  // a file's bytes, a symbolic link's target
  // Files with the same non-zero inode are hard links of one file; the first in the
  // package's order carries the content.
  uint64_t inode = 0;
};

struct Dependency {
  std::string name;
  std::string version;
  uint32_t match = 0;  // DepMatch bits; 0 with a version means equal
};

// The package's info, by pkginfo slot (schema.h): texts (repo-commit as its bytes), numbers,
// dependency lists and tags. hashes and installed-size are the writer's.
struct PackageInfo {
  std::map<uint32_t, std::string> text;
  std::map<uint32_t, uint64_t> number;
  std::map<uint32_t, std::vector<Dependency>> deps;
  std::vector<std::string> tags;
};

struct PackageContents {
  PackageInfo info;
  std::vector<Entry> entries;
  uint64_t mtime = 0;                       // every file's time stamp
  std::map<uint32_t, std::string> scripts;  // by script slot (schema.h)
  std::vector<std::string> triggers;
  uint64_t replacesPriority = 0;
};

// Parses "[!]NAME[OP VERSION]"; false when the text is not one.
[[nodiscard]] bool ParseDependency(const std::string& text, Dependency& out);

// The package's uncompressed form (its blocks, from "ADB." on).
[[nodiscard]] Error WritePackagePlain(const PackageContents& contents, std::string& plain);
// The package file, compressed as apk compresses it.
[[nodiscard]] Error WritePackage(const PackageContents& contents, std::string& file);

// Reads a package or index file into its blocks.
[[nodiscard]] Error ReadAdbFile(const std::string& path, std::string& bytes, AdbFile& out);

// Checks a package's DATA blocks against its tree: one for each file with content, in order,
// each of the file's size and hash.
[[nodiscard]] Error CheckPackage(const AdbFile& file);

// Writes the package's tree under DEST (which must exist) with its modes, and each of its
// scripts as SCRIPTS/NAME when SCRIPTS is not empty. Checks the package first.
[[nodiscard]] Error ExtractPackage(const AdbFile& file, const std::string& dest,
                                   const std::string& scripts);

// The entries of the directory tree at DIR, with its modes (mode & 07777) and hard links,
// owned by root.
[[nodiscard]] Error ReadTree(const std::string& dir, std::vector<Entry>& out);

}  // namespace apkv3

#endif  // APKV3_PACKAGE_H_
