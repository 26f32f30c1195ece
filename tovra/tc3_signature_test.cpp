#include "tovra/tc3_signature.h"

#include <string>

#include "gtest/gtest.h"

namespace tovra {
namespace {

// The worked example of Tencent Cloud's "Signature v3" page: DescribeInstances of the cvm
// service, signed at 1551113065 (already 2019-02-26 in UTC+8, still 2019-02-25 in UTC) with
// the page's masked key pair. The page has shown it in two editions: signing content-type and
// host only, and later x-tc-action too, with another payload.
TEST(Tc3SignatureTest, DocumentedExamples) {
  const std::string secretId = "AKID" + std::string(32, '*');
  const std::string secretKey(32, '*');
  struct Case {
    const char* name;
    bool signAction;
    std::string payload;
    std::string payloadHash;
    std::string canonicalRequestHash;
    std::string signature;
  } cases[] = {
      {"content-type and host", false,
       R"({"Limit": 1, "Filters": [{"Values": ["unnamed"], "Name": "instance-name"}]})",
       "99d58dfbc6745f6747f36bfca17dee5e6881dc0428a0a36f96199342bc5b4907",
       "2815843035062fffda5fd6f2a44ea8a34818b0dc46f024b8b3786976a3adda7a",
       "a7b8551448762bd123d6f79e81815e31a92013640a6cef36a08ad4b292a4d2f2"},
      {"with x-tc-action", true,
       R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})",
       "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064",
       "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84",
       "10b1a37a7301a02ca19a647ad722d5e43b4b3cff309d421d85b46093f6ab6c4f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tc3Request request{
        .service = "cvm", .timestamp = 1551113065, .headers = {}, .payload = c.payload};
    // Given in another order and case than signed: the canonical form sorts and lowers them.
    if (c.signAction) request.headers.push_back({"X-TC-Action", "DescribeInstances"});
    request.headers.push_back({"Host", "cvm.tencentcloudapi.com"});
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    const std::string signedHeaders =
        c.signAction ? "content-type;host;x-tc-action" : "content-type;host";

    const Tc3Signature got = SignTc3(request, secretId, secretKey);
    EXPECT_EQ(got.canonicalRequest,
              "POST\n/\n\ncontent-type:application/json; charset=utf-8\n"
              "host:cvm.tencentcloudapi.com\n" +
                  std::string(c.signAction ? "x-tc-action:describeinstances\n" : "") + "\n" +
                  signedHeaders + "\n" + c.payloadHash);
    EXPECT_EQ(Sha256Hex(got.canonicalRequest), c.canonicalRequestHash);
    EXPECT_EQ(got.stringToSign,
              "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n" + c.canonicalRequestHash);
    EXPECT_EQ(got.signature, c.signature);
    EXPECT_EQ(got.authorization, "TC3-HMAC-SHA256 Credential=" + secretId +
                                     "/2019-02-25/cvm/tc3_request, SignedHeaders=" + signedHeaders +
                                     ", Signature=" + c.signature);
  }
}

// HMAC takes a key of up to one SHA-256 block (64 bytes) as it is and hashes a longer one
// first; the first key is "TC3" and the secret key. The signatures are those of Python's hmac
// module for the first documented example signed with these keys.
TEST(Tc3SignatureTest, KeysAroundTheHashBlock) {
  struct Case {
    std::size_t keySize;
    const char* signature;
  } cases[] = {
      {61, "2563ae171505fc54f7b2cf388f0a69130a9b8b4e03f9183e8ff432cfac647f13"},   // 64 bytes
      {62, "4e3f1b3030269130f949d1fbadf137dced681c480810c08b3a314c4a035e8c37"},   // 65, hashed
      {100, "47f5b65ed73392bdb074f9e496b2a39b7acd0780b65e939e9524d0e8e3066ba1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keySize);
    Tc3Request request{
        .service = "cvm",
        .timestamp = 1551113065,
        .headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"Host", "cvm.tencentcloudapi.com"}},
        .payload =
            R"({"Limit": 1, "Filters": [{"Values": ["unnamed"], "Name": "instance-name"}]})"};
    EXPECT_EQ(SignTc3(request, "id", std::string(c.keySize, '*')).signature, c.signature);
  }
}

TEST(Tc3SignatureTest, DateIsUtc) {
  const struct {
    std::int64_t timestamp;
    const char* want;
  } cases[] = {
      {0, "1970-01-01"},          {1551113065, "2019-02-25"},
      {1709164800, "2024-02-29"},  // a leap day at midnight
      {1709251199, "2024-02-29"}, {4102444800, "2100-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(Tc3Date(c.timestamp), c.want);
  }
}

TEST(Tc3SignatureTest, KeyOnlyInTheSignature) {
  const std::string key = "made-up-key-ABCDEFGHIJ";
  const Tc3Request request{.service = "dnspod",
                           .timestamp = 1700000000,
                           .headers = {{"Content-Type", "application/json"}, {"Host", "h"}},
                           .payload = "{}"};
  const Tc3Signature a = SignTc3(request, "id", key);
  const Tc3Signature b = SignTc3(request, "id", key + "x");
  EXPECT_NE(a.signature, b.signature);
  for (const std::string* part : {&a.canonicalRequest, &a.stringToSign, &a.authorization}) {
    EXPECT_TRUE(part->find(key) == std::string::npos);  // compared unprinted: it is a key
  }
}

}  // namespace
}  // namespace tovra
