#ifndef TOVRA_TC3_SIGNATURE_H_
#define TOVRA_TC3_SIGNATURE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// A header that takes part in a signature: its name in any case and its value as sent.
struct SignedHeader {
  std::string name;
  std::string value;
};

// What Tencent Cloud's TC3-HMAC-SHA256 signature covers: a POST of payload to "/" with the
// given headers (at least content-type and host), made at timestamp (seconds since the epoch)
// for service (e.g. "dnspod").
struct Tc3Request {
  std::string service;
  std::int64_t timestamp = 0;
  std::vector<SignedHeader> headers;
  std::string payload;
};

// The steps of one signature, each as Tencent Cloud's documentation shows it. Holds no key.
struct Tc3Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // 64 lower-case hex digits
  std::string authorization;  // the Authorization header's value
};

// Lower-case hex of the SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// The HMAC-SHA256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// data in standard base64 with "=" padding.
std::string Base64(std::string_view data);

// The UTC date of timestamp as "YYYY-MM-DD": the date of the credential scope.
std::string Tc3Date(std::int64_t timestamp);

// Signs request with the key pair. secretKey enters only the HMAC chain: it is in no field of
// the result. Pure; safe from several threads.
Tc3Signature SignTc3(const Tc3Request& request, std::string_view secretId,
                     std::string_view secretKey);

}  // namespace tovra

#endif  // TOVRA_TC3_SIGNATURE_H_
