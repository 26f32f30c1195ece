#include "tovra/testing/record_writes.h"

#include <utility>

#include "tovra/ip_text.h"
#include "tovra/record_plan.h"

namespace tovra::test {

RecordWrite SetRecord(RecordApi& api, const DomainConfig& entry, const std::string& ip) {
  FoundRecords found = api.ListRecords(entry);
  if (found.error) return {"", "", false, std::move(found.error)};
  const RecordPlan plan = PlanRecords(entry, found.records, {CanonicalIp(ip).value_or(ip)});
  if (plan.error) return {"", "", false, ApiError{*plan.error, ApiErrorKind::kAnswer}};
  if (plan.calls.empty()) return {plan.held.front(), plan.line, false, std::nullopt};
  PlanResult done = CarryOut(api, entry, plan);
  const PlannedCall& call = plan.calls.front();
  const std::string line = call.kind == PlannedCall::Kind::kCreate ? plan.line : call.record.line;
  return {call.record.value, line, !done.error, std::move(done.error)};
}

RecordLookup LookUpRecord(RecordApi& api, const DomainConfig& entry) {
  FoundRecords found = api.ListRecords(entry);
  if (found.error) return {"", std::move(found.error)};
  // The plan for any value names the record it would change, or says why there is none; one
  // that the record holds already is named as held.
  DomainConfig existing = entry;
  existing.create = false;
  const RecordPlan plan = PlanRecords(
      existing, found.records, {entry.Type == IpFamily::kV4 ? "0.0.0.0" : "::"});
  if (plan.error) return {"", ApiError{*plan.error, ApiErrorKind::kAnswer}};
  if (!plan.held.empty()) return {plan.held.front(), std::nullopt};
  return {plan.calls.front().record.value, std::nullopt};
}

}  // namespace tovra::test
