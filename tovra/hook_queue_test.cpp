#include "tovra/hook_queue.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tovra {
namespace {

// While a job hangs, jobs wait in order; beyond the capacity the oldest waiting one goes, said
// once until the queue has emptied; the rest run in order once the hanging job ends.
TEST(HookQueueTest, FullQueueDropsTheOldestAndSaysSoOnce) {
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::string> said;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HookQueue queue(2, [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    said.push_back(why);
  });
  std::promise<void> started;
  queue.Add({"hanging", [&, released](std::stop_token) {
               started.set_value();
               released.wait();
             }});
  started.get_future().wait();
  for (const char* name : {"a", "b", "c", "d"}) {
    queue.Add({name, [&, name](std::stop_token) {
                 std::lock_guard<std::mutex> lock(mu);
                 ran.push_back(name);
               }});
  }
  release.set_value();
  queue.Wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"c", "d"}));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("dropped the oldest, a,"), std::string::npos) << said[0];

  // Emptied: the next overflow is said again.
  std::promise<void> again;
  std::shared_future<void> againReleased = again.get_future().share();
  queue.Add({"hanging", [againReleased](std::stop_token) { againReleased.wait(); }});
  for (const char* name : {"e", "f", "g", "h"}) queue.Add({name, [](std::stop_token) {}});
  again.set_value();
  queue.Wait();
  EXPECT_EQ(said.size(), 2u);
}

// Destroying the queue asks the job under way to stop and drops the waiting ones, saying how
// many.
TEST(HookQueueTest, StoppingStopsTheJobAndDropsTheRest) {
  std::vector<std::string> said;
  bool laterRan = false;
  {
    HookQueue queue(8, [&](const std::string& why) { said.push_back(why); });
    std::promise<void> started;
    queue.Add({"hanging", [&](std::stop_token stop) {
                 started.set_value();
                 while (!stop.stop_requested()) std::this_thread::yield();
               }});
    started.get_future().wait();
    queue.Add({"later", [&](std::stop_token) { laterRan = true; }});
  }
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(said, (std::vector<std::string>{"tovra is stopping: 1 waiting hook event dropped"}));
}

}  // namespace
}  // namespace tovra
