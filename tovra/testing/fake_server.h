#ifndef TOVRA_TEST_FAKE_SERVER_H_
#define TOVRA_TEST_FAKE_SERVER_H_

// The serving loop of every loopback server the tests run: the fakes and the servers of
// single tests.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tovra::test {

// Serves an httplib server on host (127.0.0.1 unless given; "::1" for IPv6 loopback) and an
// ephemeral port (or wantedPort, when not 0) from a thread of its own, and gives handlers a wait
// that Stop cuts short. Register every handler
// before constructing.
// closeConnections, when given, runs in Stop once the server accepts no more connections: it
// should end the connections still open, whose idle keep-alive wait would delay the join.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server, std::function<void()> closeConnections = {},
                        int wantedPort = 0, const std::string& host = "127.0.0.1")
      : server(server), closeConnections(std::move(closeConnections)) {
    if (!server.is_valid()) fail("server is not valid (certificate or key missing?)");
    // Replies go out in several writes; without this each one waits for a delayed ACK.
    server.set_tcp_nodelay(true);
    if (wantedPort == 0) {
      port = server.bind_to_any_port(host);
    } else {
      port = server.bind_to_port(host, wantedPort) ? wantedPort : -1;
    }
    if (port <= 0) fail(("cannot bind " + host).c_str());
    thread = std::thread([this] { this->server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int Port() const { return port; }

  // Waits for duration; false when Stop cut the wait short or had already been called.
  bool Sleep(std::chrono::steady_clock::duration duration) {
    std::unique_lock<std::mutex> lock(mu);
    return !stopped.wait_for(lock, duration, [this] { return stopping; });
  }

  // Wakes every waiting handler, closes the listening socket and joins the serving thread
  // (which waits for the handlers still running). Idempotent.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    stopped.notify_all();
    std::lock_guard<std::mutex> lock(stopMu);
    if (thread.joinable()) {
      server.stop();
      if (closeConnections) closeConnections();
      thread.join();
    }
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "fake server: %s\n", what);
    std::abort();
  }

  httplib::Server& server;
  const std::function<void()> closeConnections;
  int port = 0;
  std::thread thread;
  std::mutex stopMu;  // serialises Stop

  std::mutex mu;
  std::condition_variable stopped;
  // Guarded by mu.
  bool stopping = false;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_SERVER_H_
