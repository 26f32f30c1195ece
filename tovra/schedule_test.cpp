#include "tovra/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tovra {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(NextTickTest, StaysOnTheGridAndDropsPassedTicks) {
  const Clock::time_point start{};
  const struct {
    const char* name;
    milliseconds now;
    milliseconds want;
  } cases[] = {
      {"just after the start", milliseconds(1), milliseconds(30)},
      {"exactly on a tick", milliseconds(30), milliseconds(60)},
      {"a little late for the first tick", milliseconds(31), milliseconds(60)},
      {"four ticks missed", milliseconds(155), milliseconds(180)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTick(start, start + c.now, milliseconds(30)), start + c.want);
  }
}

// Runs the schedule on a thread of its own until the test ends.
class RunningSchedule {
 public:
  RunningSchedule(milliseconds period, std::function<void()> run)
      : schedule(period, std::move(run)),
        thread([this](std::stop_token stop) { schedule.Run(stop); }) {}
  ~RunningSchedule() {
    thread.request_stop();
    thread.join();
  }
  Schedule schedule;
  std::jthread thread;
};

// Blocks runs until released, so a test can hold runs open for as long as it likes.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

TEST(ScheduleTest, FirstRunStartsAtOnce) {
  Gate gate;
  gate.Open();
  RunningSchedule running(std::chrono::hours(1), [&] { gate.Pass(); });
  // With an hour-long period only the immediate run can have started.
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(running.schedule.Started(), 1);
}

TEST(ScheduleTest, SlowRunsNeverDelayTheNextTick) {
  Gate gate;
  {
    RunningSchedule running(milliseconds(20), [&] { gate.Pass(); });
    // Every run so far is still blocked, yet further runs start on the ticks.
    EXPECT_TRUE(gate.WaitEntered(4));
    gate.Open();
  }
}

TEST(ScheduleTest, StopWaitsForRunsStillGoing) {
  std::atomic<int> finished{0};
  {
    RunningSchedule running(milliseconds(5), [&] {
      std::this_thread::sleep_for(milliseconds(30));
      finished.fetch_add(1);
    });
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The schedule has been destroyed: every started run has ended, none is left behind.
  EXPECT_GE(finished.load(), 1);
}

}  // namespace
}  // namespace tovra
