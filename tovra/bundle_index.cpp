#include "tovra/bundle_index.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

constexpr std::string_view kNotPem = "not a PEM certificate file";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCertificate = "CERTIFICATE";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The line of text at *at without its line end and trailing white space; *at moves past it.
std::string_view nextLine(std::string_view text, std::size_t* at) {
  const std::size_t start = *at;
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  *at = end < text.size() ? end + 1 : end;
  std::string_view line = text.substr(start, end - start);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN label-----" or "-----END label-----" line, or nothing.
std::optional<std::string_view> labelOf(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) ||
      line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// Appends the bytes of the base64 text to out (white space ignored, "=" padding only at the
// end); false when it is not base64.
bool decodeBase64(std::string_view text, std::string& out) {
  static constexpr auto kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return values;
  }();
  const std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + 3);
  char* to = out.data() + start;
  unsigned int bits = 0;
  int count = 0;    // characters of the current group of four
  int padding = 0;  // "=" seen
  for (const char c : text) {
    const int value = kValues[static_cast<unsigned char>(c)];
    if (value >= 0 && padding == 0) {
      bits = bits << 6 | static_cast<unsigned int>(value);
      if (++count == 4) {
        *to++ = static_cast<char>(bits >> 16 & 0xFF);
        *to++ = static_cast<char>(bits >> 8 & 0xFF);
        *to++ = static_cast<char>(bits & 0xFF);
        bits = 0;
        count = 0;
      }
    } else if (c == '=' && count >= 2 && ++padding + count <= 4) {
    } else if (!isSpace(c)) {
      return false;
    }
  }
  if (count != 0 && count + padding != 4) return false;
  if (count == 0 && padding != 0) return false;
  // Two characters give one byte, three give two.
  if (count == 2) *to++ = static_cast<char>(bits >> 4 & 0xFF);
  if (count == 3) {
    *to++ = static_cast<char>(bits >> 10 & 0xFF);
    *to++ = static_cast<char>(bits >> 2 & 0xFF);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return true;
}

// One DER element: its tag, where its content begins and where it ends.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0;
  std::size_t content = 0;
  std::size_t end = 0;
};

// The element at der[at], which must end by end (definite lengths only, as DER has).
std::optional<Element> elementAt(std::string_view der, std::size_t at, std::size_t end) {
  if (at >= end || end - at < 2) return std::nullopt;
  Element element;
  element.tag = static_cast<unsigned char>(der[at]);
  element.start = at;
  const auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t pos = at + 2;
  std::size_t length = first;
  if (first >= 0x80) {
    const int bytes = first & 0x7F;
    if (bytes == 0 || bytes > 4) return std::nullopt;
    length = 0;
    for (int i = 0; i < bytes; ++i, ++pos) {
      if (pos >= end) return std::nullopt;
      length = length << 8 | static_cast<unsigned char>(der[pos]);
    }
  }
  if (length > end - pos) return std::nullopt;
  element.content = pos;
  element.end = pos + length;
  return element;
}

// Where the certificate at der[start, end) ends and where its subject lies: Certificate ::=
// SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER, signature
// SEQUENCE, issuer SEQUENCE, validity SEQUENCE, subject SEQUENCE, ... }, ... }.
struct CertificateShape {
  std::size_t end = 0;
  std::size_t subject = 0;
  std::size_t subjectEnd = 0;
};

std::optional<CertificateShape> shapeOf(std::string_view der, std::size_t start, std::size_t end) {
  constexpr unsigned char kSequence = 0x30;
  const std::optional<Element> cert = elementAt(der, start, end);
  if (!cert || cert->tag != kSequence) return std::nullopt;
  const std::optional<Element> tbs = elementAt(der, cert->content, cert->end);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::optional<Element> field = elementAt(der, tbs->content, tbs->end);
  if (field && field->tag == 0xA0) field = elementAt(der, field->end, tbs->end);
  const unsigned char before[] = {0x02, kSequence, kSequence, kSequence};
  for (const unsigned char tag : before) {
    if (!field || field->tag != tag) return std::nullopt;
    field = elementAt(der, field->end, tbs->end);
  }
  if (!field || field->tag != kSequence) return std::nullopt;
  return CertificateShape{cert->end, field->start, field->end};
}

