#ifndef TOVRA_TEST_FAKE_DNS_H_
#define TOVRA_TEST_FAKE_DNS_H_

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace tovra::test {

// A stand-in for the name server of /etc/resolv.conf: DNS over UDP on a numeric address (a
// loopback one, or an IPv6 link-local one with its interface, "fe80::53%eth0") and port,
// answering A questions for the names it knows (lower case, no final dot) with their IPv4
// address, any other question about a known name with no answer, and a question about any other
// name with "no such name". Serving starts in the constructor and ends in the destructor. Not
// copyable.
class FakeDns {
 public:
  FakeDns(std::map<std::string, std::string> addresses, const std::string& bindAddress, int port);
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // Whether the socket could be bound.
  bool Ok() const { return fd >= 0; }

 private:
  void serve();

  const std::map<std::string, std::string> addresses;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_DNS_H_
