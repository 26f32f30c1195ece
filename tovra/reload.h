#ifndef TOVRA_RELOAD_H_
#define TOVRA_RELOAD_H_

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "tovra/config.h"
#include "tovra/endpoints.h"

namespace tovra {

// Blocks SIGHUP in the calling thread, and so in every thread started after it: call before any
// other thread starts, so that only ReloadSignal's watcher takes it.
void BlockReloadSignal();

// Calls onReload on a thread of its own at every SIGHUP, one at a time, until destroyed.
// BlockReloadSignal must have been called first. Not copyable.
class ReloadSignal {
 public:
  explicit ReloadSignal(std::function<void()> onReload);
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

 private:
  void watch();

  const std::function<void()> onReload;
  std::atomic<bool> closing{false};
  std::thread watcher;
};

// The service (RunService) with config, read from path, until stop is requested. At SIGHUP it
// reads path again: a configuration that can be used replaces the running one, with one line
// saying so, once the runs under way have ended; one that cannot is named and the running one
// goes on. Returns RunService's status.
int RunServiceWithReload(const std::string& path, Config config, const Endpoints& endpoints,
                         std::stop_token stop);

}  // namespace tovra

#endif  // TOVRA_RELOAD_H_
