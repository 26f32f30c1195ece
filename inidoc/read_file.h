#ifndef INIDOC_READ_FILE_H_
#define INIDOC_READ_FILE_H_

#include <unistd.h>

#include <optional>
#include <string>

namespace inidoc {

struct FileText {
  std::string text;
  // The read error, a short lower-case text that names the path ("open <path>: no such file
  // or directory"); text is then empty.
  std::optional<std::string> error;
};

// An open descriptor, closed on every return path. Not copyable.
struct ScopedFd {
  explicit ScopedFd(int fd) : fd(fd) {}
  ~ScopedFd() { ::close(fd); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  const int fd;
};

// Reads the whole file at path. Anything larger than 256 MiB (a path such as /dev/zero) is an
// error rather than all the memory there is.
[[nodiscard]] FileText ReadFile(const std::string& path);

}  // namespace inidoc

#endif  // INIDOC_READ_FILE_H_
