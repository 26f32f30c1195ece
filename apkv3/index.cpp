/*
 * Builds a package index from parsed packages, signs it, and checks signatures against public
 * keys. WriteIndex copies each package's info values into one new payload and adds the file size
 * and the hash that identifies the package. SignIndex and CheckSignatures both build their message
 * with SignedMessage, so a change there affects signing and verifying alike. The index has to be
 * complete before it is signed, since the message covers its schema and payload.
 */
#include "apkv3/index.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "apkv3/version.h"

namespace apkv3 {
namespace {

// The code in a signature's second byte; it tells how the payload was hashed.
constexpr unsigned char kDigestSha256 = 3, kDigestSha512 = 4, kDigestSha256_160 = 5;
constexpr size_t kKeyIdSize = 16;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns raw bytes, not hex: 32 for SHA-256 and 64 for SHA-512.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// On success key owns the loaded key and frees it by itself.
Error LoadKey(const std::string& path, bool privateKey, Key& key) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) return path + ": cannot be opened";
  key.reset(privateKey ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr)
                       : PEM_read_PUBKEY(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  // The key's own bytes are never part of the text.
  if (!key) return path + (privateKey ? ": not a PEM private key" : ": not a PEM public key");
  int type = EVP_PKEY_get_base_id(key.get());
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return path + ": neither an EC nor an RSA key";
  return std::nullopt;
}

// The first 16 bytes of SHA-512 of the public key's i2d_PublicKey form.
std::string IdOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int size = i2d_PublicKey(key, &der);
  if (size <= 0) return std::string(kKeyIdSize, '\0');
  std::string id = Digest(EVP_sha512(), std::string_view(reinterpret_cast<char*>(der), size));
  // i2d_PublicKey allocated this buffer because it was given a null pointer, so it has to be freed
  // here once the digest is taken.
  OPENSSL_free(der);
  return id.substr(0, kKeyIdSize);
}

// What is signed: the schema id, the SIG header and the ADB payload's digest.
std::string SignedMessage(const AdbFile& file, std::string_view header, const EVP_MD* md) {
  std::string message;
  PutU32(message, file.schema);
  message.append(header);
  std::string digest = Digest(md, file.payload);
  // This code means SHA-256 cut to its first 20 bytes, so the message gets 20 bytes instead of 32.
  if (static_cast<unsigned char>(header[1]) == kDigestSha256_160) digest.resize(20);
  return message + digest;
}

struct Entry {
  std::string name, version, identity;
  Tag tag;
};

}  // namespace

// Only the payload counts: adding a signature or compressing the file differently leaves the
// identity as it was.
std::string PackageIdentity(const AdbFile& package) { return Digest(EVP_sha256(), package.payload); }

// All packages go through one writer, so values they have in common are stored once. On an error
// index is left untouched.
Error WriteIndex(const std::vector<IndexInput>& packages, const std::string& description,
                 AdbFile& index) {
  AdbWriter w;
  std::vector<Entry> entries;
  for (const IndexInput& package : packages) {
    if (package.file.schema != kSchemaPackage) return "not a package";
    AdbView view(package.file.payload);
    Tag info = view.Field(view.Root(), kPkgInfo);
    std::vector<Tag> slots;
    for (Tag slot : view.Slots(info)) slots.push_back(CopyValue(view, slot, w));
    // Trailing NULL slots are not stored, so a package's info may end early; it is extended to
    // reach the slots set next. Slot n lies at index n - 1, as slot 0 is the count.
    if (slots.size() < kInfoFileSize) slots.resize(kInfoFileSize, kNull);
    slots[kInfoFileSize - 1] = w.Int(package.bytes.size());
    Entry entry;
    entry.identity = PackageIdentity(package.file);
    slots[kInfoHashes - 1] = w.Blob(entry.identity);
    auto text = [&view, info](uint32_t slot) {
      auto blob = view.Blob(view.Field(info, slot));
      return blob ? std::string(*blob) : std::string();
    };
    entry.name = text(kInfoName);
    entry.version = text(kInfoVersion);
    // Both are needed for the sort below.
    if (entry.name.empty() || entry.version.empty()) return "a package without a name or version";
    entry.tag = w.Object(slots);
    entries.push_back(entry);
  }
  // By name, then by version, so 1.2 comes before 1.10, then by hash, which settles the order of
  // two different builds with the same version. Only the list is sorted; the package objects stay
  // in the payload in input order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    if (int order = CompareVersions(a.version, b.version)) return order < 0;
    return a.identity < b.identity;
  });
  // Written after the packages: the order of these calls decides the offsets, and with them the
  // bytes of the payload. An empty description gives kNull, which still holds slot 1.
  Tag descriptionTag = w.Blob(description);
  std::vector<Tag> items;
  for (const Entry& entry : entries) items.push_back(entry.tag);
  Tag packagesTag = w.Array(items);
  index = AdbFile{};
  index.schema = kSchemaIndex;
  index.payload = w.Finish(w.Object({descriptionTag, packagesTag}));
  return std::nullopt;
}

