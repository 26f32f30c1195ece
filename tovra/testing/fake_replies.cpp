#include "tovra/testing/fake_replies.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace tovra::test {

void FakeReplies::Set(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu);
  general = std::move(reply);
}

void FakeReplies::Set(const std::string& key, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu);
  byKey.insert_or_assign(key, std::move(reply));
}

void FakeReplies::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  general.reset();
  byKey.clear();
}

std::optional<FakeReply> FakeReplies::For(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  if (const auto it = byKey.find(key); it != byKey.end()) {
    FakeReply reply = it->second;
    if (it->second.times > 0 && --it->second.times == 0) byKey.erase(it);
    return reply;
  }
  if (!general) return std::nullopt;
  FakeReply reply = *general;
  if (general->times > 0 && --general->times == 0) general.reset();
  return reply;
}

void SendReply(FakeAnswer answer, const std::optional<FakeReply>& reply,
               std::chrono::steady_clock::time_point received, ServerThread& serving,
               httplib::Response& res) {
  std::chrono::milliseconds stall{0};
  if (reply) {
    // The delay counts from the request, so that the fake's own work is part of it, as a
    // real server's is part of its answer time.
    const auto wait = received + reply->delay - std::chrono::steady_clock::now();
    if (wait.count() > 0) serving.Sleep(wait);
    if (reply->body) answer.body = *reply->body;
    if (reply->status) answer.status = *reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    answer.contentType = reply->contentType;
    stall = reply->stallBody;
  }
  res.status = answer.status;
  if (stall.count() <= 0) {
    res.set_content(answer.body, answer.contentType);
    return;
  }
  // Send the headers and the first half of the body, then hold the rest back.
  auto shared = std::make_shared<const std::string>(std::move(answer.body));
  auto stalled = std::make_shared<bool>(false);
  res.set_content_provider(
      shared->size(), answer.contentType,
      [&serving, shared, stalled, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        const std::size_t half = shared->size() / 2;
        if (offset < half) return sink.write(shared->data() + offset, half - offset);
        if (!*stalled) {
          *stalled = true;
          if (!serving.Sleep(stall)) return false;
        }
        return sink.write(shared->data() + offset, shared->size() - offset);
      });
}

}  // namespace tovra::test
