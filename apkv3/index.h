#ifndef APKV3_INDEX_H_
#define APKV3_INDEX_H_

// A repository index (packages.adb): its entries made from package files, its signature by an
// EC or RSA key, and the checks a reader makes with a public key.

#include <string>
#include <vector>

#include "apkv3/adb.h"
#include "apkv3/schema.h"

namespace apkv3 {

// One package file of an index: its bytes as stored, and its blocks.
struct IndexInput {
  std::string bytes;
  AdbFile file;
};

// The index of PACKAGES (unsigned): each entry the package's info, its file size and its
// identity, the entries sorted by name, version and identity.
[[nodiscard]] Error WriteIndex(const std::vector<IndexInput>& packages,
                               const std::string& description, AdbFile& index);

// SHA-256 of a package's ADB payload, the identity an index names it by.
std::string PackageIdentity(const AdbFile& package);

// Appends a SIG block made with the private key in the PEM file KEY_PATH.
[[nodiscard]] Error SignIndex(AdbFile& index, const std::string& keyPath);

// For each SIG block of FILE, whether one of the public keys in the PEM files KEY_PATHS
// verifies it; an error when a key file cannot be read.
[[nodiscard]] Error CheckSignatures(const AdbFile& file, const std::vector<std::string>& keyPaths,
                                    std::vector<SigStatus>& status);

// The key id of the public key in the PEM file KEY_PATH, as hex.
[[nodiscard]] Error KeyId(const std::string& keyPath, std::string& id);

}  // namespace apkv3

#endif  // APKV3_INDEX_H_
