#ifndef INIDOC_READ_FILE_H_
#define INIDOC_READ_FILE_H_

#include <optional>
#include <string>

namespace inidoc {

struct FileText {
  std::string text;
  // The read error, a short lower-case text that names the path ("open <path>: no such file
  // or directory"); text is then empty.
  std::optional<std::string> error;
};

// Reads the whole file at path. Anything larger than 256 MiB (a path such as /dev/zero) is an
// error rather than all the memory there is.
[[nodiscard]] FileText ReadFile(const std::string& path);

}  // namespace inidoc

#endif  // INIDOC_READ_FILE_H_
