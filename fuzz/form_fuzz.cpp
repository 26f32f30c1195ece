// Encodes a form built from any bytes and decodes the body again: the form must come back,
// and the body may only hold the characters of an encoded form.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fuzzer/FuzzedDataProvider.h>

#include "tovra/dnspod.h"

namespace {

// The byte of the escape "%XX" at the start of text, if it is one as the encoder writes it:
// two hex digits in upper case.
std::optional<char> escapedByte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  for (const char digit : text.substr(1, 2)) {
    if (digit >= 'a' && digit <= 'f') return std::nullopt;
  }
  unsigned value = 0;
  const char* const digits = text.data() + 1;
  const std::from_chars_result read = std::from_chars(digits, digits + 2, value, 16);
  if (read.ec != std::errc() || read.ptr != digits + 2) return std::nullopt;
  return static_cast<char>(value);
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One key or value of the body; nothing when it holds anything the encoder never writes.
std::optional<std::string> decodeComponent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      const std::optional<char> c = escapedByte(text.substr(i));
      // An escape for a character that stands for itself or for "+" is not canonical.
      if (!c || isUnreserved(*c) || *c == ' ') return std::nullopt;
      out += *c;
      i += 2;
    } else if (isUnreserved(text[i])) {
      out += text[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The body decoded strictly: pairs "key=value" joined by "&", each key once and in byte order.
std::optional<tovra::Form> decodeForm(std::string_view body) {
  tovra::Form form;
  if (body.empty()) return form;
  std::optional<std::string> previous;
  while (true) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::optional<std::string> key = decodeComponent(pair.substr(0, eq));
    std::optional<std::string> value = decodeComponent(pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    if (previous && !(*previous < *key)) return std::nullopt;
    previous = *key;
    form.emplace(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keys and values alternate; a value ends where FuzzedDataProvider ends a random-length
  // string (at a backslash followed by another byte), so a seed reads "key\value\key\value".
  FuzzedDataProvider provider(data, size);
  tovra::Form form;
  while (provider.remaining_bytes() > 0) {
    std::string key = provider.ConsumeRandomLengthString();
    std::string value = provider.ConsumeRandomLengthString();
    form.emplace(std::move(key), std::move(value));
  }

  const std::string body = tovra::EncodeForm(form);
  const std::optional<tovra::Form> decoded = decodeForm(body);
  if (!decoded) {
    std::fprintf(stderr, "body is not a canonical form encoding: %s\n", body.c_str());
    std::abort();
  }
  if (*decoded != form) {
    std::fprintf(stderr, "form does not come back from: %s\n", body.c_str());
    std::abort();
  }
  return 0;
}
