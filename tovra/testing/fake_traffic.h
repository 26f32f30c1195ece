#ifndef TOVRA_TEST_FAKE_TRAFFIC_H_
#define TOVRA_TEST_FAKE_TRAFFIC_H_

#include <httplib.h>
#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovra/testing/fake_request.h"
#include "tovra/testing/tls_connections.h"

namespace tovra::test {

// req as a fake records it: header names in lower case, the body as sent, the form left empty
// (only a fake that reads forms knows to decode one).
FakeRequest ReceivedRequest(const httplib::Request& req);

// What a fake server has seen: the requests in order, the client connections that carried them,
// the TLS handshakes, and the requests it refused. Each fake holds one and hands it to its tests
// as Traffic(). Safe from several threads. Not copyable: the server's TLS context points at it,
// so it must outlive the serving thread.
class FakeTraffic {
 public:
  // callOf names the call a request makes, which Count matches: its path unless given.
  explicit FakeTraffic(std::function<std::string(const FakeRequest&)> callOf = {});
  FakeTraffic(const FakeTraffic&) = delete;
  FakeTraffic& operator=(const FakeTraffic&) = delete;

  // The fake's side. Watch counts the handshakes of a TLS server's context from now on: call it
  // once, before serving starts; a null ctx (plain HTTP) is left alone.
  void Watch(SSL_CTX* ctx);
  void Add(const FakeRequest& request);
  // A request refused for its credentials, signature or time stamp.
  void AddRefused();
  // Shuts down the TLS connections still open, so that stopping does not wait out their idle
  // keep-alive.
  void CloseConnections();

  // The tests' side.
  std::vector<FakeRequest> Requests() const;
  // All requests, or those that make call (a path such as "/Record.Ddns", or an API 3.0 action
  // such as "ModifyDynamicDNS").
  int Count() const;
  int Count(const std::string& call) const;
  int RefusedCount() const;
  // Distinct client connections (address and port) that carried at least one request.
  int ConnectionCount() const;
  // TLS handshakes begun, one per TLS connection, failed ones included; 0 over plain HTTP.
  int HandshakeCount() const;
  // Of those, the ones that resumed an earlier TLS session (an abbreviated handshake).
  int ResumedHandshakeCount() const;
  // Forgets the requests, connections and refusals counted so far; the handshakes go on.
  void Clear();

 private:
  const std::function<std::string(const FakeRequest&)> callOf;
  TlsConnections tls;
  SSL_CTX* tlsContext = nullptr;  // set before serving starts

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<FakeRequest> requests;
  std::set<std::pair<std::string, int>> connections;
  int refused = 0;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_TRAFFIC_H_
