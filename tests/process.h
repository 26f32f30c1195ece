#ifndef TESTS_PROCESS_H_
#define TESTS_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

namespace tovra::testing {

struct ProcessOptions {
  std::vector<std::string> Argv;      // argv[0] is the program, as a path (no PATH search)
  std::string Cwd;                    // the child's working directory; "" keeps ours
  std::vector<std::string> ExtraEnv;  // "NAME=value" entries added to ours, replacing
                                      // a variable of the same name
  std::chrono::milliseconds Timeout{10000};
};

struct ProcessResult {
  bool Started = false;   // false when the process could not be created
  bool TimedOut = false;  // it was still running at the timeout and was killed
  int ExitCode = -1;      // the exit status, or -1 when it ended by a signal
  int Signal = 0;         // the signal that ended it, or 0
  std::string Out;        // everything it wrote on standard output
  std::string Err;        // everything it wrote on standard error
  double Seconds = 0;     // from start to end
};

// Runs a program to its end (or to the timeout, then kills it with SIGKILL), collecting its
// standard output and standard error through pipes. Standard input is /dev/null.
ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace tovra::testing

#endif  // TESTS_PROCESS_H_
