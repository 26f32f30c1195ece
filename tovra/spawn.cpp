#include "tovra/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this within one line is passed on as a line of its own: a program that writes
// without line feeds must not make the daemon hold all of it.
constexpr std::size_t kMaxLine = 4096;
// Between SIGTERM and SIGKILL: time for the program to tidy up.
constexpr std::chrono::seconds kKillGrace(1);
constexpr std::chrono::milliseconds kPollStep(100);

// What of a program's output goes on: the rates of spawn.h, in windows of one second.
class OutputBudget {
 public:
  // Whether a line of bytes may go on; counts it as dropped if not.
  bool TakeLine(std::size_t bytes) {
    roll();
    if (lines >= kOutputLinesPerSecond || passed + bytes > kOutputBytesPerSecond) {
      ++dropped;
      return false;
    }
    ++lines;
    passed += bytes;
    return true;
  }
  // Whether reading rests for the rest of this second.
  bool Resting() {
    roll();
    return read >= kReadBytesPerSecond;
  }
  void Read(std::size_t bytes) { read += bytes; }
  std::size_t Dropped() const { return dropped; }

 private:
  void roll() {
    const Clock::time_point now = Clock::now();
    if (now - windowStart < std::chrono::seconds(1)) return;
    windowStart = now;
    lines = passed = read = 0;
  }
  Clock::time_point windowStart = Clock::now();
  std::size_t lines = 0;
  std::size_t passed = 0;
  std::size_t read = 0;
  std::size_t dropped = 0;
};

// Splits what a program writes into lines.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& onLine) : onLine(onLine) {}
  void Take(std::string_view data) {
    budget.Read(data.size());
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
  OutputBudget budget;

 private:
  void flush() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    if (onLine && budget.TakeLine(pending.size())) onLine(pending);
    pending.clear();
  }
  const std::function<void(std::string_view)>& onLine;
  std::string pending;
};

// A descriptor that closes with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Moves fd above the standard descriptors (a process started with one of them closed gets it
// back from pipe or open), so that the child's dup2 onto 0 to 2 cannot overwrite it.
bool aboveStandard(Fd& fd) {
  if (fd.fd > 2) return true;
  Fd moved(fcntl(fd.fd, F_DUPFD_CLOEXEC, 3));
  std::swap(fd.fd, moved.fd);
  return fd.fd > 2;
}

// The pointers execve takes, into texts that outlive them.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// The paths execve tries for program, in order, as execvp would: the program itself when it
// names a path, else each directory of the PATH in env.
std::vector<std::string> candidates(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// Everything the child needs, made before fork: after it, in a process with threads, the
// child may only make system calls.
struct ChildPlan {
  std::vector<std::string> paths;
  std::vector<char*> args;
  std::vector<char*> environment;
  int nullFd;
  int outFd;
  int errorFd;  // the exec's failure, as an errno, for the parent; closed by a successful exec
  int maxFd;    // above every descriptor that can be open
};

// Closes every descriptor from 3 on but keep: those libcurl or the address watch opened
// without close-on-exec must not outlive their owner in a hook. close_range where the kernel
// has it (Linux 5.9), else one by one up to the limit.
void closeAllBut(int keep, int maxFd) {
#ifdef SYS_close_range
  if ((keep == 3 || syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0) &&
      syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The child's part: its own process group, nothing blocked (the daemon blocks its stop signals
// in every thread) and nothing ignored, descriptors 0 to 2 only, then the program.
[[noreturn]] void becomeProgram(const ChildPlan& plan) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
  dup2(plan.nullFd, 0);
  dup2(plan.outFd, 1);
  dup2(plan.outFd, 2);
  closeAllBut(plan.errorFd, plan.maxFd);
  int failure = ENOENT;
  for (const std::string& path : plan.paths) {
    execve(path.c_str(), plan.args.data(), plan.environment.data());
    // As execvp: a program found but not runnable is the story; one not there, the next try.
    if (errno == EACCES) failure = EACCES;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
      failure = errno;
      break;
    }
  }
  (void)!write(plan.errorFd, &failure, sizeof failure);
  _exit(127);
}

// The children RunProgram started and has not yet forgotten, by process id (which is also
// their process group's). A child is started under mu, so that the reaper, which waits for
// children under mu too, never takes the status of one before it is known here.
class Children {
 public:
  // Forks under mu and keeps the child; in the child, becomes the program of plan.
  pid_t Start(const ChildPlan& plan) {
    std::lock_guard<std::mutex> lock(mu);
    const pid_t pid = fork();
    if (pid == 0) becomeProgram(plan);
    if (pid > 0) running.push_back({pid, std::nullopt});
    return pid;
  }

  // Its wait status once it has ended, waiting for that when block.
  std::optional<int> Ended(pid_t pid, bool block) {
    std::unique_lock<std::mutex> lock(mu);
    // The reaper's: looked at every tenth of a second, as RunProgram does anyway.
    while (reaping) {
      const std::optional<int> status = find(pid)->second;
      if (status || !block) return status;
      lock.unlock();
      std::this_thread::sleep_for(kPollStep);
      lock.lock();
    }
    lock.unlock();
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    // ECHILD: nothing left to wait for; it cannot run on.
    if (waited == 0) return std::nullopt;
    return waited == pid ? status : 0;
  }

  void Forget(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto at = find(pid); at != running.end()) running.erase(at);
  }

  void KillAll() {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [pid, status] : running) kill(-pid, SIGKILL);
  }

  // From now on the reaper waits for every child, and Ended asks it.
  void StartReaping() {
    std::lock_guard<std::mutex> lock(mu);
    reaping = true;
  }

  // Waits for every child that has ended: RunProgram's own are kept for it, the others (the
  // orphans of the namespace) are done with.
  void ReapEnded() {
    std::lock_guard<std::mutex> lock(mu);
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (auto own = find(pid); own != running.end()) own->second = status;
    }
  }

 private:
  using Entry = std::pair<pid_t, std::optional<int>>;  // a child and its status once ended
  std::vector<Entry>::iterator find(pid_t pid) {
    return std::find_if(running.begin(), running.end(),
                        [pid](const Entry& entry) { return entry.first == pid; });
  }

  std::mutex mu;
  // Guarded by mu.
  std::vector<Entry> running;
  bool reaping = false;
};

