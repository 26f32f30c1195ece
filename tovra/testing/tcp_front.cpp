#include "tovra/testing/tcp_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovra::test {

namespace {

using std::chrono::milliseconds;

// Ends a TCP connection with a reset instead of an orderly close.
void resetConnection(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

bool waitReadable(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TcpFront::TcpFront(int targetPort) : target(targetPort) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 64) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("tcp front");
    std::abort();
  }
  port = ntohs(addr.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

TcpFront::~TcpFront() {
  stopping = true;
  acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu);
    threads.swap(connections);
  }
  for (std::thread& thread : threads) thread.join();
  close(listenFd);
}

void TcpFront::Set(Mode newMode) {
  std::lock_guard<std::mutex> lock(mu);
  mode = newMode;
  ++generation;
}

void TcpFront::Set(Mode newMode, int targetPort) {
  std::lock_guard<std::mutex> lock(mu);
  mode = newMode;
  target = targetPort;
  ++generation;
}

void TcpFront::SwallowOpenConnections() {
  // A connection accepted while the lock is held started forwarding before the swallow.
  std::lock_guard<std::mutex> lock(mu);
  ++swallowed;
}

int TcpFront::Accepted(Mode which) const {
  std::lock_guard<std::mutex> lock(mu);
  return accepted[static_cast<int>(which)];
}

void TcpFront::acceptLoop() {
  while (!stopping) {
    if (!waitReadable(listenFd, milliseconds(20))) continue;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    ++accepted[static_cast<int>(mode)];
    connections.emplace_back(
        [this, fd, m = mode, t = target, g = generation.load(), s = swallowed.load()] {
          serve(fd, m, t, g, s);
        });
  }
}

void TcpFront::serve(int fd, Mode m, int targetPort, long gen, long swallowedBefore) {
  char buffer[65536];
  switch (m) {
    case Mode::kReset:
      waitReadable(fd, milliseconds(2000));
      resetConnection(fd);
      return;
    case Mode::kSilent:
      while (!stopping) {
        if (!waitReadable(fd, milliseconds(20))) continue;
        if (read(fd, buffer, sizeof buffer) <= 0) break;
      }
      close(fd);
      return;
    case Mode::kEndless: {
      std::string request;
      while (!stopping && request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(fd, milliseconds(20))) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      static const std::string kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
      const std::string chunk(sizeof buffer, '7');
      bool open = sendAll(fd, kHead.data(), kHead.size());
      while (open && !stopping) open = sendAll(fd, chunk.data(), chunk.size());
      close(fd);
      return;
    }
    case Mode::kForward:
      forward(fd, targetPort, gen, swallowedBefore);
      return;
  }
}

void TcpFront::forward(int fd, int targetPort, long gen, long swallowedBefore) {
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) close(upstream);
    resetConnection(fd);  // as the target itself would: nobody listens there
    return;
  }
  // What arrives goes on at once, as on a wire: without this, Nagle's algorithm holds a
  // reply's second write for the peer's delayed acknowledgement, 40 ms at a time.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[65536];
  bool open = true;
  ++forwarding;
  while (open && !stopping && generation.load() == gen) {
    const int ready = poll(fds, 2, 20);
    // Checked between waiting and reading, so nothing read after the call is passed on.
    if (swallowed.load() != swallowedBefore) {
      close(upstream);
      --forwarding;
      swallow(fd);
      return;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      open = n > 0 && sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
    }
  }
  close(upstream);
  --forwarding;
  bool reset = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    reset = generation.load() != gen && mode == Mode::kReset;
  }
  if (reset) {
    resetConnection(fd);
  } else {
    close(fd);
  }
}

void TcpFront::swallow(int fd) {
  char buffer[4096];
  bool ended = false;  // the client closed its side; ours still says nothing
  while (!stopping) {
    if (ended || !waitReadable(fd, milliseconds(20))) {
      if (ended) std::this_thread::sleep_for(milliseconds(20));
      continue;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
    } else {
      swallowedBytes += n;
    }
  }
  close(fd);
}

long TcpFront::SwallowedBytes() const { return swallowedBytes.load(); }

int TcpFront::OpenConnections() const { return forwarding.load(); }

}  // namespace tovra::test
