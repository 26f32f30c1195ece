#include <algorithm>
#include <utility>

#include "tovra/channels.h"
#include "tovra/hooks.h"
#include "tovra/modes.h"
#include "tovra/problem_log.h"
#include "tovra/updater.h"

namespace tovra {

// Nothing goes to NOTIFY_SOCKET: a single run has no readiness to report, and one started from
// a script under some other unit must not put its status on that unit.
int RunOnce(const Config& config, const Endpoints& endpoints, std::stop_token stop) {
  HttpClient http(HttpOptionsFor(endpoints));
  const std::unique_ptr<RecordApi> client = RecordApiFor(config, endpoints, http);
  if (!client) return 1;  // LoadConfig refuses a configuration without credentials
  // A single run names no next try: the process ends with it.
  ProblemLog problemLog(2, false);
  Hooks hooks(config);
  Channels channels(config, http, MachineName());
  bool allHold = false;
  auto report = [&problemLog, &hooks, &channels, &allHold](const RunReport& report) {
    problemLog.ReportRun(report);
    hooks.ReportRun(report);
    channels.ReportRun(report);
    allHold =
        std::all_of(report.families.begin(), report.families.end(), [](const FamilyReport& family) {
          return !family.lookupError && family.Failures().empty() && family.Left() == 0;
        });
  };
  Updater updater(config, *client, http,
                  SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
                  UpdaterOptions{.logFd = 2,
                                 .fileOrder = true,
                                 .report = std::move(report),
                                 .stop = std::move(stop)});
  updater.UpdateDnspodRecords();
  // Each hook is bounded by hook_timeout; the messages have a while to get through.
  constexpr std::chrono::seconds kMessageWait{10};
  hooks.Wait();
  channels.Wait(kMessageWait);
  return allHold ? 0 : 3;
}

}  // namespace tovra
