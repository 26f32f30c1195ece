#include "tovra/hook_queue.h"

#include <utility>

namespace tovra {

HookQueue::HookQueue(std::size_t capacity, std::function<void(const std::string& why)> onDrop)
    : capacity(capacity),
      onDrop(std::move(onDrop)),
      worker([this](std::stop_token stop) { work(stop); }) {}

HookQueue::~HookQueue() {
  worker.request_stop();
  changed.notify_all();
  worker.join();
  std::lock_guard<std::mutex> lock(mu);
  if (!waiting.empty() && onDrop) {
    const std::size_t n = waiting.size();
    onDrop("tovra is stopping: " + std::to_string(n) + " waiting hook event" + (n == 1 ? "" : "s") +
           " dropped");
  }
}

void HookQueue::Add(Job job) {
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (waiting.size() >= capacity) {
      if (!dropSaid) dropped = waiting.front().what;
      dropSaid = true;
      waiting.pop_front();
    }
    waiting.push_back(std::move(job));
  }
  changed.notify_all();
  if (!dropped.empty() && onDrop) {
    onDrop("hook queue full (" + std::to_string(capacity) +
           " events wait for slow hooks): dropped the oldest, " + dropped +
           ", and drops more until it has emptied");
  }
}

void HookQueue::Wait() {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait(lock, [this] { return waiting.empty() && !busy; });
}

void HookQueue::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu);
      busy = false;
      if (waiting.empty()) dropSaid = false;
      changed.notify_all();
      changed.wait(lock, stop, [this] { return !waiting.empty(); });
      // Stopping: what waits is dropped, not started only to be killed.
      if (stop.stop_requested()) return;
      job = std::move(waiting.front());
      waiting.pop_front();
      busy = true;
    }
    job.run(stop);
  }
}

}  // namespace tovra
