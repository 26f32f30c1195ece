#include "tovra/notify_send.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if TOVRA_WITH_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace tovra {

void NotifySystemd(const char* message) {
#if TOVRA_WITH_LIBSYSTEMD
  (void)sd_notify(0, message);
#else
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath != nullptr) (void)SendNotification(socketPath, message);
#endif
}

bool SendNotification(std::string_view socketPath, std::string_view message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Room for the whole path and, for a file system path, its terminating zero.
  if (socketPath.size() < 2 || socketPath.size() >= sizeof address.sun_path) return false;
  if (socketPath[0] != '/' && socketPath[0] != '@') return false;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // An abstract address starts with a zero byte and is exactly as long as given.
  if (socketPath[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() +
                                             (socketPath[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace tovra
