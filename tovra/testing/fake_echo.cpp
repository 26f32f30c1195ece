/*
 * Serves one changeable text over HTTP or HTTPS on a loopback address. The constructor registers
 * the handlers and only then starts the serving thread, whose GET handler reads the same body,
 * status and delay that the setters change from other threads; mu guards these three. A change
 * shows in the GETs that take the lock after it, not in a reply already waiting out its delay.
 */
#include "tovra/testing/fake_echo.h"

#include <memory>
#include <mutex>
#include <utility>

#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {

struct FakeEchoImpl {
  explicit FakeEchoImpl(FakeEchoOptions options);

  mutable std::mutex mu;
  // Guarded by mu.
  std::string body;
  int status = 200;
  std::chrono::milliseconds delay{0};

  FakeTraffic traffic;
  const bool https;
  const std::string bindAddress;
  const bool answerPeer;
  // Declared last so that serving stops before anything above goes away.
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<ServerThread> serving;
};

FakeEchoImpl::FakeEchoImpl(FakeEchoOptions options)
    : body(std::move(options.body)),
      https(options.https),
      bindAddress(options.bindAddress),
      answerPeer(options.answerPeer) {
  if (https) {
    auto tlsServer = std::make_unique<httplib::SSLServer>(TestCertFile(options.certName).c_str(),
                                                          TestKeyFile(options.certName).c_str());
    // Must come before the move below: ssl_context belongs to SSLServer and cannot be reached
    // through the base Server pointer.
    traffic.Watch(tlsServer->ssl_context());
    server = std::move(tlsServer);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const FakeRequest request = ReceivedRequest(req);
    traffic.Add(request);
    std::string reply;
    std::chrono::milliseconds wait;
    {
      // Settings are copied under the lock and the wait comes after its release, so a delayed
      // reply blocks neither the setters nor other GETs.
      std::lock_guard<std::mutex> lock(mu);
      reply = answerPeer ? request.remoteAddr + "\n" : body;
      res.status = status;
      wait = delay;
    }
    // serving is still null while ServerThread's constructor runs, but delay stays 0 until
    // SetDelay, which needs a constructed FakeEcho.
    if (wait.count() > 0) serving->Sleep(wait);
    res.set_content(reply, "text/plain; charset=utf-8");
  });
  if (options.controlEndpoint) {
    server->Post("/_set", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      body = req.body + "\n";
      res.set_content("ok\n", "text/plain");
    });
  }
  std::function<void()> close;
  // Over plain HTTP close stays empty, and Stop skips it.
  if (https) close = [this] { traffic.CloseConnections(); };
  serving = std::make_unique<ServerThread>(*server, std::move(close), options.port, bindAddress);
}

template class ServedFake<FakeEchoImpl>;

FakeEcho::FakeEcho(FakeEchoOptions options)
    : ServedFake(std::make_unique<FakeEchoImpl>(std::move(options))) {}

std::string FakeEcho::Url() const {
  // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1" on
  // port 8080 becomes [::1]:8080.
  const bool v6 = impl->bindAddress.find(':') != std::string::npos;
  return std::string(impl->https ? "https" : "http") + "://" +
         (v6 ? "[" + impl->bindAddress + "]" : impl->bindAddress) + ":" + std::to_string(Port()) +
         "/";
}

void FakeEcho::SetBody(std::string body) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->body = std::move(body);
}

void FakeEcho::SetAddress(const std::string& ip) { SetBody(ip + "\n"); }

void FakeEcho::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->status = status;
}

void FakeEcho::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->delay = delay;
}

}  // namespace tovra::test
