#include "inidoc/unicode_space.h"

#include <algorithm>
#include <cstddef>

namespace inidoc {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the one character that starts text and must use all of it. Overlong forms,
// surrogates, values past U+10FFFF and truncated sequences give kInvalid, so that a malformed
// byte is never mistaken for a space.
char32_t decodeExact(std::string_view text) {
  if (text.empty()) return kInvalid;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t size;
  char32_t min;
  char32_t code;
  if (lead < 0x80) {
    size = 1;
    min = 0;
    code = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    size = 2;
    min = 0x80;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    min = 0x800;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    min = 0x10000;
    code = lead & 0x07;
  } else {
    return kInvalid;
  }
  if (text.size() != size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!isContinuation(byte)) return kInvalid;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return code;
}

// The length of the sequence a lead byte announces; 1 for a byte that cannot lead one, which
// then decodes as invalid.
std::size_t sequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool isWhiteSpace(char32_t code) {
  switch (code) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

}  // namespace

std::size_t DecodeRune(std::string_view text, char32_t* rune) {
  if (text.empty()) return 0;
  const std::size_t size =
      std::min(sequenceLength(static_cast<unsigned char>(text[0])), text.size());
  const char32_t code = decodeExact(text.substr(0, size));
  if (code == kInvalid) return 0;
  if (rune != nullptr) *rune = code;
  return size;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t size = DecodeRune(text);
    if (size == 0) {
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, size));
      text.remove_prefix(size);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto lead = static_cast<unsigned char>(text[begin]);
    if (lead < 0x80) {
      if (!isWhiteSpace(lead)) break;
      ++begin;
      continue;
    }
    const std::size_t size = std::min(sequenceLength(lead), end - begin);
    if (!isWhiteSpace(decodeExact(text.substr(begin, size)))) break;
    begin += size;
  }
  while (begin < end) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!isWhiteSpace(last)) break;
      --end;
      continue;
    }
    // Step back over at most three continuation bytes to the byte that should lead the last
    // character, never past what the front trim kept.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           isContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    if (!isWhiteSpace(decodeExact(text.substr(start, end - start)))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace inidoc
