#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>

#include "tovra/address_watch.h"
#include "tovra/channels.h"
#include "tovra/hooks.h"
#include "tovra/log.h"
#include "tovra/modes.h"
#include "tovra/notify.h"
#include "tovra/problem_log.h"
#include "tovra/schedule.h"
#include "tovra/updater.h"

namespace tovra {

namespace {

// Runs that overlapped (on an API that stalled) leave freed memory spread over the heap, where
// glibc keeps it resident for good: it only gives back what lies at the top. A quiet run
// leaves little free, so the heap is seldom walked.
void returnFreedMemory() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  constexpr std::size_t kMaxFreeHeapBytes = 256 * 1024;
  if (mallinfo2().fordblks > kMaxFreeHeapBytes) malloc_trim(0);
#endif
}

// What holds for the rest of the process's life: in every status, and once in the log, where a
// service without systemd (a terminal, a router, a container) has its only word.
void noteForGood(SystemdNotifier& notifier, const std::string& text) {
  notifier.AddNote(text);
  Log("problem: " + text, 2, LogPriority::kWarning);
}

}  // namespace

int RunService(const Config& config, const Endpoints& endpoints, std::stop_token stop,
               std::stop_token exiting) {
#ifdef M_ARENA_MAX
  // Every run is a thread of its own. glibc would give runs that overlap arenas of their own,
  // each keeping for good what its run freed; with one arena a run reuses what the last freed.
  mallopt(M_ARENA_MAX, 1);
#endif
  HttpClient http(HttpOptionsFor(endpoints));
  const std::unique_ptr<RecordApi> client = RecordApiFor(config, endpoints, http);
  if (!client) return 1;  // LoadConfig refuses a configuration without credentials
  // Each run's outcome: its problems into the log whenever they change, under systemd
  // (Type=notify) the status "systemctl status" shows, and its changes to the hooks.
  SystemdNotifier notifier;
  ProblemLog problemLog;
  Hooks hooks(config);
  Channels channels(config, http, MachineName());
  auto report = [&notifier, &problemLog, &hooks, &channels](const RunReport& outcome) {
    problemLog.ReportRun(outcome);
    notifier.ReportRun(outcome);
    hooks.ReportRun(outcome);
    channels.ReportRun(outcome);
  };
  const std::chrono::milliseconds period = endpoints.period;
  // After a refused login the API rests for a period, then twice as long, up to an hour.
  Updater updater(config, *client, http,
                  SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
                  UpdaterOptions{.logFd = 2,
                                 .quiet = config.quiet,
                                 .report = std::move(report),
                                 .backoff = period,
                                 .stop = std::move(exiting)});
  Schedule schedule(period, [&updater] {
    updater.UpdateDnspodRecords();
    returnFreedMemory();
  });
  // A new address on an interface, a lost lease or a redial: a run at once instead of at the
  // next tick. Declared after the schedule, so that it stops first.
  const std::string checkingEvery =
      "checking every " + std::to_string(period.count() / 1000) + " s";
  // A redial brings the network back: messages waiting to be sent again go at once.
  AddressWatch watch(
      [&schedule, &channels] {
        schedule.RunSoon();
        channels.Redial();
      },
      {},
      [&notifier, &checkingEvery](const std::string& why) {
        noteForGood(notifier,
                    "address change notifications stopped (" + why + "): " + checkingEvery);
      });
  // Nothing from here on can fail the start: the schedule's first step is the first run.
  notifier.Ready();
  if (const Error error = watch.Error()) {
    noteForGood(notifier, "no address change notifications (" + *error + "): " + checkingEvery);
  }
  schedule.Run(stop);
  // The runs under way finish as the schedule goes, within the grace of the stop signals.
  return 0;
}

}  // namespace tovra
