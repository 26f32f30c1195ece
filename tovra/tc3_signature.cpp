#include "tovra/tc3_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

namespace tovra {

namespace {

constexpr char kAlgorithm[] = "TC3-HMAC-SHA256";
constexpr char kTerminator[] = "tc3_request";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// SHA-256, fetched from OpenSSL's provider once: EVP_sha256() and the one-shot SHA256() and
// HMAC() look the algorithm up again on every call, which costs more than hashing a request.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The SHA-256 of the parts, one after the other.
Digest digestOf(std::initializer_list<std::string_view> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && sha256() != nullptr && EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1;
  for (std::string_view part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);  // wipes its state
  if (!ok) out.fill(0);  // no valid signature, which the server refuses
  return out;
}

// HMAC-SHA256 (RFC 2104) over the once-fetched digest. The padded keys are key material and
// are wiped.
Digest hmac(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<char, kBlock> inner{};
  std::array<char, kBlock> outer{};
  Digest shortKey{};
  if (key.size() > kBlock) {
    shortKey = digestOf({key});
    key = {reinterpret_cast<const char*>(shortKey.data()), shortKey.size()};
  }
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char k = i < key.size() ? key[i] : '\0';
    inner[i] = static_cast<char>(k ^ 0x36);
    outer[i] = static_cast<char>(k ^ 0x5c);
  }
  Digest innerDigest = digestOf({{inner.data(), kBlock}, data});
  const Digest out = digestOf(
      {{outer.data(), kBlock},
       {reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()}});
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  OPENSSL_cleanse(shortKey.data(), shortKey.size());
  OPENSSL_cleanse(innerDigest.data(), innerDigest.size());
  return out;
}

std::string_view view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  const Digest digest = digestOf({data});
  return hex(digest.data(), digest.size());
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return std::string(view(hmac(key, data)));
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()));
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return out;
}

std::string Tc3Date(std::int64_t timestamp) {
  const time_t seconds = static_cast<time_t>(timestamp);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday);
  return text;
}

Tc3Signature SignTc3(const Tc3Request& request, std::string_view secretId,
                     std::string_view secretKey) {
  // Names and values are signed in lower case, names in byte order: the server rebuilds the
  // same text from the headers it received.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const SignedHeader& header : request.headers) {
    headers.emplace_back(lowerCase(trimmed(header.name)), lowerCase(trimmed(header.value)));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  Tc3Signature out;
  out.canonicalRequest =
      "POST\n/\n\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + Sha256Hex(request.payload);
  const std::string date = Tc3Date(request.timestamp);
  const std::string scope = date + "/" + request.service + "/" + kTerminator;
  out.stringToSign = std::string(kAlgorithm) + "\n" + std::to_string(request.timestamp) + "\n" +
                     scope + "\n" + Sha256Hex(out.canonicalRequest);

  // Sized before the key goes in, so that no reallocation leaves a copy behind; every copy and
  // every key derived from it is wiped with OPENSSL_cleanse, which the compiler cannot drop as
  // a dead store the way it may drop std::fill on a buffer about to die.
  std::string firstKey;
  firstKey.reserve(3 + secretKey.size());
  firstKey = "TC3";
  firstKey += secretKey;
  Digest secretDate = hmac(firstKey, date);
  OPENSSL_cleanse(firstKey.data(), firstKey.size());
  Digest secretService = hmac(view(secretDate), request.service);
  OPENSSL_cleanse(secretDate.data(), secretDate.size());
  Digest secretSigning = hmac(view(secretService), kTerminator);
  OPENSSL_cleanse(secretService.data(), secretService.size());
  const Digest signature = hmac(view(secretSigning), out.stringToSign);
  OPENSSL_cleanse(secretSigning.data(), secretSigning.size());
  out.signature = hex(signature.data(), signature.size());
  out.authorization = std::string(kAlgorithm) + " Credential=" + std::string(secretId) + "/" +
                      scope + ", SignedHeaders=" + signedHeaders + ", Signature=" + out.signature;
  return out;
}

}  // namespace tovra
