#include "tovra/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "tovra/spawn.h"

namespace tovra {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Never runs while the signals are blocked; it only keeps them from the default disposition,
// under which the kernel drops them on their way to a namespace's init.
void ignoreHandler(int) {}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop, std::chrono::milliseconds grace,
                         int exitStatus)
    : onStop(std::move(onStop)), grace(grace), exitStatus(exitStatus) {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = ignoreHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  watcher = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  closing.store(true);
  // The watcher waits for a signal: this one, aimed at its thread alone, ends the wait.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
}

void StopSignals::watch() {
  const sigset_t set = stopSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (closing.load()) return;
  onStop();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace);
  timespec left{static_cast<std::time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(grace - seconds).count())};
  // A second signal, or the end of the grace, ends the process; the destructor's signal lets
  // the watcher go.
  while (sigtimedwait(&set, nullptr, &left) < 0 && errno == EINTR) {
  }
  if (closing.load()) return;
  // A hook still running would outlive the process, and its group with it.
  KillRunningPrograms();
  std::_Exit(exitStatus);
}

}  // namespace tovra
