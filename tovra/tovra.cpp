// tovra: keeps DNSPod "A" and "AAAA" records pointed at this machine's public addresses.

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tovra/address_source.h"
#include "tovra/address_watch.h"
#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/error.h"
#include "tovra/flags.h"
#include "tovra/http.h"
#include "tovra/log.h"
#include "tovra/notify.h"
#include "tovra/problem_log.h"
#include "tovra/schedule.h"
#include "tovra/settings.h"
#include "tovra/startup.h"
#include "tovra/tencent_dnspod.h"
#include "tovra/text.h"
#include "tovra/updater.h"

namespace {

// The banner goes out in one write, so it is complete before anything reaches stderr.
void welcome() {
  (void)tovra::WriteAll(1, tovra::WelcomeText(tovra::settings::kWebsite, tovra::settings::kQq,
                                              tovra::settings::kEmail));
}

struct Endpoints {
  std::string apiBase;
  std::string api3Base;
  std::string echoUrl;
  std::string echo6Url;
  std::string extraCaFile;
};

Endpoints serviceEndpoints() {
  Endpoints endpoints{std::string("https://") + tovra::settings::kApiHost,
                      std::string("https://") + tovra::settings::kApi3Host,
                      tovra::settings::kEchoUrl, tovra::settings::kEcho6Url, ""};
#if TOVRA_LOCAL_BUILD
  // The test binary talks to fakes on loopback whose ports are only known at run time, and
  // never to the real services: without its variables it uses the closed discard port.
  endpoints.apiBase = "https://127.0.0.1:9";
  endpoints.api3Base = "https://127.0.0.1:9";
  endpoints.echoUrl = "https://127.0.0.1:9/";
  endpoints.echo6Url = "https://[::1]:9/";
  if (const char* api = std::getenv("TOVRA_LOCAL_API_BASE")) endpoints.apiBase = api;
  if (const char* api3 = std::getenv("TOVRA_LOCAL_API3_BASE")) endpoints.api3Base = api3;
  if (const char* echo = std::getenv("TOVRA_LOCAL_ECHO_URL")) endpoints.echoUrl = echo;
  if (const char* echo6 = std::getenv("TOVRA_LOCAL_ECHO6_URL")) endpoints.echo6Url = echo6;
  endpoints.extraCaFile = tovra::settings::kTestCaFile;
  // A copy that a test running the service as another user can reach.
  if (const char* ca = std::getenv("TOVRA_LOCAL_CA_FILE")) endpoints.extraCaFile = ca;
#endif
  return endpoints;
}

// The period of the runs. The test binary may be given another, so that a test can tell a run
// on a change from a run on a tick.
std::chrono::milliseconds servicePeriod() {
  std::chrono::milliseconds period(tovra::settings::kPeriodMs);
#if TOVRA_LOCAL_BUILD
  if (const char* text = std::getenv("TOVRA_LOCAL_PERIOD_MS")) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) period = std::chrono::milliseconds(value);
  }
#endif
  return period;
}

// Runs that overlapped (on an API that stalled) leave freed memory spread over the heap, where
// glibc keeps it resident for good: it only gives back what lies at the top. A quiet run
// leaves little free, so the heap is seldom walked.
void returnFreedMemory() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  constexpr std::size_t kMaxFreeHeapBytes = 256 * 1024;
  if (mallinfo2().fordblks > kMaxFreeHeapBytes) malloc_trim(0);
#endif
}

tovra::HttpOptions httpOptions(const Endpoints& endpoints) {
  tovra::HttpOptions options;
  options.userAgent =
      std::string("tovra/") + tovra::settings::kVersion + " (" + tovra::settings::kEmail + ")";
  options.extraCaFile = endpoints.extraCaFile;
  return options;
}

// The configuration holds a token or a key pair, never both: the key pair means API 3.0.
std::unique_ptr<tovra::RecordApi> recordApi(const tovra::Config& config, const Endpoints& endpoints,
                                            tovra::HttpClient& http) {
  if (config.HasApi3Keys()) {
    return std::make_unique<tovra::TencentDNSPod>(config.SecretId, config.SecretKey,
                                                  endpoints.api3Base, http);
  }
  return std::make_unique<tovra::DNSPod>(config.LoginToken, endpoints.apiBase, http);
}

// -check: one line per record on standard output, saying what a run would do with it; no
// change is made. 0 when every record can be updated, else 3.
int checkRecords(const tovra::Config& config) {
  const Endpoints endpoints = serviceEndpoints();
  tovra::HttpClient http(httpOptions(endpoints));
  const std::unique_ptr<tovra::RecordApi> client = recordApi(config, endpoints, http);
  tovra::Updater updater(config, *client, http,
                         tovra::SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
                         tovra::UpdaterOptions{});
  bool allUpdatable = true;
  std::string out;
  for (const tovra::RecordCheck& check : updater.CheckRecords()) {
    out += tovra::OneLine(check.record) + " (" + check.type + "): ";
    if (check.error) {
      allUpdatable = false;
      out += "cannot be updated: " + tovra::OneLine(*check.error);
    } else if (check.holds) {
      out += "holds " + check.ip;
    } else {
      out += "would be changed from " + tovra::OneLine(check.value) + " to " + check.ip;
    }
    out += "\n";
  }
  (void)tovra::WriteAll(1, out);
  return allUpdatable ? 0 : 3;
}

