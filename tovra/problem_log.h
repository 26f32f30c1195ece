#ifndef TOVRA_PROBLEM_LOG_H_
#define TOVRA_PROBLEM_LOG_H_

#include <mutex>
#include <string>

#include "tovra/run_report.h"

namespace tovra {

// Writes why runs fail into the log, but only when it changes: a report whose problems differ
// from those last written gets one line, "problem: " and the problems in the words of the
// status (FormatProblems), with the next try after a refused login; the first report without a
// problem after one gets "problem gone: " and what was written. The outcome lines of the runs
// stay as they are; these lines come after them. Safe from several threads; not copyable.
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

  std::mutex mu;
  // Guarded by mu; held while writing, so that the lines leave in the order they are made.
  std::string written;  // the problems of the last "problem:" line; empty when none stands
};

}  // namespace tovra

#endif  // TOVRA_PROBLEM_LOG_H_
