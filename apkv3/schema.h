#ifndef APKV3_SCHEMA_H_
#define APKV3_SCHEMA_H_

// The schemas of the package (`pckg`) and index (`indx`) trees, with the slot numbers the
// writers use, and the tree of a file as text (the form `dump` prints).

#include <cstdint>
#include <string>
#include <vector>

#include "apkv3/adb.h"

namespace apkv3 {

// pkginfo, the package's `info` and each index entry; like the slots below, numbered from 1 in
// apk's order, 17 and 18 unused.
enum InfoSlot : uint32_t {
  kInfoName = 1,
  kInfoVersion,
  kInfoHashes,
  kInfoDescription,
  kInfoArch,
  kInfoLicense,
  kInfoOrigin,
  kInfoMaintainer,
  kInfoUrl,
  kInfoRepoCommit,
  kInfoBuildTime,
  kInfoInstalledSize,
  kInfoFileSize,
  kInfoProviderPriority,
  kInfoDepends,
  kInfoProvides,
  kInfoRecommends = 19,
  kInfoLayer,
  kInfoTags,
  kInfoSlots = kInfoTags,
};
static_assert(kInfoProvides == 16 && kInfoTags == 21);
enum PackageSlot : uint32_t { kPkgInfo = 1, kPkgPaths, kPkgScripts, kPkgTriggers, kPkgReplacesPriority };
enum IndexSlot : uint32_t { kIndexDescription = 1, kIndexPackages, kIndexPkgnameSpec };
enum DirSlot : uint32_t { kDirName = 1, kDirAcl, kDirFiles };
enum AclSlot : uint32_t { kAclMode = 1, kAclUser, kAclGroup, kAclXattrs };
enum FileSlot : uint32_t { kFileName = 1, kFileAcl, kFileSize, kFileMtime, kFileHash, kFileTarget };
enum DepSlot : uint32_t { kDepName = 1, kDepVersion, kDepMatch };
// A dependency's operator bits.
enum DepMatch : uint32_t { kEqual = 1, kLess = 2, kGreater = 4, kFuzzy = 8, kConflict = 16 };
// The script slots, from 1: trigger, pre-install ... post-upgrade.
inline constexpr uint32_t kScriptSlots = 7;
extern const char* const kScriptNames[kScriptSlots + 1];
// The field names of pkginfo by slot (index 0 unused).
extern const char* const kInfoNames[kInfoSlots + 1];

// A dependency as text: [!]NAME[OP VERSION].
std::string DependencyText(const std::string& name, const std::string& version, uint32_t match);

// What a SIG block's check came to, for the text of the tree.
enum class SigStatus { kUntrusted, kVerified };

// The tree of FILE as text: the schema, the ADB block and its values field by field, a line
// per SIG block (with STATUS, one per block) and per DATA block.
std::string DumpTree(const AdbFile& file, const std::vector<SigStatus>& status);

}  // namespace apkv3

#endif  // APKV3_SCHEMA_H_
