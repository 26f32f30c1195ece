// tovra: keeps DNSPod "A" records pointed at this machine's public address.

#include <string>
#include <vector>

#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/flags.h"
#include "tovra/log.h"
#include "tovra/settings.h"
#include "tovra/startup.h"

namespace {

// The banner goes out in one write, so it is complete before anything reaches stderr.
void Welcome() {
  (void)tovra::WriteAll(1, tovra::WelcomeText(tovra::settings::kWebsite, tovra::settings::kQq,
                                              tovra::settings::kEmail));
}

// The hand-over to the service: everything after a complete configuration starts here.
int RunService(const tovra::Config& config) {
  (void)config;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Welcome();

  // Looked up on every start, before the command line is read.
  const std::string defaultPath = tovra::RelativeFile("tovra.ini");
  const std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tovra::FlagResult flags = tovra::ParseFlags(program, args, defaultPath);
  if (flags.ExitStatus != 0) {
    (void)tovra::WriteAll(2, flags.StderrText);
    return flags.ExitStatus;
  }

  tovra::Error readError;
  const tovra::Config config = tovra::GetIniConfig(flags.Path, &readError);
  if (config.Empty()) {
    // A service manager and its operator must see that nothing will be kept up to date.
    tovra::Log(tovra::ConfigProblem(flags.Path, config, readError));
    return 1;
  }
  return RunService(config);
}
