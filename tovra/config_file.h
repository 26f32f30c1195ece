#ifndef TOVRA_CONFIG_FILE_H_
#define TOVRA_CONFIG_FILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// A configuration larger than this is refused before it is read: a few hundred bytes is usual,
// and a router has no memory for a file of zeros copied over it by mistake.
inline constexpr std::size_t kMaxConfigSize = std::size_t{1} << 20;

// The text of a configuration file, or why it cannot be one.
struct ConfigText {
  std::string text;
  // "cannot read: open <path>: <reason>" (and the same for read; a file this user may not read
  // names the user and what to do), a file over kMaxConfigSize,
  // an empty file, UTF-16 or UTF-32 text, or NUL bytes. text is then empty.
  Error error;
  // Lines that are not UTF-8 (another encoding, such as GBK): read, but named.
  std::vector<std::string> warnings{};
};

// Reads the configuration at path, refusing what cannot be a configuration before a byte of it
// is parsed. Never reads more than kMaxConfigSize + 1 bytes.
[[nodiscard]] ConfigText ReadConfigFile(const std::string& path);

// The checks of ReadConfigFile on text already read.
ConfigText CheckConfigText(std::string text);

}  // namespace tovra

#endif  // TOVRA_CONFIG_FILE_H_
