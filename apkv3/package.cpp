/*
 * Turns a package's contents into its blocks, checks the blocks of a package against its tree, and
 * unpacks them. On the way out, WritePackagePlain groups the entries by directory, puts info,
 * tree, scripts and triggers through one AdbWriter, and sets the id last, once the payload is
 * complete. On the way in, ExtractPackage runs CheckPackage before an Unpacker walks the tree.
 * Both directions share one rule: DATA blocks follow the tree's order, numbered from 1 by
 * directory and file, with none for empty files, symbolic links or repeated hard links.
 */
#include "apkv3/package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "apkv3/schema.h"
#include "apkv3/version.h"

namespace apkv3 {
namespace {

constexpr uint16_t kTargetHardLink = 0x8000;
constexpr uint16_t kTargetSymlink = 0xA000;

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// A link's target is its 16-bit kind followed by the raw path; Unpacker::File takes the two apart
// again.
std::string Target(uint16_t kind, std::string_view rest) {
  std::string out;
  PutU16(out, kind);
  out.append(rest);
  return out;
}

// "usr/bin" gives "usr", and "usr" gives "", which is the root's own path, so a lookup of the
// parent works for top-level names too.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Versions go through CompareVersions because a plain text order would put "1.10" before "1.9".
bool LessDependency(const Dependency& a, const Dependency& b) {
  if (a.name != b.name) return a.name < b.name;
  if (!a.version.empty() && !b.version.empty()) {
    int order = CompareVersions(a.version, b.version);
    if (order != 0) return order < 0;
  }
  return a.match < b.match;
}
bool SameDependency(const Dependency& a, const Dependency& b) {
  return a.name == b.name && a.version == b.version && a.match == b.match;
}

// The objects are written in the order given; only the array of their tags is sorted.
Tag WriteDependencies(AdbWriter& w, std::vector<Dependency> deps) {
  std::vector<std::pair<Dependency, Tag>> items;
  for (const Dependency& dep : deps) {
    Tag name = w.Blob(dep.name);
    Tag version = w.Blob(dep.version);
    // A match of 0 is stored as NULL, which with a version still means equal.
    Tag match = dep.match ? w.Int(dep.match) : kNull;
    items.emplace_back(dep, w.Object({name, version, match}));
  }
  // A stable sort keeps dependencies that compare alike in the order given, so the same input
  // gives the same bytes.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return LessDependency(a.first, b.first); });
  std::vector<Tag> tags;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && SameDependency(items[i].first, items[i - 1].first)) continue;
    tags.push_back(items[i].second);
  }
  return w.Array(tags);
}

Tag WriteAcl(AdbWriter& w, const Acl& acl) {
  // Only the permission, setuid, setgid and sticky bits are kept: a full st_mode of 0100644
  // becomes 0644.
  Tag mode = w.Int(acl.mode & 07777);
  Tag user = w.Blob(acl.user);
  Tag group = w.Blob(acl.group);
  return w.Object({mode, user, group});
}

// Both members point into the caller's PackageContents, whose entries must stay in place while the
// map is in use.
struct Dir {
  const Entry* entry;
  std::vector<const Entry*> files;
};

}  // namespace

