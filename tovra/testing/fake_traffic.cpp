#include "tovra/testing/fake_traffic.h"

namespace tovra::test {

FakeRequest ReceivedRequest(const httplib::Request& req) {
  FakeRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    request.headers.emplace_back(std::move(lower), value);
  }
  request.body = req.body;
  request.remoteAddr = req.remote_addr;
  request.remotePort = req.remote_port;
  return request;
}

FakeTraffic::FakeTraffic(std::function<std::string(const FakeRequest&)> callOf)
    : callOf(callOf ? std::move(callOf) : [](const FakeRequest& request) { return request.path; }) {
}

void FakeTraffic::Watch(SSL_CTX* ctx) {
  tls.Watch(ctx);
  tlsContext = ctx;
}

void FakeTraffic::Add(const FakeRequest& request) {
  std::lock_guard<std::mutex> lock(mu);
  requests.push_back(request);
  connections.emplace(request.remoteAddr, request.remotePort);
}

void FakeTraffic::AddRefused() {
  std::lock_guard<std::mutex> lock(mu);
  ++refused;
}

void FakeTraffic::CloseConnections() { tls.CloseAll(); }

std::vector<FakeRequest> FakeTraffic::Requests() const {
  std::lock_guard<std::mutex> lock(mu);
  return requests;
}

int FakeTraffic::Count() const {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(requests.size());
}

int FakeTraffic::Count(const std::string& call) const {
  std::lock_guard<std::mutex> lock(mu);
  int count = 0;
  for (const FakeRequest& request : requests) count += callOf(request) == call ? 1 : 0;
  return count;
}

int FakeTraffic::RefusedCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return refused;
}

int FakeTraffic::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(connections.size());
}

int FakeTraffic::HandshakeCount() const { return tls.HandshakeCount(); }

int FakeTraffic::ResumedHandshakeCount() const {
  // OpenSSL counts every resumption, from its session cache or from a ticket, as a hit.
  return tlsContext == nullptr ? 0 : static_cast<int>(SSL_CTX_sess_hits(tlsContext));
}

void FakeTraffic::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  requests.clear();
  connections.clear();
  refused = 0;
}

}  // namespace tovra::test
