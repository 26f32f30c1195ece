#include "tests/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>

extern char** environ;

namespace tovra::test {

namespace {

// A cross build's programs cannot start directly on this machine: the build names the command
// that runs them (qemu-user; its words, each followed by a comma), and every program starts
// through it.
#ifndef TOVRA_TEST_EMULATOR
#define TOVRA_TEST_EMULATOR
#endif
constexpr const char* kEmulator[] = {TOVRA_TEST_EMULATOR nullptr};

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      if (added.substr(0, added.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts options.argv with standard input on /dev/null and standard output and error on
// fresh pipes, whose reading ends come back in outFd and errFd. -1 when it could not start.
pid_t spawn(const ProcessOptions& options, int& outFd, int& errFd) {
  if (options.argv.empty()) return -1;
  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  std::vector<std::string> argvTexts;
  if (!options.native) {
    for (const char* const* word = kEmulator; *word != nullptr; ++word) argvTexts.push_back(*word);
  }
  argvTexts.insert(argvTexts.end(), options.argv.begin(), options.argv.end());
  std::vector<std::string> envTexts = childEnvironment(options.extraEnv);
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<char*> env = pointers(envTexts);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
      _exit(126);
    }
    // The test's own sockets (a fake server's listening socket, say) must not live on in
    // the child, or a server the test stops would still accept connections.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.runAs && (setgroups(0, nullptr) != 0 || setgid(options.runAs->second) != 0 ||
                          setuid(options.runAs->first) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

}  // namespace

bool UnderEmulator() { return kEmulator[0] != nullptr; }

std::string NoLeakCheckAsPidOne() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
}

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  int outFd = -1, errFd = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(options, outFd, errFd);
  if (pid < 0) return result;
  result.started = true;

  const auto deadline = start + options.timeout;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openCount = 2;
  while (openCount > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!result.timedOut && left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
    }
    int ready = poll(fds, 2, result.timedOut ? 1000 : static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && result.timedOut) break;  // killed, yet something keeps the pipes open
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

RunningProcess::RunningProcess(const ProcessOptions& options) {
  start = std::chrono::steady_clock::now();
  pid = spawn(options, fds[0], fds[1]);
  result.started = pid > 0;
}

RunningProcess::~RunningProcess() { (void)Stop(); }

void RunningProcess::pump(std::chrono::steady_clock::time_point deadline) {
  pollfd polled[2];
  nfds_t count = 0;
  for (int fd : fds) {
    if (fd >= 0) polled[count++] = {fd, POLLIN, 0};
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int waitMs = static_cast<int>(std::max<long long>(0, left.count()));
  if (count == 0) {
    if (waitMs > 0) poll(nullptr, 0, waitMs);
    return;
  }
  if (poll(polled, count, waitMs) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (polled[i].revents == 0) continue;
    const int which = polled[i].fd == fds[0] ? 0 : 1;
    std::string& sink = which == 0 ? result.out : result.err;
    char buffer[65536];
    const ssize_t n = read(fds[which], buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds[which]);
      fds[which] = -1;
    }
  }
  // Split what standard error holds into lines; at its end, a last unfinished line counts.
  for (std::size_t end; (end = result.err.find('\n', errScanned)) != std::string::npos;) {
    errLines.push_back(result.err.substr(errScanned, end - errScanned));
    errScanned = end + 1;
  }
  if (fds[1] < 0 && errScanned < result.err.size()) {
    errLines.push_back(result.err.substr(errScanned));
    errScanned = result.err.size();
  }
}

std::optional<std::string> RunningProcess::WaitForLine(const LineMatch& match,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (nextLine < errLines.size()) {
      const std::string& line = errLines[nextLine++];
      if (match(line)) return line;
    }
    if (fds[1] < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

std::vector<std::string> RunningProcess::Lines(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (fds[1] >= 0 && std::chrono::steady_clock::now() < deadline) pump(deadline);
  std::vector<std::string> lines(errLines.begin() + static_cast<std::ptrdiff_t>(nextLine),
                                 errLines.end());
  nextLine = errLines.size();
  return lines;
}

bool RunningProcess::reap(bool block) {
  if (reaped) return true;
  if (pid <= 0) return false;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid) return false;
  reaped = true;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return true;
}

void RunningProcess::drain() {
  // Whatever the process left in the pipes; a child of its own that keeps them open must not
  // hold us for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pump(deadline);
  }
  pump(std::chrono::steady_clock::now());
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool RunningProcess::Running() {
  if (pid <= 0) return false;
  pump(std::chrono::steady_clock::now());
  return !reap(false);
}

void RunningProcess::Signal(int signal) {
  if (pid > 0 && !reaped) kill(pid, signal);
}

std::optional<ProcessResult> RunningProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // No SIGCHLD handler here: look for the end between short reads.
  while (!reap(false)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    pump(std::min(deadline, now + std::chrono::milliseconds(20)));
  }
  drain();
  return result;
}

ProcessResult RunningProcess::Stop(std::chrono::milliseconds grace) {
  if (pid <= 0) return result;
  if (!reaped) {
    kill(pid, SIGTERM);
    if (!Wait(grace)) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      reap(true);
    }
  }
  drain();
  return result;
}

}  // namespace tovra::test
