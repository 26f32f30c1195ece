#include "tovra/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

std::string cleanText(std::string_view raw, std::size_t max, bool keepBreaks) {
  const std::string valid = inidoc::ReplaceInvalidUtf8(raw);
  std::string_view text = valid;
  bool cut = false;
  if (text.size() > max) {
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::size_t space = text.substr(0, end + 1).find_last_of(' ');
    if (space != std::string_view::npos && space > 0) end = space;
    text = text.substr(0, end);
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.remove_suffix(1);
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool kept = keepBreaks && (c == '\n' || c == '\t');
    out.push_back((byte < 0x20 || byte == 0x7f) && !kept ? ' ' : c);
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

std::string OneLine(std::string_view text, std::size_t max) { return cleanText(text, max, false); }

std::string PrintableText(std::string_view text, std::size_t max) {
  return cleanText(text, max, true);
}

std::string ClockTime(std::time_t when) {
  // localtime_r need not read TZ by itself; read it once, before the first conversion.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;
  std::tm local{};
  char text[16];
  if (localtime_r(&when, &local) == nullptr) return "00:00:00";
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

Error SystemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool SameDnsName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string> SplitWords(std::string_view value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = value.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
    words.emplace_back(value.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string Join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string text;
  for (const std::string& part : texts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t max) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "***";
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
  return text;
}

}  // namespace tovra
