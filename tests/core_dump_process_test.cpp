// The service holds the API token in memory for its whole life, so a crash must never write
// that memory to disk: tovra-local, started with an unlimited core size in a directory where
// a core file could be written and aborted there, must leave none, and the kernel must report
// the process as not dumpable while it runs.
//
// The service guards itself twice: it makes itself non-dumpable, and it lowers its own core
// size limit to zero (which also stops a dumper outside the kernel, such as qemu-user's). The
// test checks each: the kernel gives the files in the /proc directory of a non-dumpable
// process to root instead of to the process's user, and /proc/PID/limits shows the limit.
//
// Where the kernel would write a dump depends on /proc/sys/kernel/core_pattern: a plain name
// writes a file in the process's directory, a name starting with "|" pipes the dump to a
// handler (such as systemd-coredump) and leaves no file here in any case. So the test also
// checks the wait status, which the kernel marks (WCOREDUMP) for a dump to a file or a
// handler alike; and the non-dumpable check proves the point under any core_pattern. A control
// process, the same in all but the service's own doing, shows that the checks see a dumpable
// process with an unlimited core size here.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "inidoc/read_file.h"
#include "tests/local_service.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::FakeDNSPod;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunningProcess;

// The files in a process's /proc directory (not the directory itself) belong to the
// process's user while it is dumpable, and to root (of its user namespace) once it is not; so
// the test runs the processes it checks as an ordinary user: its own, or "nobody" when it
// runs as root.
constexpr uid_t kNobody = 65534;

std::string fileText(const std::string& path) { return inidoc::ReadFile(path).text; }

// The files in dir other than the service's configuration and the copies LocalService made.
std::vector<std::string> leftFiles(const std::string& dir) {
  const std::string binary = fs::path(TOVRA_LOCAL_BINARY).filename();
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != "tovra.ini" && name != binary && name != test::kCaFileName) {
      names.push_back(name);
    }
  }
  return names;
}

class CoreDumpProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-core-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Whoever the process runs as may write its core file here.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    if (geteuid() == 0) runAs = std::make_pair(kNobody, static_cast<gid_t>(kNobody));
    user = runAs ? runAs->first : geteuid();

    // The processes inherit an unlimited core size from us for as long as they start.
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &savedLimit), 0);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
      GTEST_SKIP() << "cannot raise the core size limit to unlimited here";
    }
    raised = true;
  }

  void TearDown() override {
    if (raised) (void)setrlimit(RLIMIT_CORE, &savedLimit);
    fs::remove_all(dir);
  }

  ProcessOptions Options(std::vector<std::string> argv) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.cwd = dir;
    options.runAs = runAs;
    return options;
  }

  // The owner of the running process's /proc/PID/status.
  static uid_t ProcOwner(pid_t pid) {
    struct stat info {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info), 0);
    return info.st_uid;
  }

  // The running process's core size limit (soft), as /proc/PID/limits shows it.
  static std::string CoreLimit(pid_t pid) {
    const std::string limits = fileText("/proc/" + std::to_string(pid) + "/limits");
    const std::string::size_type at = limits.find("Max core file size");
    if (at == std::string::npos) return "<none>";
    std::istringstream line(limits.substr(at + 18, limits.find('\n', at) - at - 18));
    std::string soft;
    line >> soft;
    return soft;
  }

  std::string dir;
  std::optional<std::pair<uid_t, gid_t>> runAs;
  uid_t user = 0;
  rlimit savedLimit{};
  bool raised = false;
};

TEST_F(CoreDumpProcessTest, AbortedServiceLeavesNoCoreAndIsNotDumpable) {
  // The control: a program that changes nothing about itself, aborted the same way.
  ProcessOptions controlOptions = Options({"/bin/sleep", "30"});
  controlOptions.native = true;
  RunningProcess control(controlOptions);
  ASSERT_TRUE(control.Started());
  // Past its exec: until then it is the test's child, which changing its user made undumpable.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (fileText("/proc/" + std::to_string(control.Pid()) + "/comm") != "sleep\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(ProcOwner(control.Pid()), user) << "a dumpable process's /proc looks different here";
  EXPECT_EQ(CoreLimit(control.Pid()), "unlimited");
  control.Signal(SIGABRT);
  const std::optional<ProcessResult> controlEnd = control.Wait(seconds(10));
  ASSERT_TRUE(controlEnd.has_value());
  EXPECT_EQ(controlEnd->signal, SIGABRT);
  const bool machineDumps = controlEnd->coreDumped;
  const std::string pattern = fileText("/proc/sys/kernel/core_pattern");
  if (!machineDumps) {
    std::printf(
        "note: this machine dumped no core of the control (core_pattern %s); the "
        "dumpable check below still holds\n",
        pattern.c_str());
  }
  for (const std::string& name : leftFiles(dir)) fs::remove(dir + "/" + name);

  // The service, with its token read and used: one run against the fakes.
  FakeDNSPod api{{.loginToken = std::string(kTokenId) + "," + kTokenSecret}};
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp)}));
  test::FakeEcho echo;
  echo.SetAddress(kIp);
  // The service runs in a directory of its own, which its user may write a core file to.
  test::LocalService local(kTokenId, kTokenSecret, {.runAs = runAs});
  local.Start({{.Domain = "example.com", .Prefix = "www"}}, api.BaseUrl(), echo.Url());
  RunningProcess& service = local.Process();
  ASSERT_TRUE(service.WaitForLine(
      [&local](const std::string& line) {
        return local.MessageOf(line) == test::SucceededMessage(kIp, "www.example.com");
      },
      kRunWait))
      << "the service did not run; standard error: " << local.Shown(service.Err());

  EXPECT_NE(ProcOwner(service.Pid()), user) << "the service is dumpable";
  EXPECT_EQ(CoreLimit(service.Pid()), "0") << "the service kept the core size it was given";
  service.Signal(SIGABRT);
  const std::optional<ProcessResult> end = service.Wait(seconds(10));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGABRT);
  EXPECT_FALSE(end->coreDumped) << "the kernel dumped the service's memory";
  EXPECT_EQ(leftFiles(local.Dir()), std::vector<std::string>{}) << "core_pattern " << pattern;
}

}  // namespace
}  // namespace tovra
