#include "tovra/hooks.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "tovra/spawn.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// Enough for every record of a large configuration to change twice while a hook hangs.
constexpr std::size_t kQueueCapacity = 64;

// The event of a record's outcome, if it is one: the one place that decides which outcomes
// hooks hear of. An address the record held already is none; a write that failed after some
// of its calls were made (an address set cut short) changed the records all the same.
std::optional<HookEvent> recordEvent(const RecordOutcome& outcome, std::time_t time) {
  switch (outcome.state) {
    case RecordState::kFailed:
      if (outcome.calls.empty()) break;
      [[fallthrough]];
    case RecordState::kChanged:
      return HookEvent{.kind = HookEventKind::kChanged,
                       .name = outcome.id.FullName(),
                       .type = RecordType(outcome.id.family),
                       .line = outcome.line,
                       .old = outcome.from,
                       .value = outcome.Holds() ? outcome.value : outcome.reached,
                       .time = time,
                       .section = outcome.section};
    case RecordState::kHeld:
    case RecordState::kLeft:
      break;
  }
  return std::nullopt;
}

HookEvent problemEvent(const ProblemChange& change, std::time_t time) {
  const RunProblem& problem = change.problem;
  return HookEvent{.kind = change.kind == ProblemChangeKind::kEnded ? HookEventKind::kProblemGone
                                                                    : HookEventKind::kProblem,
                   .name = problem.record ? problem.record->FullName() : "",
                   .type = problem.family ? RecordType(*problem.family) : "",
                   .line = problem.record ? problem.record->line : "",
                   .reason = problem.reason,
                   .time = time,
                   .section = problem.section};
}


// The environment of a hook: made anew, so that nothing of the daemon's own reaches it but
// where programs are found, the home directory, the language and the time zone.
std::vector<std::string> hookEnvironment(const HookEvent& event) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TZ"}) {
    if (const char* value = std::getenv(name); value != nullptr) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  if (std::getenv("PATH") == nullptr)
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [name, value] : event.Values()) {
    std::string key = "TOVRA_";
    for (char c : name) key.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    env.push_back(key + "=" + value);
  }
  return env;
}

// Every distinct command of the configuration, in file order.
std::vector<std::vector<std::string>> distinctCommands(const Config& config) {
  std::vector<std::vector<std::string>> commands;
  auto add = [&commands](const std::vector<std::string>& command) {
    if (!command.empty() &&
        std::find(commands.begin(), commands.end(), command) == commands.end()) {
      commands.push_back(command);
    }
  };
  add(config.hooks.onChange);
  for (const DomainConfig& entry : config.DomainList) add(entry.onChange);
  return commands;
}

}  // namespace


std::vector<HookEvent> HookEvents::Of(const RunReport& report) {
  std::vector<HookEvent> out;
  for (const FamilyReport& family : report.families) {
    for (const RecordOutcome& outcome : family.records) {
      if (!outcome.Holds() && outcome.calls.empty()) continue;
      // A report delivered again, with a late run's records filled in, repeats the others.
      const std::string& now = outcome.Holds() ? outcome.value : outcome.reached;
      std::string& last = announced[outcome.id];
      const bool fresh = last != now;
      last = now;
      if (!fresh) continue;
      if (std::optional<HookEvent> event = recordEvent(outcome, report.checkedAt)) {
        out.push_back(std::move(*event));
      }
    }
  }
  for (const ProblemChange& change : report.problemChanges) {
    out.push_back(problemEvent(change, report.checkedAt));
  }
  return out;
}

Hooks::Hooks(const Config& config, int logFd)
    : config(config),
      secrets(HookSecrets(config)),
      logFd(logFd),
      commands(distinctCommands(config)) {
  for (const std::vector<std::string>& command : commands) {
    commandQueues.push_back(std::make_unique<HookQueue>(
        kQueueCapacity, [this, &command](const std::string& why) {
          log("hook " + command.front() + ": " + why, LogPriority::kWarning);
        }));
  }
}

void Hooks::ReportRun(const RunReport& report) {
  if (!Any()) return;
  for (const HookEvent& event : events.Of(report)) {
    const std::string what =
        std::string(HookEventName(event.kind)) + (event.name.empty() ? "" : " of " + event.name);
    auto run = [this, &what, &event](const std::vector<std::string>& command) {
      queueOf(command).Add({what, [this, &command, event](std::stop_token stop) {
                           runCommand(command, event, stop);
                         }});
    };
    // A record's event runs its own section's command; one of the whole run every command.
    if (event.section != nullptr) {
      if (!event.section->onChange.empty()) run(event.section->onChange);
    } else if (event.name.empty()) {
      for (const std::vector<std::string>& command : commands) run(command);
    }
  }
}

void Hooks::Wait() {
  for (const std::unique_ptr<HookQueue>& queue : commandQueues) queue->Wait();
}

HookQueue& Hooks::queueOf(const std::vector<std::string>& command) {
  // Every command an event can name is one of commands: both come from the same sections.
  const auto at = std::find(commands.begin(), commands.end(), command);
  return *commandQueues[static_cast<std::size_t>(at - commands.begin())];
}

void Hooks::runCommand(const std::vector<std::string>& command, const HookEvent& event,
                       std::stop_token stop) {
  const std::string prefix =
      "hook " + command.front() + (event.name.empty() ? "" : " " + event.name) + ": ";
  const std::chrono::milliseconds limit = config.hooks.timeout;
  const ProgramEnd end = RunProgram(command, hookEnvironment(event), limit, stop,
                                    [this, &prefix](std::string_view line) {
                                      log(prefix + std::string(line), LogPriority::kInfo);
                                    });
  if (end.droppedLines > 0) {
    static_assert(kOutputLinesPerSecond == 100 && kOutputBytesPerSecond == 16 * 1024);
    log(prefix + "output beyond 100 lines or 16 KiB a second dropped (" +
            std::to_string(end.droppedLines) + " lines)",
        LogPriority::kWarning);
  }
  if (end.error) {
    log(prefix + *end.error, LogPriority::kWarning);
  } else if (end.timedOut) {
    log(prefix + "killed with its process group after " +
            std::to_string(config.hooks.timeout.count()) + " s (hook_timeout)",
        LogPriority::kWarning);
  } else if (end.stopped) {
    log(prefix + "killed with its process group: tovra is stopping", LogPriority::kWarning);
  } else if (end.signal != 0) {
    log(prefix + "ended by signal " + std::to_string(end.signal), LogPriority::kWarning);
  } else if (end.exitStatus != 0) {
    log(prefix + "exited with status " + std::to_string(end.exitStatus), LogPriority::kWarning);
  }
}

void Hooks::log(const std::string& line, LogPriority priority) {
  Log(MaskSecrets(OneLine(line), secrets), logFd, priority);
}

std::vector<std::string> DescribeHooks(const Config& config) {
  std::vector<std::string> lines;
  for (const std::vector<std::string>& command : distinctCommands(config)) {
    std::vector<std::string> records;
    for (const DomainConfig& entry : config.DomainList) {
      if (entry.onChange != command) continue;
      records.push_back(entry.FullName() + " (" + RecordType(entry.Type) + ")");
    }
    lines.push_back("hook " + OneLine(Join(command)) + ": would run on " +
                    (records.empty() ? std::string("problems of a whole run")
                                     : "changes and problems of " + OneLine(Join(records, ", "))));
  }
  if (!config.hooks.webhook.empty()) {
    lines.push_back("webhook " + UrlOrigin(config.hooks.webhook) +
                    ": would be sent on every change and problem");
  }
  return lines;
}

}  // namespace tovra
