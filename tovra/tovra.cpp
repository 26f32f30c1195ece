// tovra: keeps DNSPod "A" and "AAAA" records pointed at this machine's public addresses.
// main reads the command line and the configuration and chooses one of the modes (modes.h).

#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <stop_token>
#include <string>
#include <vector>

#include "tovra/config.h"
#include "tovra/endpoints.h"
#include "tovra/flags.h"
#include "tovra/local_zone.h"
#include "tovra/log.h"
#include "tovra/modes.h"
#include "tovra/reload.h"
#include "tovra/settings.h"
#include "tovra/spawn.h"
#include "tovra/startup.h"
#include "tovra/stop_signals.h"

namespace {

// The banner goes out in one write, so it is complete before anything reaches stderr.
void welcome() {
  (void)tovra::WriteAll(1, tovra::WelcomeText(tovra::settings::kWebsite, tovra::settings::kQq,
                                              tovra::settings::kEmail));
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of stdout or stderr that goes away, or a peer that closes a connection while a
  // request is written, must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The log's times in the machine's zone, OpenWrt's /etc/TZ included; before any thread.
  tovra::UseMachineZone();

  // Looked up on every start, before the command line is read.
  const std::string defaultPath = tovra::DefaultConfigPath(tovra::RelativeFile("tovra.ini"));
  const std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tovra::FlagResult flags = tovra::ParseFlags(program, args, defaultPath);
  // The version alone, so that a script can read it.
  if (!flags.error && flags.version) {
    (void)tovra::WriteAll(1, std::string("tovra ") + tovra::settings::kVersion + "\n" +
                                 "licence: MIT; licence texts: " + tovra::settings::kLicenseFiles +
                                 "\n");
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
  // SIGTERM or SIGINT: the schedule stops, and a run under way has this long to finish; the
  // process then ends with 0, as a service asked to stop. A single run cut short has not made
  // sure of every record: 3. Before any thread starts, so that all of them leave the signals
  // to the watcher.
  constexpr std::chrono::seconds kStopGrace(2);
  std::stop_source stop;
  const bool service = !flags.check && !flags.once && !flags.testNotify;
  // SIGHUP reads the configuration again (reload.h); the service alone has one to read again.
  if (service) tovra::BlockReloadSignal();
  // As a container's entrypoint (PID 1), the orphans of hooks are this process's to reap.
  tovra::ReapChildrenAsPidOne();
  tovra::StopSignals stopSignals([&stop] { stop.request_stop(); }, kStopGrace, service ? 0 : 3);
  const tovra::Endpoints endpoints = tovra::ServiceEndpoints();
  if (flags.check) return tovra::RunCheck(loaded.config, endpoints);
  if (flags.once) return tovra::RunOnce(loaded.config, endpoints, stop.get_token());
  if (flags.testNotify) return tovra::RunTestNotify(loaded.config, endpoints);
  return tovra::RunServiceWithReload(flags.path, loaded.config, endpoints, stop.get_token());
}
