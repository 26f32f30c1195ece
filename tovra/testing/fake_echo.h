#ifndef TOVRA_TEST_FAKE_ECHO_H_
#define TOVRA_TEST_FAKE_ECHO_H_

#include <chrono>
#include <string>
#include <vector>

#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/served_fake.h"

namespace tovra::test {

struct FakeEchoOptions {
  std::string body;  // the first reply body
  // Also serve POST /_set: its body becomes the address answered from then on (for the
  // stand-alone fakes program, whose driver cannot call SetAddress).
  bool controlEndpoint = false;
  int port = 0;  // 0 for an ephemeral port; a stopped fake's port brings it back at its address
  bool https = false;  // serve https:// with the "server" test certificate instead of http://
  std::string certName = "server";  // the test certificate of https (see test_certs.h)
  // The loopback address to listen on: "127.0.0.1", or "::1" for an IPv6 echo service.
  std::string bindAddress = "127.0.0.1";
  // Answer every GET with the address the request came from (and a line feed), as a real echo
  // service does, instead of the body.
  bool answerPeer = false;
};

struct FakeEchoImpl;  // fake_echo.cpp
extern template class ServedFake<FakeEchoImpl>;

// A stand-in for the public-address echo service: HTTP or HTTPS on 127.0.0.1 (or ::1) and an
// ephemeral port, answering GET of any path with the current body. Its Traffic() holds the
// GET requests answered (control requests not counted), each with the address it came from.
// Serving starts in the constructor; all methods are safe from several threads. Stop and the
// destructor cut a pending delay short.
class FakeEcho : public ServedFake<FakeEchoImpl> {
 public:
  explicit FakeEcho(FakeEchoOptions options = {});

  // "http://127.0.0.1:PORT/" ("https://" with https; "[::1]" when bound there).
  std::string Url() const;

  void SetBody(std::string body);
  // The body becomes ip and a line feed, as real echo services answer.
  void SetAddress(const std::string& ip);
  void SetStatus(int status);
  void SetDelay(std::chrono::milliseconds delay);
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_ECHO_H_
