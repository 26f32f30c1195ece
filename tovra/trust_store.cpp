#include "tovra/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <utility>

#include "inidoc/read_file.h"
#include "tovra/bundle_index.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// How long a parsed trust store serves new connections, even when its bundle file looks the
// same: a file replaced within the same second with the same size would otherwise go unseen.
constexpr std::chrono::hours kTrustStoreMaxAge(24);

// Adds every certificate of the PEM text of the file at path to store; on failure adds none
// and says why, naming the file.
Error parseCertificates(X509_STORE* store, const std::string& path, const inidoc::FileText& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())), BIO_free);
  if (bio == nullptr) return "out of memory";
  // All or nothing: a bundle cut off inside a certificate does not parse at all.
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
  ERR_clear_error();
  if (infos == nullptr) return path + ": not a PEM certificate file";
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return path + ": no certificate in file";
  return std::nullopt;
}

Error addCertificates(X509_STORE* store, const std::string& path) {
  inidoc::FileText file = inidoc::ReadFile(path);
  if (file.error) return file.error;
  return parseCertificates(store, path, file);
}

// OpenSSL asks a store's lookups for the certificates of a subject it has none of: the
// issuer of a certificate being verified, or a certificate of the chain as a trust anchor
// itself. This one answers from the bundle's index and adds what it finds to the store, so
// that the next connection finds it there, as OpenSSL's hashed-directory lookup does.
int findInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  const auto* index = static_cast<const BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr) return 0;
  const std::vector<X509Ref> found = index->Find(name);
  if (found.empty()) return 0;
  // Every certificate of that subject: OpenSSL takes the others from the store when the first
  // is not the issuer.
  for (const X509Ref& cert : found) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return 0;
  }
  // OpenSSL 3.0 takes a reference of its own to what ret holds and never gives up ret's: its
  // own lookups hand over the store's object without one. So does this one; the store's
  // reference keeps the certificate.
  if (X509_OBJECT_set1_X509(ret, found.front().get()) != 1) return 0;
  X509_free(found.front().get());
  return 1;
}

void freeBundleIndex(X509_LOOKUP* lookup) {
  delete static_cast<const BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// The lookup method of a bundle's index; made once, kept for the life of the process.
X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("tovra bundle index");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, findInBundle);
      X509_LOOKUP_meth_set_free(made, freeBundleIndex);
    }
    return made;
  }();
  return method;
}

// Makes the system's bundle at path the roots of store: through an index of its subjects when
// it is a bundle of plain certificates, else every certificate parsed now. On failure adds
// none and says why, naming the file.
Error addBundle(X509_STORE* store, const std::string& path, const BundleIndex** index) {
  inidoc::FileText file = inidoc::ReadFile(path);
  if (file.error) return file.error;
  BundleIndex::Read read = BundleIndex::FromText(file.text);
  if (read.other) return parseCertificates(store, path, file);
  if (read.error) return path + ": " + *read.error;
  X509_LOOKUP_METHOD* method = bundleLookup();
  X509_LOOKUP* lookup = method == nullptr ? nullptr : X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return "out of memory";
  *index = read.index.get();
  X509_LOOKUP_set_method_data(lookup, const_cast<BundleIndex*>(read.index.release()));
  return std::nullopt;
}

// A certificate of the extra file whose subject is also a root's of the bundle would hide that
// root, since OpenSSL asks the lookups only for subjects it has no certificate of: the roots
// of those subjects are added to the store with it.
void addBundleNamesakes(X509_STORE* store, const BundleIndex& index) {
  // The store is not shared yet: nothing else changes its certificates meanwhile.
  std::vector<X509*> extra;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      extra.push_back(cert);
    }
  }
  for (X509* cert : extra) {
    for (const X509Ref& root : index.Find(X509_get_subject_name(cert))) {
      (void)X509_STORE_add_cert(store, root.get());
    }
  }
  ERR_clear_error();
}

}  // namespace

TrustStore::FileStamp TrustStore::stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = info.st_mtim;
  return stamp;
}

TrustStore::TrustStore(std::string systemBundle, std::vector<std::string> places,
                       std::string extraFile)
    : systemBundle(std::move(systemBundle)),
      places(std::move(places)),
      extraFile(std::move(extraFile)) {}

Error TrustStore::Load() {
  std::lock_guard<std::mutex> lock(mu);
  return reload();
}

StoreRef TrustStore::Current() {
  std::lock_guard<std::mutex> lock(mu);
  const bool stale = std::chrono::steady_clock::now() - checkedAt >= kTrustStoreMaxAge ||
                     bundlePath() != bundleInUse || !(stampOf(bundleInUse) == systemStamp) ||
                     !(stampOf(extraFile) == extraStamp);
  if (stale) (void)reload();
  if (store != nullptr) X509_STORE_up_ref(store.get());
  return StoreRef(store.get());
}

Error TrustStore::Problem() const {
  std::lock_guard<std::mutex> lock(mu);
  return problem;
}

Error TrustStore::NoRoots() {
  std::lock_guard<std::mutex> lock(mu);
  if (!lastGoodAt.empty() || !bundleInUse.empty() || !extraFile.empty()) return std::nullopt;
  // A bundle installed since is taken at once.
  if (!bundlePath().empty()) (void)reload();
  if (!bundleInUse.empty()) return std::nullopt;
  return problem;
}

std::string TrustStore::bundlePath() const {
  if (!systemBundle.empty()) return systemBundle;
  for (const std::string& place : places) {
    struct stat info {};
    if (stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return place;
  }
  return "";
}

Error TrustStore::reload() {
  checkedAt = std::chrono::steady_clock::now();
  bundleInUse = bundlePath();
  // The stamps are taken before reading: a change while the files are read makes the next
  // connection read them again.
  systemStamp = stampOf(bundleInUse);
  extraStamp = stampOf(extraFile);
  StoreRef fresh(X509_STORE_new());
  if (fresh == nullptr) return "out of memory";
  // Every flag the connections need is set now: libcurl's own set-up never sees this store.
  // Trusted first, as libcurl does, so that a server's legacy intermediates are not followed
  // past a trusted root; a partial chain, so that a trusted intermediate or a pinned
  // self-signed certificate is enough.
  X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  Error systemError;
  const BundleIndex* index = nullptr;  // owned by the store
  if (bundleInUse.empty()) {
    std::string looked;
    for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
    // Short enough for a status line with the request's address before it.
    systemError = "no CA bundle found (looked for " + looked +
                  "): install ca-certificates (ca-bundle on OpenWrt) or set SSL_CERT_FILE";
  } else {
    systemError = addBundle(fresh.get(), bundleInUse, &index);
  }
  if (!extraFile.empty() && addCertificates(fresh.get(), extraFile)) {
    return "cannot read ca file " + extraFile;
  }
  if (index != nullptr && !extraFile.empty()) addBundleNamesakes(fresh.get(), *index);
  if (systemError && store != nullptr && !lastGoodAt.empty()) {
    // A bundle half-way through being replaced, or removed by mistake, must not stop
    // verification: the roots that worked stay in use until the file is good again.
    problem = "trusted roots: " + *systemError + "; using the roots loaded at " + lastGoodAt;
    return std::nullopt;
  }
  store = std::move(fresh);
  if (systemError && bundleInUse.empty()) {
    problem = *systemError;
  } else if (systemError) {
    problem = "trusted roots: " + *systemError;
  } else {
    problem.reset();
    lastGoodAt = ClockTime(std::time(nullptr));
  }
  return std::nullopt;
}

}  // namespace tovra
