#ifndef TOVRA_TESTING_REQUEST_STALL_H_
#define TOVRA_TESTING_REQUEST_STALL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tovra/testing/fake_request.h"

namespace tovra::test {

// An API that takes every request and answers none until released: Hook(), given to a fake's
// SetRequestHook, holds each request (for holdFor at the most) and counts it. Copies share one
// stall, so the hook stays valid after the test's copy is gone. Safe from several threads.
class RequestStall {
 public:
  explicit RequestStall(std::chrono::milliseconds holdFor) : state(std::make_shared<State>()) {
    state->holdFor = holdFor;
  }

  std::function<void(const FakeRequest&)> Hook() const {
    return [state = state](const FakeRequest&) {
      std::unique_lock<std::mutex> lock(state->mu);
      if (state->released) return;
      ++state->held;
      state->changed.notify_all();
      state->changed.wait_for(lock, state->holdFor, [&] { return state->released; });
    };
  }

  // Lets every held request go on, and every later one through at once.
  void Release() const {
    std::lock_guard<std::mutex> lock(state->mu);
    state->released = true;
    state->changed.notify_all();
  }

  // How many requests have been held so far.
  int Held() const {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->held;
  }

 private:
  struct State {
    std::chrono::milliseconds holdFor{0};
    std::mutex mu;
    std::condition_variable changed;
    int held = 0;           // Guarded by mu.
    bool released = false;  // Guarded by mu.
  };
  std::shared_ptr<State> state;
};

}  // namespace tovra::test

#endif  // TOVRA_TESTING_REQUEST_STALL_H_