// Appends one signature and keeps those already there.
Error SignIndex(AdbFile& index, const std::string& keyPath) {
  Key key;
  if (Error error = LoadKey(keyPath, true, key)) return error;
  std::string header = {0, static_cast<char>(kDigestSha512)};
  header += IdOf(key.get());
  std::string message = SignedMessage(index, header, EVP_sha512());
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return keyPath + ": cannot sign with this key";
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return keyPath + ": cannot sign with this key";
  // The second call sets the real size, which for an EC key can be below the maximum.
  signature.resize(size);
  index.sigs.push_back(header + signature);
  return std::nullopt;
}

// Success means only that the check ran; the caller has to look at status, which has one entry for
// each SIG block in the same order. One key that cannot be loaded fails the whole call.
Error CheckSignatures(const AdbFile& file, const std::vector<std::string>& keyPaths,
                      std::vector<SigStatus>& status) {
  std::vector<std::pair<std::string, Key>> keys;
  for (const std::string& path : keyPaths) {
    Key key;
    if (Error error = LoadKey(path, false, key)) return error;
    std::string id = IdOf(key.get());
    keys.emplace_back(id, std::move(key));
  }
  // Starting from kUntrusted, a block that is skipped for whatever reason below stays untrusted.
  status.assign(file.sigs.size(), SigStatus::kUntrusted);
  for (size_t i = 0; i < file.sigs.size(); ++i) {
    const std::string& sig = file.sigs[i];
    constexpr size_t kHeader = 2 + kKeyIdSize;
    // The header is 18 bytes, a zero, the digest code and the 16-byte key id, and at least one
    // signature byte has to follow.
    if (sig.size() <= kHeader || sig[0] != 0) continue;
    unsigned char code = static_cast<unsigned char>(sig[1]);
    const EVP_MD* md = code == kDigestSha512 ? EVP_sha512()
                       : code == kDigestSha256 || code == kDigestSha256_160 ? EVP_sha256()
                                                                            : nullptr;
    if (!md) continue;
    std::string message = SignedMessage(file, std::string_view(sig).substr(0, kHeader), md);
    std::string_view signature = std::string_view(sig).substr(kHeader);
    for (const auto& [id, key] : keys) {
      // Only a key whose id is named in the header is tried.
      if (sig.compare(2, kKeyIdSize, id) != 0) continue;
      std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
      // SHA-512 here belongs to the signature itself and stays the same whichever digest md covers
      // the payload, as in SignIndex.
      if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()) == 1 &&
          EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1)
        status[i] = SigStatus::kVerified;
    }
  }
  return std::nullopt;
}

// Takes a public key file; a private key is refused by LoadKey.
Error KeyId(const std::string& keyPath, std::string& id) {
  Key key;
  if (Error error = LoadKey(keyPath, false, key)) return error;
  id = Hex(IdOf(key.get()));
  return std::nullopt;
}

}  // namespace apkv3
