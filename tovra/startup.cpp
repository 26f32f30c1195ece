#include "tovra/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace tovra {

namespace {

constexpr char kRule[] = "----------------------------------------";

std::string executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  return buffer.data();
#else
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(n));
      // The kernel marks an executable replaced or removed since start with this suffix.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    if (buffer.size() >= (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
#endif
}

std::string workingDirectory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string WelcomeText(std::string_view website, std::string_view qq, std::string_view email) {
  std::string text = "welcome to our website ";
  text.append(website);
  text += "\n";
  text += kRule;
  text += "\n腾讯扣扣：";
  text.append(qq);
  text += "\n电子邮箱：";
  text.append(email);
  text += "\n";
  text += kRule;
  text += "\n";
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // out never shrinks below dotdot: the root, or ".." elements that cannot be resolved.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element together with the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string RelativeFileFrom(std::string_view exePath, std::string_view cwd,
                             std::string_view name) {
  if (exePath.empty()) return std::string(name);
  std::string path(exePath);
  if (path[0] != '/') {
    if (cwd.empty()) return std::string(name);
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    path = std::string(cwd) + "/" + path;
  }
  // The directory is everything up to the last "/", cleaned.
  std::string dir = CleanPath(std::string_view(path).substr(0, path.rfind('/') + 1));
  if (dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string DefaultConfigPath(const std::string& besideExe, const std::string& installed) {
  // Anything at the path beside the executable, even one that cannot be read, is the user's
  // choice, and its problem is reported rather than passed over.
  struct stat info;
  if (::lstat(besideExe.c_str(), &info) == 0) return besideExe;
  if (::stat(installed.c_str(), &info) == 0) return installed;
  return besideExe;
}

std::string RelativeFile(std::string_view name) {
  std::string exePath = executablePath();
  std::string cwd;
  if (!exePath.empty() && exePath[0] != '/') cwd = workingDirectory();
  return RelativeFileFrom(exePath, cwd, name);
}

}  // namespace tovra
