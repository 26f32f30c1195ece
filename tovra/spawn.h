#ifndef TOVRA_SPAWN_H_
#define TOVRA_SPAWN_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// How much of a program's output RunProgram passes on in each second: lines beyond either
// figure are dropped. Reading stops for the rest of a second after kReadBytesPerSecond, so that
// a program that writes without pause costs a bounded share of the processor.
inline constexpr std::size_t kOutputLinesPerSecond = 100;
inline constexpr std::size_t kOutputBytesPerSecond = 16 * 1024;
inline constexpr std::size_t kReadBytesPerSecond = 64 * 1024;

// How a program run by RunProgram ended.
struct ProgramEnd {
  Error error;            // it could not be started: "cannot run <program>: <reason>"
  int exitStatus = 0;     // its exit status when it exited
  int signal = 0;         // the signal that ended it, when one did
  bool timedOut = false;  // its process group outlived the time limit and was killed
  bool stopped = false;   // stop was requested while it ran and it was killed likewise
  std::size_t droppedLines = 0;  // output lines beyond the rate above, not passed on
};

// Runs argv (argv[0] looked up in the PATH of env when it holds no "/") directly, without a
// shell, in a process group of its own, with exactly env as its environment, standard input
// from /dev/null, the default signal dispositions and mask, and descriptors 0 to 2 only. Each
// line it writes to standard output or error goes to onLine without its line feed, in order,
// from the calling thread, at the rate above.
//
// The time limit bounds the whole process group: when it passes, or stop is requested, the
// group is sent SIGTERM and, a second later, SIGKILL, and reading ends. A run is over once the
// program has exited and nothing holds its output any more (a helper it left in the background
// writing to it keeps it going, to the limit); what is left of its group then is sent SIGTERM,
// and SIGKILL a second later if still there. Returns then. Safe from several threads.
ProgramEnd RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, std::stop_token stop,
                      const std::function<void(std::string_view line)>& onLine);

// Sends SIGKILL to the process group of every program RunProgram runs at this moment: the
// last act of a process that ends without waiting for them. Safe from any thread.
void KillRunningPrograms();

// When this process is PID 1 of its PID namespace (a container's entrypoint), every process
// orphaned in the namespace becomes its child: then a thread of its own waits, for the rest of
// the process's life, for every child as it ends, and hands RunProgram the statuses of its
// own; elsewhere it does nothing. Call it before any other thread starts: it blocks SIGCHLD
// in the calling thread, and so in every thread started after it.
void ReapChildrenAsPidOne();

}  // namespace tovra

#endif  // TOVRA_SPAWN_H_
