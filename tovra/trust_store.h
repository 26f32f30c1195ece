#ifndef TOVRA_TRUST_STORE_H_
#define TOVRA_TRUST_STORE_H_

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovra/error.h"
#include "tovra/openssl_ref.h"

namespace tovra {

using StoreRef = OpenSslRef<X509_STORE, X509_STORE_free>;

// The certificates TLS servers are verified against: the system's bundle and an extra file,
// in one OpenSSL store that every connection shares by reference. Parsing every root of a
// bundle would cost most of a run's CPU on a router and about a mebibyte: the bundle is
// indexed by subject instead (BundleIndex), and a root is parsed and added to the store when a
// chain first asks for its subject. The index is made once, and again only when the bundle
// file changes (a ca-certificates update) or the store is a day old; a reload makes a new
// store. A bundle of other PEM blocks than plain certificates is parsed whole, as the extra
// file always is. Safe from several threads; not copyable.
class TrustStore {
 public:
  // systemBundle names the system's bundle; when it is empty the first of places that exists is
  // the bundle.
  TrustStore(std::string systemBundle, std::vector<std::string> places, std::string extraFile);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Parses the files; an error when the extra file cannot be used. A system bundle that
  // cannot be used leaves the system's roots out, so that every server fails verification,
  // and Problem says why.
  [[nodiscard]] Error Load();

  // A reference to the current store, read again first when it is out of date; nullptr only
  // when no store could ever be made.
  StoreRef Current();

  // Why the system's roots are not in use as last read; nothing while they are.
  Error Problem() const;

  // Why no server can be verified, when no bundle was ever found and no other roots are given.
  Error NoRoots();

 private:
  // What identifies one version of a file; equal stamps are taken to mean the same content.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileStamp& other) const {
      return exists == other.exists && device == other.device && inode == other.inode &&
             size == other.size && modified.tv_sec == other.modified.tv_sec &&
             modified.tv_nsec == other.modified.tv_nsec;
    }
  };
  static FileStamp stampOf(const std::string& path);

  // The system's bundle, or the first of the places that exists; empty when there is none.
  std::string bundlePath() const;
  // Requires mu held.
  Error reload();

  const std::string systemBundle;         // empty when libcurl knows of none
  const std::vector<std::string> places;  // where to look when it does not
  const std::string extraFile;            // empty when there is none

  mutable std::mutex mu;
  // Guarded by mu.
  StoreRef store;
  std::string bundleInUse;  // the system's bundle as last read; empty when none was found
  FileStamp systemStamp;
  FileStamp extraStamp;
  std::chrono::steady_clock::time_point checkedAt;
  std::string lastGoodAt;  // when the system's roots were last read whole; empty if never
  Error problem;
};

}  // namespace tovra

#endif  // TOVRA_TRUST_STORE_H_