// The name ends at the first operator character, the run of operator characters gives the match
// bits, and the rest is the version: "foo>=1.2" gives "foo", kGreater | kEqual and "1.2". On
// false, OUT may be partly filled.
bool ParseDependency(const std::string& text, Dependency& out) {
  out = Dependency{};
  size_t at = 0;
  bool conflict = !text.empty() && text[0] == '!';
  if (conflict) at = 1;
  size_t op = text.find_first_of("<>=~", at);
  out.name = text.substr(at, op == std::string::npos ? std::string::npos : op - at);
  if (out.name.empty()) return false;
  for (char c : out.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("._+-,:/[]").find(c) == std::string_view::npos)
      return false;
  }
  if (op != std::string::npos) {
    size_t end = text.find_first_not_of("<>=~", op);
    // An operator with nothing after it, as in "foo>=", is refused.
    if (end == std::string::npos) return false;
    for (char c : text.substr(op, end - op)) {
      // "~" brings kEqual with it, so "foo~1" and "foo=~1" give the same bits.
      out.match |= c == '<' ? kLess : c == '>' ? kGreater : c == '=' ? kEqual : kFuzzy | kEqual;
    }
    out.version = text.substr(end);
    // Plain equality is held as 0, the form WriteDependencies stores as NULL. With "!foo=1.2" only
    // kConflict is then left, which DependencyText still prints with "=".
    if (out.match == kEqual) out.match = 0;
  } else if (conflict) {
    // A conflict without a version covers every version, so all three orderings are set.
    out.match = kEqual | kLess | kGreater;
  }
  if (conflict) out.match |= kConflict;
  return true;
}

namespace {

// The directories in path order (the root first), each with its other entries by name.
Error GroupByDirectory(const PackageContents& contents, std::map<std::string, Dir>& dirs) {
  // Directories go in first, in a pass of their own, so that a file may stand before its directory
  // in the entries.
  for (const Entry& entry : contents.entries) {
    if (entry.kind == Entry::Kind::kDir && !dirs.emplace(entry.path, Dir{&entry, {}}).second)
      return "path '" + entry.path + "' given twice";
  }
  std::set<std::string> names;
  for (const Entry& entry : contents.entries) {
    if (entry.kind == Entry::Kind::kDir) continue;
    auto dir = dirs.find(Parent(entry.path));
    // The empty path needs its own test, as Parent("") is "" and would find the root.
    if (entry.path.empty() || dir == dirs.end())
      return "path '" + entry.path + "' has no directory of its own in the package";
    if (!names.insert(entry.path).second) return "path '" + entry.path + "' given twice";
    dir->second.files.push_back(&entry);
  }
  for (auto& [path, dir] : dirs) {
    // "usr/lib" needs "usr", and "usr" needs "", so a tree with any entry must include the root.
    // The map sorts a parent before its children, since a prefix sorts first, and
    // Unpacker::Directory relies on that order.
    if (!path.empty() && !dirs.count(Parent(path)))
      return "directory '" + path + "' has no parent directory in the package";
    std::sort(dir.files.begin(), dir.files.end(),
              [](const Entry* a, const Entry* b) { return Base(a->path) < Base(b->path); });
  }
  return std::nullopt;
}

// The info fields given, in slot order; hashes and installed-size are left NULL.
std::vector<Tag> WriteInfo(AdbWriter& w, const PackageInfo& info) {
  std::vector<Tag> slots(kInfoSlots, kNull);
  // Slots count from 1 and the vector from 0, hence slot - 1. When a slot is given in more than
  // one map, text wins over number, and number over deps.
  for (uint32_t slot = 1; slot <= kInfoSlots; ++slot) {
    if (auto text = info.text.find(slot); text != info.text.end()) {
      slots[slot - 1] = w.Blob(text->second);
    } else if (auto number = info.number.find(slot); number != info.number.end()) {
      slots[slot - 1] = w.Int(number->second);
    } else if (auto deps = info.deps.find(slot); deps != info.deps.end()) {
      slots[slot - 1] = WriteDependencies(w, deps->second);
    } else if (slot == kInfoTags && !info.tags.empty()) {
      std::vector<Tag> tags;
      for (const std::string& tag : info.tags) tags.push_back(w.Blob(tag));
      slots[slot - 1] = w.Array(tags);
    }
  }
  return slots;
}

// Writes the file entries of the tree in its order, and collects the DATA blocks of those that
// carry content and the installed size.
struct TreeWriter {
  AdbWriter& w;
  uint64_t mtime;
  std::vector<DataBlock> data;
  uint64_t installedSize = 0;
  std::map<uint64_t, std::string> firstLink;  // inode: the path carrying its content

