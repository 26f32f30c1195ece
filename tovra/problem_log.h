#ifndef TOVRA_PROBLEM_LOG_H_
#define TOVRA_PROBLEM_LOG_H_

#include <string>

#include "tovra/run_report.h"

namespace tovra {

// Writes why runs fail into the log, but only when the problems change (as ProblemTracker
// decides them): one line, "problem: " and the problems in the words of the status
// (FormatProblems), with the next try after a refused login; once none stands, "problem gone: "
// and what was written. The outcome lines of the runs stay as they are; these lines come after
// them. Called with the standing reports one at a time (RunRegistry::Deliver); not copyable.
class ProblemLog {
 public:
  // A single run (-once) names no next try: the process ends with it.
  explicit ProblemLog(int fd = 2, bool namesNextTry = true) : fd(fd), namesNextTry(namesNextTry) {}
  ProblemLog(const ProblemLog&) = delete;
  ProblemLog& operator=(const ProblemLog&) = delete;

  // Writes the line that the standing report (RunRegistry::Deliver) calls for, if any.
  void ReportRun(const RunReport& report);

 private:
  const int fd;
  const bool namesNextTry;

  std::string written;  // the problems of the last "problem:" line; empty when none stands
};

}  // namespace tovra

#endif  // TOVRA_PROBLEM_LOG_H_
