/*
 * Works out which calls bring one section's DNS records to the wanted addresses, and makes them.
 * PlanRecords narrows the records found to the section's name, type and line, then hands them to
 * planOne for a single value or to planSet for an address set; both only fill a RecordPlan.
 * CarryOut takes that plan and the same entry and goes through the API. Record values are compared
 * in canonical form.
 */
#include "tovra/record_plan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tovra/api_shared.h"
#include "tovra/ip_text.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// An empty line matches any record. Otherwise the text may be the line's name or its id: "10=1"
// matches a record with line 联通 and lineId 10=1.
bool onLine(const ApiRecord& record, const std::string& line) {
  return line.empty() || record.line == line || (!record.lineId.empty() && record.lineId == line);
}

// Whether the record is on a line that another section of its name and type names.
bool othersLine(const ApiRecord& record, const DomainConfig& entry) {
  // An empty string in linesOfOthers would match every record, because onLine takes it as no
  // filter.
  return std::any_of(entry.linesOfOthers.begin(), entry.linesOfOthers.end(),
                     [&record](const std::string& line) { return onLine(record, line); });
}

// A value as the plan compares it: "2001:DB8:0::1" is "2001:db8::1".
std::string canonical(const std::string& value) { return CanonicalIp(value).value_or(value); }

// Only value is made canonical; wanted is compared as given, so an address spelled differently
// there would look missing.
bool wants(const std::vector<std::string>& wanted, const std::string& value) {
  return std::find(wanted.begin(), wanted.end(), canonical(value)) != wanted.end();
}

// "records on: 默认, 电信", each line once, in the order found.
std::string linesOf(const std::vector<ApiRecord>& found) {
  std::vector<std::string> lines;
  for (const ApiRecord& record : found) {
    const std::string& line = record.line.empty() ? record.lineId : record.line;
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return Join(lines, ", ");
}

// The records of found that the section works on: its name, type and line.
std::vector<ApiRecord> sectionRecords(const DomainConfig& entry,
                                      const std::vector<ApiRecord>& found) {
  std::vector<ApiRecord> mine;
  for (const ApiRecord& record : found) {
    // A section without a line skips records on lines other sections name, so that two sections do
    // not work on one record. A section with a line needs no such check.
    if (SameDnsName(record.name, entry.Prefix) && record.type == RecordType(entry.Type) &&
        onLine(record, entry.LineFilter()) &&
        (!entry.LineFilter().empty() || !othersLine(record, entry))) {
      mine.push_back(record);
    }
  }
  return mine;
}

// Lines are listed only when the section names one and something was found; otherwise the short
// text is all there is to say.
Error notFound(const DomainConfig& entry, const std::vector<ApiRecord>& found) {
  if (entry.Line.empty() || found.empty()) return "record not found";
  return "no " + std::string(RecordType(entry.Type)) + " record of " + entry.FullName() +
         " on line " + entry.Line + " (records on: " + linesOf(found) + ")";
}

// Needs a non-empty wanted, which PlanRecords ensures before calling. Only the first record
// counts; further ones stay as they are.
void planOne(const std::vector<ApiRecord>& mine, const std::vector<std::string>& wanted,
             RecordPlan& plan) {
  if (mine.empty()) {
    plan.calls.push_back({PlannedCall::Kind::kCreate, {}, wanted.front()});
  } else if (wants(wanted, mine.front().value)) {
    plan.held.push_back(mine.front().value);
  } else {
    plan.calls.push_back({PlannedCall::Kind::kChange, mine.front(), wanted.front()});
  }
}

// The records of an address set that are tovra's own (remark kOwnRemark). The others are the
// user's: a fixed failover address, one made by hand. The set neither changes nor deletes them
// (plan.leftAlone); a wanted value one holds is there already, and DNSPod would refuse a
// second record of it.
std::vector<ApiRecord> ownRecords(const std::vector<ApiRecord>& records,
                                  const std::vector<std::string>& wanted, RecordPlan& plan) {
  std::vector<ApiRecord> mine;
  for (const ApiRecord& record : records) {
    (record.remark == kOwnRemark ? mine : plan.leftAlone).push_back(record);
  }
  // A wanted value goes into held once: not here if an own record holds it too, since planSet adds
  // that one, nor if an earlier record already put it there.
  for (const ApiRecord& record : plan.leftAlone) {
    auto same = [&](const std::string& value) {
      return canonical(value) == canonical(record.value);
    };
    const bool ownHolds = std::any_of(mine.begin(), mine.end(),
                                      [&](const ApiRecord& own) { return same(own.value); });
    const bool listed = std::any_of(plan.held.begin(), plan.held.end(), same);
    if (wants(wanted, record.value) && !ownHolds && !listed) plan.held.push_back(record.value);
  }
  return mine;
}

// Own records are used up before anything is created: each is kept, else changed to the next
// missing value, else deleted.
void planSet(const std::vector<ApiRecord>& records, const std::vector<std::string>& wanted,
             RecordPlan& plan) {
  const std::vector<ApiRecord> mine = ownRecords(records, wanted, plan);
  std::vector<std::string> missing;
  for (const std::string& value : wanted) {
    // Looks at all records, the user's included, so a value that one of them holds is not created
    // again.
    const bool held = std::any_of(records.begin(), records.end(), [&](const ApiRecord& record) {
      return canonical(record.value) == value;
    });
    if (!held) missing.push_back(value);
  }
  std::vector<std::string> seen;
  for (const ApiRecord& record : mine) {
    const std::string value = canonical(record.value);
    // A second record of one value is spare: it takes a missing value or is deleted.
    const bool duplicate = std::find(seen.begin(), seen.end(), value) != seen.end();
    seen.push_back(value);
    if (wants(wanted, record.value) && !duplicate) {
      plan.held.push_back(record.value);
    } else if (!missing.empty()) {
      plan.calls.push_back({PlannedCall::Kind::kChange, record, missing.front()});
      // Each missing value is given to one record only, so two records never end up changed to the
      // same value.
      missing.erase(missing.begin());
    } else {
      // Reached only with nothing missing, so one plan never holds both deletions and creations.
      plan.calls.push_back({PlannedCall::Kind::kDelete, record, ""});
    }
  }
  for (std::string& value : missing) {
    plan.calls.push_back({PlannedCall::Kind::kCreate, {}, std::move(value)});
  }
}

}  // namespace

