#include "tovra/local_zone.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

// A POSIX TZ string: a name (letters, or "<+08>" in angle brackets), an offset, maybe a summer
// name and its rules. Anything else in the file is not a zone, and no guess is made from it.
bool plausibleZone(std::string_view zone) {
  if (zone.empty() || zone.size() > 64) return false;
  for (char c : zone) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || std::string_view("+-,.:/<>_").find(c) !=
                                                       std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ZoneToSet(const char* tz, bool haveLocaltime,
                                     const std::optional<std::string>& etcTz) {
  // An empty TZ is how some init systems leave it unset.
  if ((tz != nullptr && *tz != '\0') || haveLocaltime || !etcTz) return std::nullopt;
  const std::string_view zone = inidoc::TrimSpace(*etcTz);
  if (!plausibleZone(zone)) return std::nullopt;
  return std::string(zone);
}

void UseMachineZone() {
  struct stat info;
  const bool haveLocaltime = ::stat("/etc/localtime", &info) == 0;
  std::optional<std::string> etcTz;
  if (const int fd = ::open("/etc/TZ", O_RDONLY | O_CLOEXEC); fd >= 0) {
    // A zone string is one short line: what lies beyond these bytes makes no zone anyway.
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got >= 0) etcTz = std::string(text, static_cast<std::size_t>(got));
  }
  if (std::optional<std::string> zone = ZoneToSet(::getenv("TZ"), haveLocaltime, etcTz)) {
    ::setenv("TZ", zone->c_str(), 1);
    ::tzset();
  }
}

}  // namespace tovra