  // Writes one entry that is not a directory. Of the names sharing an inode, the first in tree
  // order carries the content; a later one gets a target naming that first path. Its size and hash
  // still come from its own content, so a repeated link's Entry must hold the bytes as well.
  Tag File(const Entry& entry, uint32_t pathIndex, uint32_t fileIndex) {
    std::string target;
    bool carries = entry.kind == Entry::Kind::kFile;
    if (entry.kind == Entry::Kind::kSymlink) {
      target = Target(kTargetSymlink, entry.content);
    } else if (entry.inode != 0) {
      auto [first, isNew] = firstLink.emplace(entry.inode, entry.path);
      if (isNew) {
        // Written where apk writes it, though only later links refer to it.
        w.Blob(Target(kTargetHardLink, entry.path));
      } else {
        target = Target(kTargetHardLink, first->second);
        carries = false;
      }
    }
    // These calls run in a different order from the slots of the object below. The slot order is
    // fixed by the schema, and the call order belongs to the output just as the early hard link
    // blob does, so neither should be rearranged to match the other.
    Tag name = w.Blob(Base(entry.path));
    Tag hash =
        entry.kind == Entry::Kind::kFile ? w.Blob(Digest(EVP_sha256(), entry.content)) : kNull;
    Tag targetTag = w.Blob(target);
    Tag mtimeTag = w.Int(mtime);
    Tag size = w.Int(entry.content.size());
    Tag acl = WriteAcl(w, entry.acl);
    if (carries) {
      // Content counts once per inode: a 100-byte file with two names adds 100, not 200.
      installedSize += entry.content.size();
      // An empty file gets no DATA block, and CheckPackage expects none for a size of 0.
      if (!entry.content.empty()) data.push_back({pathIndex, fileIndex, entry.content});
    }
    return w.Object({name, acl, size, mtimeTag, hash, targetTag});
  }
};

}  // namespace

Error WritePackagePlain(const PackageContents& contents, std::string& plain) {
  std::map<std::string, Dir> dirs;
  if (Error error = GroupByDirectory(contents, dirs)) return error;
  if (!contents.info.text.count(kInfoName) || !contents.info.text.count(kInfoVersion))
    return "a package needs a name and a version";
  // Checked before anything is written, since the slot later indexes scriptSlots as slot - 1.
  for (const auto& [slot, text] : contents.scripts) {
    if (slot < 1 || slot > kScriptSlots) return "no script slot " + std::to_string(slot);
  }

  AdbWriter w;
  std::vector<Tag> infoSlots = WriteInfo(w, contents.info);
  Tag replacesPriority = contents.replacesPriority ? w.Int(contents.replacesPriority) : kNull;
  TreeWriter tree{w, contents.mtime, {}, 0, {}};
  std::vector<Tag> paths;
  for (const auto& [path, dir] : dirs) {
    std::vector<Tag> files;
    for (const Entry* entry : dir.files) {
      // Neither the directory nor the file has been pushed yet, so size() + 1 is its own number
      // from 1: the second file of the first directory gets 1 and 2.
      files.push_back(tree.File(*entry, static_cast<uint32_t>(paths.size() + 1),
                                static_cast<uint32_t>(files.size() + 1)));
    }
    Tag name = w.Blob(path);
    Tag acl = WriteAcl(w, dir.entry->acl);
    paths.push_back(w.Object({name, acl, w.Array(files)}));
  }
  uint64_t installedSize = tree.installedSize;
  // A package that has entries or scripts but no content, such as one of empty files, records 1; a
  // size of 0 is left for one with neither.
  if (installedSize == 0 && (!dirs.empty() || !contents.scripts.empty())) installedSize = 1;
  infoSlots[kInfoInstalledSize - 1] = w.Int(installedSize);
  uint32_t hashesAt = 0;
  // Twenty zero bytes hold the place of the id and hashesAt keeps their offset, because the id can
  // be computed only over the finished payload.
  infoSlots[kInfoHashes - 1] = w.UniqueBlob(std::string(20, '\0'), &hashesAt);
  Tag infoTag = w.Object(infoSlots);
  Tag pathsTag = w.Array(paths);
  std::vector<Tag> scriptSlots(kScriptSlots, kNull);
  for (const auto& [slot, text] : contents.scripts) scriptSlots[slot - 1] = w.Blob(text);
  Tag scriptsTag = w.Object(scriptSlots);
  std::vector<Tag> triggers;
  for (const std::string& trigger : contents.triggers) triggers.push_back(w.Blob(trigger));
  Tag triggersTag = w.Array(triggers);

  AdbFile file;
  file.schema = kSchemaPackage;
  file.payload = w.Finish(w.Object({infoTag, pathsTag, scriptsTag, triggersTag, replacesPriority}));
  // The unique id: the payload's SHA-256 with the id's bytes zero, cut to 20 bytes.
  std::string id = Digest(EVP_sha256(), file.payload);
  // Overwrites the zeros in place with the first 20 of the digest's 32 bytes, so no offset in the
  // payload moves. This must come before SerializeBlocks, which takes the payload as it then is.
  std::copy_n(id.begin(), 20, file.payload.begin() + hashesAt);
  file.data = std::move(tree.data);
  plain = SerializeBlocks(file);
  return std::nullopt;
}

