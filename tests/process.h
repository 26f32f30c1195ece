#ifndef TESTS_PROCESS_H_
#define TESTS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::test {

struct ProcessOptions {
  std::vector<std::string> argv;      // argv[0] is the program, as a path (no PATH search);
                                      // a cross build runs it under the build's emulator
  std::string cwd;                    // the child's working directory; "" keeps ours
  std::vector<std::string> extraEnv;  // "NAME=value" entries added to ours, replacing
                                      // a variable of the same name
  std::chrono::milliseconds timeout{10000};
  // When set, the child runs as this user and group, with no supplementary groups (the test
  // must run as root for that).
  std::optional<std::pair<uid_t, gid_t>> runAs;
  bool native = false;  // a program of this machine's own (/bin/sleep): never emulated
};

struct ProcessResult {
  bool started = false;     // false when the process could not be created
  bool timedOut = false;    // it was still running at the timeout and was killed
  int exitCode = -1;        // the exit status, or -1 when it ended by a signal
  int signal = 0;           // the signal that ended it, or 0
  bool coreDumped = false;  // ended by a signal, and the kernel wrote a core dump of it
  std::string out;          // everything it wrote on standard output
  std::string err;          // everything it wrote on standard error
  double seconds = 0;       // from start to end
};

// Whether programs start under the build's emulator (a cross build, under qemu-user). A test
// of what only the kernel does to a process, not the emulator, skips itself then: qemu-user,
// for one, writes a guest's core file itself, whatever PR_SET_DUMPABLE says.
bool UnderEmulator();

// The environment entry ("ASAN_OPTIONS=...") for a program that runs as PID 1 of a namespace:
// as PID 1 tovra reaps every child, LeakSanitizer's own helper process too, so the leak check
// at its exit is left out there (the rest of AddressSanitizer stays).
std::string NoLeakCheckAsPidOne();

// Runs a program to its end (or to the timeout, then kills it with SIGKILL), collecting its
// standard output and standard error through pipes. Standard input is /dev/null.
ProcessResult RunProcess(const ProcessOptions& options);

// A program that keeps running while a test works with it: the test reads its standard error
// line by line as it arrives, acts meanwhile, and ends it. Output is read only inside the
// calls below (nothing runs in the background), so call them often enough that the child
// never fills a pipe (64 KiB). Standard input is /dev/null; the child inherits no other
// descriptor of ours. Use from one thread; not copyable.
//
//   ProcessOptions options;
//   options.argv = {binary, "-c", path};
//   RunningProcess service(options);
//   auto line = service.WaitForLine([](const std::string& l) { return l.ends_with("ok"); },
//                                   std::chrono::seconds(5));
//   ProcessResult result = service.Stop();
class RunningProcess {
 public:
  using LineMatch = std::function<bool(const std::string& line)>;

  // Starts options.argv; options.timeout is not used. Started() tells whether it began.
  explicit RunningProcess(const ProcessOptions& options);
  // Stops the process (see Stop) unless that was done already.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }

  // Reads output until a line of standard error for which match is true arrives, and returns
  // that line without its line feed; nothing when timeout passes first or standard error is
  // closed (the process ended). Each wait looks only at the lines after the last one returned
  // or passed over by an earlier wait or Lines call; all lines stay in Err().
  std::optional<std::string> WaitForLine(const LineMatch& match, std::chrono::milliseconds timeout);
  // Reads output for duration (less if standard error closes) and returns the lines of
  // standard error not yet returned or passed over, those already read included.
  std::vector<std::string> Lines(std::chrono::milliseconds duration);

  // Whether the process has not ended yet; reads what has arrived meanwhile. False once it
  // has ended (it is then reaped, and Stop only reports how it ended) or if it never began.
  bool Running();
  // Sends a signal to the process, if it is still running.
  void Signal(int signal);

  // Waits up to timeout for the process to end by itself, reading its output to the end;
  // the outcome, or nothing if it is still running.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);
  // Ends the process: SIGTERM, up to grace for it to end, then SIGKILL. Reads its output to
  // the end, reaps it and returns the outcome (TimedOut: SIGKILL was needed). Idempotent.
  ProcessResult Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Everything read so far.
  const std::string& Out() const { return result.out; }
  const std::string& Err() const { return result.err; }

 private:
  // Waits until output arrives or deadline passes, and reads what is there.
  void pump(std::chrono::steady_clock::time_point deadline);
  // Reaps the process if it has ended; with block, waits for it. True once reaped.
  bool reap(bool block);
  // Reads the pipes to their end (for a second at most) and closes them.
  void drain();

  pid_t pid = -1;
  bool reaped = false;
  int fds[2] = {-1, -1};  // standard output and standard error, -1 once closed
  std::chrono::steady_clock::time_point start;
  ProcessResult result;
  std::vector<std::string> errLines;  // the complete lines of result.err
  std::size_t errScanned = 0;         // bytes of result.err split into errLines
  std::size_t nextLine = 0;           // the first line a wait has not looked at
};

}  // namespace tovra::test

#endif  // TESTS_PROCESS_H_
