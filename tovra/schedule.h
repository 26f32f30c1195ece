#ifndef TOVRA_SCHEDULE_H_
#define TOVRA_SCHEDULE_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tovra {

// The first tick of the grid start + k * period that lies after now; the ticks already
// passed are dropped rather than made up for.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period);

// Starts run at once and then on every tick of a fixed grid of the given period, each run on
// a thread of its own that the schedule never waits for. A tick that falls due while the
// schedule is behind (the process was suspended) is dropped, not queued. Not copyable.
class Schedule {
 public:
  Schedule(std::chrono::milliseconds period, std::function<void()> run);
  // Waits for the runs still going.
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Blocks until stop is requested (SIGTERM or SIGINT, in the service); runs under way go on.
  void Run(std::stop_token stop);

  // Starts one more run at once, on top of the ticks, which keep their grid. Calls made before
  // the schedule has taken the last one give one run. Safe from any thread.
  void RunSoon();

  // How many runs have been started so far.
  int Started() const { return started.load(); }

 private:
  void startRun();
  void reapFinishedRuns();

  // A run's thread is a POSIX one: creating it reports running out of threads as a value,
  // where std::thread would throw.
  struct RunThread {
    const std::function<void()>* run = nullptr;
    std::atomic<bool> done{false};
    pthread_t thread{};
  };
  static void* runThread(void* slot);

  const std::chrono::milliseconds period;
  const std::function<void()> run;
  std::atomic<int> started{0};
  // Touched only by the thread in Run() and the destructor.
  std::list<std::unique_ptr<RunThread>> runs;

  std::mutex wakeMu;
  std::condition_variable_any wake;
  bool runSoon = false;  // guarded by wakeMu
};

}  // namespace tovra

#endif  // TOVRA_SCHEDULE_H_
