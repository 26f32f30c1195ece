#include "tovra/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <utility>

#include "inidoc/read_file.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// How long a parsed trust store serves new connections, even when its bundle file looks the
// same: a file replaced within the same second with the same size would otherwise go unseen.
constexpr std::chrono::hours kTrustStoreMaxAge(24);

// Adds every certificate of the PEM file at path to store; on failure adds none and says
// why, naming the file.
Error addCertificates(X509_STORE* store, const std::string& path) {
  inidoc::FileText file = inidoc::ReadFile(path);
  if (file.error) return file.error;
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
  if (bundleInUse.empty()) {
    std::string looked;
    for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
    // Short enough for a status line with the request's address before it.
    systemError = "no CA bundle found (looked for " + looked +
                  "): install ca-certificates (ca-bundle on OpenWrt) or set SSL_CERT_FILE";
  } else {
    systemError = addCertificates(fresh.get(), bundleInUse);
  }
  if (!extraFile.empty() && addCertificates(fresh.get(), extraFile)) {
    return "cannot read ca file " + extraFile;
  }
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
