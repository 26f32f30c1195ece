#ifndef TOVRA_STARTUP_H_
#define TOVRA_STARTUP_H_

#include <string>
#include <string_view>

namespace tovra {

// The five banner lines, each ended by a line feed.
std::string WelcomeText(std::string_view website, std::string_view qq, std::string_view email);

// path cleaned lexically: repeated "/" collapsed, "." and ".." elements resolved, a trailing
// "/" removed. The root stays "/"; an empty path, or one that cleans away, becomes ".".
std::string CleanPath(std::string_view path);

// The path of a file called name in the directory of the executable at exePath. A relative
// exePath is taken against cwd (one leading "./" dropped). When exePath is empty, or relative
// with an empty cwd, name comes back unchanged.
std::string RelativeFileFrom(std::string_view exePath, std::string_view cwd, std::string_view name);

// RelativeFileFrom with the running executable's path as the operating system reports it and
// the current working directory.
std::string RelativeFile(std::string_view name);

// Where every package puts the configuration.
inline constexpr char kInstalledConfig[] = "/etc/tovra/tovra.ini";

// The configuration read without -c: besideExe (RelativeFile("tovra.ini")) when it exists, else
// installed when that exists, else besideExe, whose absence the start then reports.
std::string DefaultConfigPath(const std::string& besideExe,
                              const std::string& installed = kInstalledConfig);

}  // namespace tovra

#endif  // TOVRA_STARTUP_H_
