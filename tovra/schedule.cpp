#include "tovra/schedule.h"

#include <condition_variable>
#include <utility>

namespace tovra {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds period) {
  if (now < start) return start + period;
  return start + ((now - start) / period + 1) * period;
}

Schedule::Schedule(std::chrono::milliseconds period, std::function<void()> run)
    : period(period), run(std::move(run)) {}

Schedule::~Schedule() {
  for (auto& r : runs) pthread_join(r->thread, nullptr);
}

void Schedule::startRun() {
  auto slot = std::make_unique<RunThread>();
  slot->run = &run;
  // Counted before the thread exists: a run must never be seen before its count.
  started.fetch_add(1);
  if (pthread_create(&slot->thread, nullptr, runThread, slot.get()) != 0) {
    // Out of threads: this tick is lost, the next one tries again.
    started.fetch_sub(1);
    return;
  }
  runs.push_back(std::move(slot));
}

void* Schedule::runThread(void* slot) {
  auto* self = static_cast<RunThread*>(slot);
  (*self->run)();
  self->done.store(true);
  return nullptr;
}

void Schedule::reapFinishedRuns() {
  for (auto it = runs.begin(); it != runs.end();) {
    if ((*it)->done.load()) {
      pthread_join((*it)->thread, nullptr);
      it = runs.erase(it);
    } else {
      ++it;
    }
  }
}

void Schedule::RunSoon() {
  {
    std::lock_guard<std::mutex> lock(wakeMu);
    runSoon = true;
  }
  wake.notify_one();
}

void Schedule::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  startRun();
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + period;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(wakeMu);
      wake.wait_until(lock, stop, next, [this] { return runSoon; });
      runSoon = false;
    }
    if (stop.stop_requested()) break;
    reapFinishedRuns();
    startRun();
    // An extra run leaves the grid alone; one that falls on a due tick stands for it too.
    const Clock::time_point now = Clock::now();
    if (now >= next) next = NextTick(start, now, period);
  }
}

}  // namespace tovra
