#ifndef TOVRA_TEST_TEST_CERTS_H_
#define TOVRA_TEST_TEST_CERTS_H_

#include <string>

#include "tovra/http.h"

namespace tovra::test {

// Test-only keys and certificates committed under tovra/testing/certs. "server" is valid for
// 127.0.0.1, ::1 and localhost and signed by the test CA; "otherhost" is signed by the same CA for
// another name; "selfsigned" is valid for 127.0.0.1 but signed by nobody the client trusts.
std::string TestCaFile();
// An absolute name ("/dir/x") names a certificate made by the test itself: /dir/x.pem, /dir/x.key.
std::string TestCertFile(const std::string& name);  // name.pem
std::string TestKeyFile(const std::string& name);   // name.key

// Options for an HttpClient that talks to the fakes: a test agent and the test CA trusted.
HttpOptions TestHttpOptions();

}  // namespace tovra::test

#endif  // TOVRA_TEST_TEST_CERTS_H_