Children& children() {
  static Children* const all = new Children;  // never destroyed: threads may outlive main
  return *all;
}

// The highest descriptor number this process may hold, plus one.
int descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1U << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Starts argv with env, its output and errors into outFd; 0 or the error number.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
          pid_t& pid) {
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int errorPipe[2];
  if (null.fd < 0 || !aboveStandard(null) || pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  Fd errorRead(errorPipe[0]);
  Fd errorWrite(errorPipe[1]);
  if (!aboveStandard(errorWrite)) return errno;
  const ChildPlan plan{candidates(argv.front(), env), pointers(argv), pointers(env), null.fd,
                       outFd, errorWrite.fd, descriptorLimit()};
  pid = children().Start(plan);
  if (pid < 0) return errno;
  errorWrite.Close();
  int failure = 0;
  ssize_t got;
  while ((got = read(errorRead.fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return 0;  // the exec closed the pipe: the program runs
  (void)children().Ended(pid, true);
  children().Forget(pid);
  return failure;
}

// Waits up to a tenth of a second for output on fd and hands what came to lines, reading at
// the budget's rate; false once the output is closed.
bool takeOutput(int fd, LineSplitter& lines) {
  if (lines.budget.Resting()) {
    std::this_thread::sleep_for(kPollStep);
    return true;
  }
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(kPollStep.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    lines.Take(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  return got != 0 && (errno == EINTR || errno == EAGAIN);
}

// The reaper's thread: every SIGCHLD, every child that has ended.
void* reapChildren(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) children().ReapEnded();
  }
  return nullptr;
}

// Ends what the program left in its process group once it has exited: SIGTERM, and SIGKILL
// after the grace if any of it is still there.
void endLeftovers(pid_t group) {
  if (kill(-group, SIGTERM) != 0) return;  // nothing left
  const Clock::time_point killAt = Clock::now() + kKillGrace;
  while (Clock::now() < killAt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(-group, 0) != 0) return;
  }
  kill(-group, SIGKILL);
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
  int fds[2] = {-1, -1};
  const bool piped = pipe2(fds, O_CLOEXEC) == 0;
  Fd out(fds[0]);
  Fd in(fds[1]);
  if (!piped || !aboveStandard(in)) {
    end.error = "cannot run " + argv.front() + ": pipe: " + std::strerror(errno);
    return end;
  }
  pid_t pid = 0;
  if (const int failed = spawn(argv, env, in.fd, pid); failed != 0) {
    end.error = "cannot run " + argv.front() + ": " + std::strerror(failed);
    return end;
  }
  in.Close();

  LineSplitter lines(onLine);
  const Clock::time_point deadline = Clock::now() + limit;
  Clock::time_point killAt{};  // when SIGKILL follows the SIGTERM sent; none sent yet
  bool outputOpen = true;
  std::optional<int> status;
  for (;;) {
    if (!status) status = children().Ended(pid, false);
    if (status && !outputOpen) break;
    const Clock::time_point now = Clock::now();
    if (killAt == Clock::time_point{} && (now >= deadline || stop.stop_requested())) {
      (now >= deadline ? end.timedOut : end.stopped) = true;
      kill(-pid, SIGTERM);
      killAt = now + kKillGrace;
    } else if (killAt != Clock::time_point{} && now >= killAt) {
      kill(-pid, SIGKILL);
      break;  // what is still in the pipe is not read
    }
    if (outputOpen) {
      outputOpen = takeOutput(out.fd, lines);
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  lines.End();
  if (!status) status = children().Ended(pid, true);  // killed: it ends now
  if (killAt == Clock::time_point{}) endLeftovers(pid);
  children().Forget(pid);
  end.droppedLines = lines.budget.Dropped();
  if (WIFEXITED(*status)) end.exitStatus = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
  return end;
}

void KillRunningPrograms() { children().KillAll(); }

void ReapChildrenAsPidOne() {
  if (getpid() != 1) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  children().StartReaping();
  // The reaper takes no signal but its own: started with all of them blocked, so that none
  // meant for StopSignals' or ReloadSignal's watchers ends up here. It lives as long as the
  // process and touches nothing that goes before.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t reaper;
  if (pthread_create(&reaper, nullptr, reapChildren, nullptr) == 0) pthread_detach(reaper);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace tovra