RecordPlan PlanRecords(const DomainConfig& entry, const std::vector<ApiRecord>& found,
                       const std::vector<std::string>& wanted) {
  RecordPlan plan;
  const std::vector<ApiRecord> mine = sectionRecords(entry, found);
  plan.line = mine.empty() ? entry.LineFilter() : mine.front().line;
  // Leaves before any planning, so a run without addresses deletes nothing; planOne's
  // wanted.front() relies on this too.
  if (wanted.empty()) return plan;
  if (mine.empty() && !entry.Line.empty() && !found.empty()) plan.missing = notFound(entry, found);
  if (!entry.AddressSet()) {
    // Only a single record needs entry.create; an address set creates its records without asking
    // for it.
    if (mine.empty() && !entry.create) {
      plan.error = notFound(entry, found);
      return plan;
    }
    planOne(mine, wanted, plan);
    return plan;
  }
  planSet(mine, wanted, plan);
  return plan;
}

Error LineChoiceNote(const DomainConfig& entry, const std::vector<ApiRecord>& found) {
  if (!entry.LineFilter().empty()) return std::nullopt;
  const ApiRecord* first = nullptr;
  bool several = false;
  for (const ApiRecord& record : found) {
    // The same selection as sectionRecords makes without a line, so first is the record planOne
    // would keep or change.
    if (!SameDnsName(record.name, entry.Prefix) || record.type != RecordType(entry.Type) ||
        othersLine(record, entry)) {
      continue;
    }
    if (first == nullptr) {
      first = &record;
    } else if (record.line != first->line) {
      several = true;
    }
  }
  if (!several) return std::nullopt;
  return entry.FullName() + " has " + RecordType(entry.Type) + " records on several lines (" +
         linesOf(found) + "): tovra keeps the one on line " + first->line +
         "; line = <name> in its section chooses another";
}

// Names the line by the record's own name, then its id, then the section's filter; with all three
// empty the line part is dropped.
std::string LeftAloneText(const DomainConfig& entry, const ApiRecord& record) {
  const std::string& line = !record.line.empty()     ? record.line
                            : !record.lineId.empty() ? record.lineId
                                                     : entry.LineFilter();
  return entry.FullName() + " (" + RecordType(entry.Type) + (line.empty() ? "" : ", line " + line) +
         "): " + record.value + " is not one of tovra's records (no remark \"" + kOwnRemark +
         "\"): left alone";
}

std::string CallText(const PlannedCall& call) {
  switch (call.kind) {
    case PlannedCall::Kind::kChange:
      return "changed " + call.record.value + " to " + call.value;
    case PlannedCall::Kind::kCreate:
      return "created " + call.value;
    case PlannedCall::Kind::kDelete:
      return "deleted " + call.record.value;
  }
  return "";
}

PlanResult CarryOut(RecordApi& api, const DomainConfig& entry, const RecordPlan& plan) {
  PlanResult result;
  // One pass per kind fixes the order whatever the order in plan.calls.
  for (const PlannedCall::Kind kind :
       {PlannedCall::Kind::kChange, PlannedCall::Kind::kCreate, PlannedCall::Kind::kDelete}) {
    for (const PlannedCall& call : plan.calls) {
      if (call.kind != kind) continue;
      ApiResult error;
      switch (kind) {
        case PlannedCall::Kind::kChange:
          error = api.ChangeRecord(entry, call.record, call.value);
          break;
        case PlannedCall::Kind::kCreate:
          error = api.CreateRecord(entry, call.value);
          break;
        case PlannedCall::Kind::kDelete:
          error = api.DeleteRecord(entry, call.record);
          break;
      }
      if (error && kind == PlannedCall::Kind::kCreate && plan.missing &&
          error->text == UnknownLineError(entry)) {
        // One story for a line the domain does not have, with create = yes or without.
        error->text = *plan.missing + ": " + error->text;
      }
      // Stopping at the first failure means a failed change or creation leaves the records due for
      // deletion in place. done then lists what was already carried out.
      if (error) {
        result.error = std::move(error);
        return result;
      }
      result.done.push_back(call);
    }
  }
  return result;
}

}  // namespace tovra
