#include "tovra/problem_log.h"

#include "tovra/log.h"
#include "tovra/notify.h"

namespace tovra {

void ProblemLog::ReportRun(const RunOutcome& outcome) {
  // The times stay out of the comparison: a back-off's next try moves by a second from run to
  // run, and a lookup failing the same way every 30 seconds is one problem, not many.
  const std::string problems = FormatProblems(outcome);
  std::lock_guard<std::mutex> lock(mu);
  // An older run that ends late must not bring back what a newer run found.
  if (outcome.run <= newestRun) return;
  newestRun = outcome.run;
  if (problems == written) return;
  if (problems.empty()) {
    Log("problem gone: " + written, fd, LogPriority::kInfo);
  } else {
    std::string line = "problem: " + problems;
    if (!outcome.refusal.empty() && namesNextTry)
      line += "; next try " + StatusClockTime(outcome.nextTry);
    Log(line, fd, LogPriority::kWarning);
  }
  written = problems;
}

}  // namespace tovra
