#include "tovra/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "inidoc/read_file.h"
#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

std::string errorText(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string("cannot read: ") + op + " " + path + ": " + reason;
}

std::string tooLarge(std::string_view size) {
  return "the file is " + std::string(size) +
         ", larger than the 1 MiB a configuration may hold: is it the right file?";
}

// Who must be able to read path, and how to let them.
std::string readableBy(const std::string& path) {
  const std::string uid = std::to_string(::geteuid());
  return " (tovra runs as user " + uid + ", who must be able to read it: chown " + uid + " " +
         path + ", or mount it so that this user can read it)";
}

// The length of the UTF-8 sequence at the start of text, or 0 when it is not one (a stray
// byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8Length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The Unicode encoding of a text whose bytes are not single characters, by its byte-order mark
// or, without one, by where its NUL bytes fall (an ASCII character in UTF-16 is one NUL byte
// and the character); null for any other text.
const char* wideEncoding(std::string_view text) {
  if (text.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return "UTF-32LE";
  if (text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return "UTF-32BE";
  if (text.starts_with("\xFF\xFE")) return "UTF-16LE";
  if (text.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (text.size() >= 2 && text[0] != '\0' && text[1] == '\0') return "UTF-16LE";
  if (text.size() >= 2 && text[0] == '\0' && text[1] != '\0') return "UTF-16BE";
  return nullptr;
}

}  // namespace

ConfigText CheckConfigText(std::string text) {
  ConfigText checked;
  if (text.size() > kMaxConfigSize) {
    checked.error = tooLarge("more than 1 MiB");
    return checked;
  }
  if (const char* encoding = wideEncoding(text)) {
    checked.error = std::string("the file is ") + encoding + " text: save it as UTF-8";
    return checked;
  }
  if (text.find('\0') != std::string::npos) {
    checked.error = "the file holds NUL bytes: it is not a text file";
    return checked;
  }
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (inidoc::TrimSpace(body).empty()) {
    checked.error = "the file is empty: it needs section [common] with the credentials "
                    "and a domain section for each record";
    return checked;
  }
  std::size_t number = 1;
  for (std::size_t pos = 0; pos < text.size(); ++number) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (!isUtf8(std::string_view(text).substr(pos, eol - pos))) {
      // The line itself is not repeated: it may hold a credential.
      checked.warnings.push_back("line " + std::to_string(number) +
                                 " is not UTF-8 (saved in another encoding, such as GBK?): "
                                 "its names will not match DNSPod's; save the file as UTF-8");
    }
    pos = eol + 1;
  }
  checked.text = std::move(text);
  return checked;
}

ConfigText ReadConfigFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    std::string error = errorText("open", path, err);
    // In a container or under a service manager the user is seldom the one who wrote the file.
    if (err == EACCES) error += readableBy(path);
    return {"", std::move(error)};
  }
  const inidoc::ScopedFd file(raw);

  struct stat info;
  if (::fstat(raw, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<unsigned long long>(info.st_size) > kMaxConfigSize) {
    return {"", tooLarge(std::to_string(info.st_size) + " bytes")};
  }
  // A device or a pipe has no size to ask: read one byte beyond the limit to see it passed.
  std::string text;
  char buffer[16 * 1024];
  while (text.size() <= kMaxConfigSize) {
    const ssize_t got = ::read(raw, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {"", errorText("read", path, errno)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return CheckConfigText(std::move(text));
}

}  // namespace tovra
