#ifndef TOVRA_TEST_FAKE_REPLIES_H_
#define TOVRA_TEST_FAKE_REPLIES_H_

// What a fake API answers: its own answer, or the reply a test put in its place.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tovra/testing/fake_request.h"
#include "tovra/testing/fake_server.h"

namespace tovra::test {

// Replaces what a fake API answers. A reply with a body is sent instead of handling the
// request (the record table is not touched); without one the request is handled as usual and
// only the status, headers and timing change.
struct FakeReply {
  std::optional<int> status{};        // HTTP status code, 200 when unset
  std::optional<std::string> body{};  // raw body instead of the computed JSON
  std::string contentType = "application/json; charset=utf-8";
  FakeHeaders headers{};                   // extra headers, e.g. {"Location", "http://..."}
  std::chrono::milliseconds delay{0};      // answer this long after the request arrived
  std::chrono::milliseconds stallBody{0};  // wait after the headers and half of the body
  // 0: the reply stands until cleared; n > 0: it answers the next n requests it applies to and
  // is then gone, so that "refused once, then the real answer" takes one reply.
  int times = 0;
};

// The replies a test sets: one for every request and one per key (a path of the legacy API,
// an action of API 3.0); a key's reply wins over the general one. Safe from several threads.
class FakeReplies {
 public:
  void Set(FakeReply reply);
  void Set(const std::string& key, FakeReply reply);
  void Clear();
  // The reply for a request with key, counted as one of its times; none when the fake answers
  // it itself.
  std::optional<FakeReply> For(const std::string& key);

 private:
  mutable std::mutex mu;
  // Guarded by mu.
  std::optional<FakeReply> general;
  std::map<std::string, FakeReply> byKey;
};

// A fake's own answer to a request, before any reply set in its place.
struct FakeAnswer {
  int status = 200;
  std::string body{};
  std::string contentType{};
};

// Fills res with answer, changed as reply says when there is one: sent reply->delay after
// received (serving's Stop cuts the wait short), its body held back half way for
// reply->stallBody. Call from a handler served by serving.
void SendReply(FakeAnswer answer, const std::optional<FakeReply>& reply,
               std::chrono::steady_clock::time_point received, ServerThread& serving,
               httplib::Response& res);

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_REPLIES_H_
