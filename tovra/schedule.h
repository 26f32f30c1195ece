#ifndef TOVRA_SCHEDULE_H_
#define TOVRA_SCHEDULE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/http.h"

namespace tovra {

// The log lines of one update run.
std::string UnchangedLine(const std::string& ip);
std::string FailedLine(const std::string& ip, const DomainConfig& entry);
std::string SucceededLine(const std::string& ip, const DomainConfig& entry);

// What the update runs share: the configuration, the API client, the echo service and prevIp.
// Safe to use from several overlapping runs; not copyable.
class Updater {
 public:
  // All references must outlive the updater. Log lines go to logFd.
  Updater(const Config& config, DNSPod& client, HttpClient& http, std::string echoUrl,
          int logFd = 2);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One update run: looks up the public address and, unless every record is known to hold
  // it already, brings each configured record to it, logging one line per entry. A failed
  // lookup ends the run silently.
  void UpdateDnspodRecords();

  std::string PrevIp() const;

 private:
  const Config& config;
  DNSPod& client;
  HttpClient& http;
  const std::string echoUrl;
  const int logFd;

  // A run that is writing its address to the records.
  struct ActiveRun {
    std::string ip;
    bool overlapped;  // a run writing another address was under way at the same time
  };

  mutable std::mutex mu;
  // Guarded by mu. prevIp is the address that every configured record was last seen to
  // hold: empty at start, after a run in which an entry failed, and after runs with
  // different addresses overlapped.
  std::string prevIp;
  std::list<ActiveRun> activeRuns;
};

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

  // Blocks until stop is requested; the service never requests it.
  void Run(std::stop_token stop);

  // How many runs have been started so far.
  int Started() const { return started.load(); }

 private:
  void startRun();
  void reapFinishedRuns();

  struct RunThread {
    std::atomic<bool> done{false};
    std::thread thread;
  };

  const std::chrono::milliseconds period;
  const std::function<void()> run;
  std::atomic<int> started{0};
  // Touched only by the thread in Run() and the destructor.
  std::list<std::unique_ptr<RunThread>> runs;
};

}  // namespace tovra

#endif  // TOVRA_SCHEDULE_H_
