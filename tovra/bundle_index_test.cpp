/*
 * Checks BundleIndex::FromText and Find, with OpenSSL's own PEM reader as the yardstick. One test
 * looks up each certificate of the system's root bundle by its subject; another puts two
 * certificates of equivalent names around an unrelated one and checks both the matches and their
 * order. The last runs a table of texts through FromText and checks which of three outcomes comes
 * back: an index, an error or other. The certificates are read from disk, so the system's bundle
 * and the test certificates must be in place.
 */
#include "tovra/bundle_index.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "inidoc/read_file.h"
#include "tovra/testing/test_certs.h"

namespace tovra {
namespace {

// Every certificate of the text as OpenSSL's own reader parses it.
std::vector<X509Ref> parsedWhole(const std::string& text) {
  // The BIO reads text in place without copying it, so text must stay alive and unchanged until
  // the loop below is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::vector<X509Ref> certs;
  // The reader gives null at the end of the text and also at a certificate it cannot parse, so the
  // list stops at the first broken one.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  return certs;
}

// Each root of the system's bundle is found by its subject, as the very certificate OpenSSL
// reads from the bundle.
TEST(BundleIndexTest, FindsEveryRootOfTheSystemBundleByItsSubject) {
  const std::string text = inidoc::ReadFile("/etc/ssl/certs/ca-certificates.crt").text;
  const std::vector<X509Ref> roots = parsedWhole(text);
  // Without this floor a missing or nearly empty bundle would leave the loop below with little or
  // nothing to check, and the test would pass.
  ASSERT_GT(roots.size(), 50u);
  const BundleIndex::Read read = BundleIndex::FromText(text);
  ASSERT_NE(read.index, nullptr) << read.error.value_or("other");
  EXPECT_EQ(read.index->Size(), roots.size());
  for (const X509Ref& root : roots) {
    const std::vector<X509Ref> found = read.index->Find(X509_get_subject_name(root.get()));
    // Several roots may share a subject, so it is enough that one of the certificates found is
    // this root.
    bool same = false;
    for (const X509Ref& cert : found) same = same || X509_cmp(cert.get(), root.get()) == 0;
    EXPECT_TRUE(same) << X509_NAME_oneline(X509_get_subject_name(root.get()), nullptr, 0);
  }
}

// The test CA and its namesake (the same name but for letter case and spaces): both are found
// by either name, in the bundle's order; nothing by another name.
TEST(BundleIndexTest, NamesCompareAsOpenSSLComparesThem) {
  const std::string testCa = inidoc::ReadFile(test::TestCaFile()).text;
  const std::string namesake = inidoc::ReadFile(test::TestCertFile("namesake-ca")).text;
  const std::string other = inidoc::ReadFile(test::TestCertFile("selfsigned")).text;
  // The namesake stands first and an unrelated certificate lies between the two, so the expected
  // order, twin then ca, can come only from the bundle and not from which of the names was asked
  // for.
  const BundleIndex::Read read = BundleIndex::FromText(namesake + other + testCa);
  ASSERT_NE(read.index, nullptr);
  const X509Ref ca = std::move(parsedWhole(testCa).front());
  const X509Ref twin = std::move(parsedWhole(namesake).front());
  for (X509* by : {ca.get(), twin.get()}) {
    const std::vector<X509Ref> found = read.index->Find(X509_get_subject_name(by));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(X509_cmp(found[0].get(), twin.get()), 0);
    EXPECT_EQ(X509_cmp(found[1].get(), ca.get()), 0);
  }
  const X509Ref stranger =
      std::move(parsedWhole(inidoc::ReadFile(test::TestCertFile("otherhost")).text).front());
  EXPECT_TRUE(read.index->Find(X509_get_subject_name(stranger.get())).empty());
}

TEST(BundleIndexTest, WhatIsNotABundleOfCertificates) {
  const std::string ca = inidoc::ReadFile(test::TestCaFile()).text;
  // The base64 lines between the BEGIN and END lines, the last line end included. The file must
  // start with its BEGIN line: that is 27 characters, so the first line end is at 27 and the body
  // starts at 28.
  const std::string body = ca.substr(ca.find('\n') + 1, ca.find("-----END") - ca.find('\n') - 1);
  auto block = [](const std::string& label, const std::string& content) {
    return "-----BEGIN " + label + "-----\n" + content + "-----END " + label + "-----\n";
  };
  std::string crlf;
  for (char c : ca) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A row with wantError expects no index; one with wantOther expects neither index nor error; one
  // with neither expects an index of size 1. The trusted certificate follows a plain one and the
  // key precedes one, so other must be set wherever the foreign block stands.
  const struct {
    const char* name;
    std::string text;
    const char* wantError;  // nullptr: an index of one certificate, or other blocks
    bool wantOther;
  } cases[] = {
      {"comments and line ends of DOS", "# the test CA\r\n" + crlf + "\r\n# end\r\n", nullptr,
       false},
      {"empty", "", "no certificate in file", false},
      {"text only", "no PEM here\n", "no certificate in file", false},
      {"cut off", ca.substr(0, ca.size() / 2), "not a PEM certificate file", false},
      {"not base64", block("CERTIFICATE", "MIIB*AAA\n"), "not a PEM certificate file", false},
      {"padding inside", block("CERTIFICATE", "MQ==MIIB\n"), "not a PEM certificate file", false},
      {"not a certificate", block("CERTIFICATE", "MAMCAQE=\n"), "not a PEM certificate file",
       false},
      {"a certificate cut short", block("CERTIFICATE", body.substr(0, body.size() / 2) + "\n"),
       "not a PEM certificate file", false},
      {"ended as another block",
       "-----BEGIN CERTIFICATE-----\n" + body + "-----END X509 CRL-----\n",
       "not a PEM certificate file", false},
      {"a trusted certificate", ca + block("TRUSTED CERTIFICATE", body), nullptr, true},
      {"a key", block("PRIVATE KEY", "MAMCAQE=\n") + ca, nullptr, true},
      {"headers", block("CERTIFICATE", "Proc-Type: 4,ENCRYPTED\n\n" + body), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BundleIndex::Read read = BundleIndex::FromText(c.text);
    EXPECT_EQ(read.other, c.wantOther);
    if (c.wantError != nullptr) {
      EXPECT_EQ(read.error.value_or(""), c.wantError);
      EXPECT_EQ(read.index, nullptr);
    } else {
      // The streamed *read.error is evaluated only when the expectation fails, that is, when there
      // is an error to show.
      EXPECT_FALSE(read.error) << *read.error;
      EXPECT_EQ(read.index != nullptr, !c.wantOther);
      if (read.index != nullptr) EXPECT_EQ(read.index->Size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tovra
