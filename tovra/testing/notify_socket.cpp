#include "tovra/testing/notify_socket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovra::test {

NotifySocket::NotifySocket() {
  char pattern[] = "/tmp/tovra-notify-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir = pattern;
  path = dir + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return;
  }
  fd = s;
}

NotifySocket::~NotifySocket() {
  if (fd >= 0) close(fd);
  if (!path.empty()) unlink(path.c_str());
  if (!dir.empty()) rmdir(dir.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd polled{fd, POLLIN, 0};
    const int ready = poll(&polled, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Larger than systemd's own buffer, so that a notification too long for it shows whole.
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tovra::test
