/*
 * Reads a whole file into memory with POSIX calls, retrying interrupted ones, and returns either
 * its bytes or an error text naming the operation and the path, without a partial text.
 */
#include "inidoc/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace inidoc {

namespace {

// The files read here are small (a configuration is a few hundred bytes); the cap only stops
// a path such as /dev/zero from eating all memory.
constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;

std::string errorText(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lowers the first letter to suit the middle of a sentence: "No such file" becomes "no such
  // file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string(op) + " " + path + ": " + reason;
}

}  // namespace

FileText ReadFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {"", errorText("open", path, errno)};
  const ScopedFd file(raw);

  std::string text;
  struct stat info;
  // The reported size just saves reallocations; the loop reads until the end whatever it says.
  if (::fstat(raw, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::size_t>(info.st_size) < kMaxFileSize) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(raw, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {"", errorText("read", path, errno)};
    }
    if (got == 0) break;
    // Tested before appending, so text stays within the cap; exactly kMaxFileSize bytes are
    // accepted.
    if (text.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
      return {"", "read " + path + ": file too large"};
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return {std::move(text), std::nullopt};
}

}  // namespace inidoc
