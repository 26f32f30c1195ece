#include "tovra/run_registry.h"

#include <algorithm>
#include <utility>

namespace tovra {

RunRegistry::RunRegistry(std::chrono::milliseconds stuckAfter) : stuckAfter(stuckAfter) {}

RunRegistry::Claim RunRegistry::ClaimWrite(const RecordId& record, const std::string& ip,
                                           std::uint64_t run) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(writesMu);
  std::vector<std::shared_ptr<Write>>& under = writes[record];
  // The newest write of ip first: it knows best what the record holds.
  for (auto it = under.rbegin(); it != under.rend(); ++it) {
    const Write& other = **it;
    if (other.ip != ip) continue;
    const bool live = other.outcome ? other.outcome->Holds() : now - other.startedAt < stuckAfter;
    if (live) return Claim{nullptr, *it, other.run};
  }
  auto own = std::make_shared<Write>(Write{record, ip, run, now, std::nullopt});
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

}  // namespace tovra
