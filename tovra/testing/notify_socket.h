#ifndef TOVRA_TEST_NOTIFY_SOCKET_H_
#define TOVRA_TEST_NOTIFY_SOCKET_H_

#include <chrono>
#include <optional>
#include <string>

namespace tovra::test {

// A stand-in for systemd's notification socket: a datagram socket bound to a fresh path in a
// directory of its own, which a process finds through NOTIFY_SOCKET=Path(). The path and the
// directory go away with the object. Use from one thread; not copyable.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Whether the socket could be made and bound.
  bool Ok() const { return fd >= 0; }
  const std::string& Path() const { return path; }
  // "NOTIFY_SOCKET=" and the path, for a child's environment.
  std::string Variable() const { return "NOTIFY_SOCKET=" + path; }

  // The next notification, as sent ("READY=1", "STATUS=..."); nothing when none arrives
  // within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  std::string dir;
  std::string path;
  int fd = -1;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_NOTIFY_SOCKET_H_
