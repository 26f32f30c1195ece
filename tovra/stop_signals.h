#ifndef TOVRA_STOP_SIGNALS_H_
#define TOVRA_STOP_SIGNALS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tovra {

// SIGTERM and SIGINT as a request to stop, heard also by a process that is PID 1 of its PID
// namespace (a container's), which the kernel spares every signal it has no handler for.
//
// The constructor blocks both signals in the calling thread, and so in every thread started
// after it: construct it before any other thread. The first signal calls onStop on a thread of
// its own; from then on the process has grace to destroy this object, after which, or at a
// second signal, it ends at once with exitStatus, the process group of every program it runs
// (RunProgram) killed first. Nothing is flushed then: every log line
// leaves in one write, and the process keeps nothing in files. Not copyable.
class StopSignals {
 public:
  StopSignals(std::function<void()> onStop, std::chrono::milliseconds grace, int exitStatus);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();

  const std::function<void()> onStop;
  const std::chrono::milliseconds grace;
  const int exitStatus;
  std::atomic<bool> closing{false};
  std::thread watcher;
};

}  // namespace tovra

#endif  // TOVRA_STOP_SIGNALS_H_
