#include "tovra/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tovra {

std::string FormatLogLine(std::time_t when, std::string_view message) {
  // localtime_r need not read TZ by itself; read it once, before the first conversion.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;

  std::tm local{};
  char stamp[64];
  if (localtime_r(&when, &local) != nullptr) {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    std::snprintf(stamp, sizeof stamp, "0000/00/00 00:00:00 ");
  }
  std::string line = stamp;
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  // A child that inherits the variable but not the stream (a redirected stderr) must not
  // write priorities into a plain file.
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void Log(std::string_view message, int fd, LogPriority priority) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  if (IsJournalStream(fd)) {
    line.insert(0, "<" + std::to_string(static_cast<int>(priority)) + ">");
  }
  // One write carries the whole line, so lines of concurrent runs never interleave; a failed
  // write has nowhere left to be reported.
  (void)WriteAll(fd, line);
}

}  // namespace tovra
