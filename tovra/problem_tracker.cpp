/*
 * Compares a report's problems with the list kept from the call before, in one pass for new and
 * reworded ones and one for ended ones, then keeps the merged list for the next call.
 */
#include "tovra/problem_tracker.h"

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// Whether report finds record holding its address.
bool holds(const RunReport& report, const RecordId& record) {
  // False also when no family lists the record, so the problem of a record this run left out
  // stays.
  return std::any_of(report.families.begin(), report.families.end(), [&](const FamilyReport& f) {
    return std::any_of(f.records.begin(), f.records.end(), [&](const RecordOutcome& outcome) {
      return outcome.id == record && outcome.Holds();
    });
  });
}

}  // namespace

void ProblemTracker::Track(RunReport& report) {
  std::vector<RunProblem> now = ListProblems(report);
  std::vector<ProblemChange> changes;
  for (const RunProblem& problem : now) {
    const auto before = std::find_if(standing.begin(), standing.end(),
                                     [&](const RunProblem& old) { return old.SameAs(problem); });
    if (before == standing.end()) {
      changes.push_back({ProblemChangeKind::kStarted, problem});
    } else if (before->reason != problem.reason) {
      changes.push_back({ProblemChangeKind::kReworded, problem});
    }
  }
  for (RunProblem& old : standing) {
    const bool seen = std::any_of(now.begin(), now.end(),
                                  [&](const RunProblem& problem) { return problem.SameAs(old); });
    if (seen) continue;
    if (!old.record || holds(report, *old.record)) {
      changes.push_back({ProblemChangeKind::kEnded, std::move(old)});
    } else {
      // Carried over with its old words and no change entry, so report.problems can hold more than
      // ListProblems found.
      now.push_back(std::move(old));
    }
  }
  // Replaced only after both loops have read the old list; its moved-from entries go here.
  standing = std::move(now);
  report.problems = standing;
  report.problemChanges = std::move(changes);
}

}  // namespace tovra
