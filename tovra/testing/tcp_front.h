#ifndef TOVRA_TEST_TCP_FRONT_H_
#define TOVRA_TEST_TCP_FRONT_H_

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::test {

// A TCP relay on 127.0.0.1 and an ephemeral port, standing between a client and a fake to make
// the faults of a network. In kForward it passes each connection through to the target port;
// in kReset it reads the first bytes and resets the connection; in kSilent it accepts, reads
// and never answers; in kEndless (for plain HTTP) it answers any request with a 200 whose body
// never ends. A change of mode or target ends the connections it was passing through (with a
// reset in kReset) so that clients reconnect; silent and endless ones go on until their client
// gives up. Safe from several threads; not copyable.
class TcpFront {
 public:
  enum class Mode { kForward, kReset, kSilent, kEndless };

  explicit TcpFront(int targetPort);
  ~TcpFront();
  TcpFront(const TcpFront&) = delete;
  TcpFront& operator=(const TcpFront&) = delete;

  int Port() const { return port; }

  void Set(Mode newMode);
  void Set(Mode newMode, int targetPort);

  // As a network change does to the connections a router forgets: every connection passed
  // through so far goes dead without a word. What its client sends is dropped, nothing more
  // reaches it, and it gets neither a FIN nor a reset (its side to the target is closed).
  // Connections accepted from now on follow the mode as before.
  void SwallowOpenConnections();

  // Bytes that clients sent on swallowed connections after they were swallowed.
  long SwallowedBytes() const;
  // Connections being passed through to the target now.
  int OpenConnections() const;

  // Connections accepted in the mode so far.
  int Accepted(Mode which) const;

 private:
  void acceptLoop();
  void serve(int fd, Mode m, int targetPort, long gen, long swallowedBefore);
  void forward(int fd, int targetPort, long gen, long swallowedBefore);
  // Holds fd open until the relay is destroyed, reading and counting what arrives and writing
  // nothing.
  void swallow(int fd);

  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<long> generation{0};
  std::atomic<long> swallowed{0};  // how often SwallowOpenConnections was called
  std::atomic<long> swallowedBytes{0};
  std::atomic<int> forwarding{0};
  std::thread acceptor;

  mutable std::mutex mu;
  // Guarded by mu.
  Mode mode = Mode::kForward;
  int target;
  std::array<int, 4> accepted{};
  std::vector<std::thread> connections;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_TCP_FRONT_H_
