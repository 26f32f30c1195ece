#ifndef TOVRA_PROBLEM_TRACKER_H_
#define TOVRA_PROBLEM_TRACKER_H_

#include <vector>

#include "tovra/run_report.h"

namespace tovra {

// The one judge of when a problem starts, changes its words and ends, from the standing reports
// in the order RunRegistry delivers them. A problem of the whole run ends with the first report
// that does not have it. A record's problem ends only when a report finds the record holding its
// address: a report that did not write the record (a refused login, a failed lookup, the record
// left to another run still writing it) leaves the problem standing. The problem log words what
// it decides and the hooks act on it; neither keeps a copy. Not safe from several threads: the
// registry calls it under its delivery lock.
class ProblemTracker {
 public:
  // Compares report's problems with those standing and fills in report.problems and
  // report.problemChanges.
  void Track(RunReport& report);

 private:
  std::vector<RunProblem> standing;  // this report's problems first, then the ones kept
};

}  // namespace tovra

#endif  // TOVRA_PROBLEM_TRACKER_H_
