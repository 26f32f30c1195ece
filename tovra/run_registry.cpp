#include "tovra/run_registry.h"

#include <algorithm>
#include <utility>

namespace tovra {

RunRegistry::RunRegistry(std::chrono::milliseconds stuckAfter) : stuckAfter(stuckAfter) {}

RunRegistry::Claim RunRegistry::ClaimWrite(const RecordId& record,
                                           const std::vector<std::string>& values,
                                           std::uint64_t run) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(writesMu);
  std::vector<std::shared_ptr<Write>>& under = writes[record];
  // The newest write of the values first: it knows best what the record holds.
  for (auto it = under.rbegin(); it != under.rend(); ++it) {
    const Write& other = **it;
    if (other.values != values) continue;
    const bool live = other.outcome ? other.outcome->Holds() : now - other.startedAt < stuckAfter;
    if (live) return Claim{nullptr, *it, other.run};
  }
  auto own = std::make_shared<Write>(Write{record, values, run, now, std::nullopt});
  under.push_back(own);
  return Claim{own, nullptr, 0};
}

void RunRegistry::EndWrite(const std::shared_ptr<Write>& write, const RecordOutcome& outcome) {
  std::lock_guard<std::mutex> lock(writesMu);
  write->outcome = outcome;
  // The record's writes are forgotten together once the last one is in: only while another
  // write is under way may the record not hold what the ended ones gave it.
  const auto it = writes.find(write->record);
  if (it == writes.end()) return;
  const bool anyUnderWay = std::any_of(it->second.begin(), it->second.end(),
                                       [](const auto& other) { return !other->outcome; });
  if (!anyUnderWay) writes.erase(it);
}

std::optional<RecordOutcome> RunRegistry::Outcome(const Write& write) const {
  std::lock_guard<std::mutex> lock(writesMu);
  return write.outcome;
}

bool RunRegistry::foldLate(const RunReport& report) {
  bool folded = false;
  for (const FamilyReport& late : report.families) {
    for (FamilyReport& family : standing->families) {
      if (family.family != late.family) continue;
      for (RecordOutcome& record : family.records) {
        if (record.state != RecordState::kLeft || record.leftTo != report.run) continue;
        for (const RecordOutcome& news : late.records) {
          if (news.id == record.id && news.state != RecordState::kLeft) {
            record = news;
            folded = true;
          }
        }
      }
    }
  }
  return folded;
}

void RunRegistry::Deliver(RunReport report, const std::function<void(const RunReport&)>& consumer) {
  std::lock_guard<std::mutex> lock(reportMu);
  if (!standing || report.run > standing->run) {
    standing = std::move(report);
  } else if (!foldLate(report)) {
    return;
  }
  problems.Track(*standing);
  if (consumer) consumer(*standing);
}

bool RunRegistry::BeginGroupWrite(std::size_t group, const std::vector<std::string>& ips,
                                  std::uint64_t run) {
  std::lock_guard<std::mutex> lock(groupsMu);
  GroupState& state = groups[group];
  if (!ips.empty() && state.held == ips) return false;
  // From now on the records may be moving away from what they held: a run that finds the old
  // addresses again meanwhile must check them rather than call them unchanged.
  state.held.clear();
  // Runs writing different addresses at once may overwrite each other in any order, so
  // neither of them can vouch for what the records hold when it ends.
  GroupRun& self = state.runs[run];
  self.ips = ips;
  for (auto& [number, other] : state.runs) {
    if (other.ips != ips) other.overlapped = self.overlapped = true;
  }
  return true;
}

void RunRegistry::EndGroupWrite(std::size_t group, std::uint64_t run, GroupEnd end) {
  std::lock_guard<std::mutex> lock(groupsMu);
  GroupState& state = groups[group];
  const auto self = state.runs.find(run);
  if (self == state.runs.end()) return;
  const GroupRun ended = std::move(self->second);
  state.runs.erase(self);
  // What the records hold only moves to the run's addresses once every record is known to hold
  // them; after a failure it is cleared, so the next run checks every record again instead of
  // calling the addresses unchanged. With records still being written, their run decides.
  if (end == GroupEnd::kNotAll || ended.overlapped) {
    state.held.clear();
  } else if (end == GroupEnd::kHold) {
    state.held = ended.ips;
  }
}

std::vector<std::string> RunRegistry::GroupHeld(std::size_t group) const {
  std::lock_guard<std::mutex> lock(groupsMu);
  const auto it = groups.find(group);
  return it == groups.end() ? std::vector<std::string>{} : it->second.held;
}

}  // namespace tovra
