#ifndef TOVRA_SPAWN_H_
#define TOVRA_SPAWN_H_

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// How a program run by RunProgram ended.
struct ProgramEnd {
  Error error;            // it could not be started: "cannot run <program>: <reason>"
  int exitStatus = 0;     // its exit status when it exited
  int signal = 0;         // the signal that ended it, when one did
  bool timedOut = false;  // it outlived its time limit and was killed with its process group
  bool stopped = false;   // stop was requested while it ran and it was killed likewise
};

// Runs argv (argv[0] looked up in PATH when it holds no "/") directly, without a shell, in a
// process group of its own, with exactly env as its environment, standard input from
// /dev/null, the default signal dispositions and mask, and no descriptor of this process but
// its output. Each line it writes to standard output or error goes to onLine without its line
// feed, in order, from the calling thread. When it runs longer than limit, or stop is
// requested, its whole process group is sent SIGTERM and, a second later, SIGKILL. Returns
// once it has ended; helpers it left behind in the background are not waited for. Safe from
// several threads.
ProgramEnd RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, std::stop_token stop,
                      const std::function<void(std::string_view line)>& onLine);

}  // namespace tovra

#endif  // TOVRA_SPAWN_H_
