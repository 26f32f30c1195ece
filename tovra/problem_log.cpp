#include "tovra/problem_log.h"

#include "tovra/log.h"
#include "tovra/text.h"

namespace tovra {

void ProblemLog::ReportRun(const RunReport& report) {
  // The times stay out of the comparison: a back-off's next try moves by a second from run to
  // run, and a lookup failing the same way every 30 seconds is one problem, not many.
  const std::string problems = FormatProblems(report);
  std::lock_guard<std::mutex> lock(mu);
  if (problems == written) return;
  if (problems.empty()) {
    Log("problem gone: " + written, fd, LogPriority::kInfo);
  } else {
    std::string line = "problem: " + problems;
    if (!report.refusal.empty() && namesNextTry) {
      line += "; next try " + ClockTime(report.nextTry);
    }
    Log(line, fd, LogPriority::kWarning);
  }
  written = problems;
}

}  // namespace tovra
