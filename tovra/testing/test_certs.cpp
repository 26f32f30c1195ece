#include "tovra/testing/test_certs.h"

namespace tovra::test {

std::string TestCaFile() { return std::string(TOVRA_TEST_CERTS_DIR) + "/ca.pem"; }
// A name that is an absolute path names a certificate made elsewhere, beside its key.
std::string TestCertFile(const std::string& name) {
  if (name.starts_with('/')) return name + ".pem";
  return std::string(TOVRA_TEST_CERTS_DIR) + "/" + name + ".pem";
}
std::string TestKeyFile(const std::string& name) {
  if (name.starts_with('/')) return name + ".key";
  return std::string(TOVRA_TEST_CERTS_DIR) + "/" + name + ".key";
}

HttpOptions TestHttpOptions() {
  HttpOptions options;
  options.userAgent = "tovra-test/0 (test@example.org)";
  options.extraCaFile = TestCaFile();
  return options;
}

}  // namespace tovra::test
