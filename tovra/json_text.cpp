#include "tovra/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

using json = nlohmann::json;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of the escape "\uXXXX" at the start of text, or -1 when text does not start
// with one.
long unicodeEscape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!isHexDigit(text[i])) return -1;
  }
  return std::strtol(std::string(text.substr(2, 4)).c_str(), nullptr, 16);
}

// Copies the JSON string that starts at body[i] (its opening quote) to out and returns the
// index after its closing quote (body.size() when it has none). A byte that is not part of a
// UTF-8 sequence and an escaped surrogate without its partner become U+FFFD; everything else,
// a malformed escape included, is copied as it is.
std::size_t copyString(std::string_view body, std::size_t i, std::string& out) {
  out += body[i++];
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      out += c;
      return i + 1;
    }
    if (c == '\\') {
      const long unit = unicodeEscape(body.substr(i));
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long next = unicodeEscape(body.substr(i + 6));
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(body.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Any other escape: the backslash and the character after it, so that an escaped
        // quote does not end the string.
        out.append(body.substr(i, 2));
        i = std::min(i + 2, body.size());
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t size = inidoc::DecodeRune(body.substr(i));
    if (size == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(body.substr(i, size));
      i += size;
    }
  }
  return i;
}

// Whether text is exactly one JSON number.
bool isJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Copies the number-like run of characters at body[i] to out and returns the index after it.
// A JSON number beyond double range becomes 0: it can only be in a member nobody reads, or one
// whose reader refuses it all the same.
std::size_t copyNumber(std::string_view body, std::size_t i, std::string& out) {
  std::size_t end = i;
  while (end < body.size() && (isDigit(body[end]) || body[end] == '-' || body[end] == '+' ||
                               body[end] == '.' || body[end] == 'e' || body[end] == 'E')) {
    ++end;
  }
  const std::string_view number = body.substr(i, end - i);
  if (isJsonNumber(number) && !std::isfinite(std::strtod(std::string(number).c_str(), nullptr))) {
    out += '0';
  } else {
    out.append(number);
  }
  return end;
}

}  // namespace

std::string ReadableJson(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '"') {
      i = copyString(body, i, out);
    } else if (body[i] == '-' || isDigit(body[i])) {
      i = copyNumber(body, i, out);
    } else {
      out += body[i++];
    }
  }
  return out;
}

const json* FindMember(const json& object, std::string_view name) {
  // Only an object's iterators have keys.
  if (!object.is_object()) return nullptr;
  const auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoringAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace tovra
