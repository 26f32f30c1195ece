// Parses any bytes as an address. A canonical text must parse back to itself and mean the
// same address as the input; an address the C library reads must be read as well.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tovra/public_ip.h"

namespace {

using Bytes = std::array<unsigned char, 16>;

// The address as 16 bytes, an IPv4 address mapped into IPv6 (::ffff:a.b.c.d), as inet_pton
// reads it; nothing when it reads neither form.
std::optional<Bytes> libcAddress(const std::string& text) {
  Bytes out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, sizeof v4);
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& input, const std::string& canonical) {
  std::fprintf(stderr, "%s: input \"%s\" canonical \"%s\"\n", what, input.c_str(),
               canonical.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> canonical = tovra::CanonicalIp(text);
  // inet_pton stops at a NUL byte, so only a text without one is compared with it.
  const bool comparable = text.find('\0') == std::string::npos;
  const std::optional<Bytes> libc = comparable ? libcAddress(text) : std::nullopt;
  if (!canonical) {
    if (libc) fail("the C library reads an address that is refused", text, "");
    return 0;
  }

  if (tovra::CanonicalIp(*canonical) != canonical) fail("canonical text changes", text, *canonical);
  const std::optional<Bytes> canonicalBytes = libcAddress(*canonical);
  if (!canonicalBytes) fail("the C library cannot read the canonical text", text, *canonical);
  if (libc && *libc != *canonicalBytes) fail("canonical text is another address", text, *canonical);
  return 0;
}
