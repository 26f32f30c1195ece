#include "tovra/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this within one line is passed on as a line of its own: a program that writes
// without line feeds must not make the daemon hold all of it.
constexpr std::size_t kMaxLine = 4096;
// Between SIGTERM and SIGKILL: time for the program to tidy up.
constexpr std::chrono::seconds kKillGrace(1);

// A pipe whose ends close with it.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// Splits what a program writes into lines.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& onLine) : onLine(onLine) {}
  void Take(std::string_view data) {
    for (char c : data) {
      if (c == '\n') {
        flush();
        continue;
      }
      pending.push_back(c);
      if (pending.size() >= kMaxLine) flush();
    }
  }
  void End() {
    if (!pending.empty()) flush();
  }

 private:
  void flush() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    if (onLine) onLine(pending);
    pending.clear();
  }
  const std::function<void(std::string_view)>& onLine;
  std::string pending;
};

// The attributes of the child: its own process group, so that the kill reaches everything it
// started; nothing blocked (the daemon blocks its stop signals in every thread) and nothing
// ignored that the daemon ignores.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  explicit FileActions(int outFd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // A socket or file libcurl or the address watch opened without close-on-exec must not
    // outlive its owner in a hook.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    posix_spawn_file_actions_addclose(&actions, outFd);
#endif
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers execve takes, into texts that outlive them.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with env, its output and errors into outFd; 0 or the error number.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
          pid_t& pid) {
  SpawnAttributes attributes;
  FileActions actions(outFd);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> environment = pointers(env);
  return posix_spawnp(&pid, argv.front().c_str(), &actions.actions, &attributes.attr, args.data(),
                      environment.data());
}

// Waits a tenth of a second at the most for output on fd and hands what came to lines; false
// once the output is closed.
bool takeOutput(int fd, LineSplitter& lines) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 100) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    lines.Take(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  return got != 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ProgramEnd RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, std::stop_token stop,
                      const std::function<void(std::string_view line)>& onLine) {
  ProgramEnd end;
  if (argv.empty() || argv.front().empty()) {
    end.error = "cannot run an empty command";
    return end;
  }
  Pipe out;
  if (pipe2(out.fds, O_CLOEXEC) != 0) {
    end.error = "cannot run " + argv.front() + ": pipe: " + std::strerror(errno);
    return end;
  }
  pid_t pid = 0;
  if (const int failed = spawn(argv, env, out.fds[1], pid); failed != 0) {
    end.error = "cannot run " + argv.front() + ": " + std::strerror(failed);
    return end;
  }
  close(out.fds[1]);
  out.fds[1] = -1;

  LineSplitter lines(onLine);
  const Clock::time_point deadline = Clock::now() + limit;
  Clock::time_point killAt{};  // when SIGKILL follows the SIGTERM sent; none sent yet
  bool outputOpen = true;
  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    const Clock::time_point now = Clock::now();
    if (killAt == Clock::time_point{} && (now >= deadline || stop.stop_requested())) {
      (now >= deadline ? end.timedOut : end.stopped) = true;
      kill(-pid, SIGTERM);
      killAt = now + kKillGrace;
    } else if (killAt != Clock::time_point{} && now >= killAt) {
      kill(-pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
    if (!outputOpen) {
      // Only the child itself is waited for; polling its end every tenth of a second.
      usleep(100 * 1000);
      continue;
    }
    outputOpen = takeOutput(out.fds[0], lines);
  }
  // What it wrote before it ended; a helper it left in the background keeps its own output.
  fcntl(out.fds[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t got; (got = read(out.fds[0], buffer, sizeof buffer)) > 0;) {
    lines.Take(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  lines.End();
  if (end.timedOut || end.stopped) kill(-pid, SIGKILL);
  if (WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace tovra
