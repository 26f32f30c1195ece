#ifndef TOVRA_OPENSSL_REF_H_
#define TOVRA_OPENSSL_REF_H_

#include <memory>

namespace tovra {

// Gives up an OpenSSL object with its own free function.
template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* object) const { Free(object); }
};

// A reference to an OpenSSL object, given up when it goes: OpenSslRef<X509, X509_free>.
template <typename T, void (*Free)(T*)>
using OpenSslRef = std::unique_ptr<T, OpenSslFree<T, Free>>;

}  // namespace tovra

#endif  // TOVRA_OPENSSL_REF_H_
