#ifndef TOVRA_BUNDLE_INDEX_H_
#define TOVRA_BUNDLE_INDEX_H_

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/openssl_ref.h"

namespace tovra {

using X509Ref = OpenSslRef<X509, X509_free>;

// The certificates of a PEM bundle, found by subject without parsing them all: a bundle of a
// hundred and fifty roots is decoded from base64 and each certificate's DER walked only as far
// as its subject, whose characters make its key. A certificate is parsed when a name of its key
// is looked up, and given only when X509_NAME_cmp finds the names equal. Immutable; safe from
// any thread.
class BundleIndex {
 public:
  // What a bundle's text gives.
  struct Read {
    std::unique_ptr<const BundleIndex> index;  // set when the text is a bundle of certificates
    // The text holds PEM blocks other than plain certificates (trusted certificates with their
    // trust settings, keys, revocation lists, headers): OpenSSL's own reader is the one to
    // read it.
    bool other = false;
    // Why the text is not a bundle: "not a PEM certificate file" (a block cut off, not base64
    // or not a certificate's structure) or "no certificate in file".
    Error error;
  };
  static Read FromText(std::string_view text);

  // The certificates whose subject is name, as X509_NAME_cmp compares names, in the bundle's
  // order; none when there is none or one no longer parses.
  std::vector<X509Ref> Find(const X509_NAME* name) const;

  std::size_t Size() const { return entries.size(); }

 private:
  struct Entry {
    std::uint64_t key;   // of the subject
    std::size_t offset;  // in der
    std::size_t length;
  };

  std::string der;             // every certificate's DER, one after another
  std::vector<Entry> entries;  // by hash, then in the bundle's order
};

}  // namespace tovra

#endif  // TOVRA_BUNDLE_INDEX_H_
