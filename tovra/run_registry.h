#ifndef TOVRA_RUN_REGISTRY_H_
#define TOVRA_RUN_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovra/problem_tracker.h"
#include "tovra/record_id.h"
#include "tovra/run_report.h"

namespace tovra {

// The one place that knows about overlapping runs: it numbers them, holds the claims of the
// record writes under way, each with its value, knows per group of records what they were last
// seen to hold while runs write to them, and decides which run's word on a record
// counts and what problems stand (ProblemTracker). Runs overlap when
// one hangs on a slow API while the next tick or an address change starts another.
//
// The newest run to report stands; an older run that ends after it only fills in the records
// the newest one left to it. So an older run's failure that arrives after a newer run succeeded
// for the record does not count, and one for a record the newer run left to it does. Every
// consumer (log, status, problem lines) is handed the same standing report. Safe from several
// threads; not copyable.
class RunRegistry {
 public:
  // A write of one record by one run. Opaque outside the registry.
  struct Write;
  // What ClaimWrite grants: the run's own write, or the write of an earlier run that is already
  // bringing the record to the same address, or has just done so while another write of the
  // record is still under way.
  struct Claim {
    std::shared_ptr<Write> own;
    std::shared_ptr<const Write> other;
    std::uint64_t otherRun = 0;
  };

  // A write under way longer than stuckAfter is presumed stuck (on a connection a network
  // change killed): a later run with the same address writes the record itself.
  explicit RunRegistry(std::chrono::milliseconds stuckAfter);
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // The next run's number, from 1 in the order runs start.
  std::uint64_t StartRun() { return runCount.fetch_add(1) + 1; }

  // Claims the write of record with values for run. A write of other values, or one presumed
  // stuck, does not hold it back: the address must reach the record without waiting for an
  // older run. No value is claimed twice at once: a later run with values that one write of
  // the record is giving it (or gave it, while another is under way) leaves the record to it.
  Claim ClaimWrite(const RecordId& record, const std::vector<std::string>& values,
                   std::uint64_t run);
  // Ends an own write with its outcome and gives up the claim.
  void EndWrite(const std::shared_ptr<Write>& write, const RecordOutcome& outcome);
  // The outcome of another run's write once it has ended; nothing while it is under way.
  std::optional<RecordOutcome> Outcome(const Write& write) const;

  // Decides whether report counts and hands the standing report to consumer if it changed: a
  // report newer than every one before stands as it is; an older one only replaces the
  // records the standing report left to its run. The standing report's problems are tracked
  // before consumer sees it. Calls of consumer are serialised in the order decided.
  void Deliver(RunReport report, const std::function<void(const RunReport&)>& consumer);

  // How a run's writes to a group of records (those that share an address source) ended.
  enum class GroupEnd {
    kHold,      // every record that can hold the addresses holds them
    kLeft,      // so far as this run knows: some records are another run's to finish
    kNotAll,    // a record failed: the group is checked again on the next run
  };
  // Joins run to the writers of group's records with the addresses ips, unless every record of
  // the group was last seen to hold ips: then false, and the run has nothing to write.
  bool BeginGroupWrite(std::size_t group, const std::vector<std::string>& ips, std::uint64_t run);
  // Ends run's writes to group, moving what its records are known to hold as end allows.
  void EndGroupWrite(std::size_t group, std::uint64_t run, GroupEnd end);
  // The addresses every record of group was last seen to hold: none at start, while a run
  // writes others, after a run in which a record failed, and after runs with different
  // addresses overlapped.
  std::vector<std::string> GroupHeld(std::size_t group) const;

 private:
  using Clock = std::chrono::steady_clock;

  // A run writing its addresses to a group's records.
  struct GroupRun {
    std::vector<std::string> ips;
    bool overlapped = false;  // a run writing other addresses was under way at the same time
  };
  struct GroupState {
    std::vector<std::string> held;
    std::map<std::uint64_t, GroupRun> runs;  // by run number
  };

  // Fills in the standing report's records left to report's run; false when none was.
  bool foldLate(const RunReport& report);

  const Clock::duration stuckAfter;
  std::atomic<std::uint64_t> runCount{0};

  mutable std::mutex writesMu;
  // Guarded by writesMu: by record, its writes in the order they started; a record stays while
  // any of its writes is under way, with those that have ended meanwhile.
  std::map<RecordId, std::vector<std::shared_ptr<Write>>> writes;

  mutable std::mutex groupsMu;
  std::map<std::size_t, GroupState> groups;  // guarded by groupsMu

  std::mutex reportMu;
  // Guarded by reportMu; held while consumers are called, so that they see reports in the
  // order decided.
  std::optional<RunReport> standing;
  ProblemTracker problems;
};

struct RunRegistry::Write {
  RecordId record;
  std::vector<std::string> values;
  std::uint64_t run = 0;
  Clock::time_point startedAt;
  // Guarded by the registry's writesMu.
  std::optional<RecordOutcome> outcome;
};

}  // namespace tovra

#endif  // TOVRA_RUN_REGISTRY_H_
