#include "tovra/problem_log.h"

#include <string>
#include <vector>

#include "tovra/log.h"
#include "tovra/text.h"

namespace tovra {

void ProblemLog::ReportRun(const RunReport& report) {
  if (report.problemChanges.empty()) return;
  if (report.problems.empty()) {
    Log("problem gone: " + written, fd, LogPriority::kInfo);
    written.clear();
    return;
  }
  // The times stay out of the comparison: a back-off's next try moves by a second from run to
  // run. A report whose own words name nothing names the records' problems it left standing.
  std::string problems = FormatProblems(report);
  if (problems.empty()) {
    std::vector<std::string> standing;
    for (const RunProblem& problem : report.problems) standing.push_back(problem.text);
    problems = Join(standing, "; ");
  }
  if (problems == written) return;
  std::string line = "problem: " + problems;
  if (!report.refusal.empty() && namesNextTry) line += "; next try " + ClockTime(report.nextTry);
  Log(line, fd, LogPriority::kWarning);
  written = problems;
}

}  // namespace tovra
