/*
 * Both signatures join the timestamp and the secret into one string, but one signs that string
 * with the secret as key, while the other makes the string itself the key.
 */
#include "tovra/chat_sign.h"

#include <openssl/crypto.h>

#include "tovra/tc3_signature.h"

namespace tovra {

namespace {

// "<timestamp>\n<secret>", which both services sign; wiped once used.
class StringToSign {
 public:
  StringToSign(std::int64_t timestamp, std::string_view secret) {
    const std::string stamp = std::to_string(timestamp);
    text.reserve(stamp.size() + 1 + secret.size());  // no reallocation leaves a copy behind
    text = stamp;
    text += '\n';
    text += secret;
  }
  // Runs after the return expression is evaluated, so the HMAC has read the buffer before it is
  // wiped.
  ~StringToSign() { OPENSSL_cleanse(text.data(), text.size()); }
  StringToSign(const StringToSign&) = delete;
  StringToSign& operator=(const StringToSign&) = delete;

  std::string text;
};

}  // namespace

std::string DingTalkSign(std::string_view secret, std::int64_t timestampMs) {
  const StringToSign toSign(timestampMs, secret);
  return Base64(HmacSha256(secret, toSign.text));
}

std::string FeishuSign(std::string_view secret, std::int64_t timestamp) {
  const StringToSign toSign(timestamp, secret);
  return Base64(HmacSha256(toSign.text, ""));
}

}  // namespace tovra
