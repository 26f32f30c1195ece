/*
 * Settles overlapping runs with two separate pieces of state, each under its own mutex: the writes
 * under way and the standing report. A run claims a record, writes it and ends the claim; a run
 * turned away reads the result from the shared Write. Deliver then replaces the standing report or
 * folds the late one into it.
 */
#include "tovra/run_registry.h"

#include <utility>

namespace tovra {

RunRegistry::RunRegistry(std::chrono::milliseconds stuckAfter) : stuckAfter(stuckAfter) {}

RunRegistry::Claim RunRegistry::ClaimWrite(const std::string& record, const std::string& ip,
                                           std::uint64_t run) {
  const Clock::time_point now = Clock::now();
  auto own = std::make_shared<Write>(Write{record, ip, run, now, std::nullopt});
  std::lock_guard<std::mutex> lock(writesMu);
  auto [it, fresh] = writes.try_emplace(record, own);
  if (!fresh) {
    const Write& other = *it->second;
    // Strictly below: with a limit of 40 s, a write 39 s old keeps the record and one 40 s old
    // loses it.
    if (other.ip == ip && now - other.startedAt < stuckAfter) {
      return Claim{nullptr, it->second, other.run};
    }
    // The replaced Write lives on through its holders, so its run can still end it and runs
    // waiting on it still get an outcome.
    it->second = own;
  }
  return Claim{own, nullptr, 0};
}

void RunRegistry::EndWrite(const std::shared_ptr<Write>& write, const RecordOutcome& outcome) {
  std::lock_guard<std::mutex> lock(writesMu);
  write->outcome = outcome;
  // A later run may have taken the record over meanwhile: its claim stays.
  const auto it = writes.find(write->record);
  if (it != writes.end() && it->second == write) writes.erase(it);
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
          if (news.Key() == record.Key() && news.state != RecordState::kLeft) {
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
  // Still under reportMu, which is not recursive: consumer must not call Deliver on this registry.
  if (consumer) consumer(*standing);
}

}  // namespace tovra
