#ifndef TOVRA_HOOK_QUEUE_H_
#define TOVRA_HOOK_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tovra {

// Jobs done one after another, in the order given, on a worker thread of its own, so that
// whoever hands one in never waits for it. At most capacity wait: a job handed in to a full
// queue pushes out the oldest waiting one, and onDrop hears of it the first time only, until
// the queue has emptied again. Destroying the queue asks the job under way to stop and drops
// the waiting ones, naming how many to onDrop. Safe from several threads; not copyable.
class HookQueue {
 public:
  // A job and what onDrop calls it.
  struct Job {
    std::string what;
    std::function<void(std::stop_token)> run;
  };

  HookQueue(std::size_t capacity, std::function<void(const std::string& why)> onDrop);
  ~HookQueue();
  HookQueue(const HookQueue&) = delete;
  HookQueue& operator=(const HookQueue&) = delete;

  void Add(Job job);
  // Returns once every job handed in so far is done.
  void Wait();

 private:
  void work(std::stop_token stop);

  const std::size_t capacity;
  const std::function<void(const std::string&)> onDrop;

  std::mutex mu;
  std::condition_variable_any changed;
  // Guarded by mu.
  std::deque<Job> waiting;
  bool busy = false;
  bool dropSaid = false;

  std::jthread worker;  // last: it starts once the rest is ready
};

}  // namespace tovra

#endif  // TOVRA_HOOK_QUEUE_H_