// What holds for the rest of the process's life: in every status, and once in the log, where a
// service without systemd (a terminal, a router, a container) has its only word.
void noteForGood(tovra::SystemdNotifier& notifier, const std::string& text) {
  notifier.AddNote(text);
  tovra::Log("problem: " + text, 2, tovra::LogPriority::kWarning);
}

// -once: the run the service makes every period, with the same log lines, and no more. 0 when
// every record holds its address, 3 when an address lookup or a record failed. Nothing goes to
// NOTIFY_SOCKET: a single run has no readiness to report, and one started from a script under
// some other unit must not put its status on that unit.
int runOnce(const tovra::Config& config) {
  const Endpoints endpoints = serviceEndpoints();
  tovra::HttpClient http(httpOptions(endpoints));
  const std::unique_ptr<tovra::RecordApi> client = recordApi(config, endpoints, http);
  tovra::ProblemLog problemLog;
  bool allHold = false;
  auto report = [&problemLog, &allHold](const tovra::RunReport& outcome) {
    problemLog.ReportRun(outcome);
    allHold = std::all_of(
        outcome.families.begin(), outcome.families.end(), [](const tovra::FamilyReport& family) {
          return !family.lookupError && family.Holding() == static_cast<int>(family.records.size());
        });
  };
  // The service's back-off, so that a refused login names the same next try.
  tovra::Updater updater(
      config, *client, http,
      tovra::SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
      tovra::UpdaterOptions{.logFd = 2, .report = std::move(report), .backoff = servicePeriod()});
  updater.UpdateDnspodRecords();
  return allHold ? 0 : 3;
}

// Runs the service with a complete configuration until the process is killed.
int runService(const tovra::Config& config) {
#ifdef M_ARENA_MAX
  // Every run is a thread of its own. glibc would give runs that overlap arenas of their own,
  // each keeping for good what its run freed; with one arena a run reuses what the last freed.
  mallopt(M_ARENA_MAX, 1);
#endif
  const Endpoints endpoints = serviceEndpoints();
  tovra::HttpClient http(httpOptions(endpoints));
  const std::unique_ptr<tovra::RecordApi> client = recordApi(config, endpoints, http);
  // Each run's outcome: its problems into the log whenever they change, and under systemd
  // (Type=notify) the status "systemctl status" shows.
  tovra::SystemdNotifier notifier;
  tovra::ProblemLog problemLog;
  auto report = [&notifier, &problemLog](const tovra::RunReport& outcome) {
    problemLog.ReportRun(outcome);
    notifier.ReportRun(outcome);
  };
  const std::chrono::milliseconds period = servicePeriod();
  // After a refused login the API rests for a period, then twice as long, up to an hour.
  tovra::Updater updater(
      config, *client, http,
      tovra::SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
      tovra::UpdaterOptions{.logFd = 2, .report = std::move(report), .backoff = period});
  tovra::Schedule schedule(period, [&updater] {
    updater.UpdateDnspodRecords();
    returnFreedMemory();
  });
  // A new address on an interface, a lost lease or a redial: a run at once instead of at the
  // next tick. Declared after the schedule, so that it stops first.
  const std::string checkingEvery =
      "checking every " + std::to_string(period.count() / 1000) + " s";
  tovra::AddressWatch watch([&schedule] { schedule.RunSoon(); }, {},
                            [&notifier, &checkingEvery](const std::string& why) {
                              noteForGood(notifier, "address change notifications stopped (" + why +
                                                        "): " + checkingEvery);
                            });
  // Nothing from here on can fail the start: the schedule's first step is the first run.
  notifier.Ready();
  if (const tovra::Error error = watch.Error()) {
    noteForGood(notifier, "no address change notifications (" + *error + "): " + checkingEvery);
  }
  schedule.Run(std::stop_token());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of stdout or stderr that goes away, or a peer that closes a connection while a
  // request is written, must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Looked up on every start, before the command line is read.
  const std::string defaultPath = tovra::RelativeFile("tovra.ini");
  const std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tovra::FlagResult flags = tovra::ParseFlags(program, args, defaultPath);
  // The version alone, so that a script can read it.
  if (!flags.error && flags.version) {
    (void)tovra::WriteAll(1, std::string("tovra ") + tovra::settings::kVersion + "\n");
    return 0;
  }
  welcome();
  // From here on the process holds the API token for its whole life: no core dump may write
  // it to disk, and no other process of the same user may read it from memory. Set before
  // anything reads the configuration. The zero core size stops what the kernel's mark does
  // not: a dumper in user space, such as qemu-user writing the core of a program it emulates.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  if (flags.error) {
    (void)tovra::WriteAll(2, *flags.error);
    return flags.exitStatus;
  }

  const tovra::LoadedConfig loaded = tovra::LoadConfig(flags.path);
  for (const std::string& warning : loaded.warnings) {
    tovra::Log(warning, 2, tovra::LogPriority::kWarning);
  }
  if (loaded.error) {
    // A service manager and its operator must see that nothing will be kept up to date.
    tovra::Log(*loaded.error, 2, tovra::LogPriority::kError);
    return 1;
  }
  if (flags.check) return checkRecords(loaded.config);
  if (flags.once) return runOnce(loaded.config);
  return runService(loaded.config);
}
