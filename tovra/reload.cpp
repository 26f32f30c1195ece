#include "tovra/reload.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <utility>

#include "tovra/log.h"
#include "tovra/modes.h"

namespace tovra {

namespace {

sigset_t reloadSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

// "N records" for the line that says what the service goes on with.
std::string recordCount(const Config& config) {
  const std::size_t n = config.DomainList.size();
  return std::to_string(n) + (n == 1 ? " record" : " records");
}

}  // namespace

void BlockReloadSignal() {
  const sigset_t set = reloadSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ReloadSignal::ReloadSignal(std::function<void()> onReload) : onReload(std::move(onReload)) {
  watcher = std::thread([this] { watch(); });
}

ReloadSignal::~ReloadSignal() {
  closing.store(true);
  // The watcher waits for a signal: this one, aimed at its thread alone, ends the wait.
  pthread_kill(watcher.native_handle(), SIGHUP);
  watcher.join();
}

void ReloadSignal::watch() {
  const sigset_t set = reloadSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (closing.load()) return;
    onReload();
  }
}

int RunServiceWithReload(const std::string& path, Config config, const Endpoints& endpoints,
                         std::stop_token stop) {
  for (;;) {
    // Ends the service of this configuration: the process's stop, or one to read in its place.
    std::stop_source round;
    const std::stop_callback forward(stop, [&round] { round.request_stop(); });
    std::mutex mu;
    std::optional<Config> next;  // guarded by mu
    int status;
    {
      ReloadSignal reload([&] {
        LoadedConfig loaded = LoadConfig(path);
        for (const std::string& warning : loaded.warnings) {
          Log(warning, 2, LogPriority::kWarning);
        }
        if (loaded.error) {
          Log(*loaded.error + "; the running configuration goes on", 2, LogPriority::kError);
          return;
        }
        {
          const std::lock_guard lock(mu);
          next = std::move(loaded.config);
        }
        round.request_stop();
      });
      status = RunService(config, endpoints, round.get_token(), stop);
    }
    if (stop.stop_requested()) return status;
    {
      const std::lock_guard lock(mu);
      if (!next) return status;
      config = std::move(*next);
    }
    Log("configuration " + path + ": read again on SIGHUP, going on with " + recordCount(config));
  }
}

}  // namespace tovra
