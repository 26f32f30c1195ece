#ifndef TOVRA_HOOKS_H_
#define TOVRA_HOOKS_H_

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovra/config.h"
#include "tovra/hook_event.h"
#include "tovra/hook_queue.h"
#include "tovra/log.h"
#include "tovra/run_report.h"

namespace tovra {

// Turns the standing reports of runs into events: each record whose value a run changed, once
// per change (a report delivered again after a late run only adds what is new), and each change
// of the problems that ProblemTracker found in the report. Not safe from several threads.
class HookEvents {
 public:
  std::vector<HookEvent> Of(const RunReport& report);

 private:
  std::map<RecordId, std::string> announced;  // the value last announced, by record
};

// The command hooks of a configuration: the standing reports of runs go in, and each event
// runs the record's on_change (or, for a problem of the whole run, every command configured,
// each once), on worker threads of their own, in order: one for each distinct command, so that
// a program that hangs delays only its own events. A hook's output lines and its failures go to
// the log, with the configuration's secrets (HookSecrets) masked. The webhook is a
// notification channel (Channels). Handed the standing reports one at a time
// (RunRegistry::Deliver); not copyable.
class Hooks {
 public:
  explicit Hooks(const Config& config, int logFd = 2);
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Whether the configuration has any hook.
  bool Any() const { return !commands.empty(); }
  // Hands the events of a standing report (RunRegistry::Deliver) to the hooks; never waits
  // for one.
  void ReportRun(const RunReport& report);
  // Returns once every event handed in so far has been handled (-once).
  void Wait();

 private:
  void runCommand(const std::vector<std::string>& command, const HookEvent& event,
                  std::stop_token stop);
  void log(const std::string& line, LogPriority priority);
  HookQueue& queueOf(const std::vector<std::string>& command);

  const Config& config;
  const std::vector<HookSecret> secrets;  // masked in every log line (HookSecrets)
  const int logFd;
  const std::vector<std::vector<std::string>> commands;  // every distinct command configured

  HookEvents events;

  // Last, so that the workers stop before what they use goes. Each only when configured: a
  // router without hooks keeps no idle threads.
  std::vector<std::unique_ptr<HookQueue>> commandQueues;  // one per command, as commands
};

// What -check says about hooks: one line per command ("hook <command>: would run on a change
// of <records>") and one for the webhook ("webhook <address without query>: ..."); none when
// there is no hook.
std::vector<std::string> DescribeHooks(const Config& config);

}  // namespace tovra

#endif  // TOVRA_HOOKS_H_
