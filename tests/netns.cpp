#include "tests/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "tests/process.h"

extern char** environ;

namespace tovra::test {

namespace {

// Set in the copy's environment: the inode of the namespace its parent ran in.
constexpr const char kParentNetnsVariable[] = "TOVRA_TEST_PARENT_NETNS";

std::optional<ino_t> netnsOf(const char* process) {
  struct stat info;
  if (stat((std::string("/proc/") + process + "/ns/net").c_str(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

// The ip command found on PATH (and in the sbin directories, which a user's PATH may lack).
std::optional<std::string> ipCommand() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/ip";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Error outsidePrivateNetns() {
  if (InPrivateNetns()) return std::nullopt;
  return "refused: not in a private network namespace (use TOVRA_RUN_IN_PRIVATE_NETNS)";
}

}  // namespace

bool InPrivateNetns() {
  const char* parent = std::getenv(kParentNetnsVariable);
  if (parent == nullptr || *parent == '\0') return false;
  const std::optional<ino_t> own = netnsOf("self");
  if (!own || std::to_string(*own) == parent) return false;
  // A variable left in the environment by hand must not make the machine's namespace look
  // private: init never runs in the copy's namespace.
  const std::optional<ino_t> init = netnsOf("1");
  return !init || *init != *own;
}

void RerunInPrivateNetns() {
  if (UnderEmulator()) GTEST_SKIP() << "skipped: a network namespace test does not run emulated";
  if (geteuid() != 0) {
    GTEST_SKIP() << "skipped: needs root, to make a network namespace of its own (unshare -n)";
  }
  if (!ipCommand()) GTEST_SKIP() << "skipped: needs the ip command (iproute2)";
  const std::optional<ino_t> own = netnsOf("self");
  if (!own) GTEST_SKIP() << "skipped: cannot read /proc/self/ns/net";

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argvTexts = {
      "/proc/self/exe",
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> envTexts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kParentNetnsVariable, sizeof kParentNetnsVariable - 1) != 0) {
      envTexts.push_back(*entry);
    }
  }
  envTexts.push_back(std::string(kParentNetnsVariable) + "=" + std::to_string(*own));
  std::vector<char*> argv, env;
  for (std::string& text : argvTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  for (std::string& text : envTexts) env.push_back(text.data());
  env.push_back(nullptr);

  // The child reports a failed unshare or exec through this pipe; exec closes it.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    close(report[0]);
    int failure[2] = {0, 0};
    if (unshare(CLONE_NEWNET) != 0) {
      failure[0] = 1;
    } else {
      execve(argv[0], argv.data(), env.data());
      failure[0] = 2;
    }
    failure[1] = errno;
    (void)!write(report[1], failure, sizeof failure);
    _exit(127);
  }
  close(report[1]);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof failure && failure[0] == 1) {
    GTEST_SKIP() << "skipped: cannot make a network namespace (unshare(CLONE_NEWNET): "
                 << std::strerror(failure[1]) << ")";
  }
  ASSERT_NE(got, static_cast<ssize_t>(sizeof failure))
      << "cannot run this test again: exec: " << std::strerror(failure[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its network namespace (its output is above); wait status " << status;
}

Error Ip(const std::vector<std::string>& args) {
  if (Error refused = outsidePrivateNetns()) return refused;
  const std::optional<std::string> ip = ipCommand();
  if (!ip) return "no ip command";
  ProcessOptions options;
  options.argv = {*ip};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.native = true;
  const ProcessResult result = RunProcess(options);
  if (result.started && result.exitCode == 0) return std::nullopt;
  std::string command = "ip";
  for (const std::string& arg : args) command += " " + arg;
  return command + ": exit " + std::to_string(result.exitCode) + ": " + result.err + result.out;
}

Error SetNetSysctl(const std::string& path, const std::string& value) {
  if (Error refused = outsidePrivateNetns()) return refused;
  // /proc/sys/net shows the namespace of the process that opens it.
  std::ofstream file("/proc/sys/net/" + path);
  file << value << '\n';
  file.flush();
  if (!file) return "cannot write /proc/sys/net/" + path;
  return std::nullopt;
}

}  // namespace tovra::test