Error WritePackage(const PackageContents& contents, std::string& out) {
  std::string plain;
  if (Error error = WritePackagePlain(contents, plain)) return error;
  return Compress(plain, out);
}

// BYTES keeps the file as stored, before decompression, while OUT gets the blocks of its plain
// form. Errors from each step are prefixed with the path.
Error ReadAdbFile(const std::string& path, std::string& bytes, AdbFile& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": " + std::strerror(errno);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string plain;
  if (Error error = Decompress(bytes, plain)) return path + ": " + *error;
  if (Error error = ParseBlocks(plain, out)) return path + ": " + *error;
  return std::nullopt;
}

// Walks the tree with one cursor, next, over the DATA blocks. In a first directory with files of
// 5, 0 and 7 bytes, the blocks must be numbered 1/1 and 1/3; the empty file takes none.
Error CheckPackage(const AdbFile& file) {
  if (file.schema != kSchemaPackage) return "not a package";
  AdbView view(file.payload);
  std::vector<Tag> paths = view.Slots(view.Field(view.Root(), kPkgPaths));
  size_t next = 0;
  for (uint32_t p = 0; p < paths.size(); ++p) {
    std::vector<Tag> files = view.Slots(view.Field(paths[p], kDirFiles));
    for (uint32_t f = 0; f < files.size(); ++f) {
      std::string where = "path " + std::to_string(p + 1) + " file " + std::to_string(f + 1);
      // An entry with a target is a link: it has no DATA block, and its size and hash are not
      // compared here.
      if (view.Field(files[f], kFileTarget) != kNull) continue;
      auto hash = view.Blob(view.Field(files[f], kFileHash));
      // The hash's length picks the algorithm. A missing hash or another length is an error, even
      // for an empty file.
      const EVP_MD* md = !hash                ? nullptr
                         : hash->size() == 20 ? EVP_sha1()
                         : hash->size() == 32 ? EVP_sha256()
                         : hash->size() == 64 ? EVP_sha512()
                                              : nullptr;
      if (!md) return "ADB schema error: " + where + " has no usable hash";
      uint64_t size = view.Int(view.Field(files[f], kFileSize)).value_or(0);
      std::string_view content;
      if (size > 0) {
        if (next >= file.data.size()) return "ADB block error: no DATA block for " + where;
        const DataBlock& data = file.data[next++];
        // The block must name this very file and have the tree's size, so a swapped, skipped or
        // cut block is reported before hashing.
        if (data.path != p + 1 || data.file != f + 1 || data.content.size() != size)
          return "ADB block error: the DATA block for " + where + " is not the next one";
        content = data.content;
      }
      // For an empty file this is the digest of no bytes, so its hash has to be right as well.
      if (Digest(md, content) != *hash) return "hash mismatch: " + where;
    }
  }
  // Blocks left over belong to no file of the tree.
  if (next != file.data.size()) return "ADB block error: DATA blocks beyond the tree";
  return std::nullopt;
}