// A key of the Name at der[start, end) that every name equal to it under X509_NAME_cmp shares:
// OpenSSL compares names in a canonical form (each text value as UTF-8, ASCII letters in lower
// case, runs of white space as one), so the key takes only the values' characters, ASCII
// letters in lower case, ASCII digits and every character beyond ASCII, and leaves out the
// attribute types, the other ASCII characters and the structure. Names it cannot tell apart
// are told apart by X509_NAME_cmp. Nothing when the name is not one.
std::optional<std::uint64_t> nameKey(std::string_view der, std::size_t start, std::size_t end) {
  std::uint64_t key = 14695981039346656037u;  // FNV-1a
  auto add = [&](char32_t c) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return;
    }
    for (int shift = 0; shift < 32; shift += 8) {
      key = (key ^ ((c >> shift) & 0xFF)) * 1099511628211u;
    }
  };
  const std::optional<Element> name = elementAt(der, start, end);
  if (!name || name->tag != 0x30) return std::nullopt;
  for (std::size_t rdnAt = name->content; rdnAt < name->end;) {
    const std::optional<Element> rdn = elementAt(der, rdnAt, name->end);
    if (!rdn || rdn->tag != 0x31) return std::nullopt;
    for (std::size_t avaAt = rdn->content; avaAt < rdn->end;) {
      const std::optional<Element> ava = elementAt(der, avaAt, rdn->end);
      if (!ava || ava->tag != 0x30) return std::nullopt;
      const std::optional<Element> type = elementAt(der, ava->content, ava->end);
      if (!type) return std::nullopt;
      const std::optional<Element> value = elementAt(der, type->end, ava->end);
      if (!value) return std::nullopt;
      const std::string_view text = der.substr(value->content, value->end - value->content);
      if (value->tag == 0x0C) {  // UTF8String
        for (std::string_view rest = text; !rest.empty();) {
          char32_t c = 0;
          const std::size_t length = inidoc::DecodeRune(rest, &c);
          if (length == 0) return std::nullopt;
          add(c);
          rest.remove_prefix(length);
        }
      } else if (value->tag == 0x1E || value->tag == 0x1C) {  // BMPString, UniversalString
        const std::size_t width = value->tag == 0x1E ? 2 : 4;
        if (text.size() % width != 0) return std::nullopt;
        for (std::size_t i = 0; i < text.size(); i += width) {
          char32_t c = 0;
          for (std::size_t j = 0; j < width; ++j)
            c = c << 8 | static_cast<unsigned char>(text[i + j]);
          add(c);
        }
      } else {  // one byte a character, as OpenSSL reads them (T61String as Latin-1 too)
        for (const char c : text) add(static_cast<unsigned char>(c));
      }
      avaAt = ava->end;
    }
    rdnAt = rdn->end;
  }
  return key;
}

}  // namespace

BundleIndex::Read BundleIndex::FromText(std::string_view text) {
  Read read;
  auto index = std::make_unique<BundleIndex>();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::optional<std::string_view> label = labelOf(nextLine(text, &at), kBegin);
    if (!label) continue;  // text between blocks is no part of them
    if (*label != kCertificate) {
      read.other = true;
      return read;
    }
    const std::size_t body = at;
    std::size_t bodyEnd = at;
    bool ended = false;
    while (at < text.size()) {
      bodyEnd = at;
      const std::string_view line = nextLine(text, &at);
      if (const std::optional<std::string_view> end = labelOf(line, kEnd)) {
        if (*end != kCertificate) return {nullptr, false, std::string(kNotPem)};
        ended = true;
        break;
      }
      if (line.find(':') != std::string_view::npos) {  // a header line
        read.other = true;
        return read;
      }
    }
    const std::size_t start = index->der.size();
    if (!ended || !decodeBase64(text.substr(body, bodyEnd - body), index->der)) {
      return {nullptr, false, std::string(kNotPem)};
    }
    const std::optional<CertificateShape> shape = shapeOf(index->der, start, index->der.size());
    if (!shape) return {nullptr, false, std::string(kNotPem)};
    const std::optional<std::uint64_t> key = nameKey(index->der, shape->subject, shape->subjectEnd);
    if (!key) return {nullptr, false, std::string(kNotPem)};
    index->der.resize(shape->end);
    index->entries.push_back({*key, start, shape->end - start});
  }
  if (index->entries.empty()) return {nullptr, false, "no certificate in file"};
  // By key, in the bundle's order within a key: an insertion sort, as a bundle holds a few
  // hundred certificates at most and a router's flash has no room for a general sort's code.
  std::vector<Entry>& entries = index->entries;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Entry entry = entries[i];
    std::size_t at = i;
    for (; at > 0 && entries[at - 1].key > entry.key; --at) entries[at] = entries[at - 1];
    entries[at] = entry;
  }
  index->der.shrink_to_fit();
  read.index = std::move(index);
  return read;
}

std::vector<X509Ref> BundleIndex::Find(const X509_NAME* name) const {
  std::vector<X509Ref> found;
  // Whatever fails here is not the caller's error.
  ERR_set_mark();
  unsigned char* encoded = nullptr;
  const int length = i2d_X509_NAME(name, &encoded);
  std::optional<std::uint64_t> key;
  if (length > 0) {
    key = nameKey(std::string_view(reinterpret_cast<const char*>(encoded), length), 0, length);
  }
  OPENSSL_free(encoded);
  // A name without a key (not well-formed) is compared with every certificate.
  auto [first, last] =
      key ? std::equal_range(entries.begin(), entries.end(), Entry{*key, 0, 0},
                             [](const Entry& a, const Entry& b) { return a.key < b.key; })
          : std::pair{entries.begin(), entries.end()};
  {
    for (auto it = first; it != last; ++it) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data() + it->offset);
      X509Ref cert(d2i_X509(nullptr, &bytes, static_cast<long>(it->length)));
      if (cert != nullptr && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) {
        found.push_back(std::move(cert));
      }
    }
  }
  ERR_pop_to_mark();
  return found;
}

}  // namespace tovra