namespace {

// A name of the tree that stays below the destination.
bool SafeRelative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::stringstream parts{std::string(path)};
  std::string part;
  while (std::getline(parts, part, '/')) {
    // "usr/bin" passes, while "usr/../etc" and "a//b" are refused at their second part.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Error WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  // O_EXCL makes this fail when anything already has the name, a symbolic link included, so
  // nothing is overwritten. The file stays 0600 while it is filled and gets its real mode by
  // fchmod, which the umask does not narrow.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      close(fd);
      return path + ": " + std::strerror(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) return path + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

namespace {

// Unpacks one package at a time: each file below its directory, a hard link only to a file
// this package unpacked before, never through a link.
struct Unpacker {
  const AdbFile& file;
  AdbView view;
  std::string dest;
  size_t next = 0;                 // the next DATA block
  // The root's "" is there from the start, so that the parent of a top-level directory is found.
  std::set<std::string> made{""};  // directories, relative
  std::set<std::string> written;   // regular files, relative

  std::string Text(Tag tag) const {
    auto blob = view.Blob(tag);
    return blob ? std::string(*blob) : std::string();
  }
  // The mode of a directory's or a file's acl (the same slot in both).
  static_assert(kDirAcl == static_cast<uint32_t>(kFileAcl));
  // FALLBACK applies when the object holds no mode number; either way only the low 07777 bits are
  // returned.
  uint32_t Mode(Tag object, uint32_t fallback) const {
    return static_cast<uint32_t>(
               view.Int(view.Field(view.Field(object, kDirAcl), kAclMode)).value_or(fallback)) &
           07777;
  }

  Error Directory(Tag dir) {
    std::string name = Text(view.Field(dir, kDirName));
    // A directory is accepted only after its parent has been made: "usr/lib" listed before "usr"
    // is an error.
    if (!name.empty() && (!SafeRelative(name) || !made.count(Parent(name))))
      return "unsafe directory name '" + name + "'";
    made.insert(name);
    std::string at = name.empty() ? dest : dest + "/" + name;
    struct stat st;
    // An existing directory is accepted, as DEST itself must be for the root. lstat does not
    // follow a final symbolic link, so a link standing in a directory's place fails the next test.
    if ((mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) || lstat(at.c_str(), &st) != 0)
      return at + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return at + ": not a directory";
    for (Tag entry : view.Slots(view.Field(dir, kDirFiles))) {
      if (Error error = File(entry, name)) return error;
    }
    if (chmod(at.c_str(), Mode(dir, 0755)) != 0) return at + ": " + std::strerror(errno);
    return std::nullopt;
  }

  Error File(Tag entry, const std::string& dir) {
    std::string base = Text(view.Field(entry, kFileName));
    // SafeRelative allows several parts, but a file's name must be a single one.
    if (!SafeRelative(base) || base.find('/') != std::string::npos)
      return "unsafe file name '" + base + "'";
    std::string relative = dir.empty() ? base : dir + "/" + base;
    std::string path = dest + "/" + relative;
    std::string target = Text(view.Field(entry, kFileTarget));
    if (target.empty()) {
      std::string_view content;
      if (view.Int(view.Field(entry, kFileSize)).value_or(0) > 0)
        content = file.data[next++].content;
      // Remembered so that a later hard link may name this path.
      written.insert(relative);
      return WriteFile(path, content, Mode(entry, 0644));
    }
    uint16_t kind =
        static_cast<uint16_t>(static_cast<unsigned char>(target[0]) |
                              (target.size() > 1 ? static_cast<unsigned char>(target[1]) << 8 : 0));
    std::string rest = target.size() > 2 ? target.substr(2) : "";
    if (kind == kTargetSymlink) {
      // The link's text is stored as the package gives it, without DEST in front.
      if (symlink(rest.c_str(), path.c_str()) != 0) return path + ": " + std::strerror(errno);
    } else if (kind == kTargetHardLink && written.count(rest)) {
      if (link((dest + "/" + rest).c_str(), path.c_str()) != 0)
        return path + ": " + std::strerror(errno);
    } else {
      return path + ": a kind of file or link this reader does not unpack";
    }
    return std::nullopt;
  }
};

}  // namespace

// A failure midway leaves what was already unpacked in place. SCRIPTS must exist, as WriteFile
// makes no directories.
Error ExtractPackage(const AdbFile& file, const std::string& dest, const std::string& scripts) {
  if (Error error = CheckPackage(file)) return error;
  Unpacker unpacker{file, AdbView(file.payload), dest, 0, {""}, {}};
  const AdbView& view = unpacker.view;
  for (Tag dir : view.Slots(view.Field(view.Root(), kPkgPaths))) {
    if (Error error = unpacker.Directory(dir)) return error;
  }
  if (!scripts.empty()) {
    Tag slots = view.Field(view.Root(), kPkgScripts);
    for (uint32_t slot = 1; slot <= kScriptSlots; ++slot) {
      std::string script = unpacker.Text(view.Field(slots, slot));
      if (script.empty()) continue;
      if (Error error = WriteFile(scripts + "/" + kScriptNames[slot], script, 0755)) return error;
    }
  }
  return std::nullopt;
}

Error ReadTree(const std::string& dir, std::vector<Entry>& out) {
  out.clear();
  std::error_code failed;
  // By default this iterator does not follow symbolic links to directories, so such a link becomes
  // one entry.
  std::filesystem::recursive_directory_iterator it(dir, failed), end;
  if (failed) return dir + ": " + failed.message();
  std::map<std::pair<dev_t, ino_t>, uint64_t> inodes;
  auto add = [&](const std::string& full, const std::string& relative) -> Error {
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return full + ": " + std::strerror(errno);
    Entry entry;
    entry.path = relative;
    entry.acl.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = Entry::Kind::kDir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Entry::Kind::kSymlink;
      std::string target(4096, '\0');
      ssize_t n = readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return full + ": " + std::strerror(errno);
      // readlink adds no terminator and returns the length, so the buffer is cut to it.
      target.resize(static_cast<size_t>(n));
      entry.content = target;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(full, std::ios::binary);
      if (!in) return full + ": " + std::strerror(errno);
      entry.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (st.st_nlink > 1) {
        // Names with the same device and inode share one small number, counted from 1 so that 0
        // still means no link. The first linked file gets 1, its second name finds 1 again, and
        // the next linked file gets 2.
        auto [found, added] =
            inodes.emplace(std::make_pair(st.st_dev, st.st_ino), inodes.size() + 1);
        entry.inode = found->second;
      }
    } else {
      return full + ": neither a directory, a file nor a symbolic link";
    }
    out.push_back(std::move(entry));
    return std::nullopt;
  };
  // The iterator does not yield DIR itself, so the root is added by hand as "".
  if (Error error = add(dir, "")) return error;
  for (; it != end; it.increment(failed)) {
    if (failed) return dir + ": " + failed.message();
    std::string relative = it->path().lexically_relative(dir).generic_string();
    if (Error error = add(it->path().string(), relative)) return error;
  }
  return std::nullopt;
}

}  // namespace apkv3
