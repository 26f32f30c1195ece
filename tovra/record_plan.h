#ifndef TOVRA_RECORD_PLAN_H_
#define TOVRA_RECORD_PLAN_H_

#include <string>
#include <vector>

#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/record_api.h"

namespace tovra {

// One call that brings the records of a section to their values.
struct PlannedCall {
  enum class Kind { kChange, kCreate, kDelete };
  Kind kind = Kind::kChange;
  ApiRecord record{};   // kChange, kDelete: the record as found
  std::string value{};  // kChange, kCreate: the value it is to hold

  bool operator==(const PlannedCall&) const = default;
};

// What a section's records need: the values held already, the calls for the rest, or why none
// can be planned.
struct RecordPlan {
  std::vector<std::string> held;  // wanted values a record holds already, as the record spells them
  std::vector<PlannedCall> calls;
  // An address set's records that are not tovra's (no remark kOwnRemark): never changed or
  // deleted; a wanted value one holds counts as held.
  std::vector<ApiRecord> leftAlone{};
  std::string line;  // the line of the records worked on, as the API names it; empty if none
  Error error;       // set when the records cannot be brought to the values: no calls then
  // With a record to create on a line: which lines have records of the name ("no A record of
  // www.example.com on line 联通 (records on: 默认)"), the story a refused line is told in.
  Error missing;
};

// Compares the records found for entry (ListRecords) with the values wanted (canonical
// addresses, distinct) and plans the fewest calls, never one that writes a value a record
// holds already (DNSPod locks a record after a few changes that change nothing):
// - one value: the first record found is kept or changed; with none, it is created when
//   entry.create allows, else the plan fails ("record not found", or which lines have records);
// - an address set: of tovra's own records (remark kOwnRemark), those holding a wanted value
//   are kept, the others changed to the values missing, what is left over created or deleted.
//   Other records of the set's name, type and line are left alone (RecordPlan::leftAlone).
// No value wanted plans nothing: the records keep what they hold.
RecordPlan PlanRecords(const DomainConfig& entry, const std::vector<ApiRecord>& found,
                       const std::vector<std::string>& wanted);

// Why a section without line matching several lines' records keeps the first, or nothing when
// the records found are all on one line: said at start, so that the user can choose.
Error LineChoiceNote(const DomainConfig& entry, const std::vector<ApiRecord>& found);

// What the log and -check say of a record an address set leaves alone, once:
// "www.example.com (A, line 默认): 192.0.2.9 is not one of tovra's records (no remark "tovra"):
// left alone".
std::string LeftAloneText(const DomainConfig& entry, const ApiRecord& record);

// One call's text for the log and -check: "created 198.51.100.2", "deleted 203.0.113.9",
// "changed 192.0.2.1 to 203.0.113.7".
std::string CallText(const PlannedCall& call);

// The outcome of carrying a plan out.
struct PlanResult {
  std::vector<PlannedCall> done;  // the calls that succeeded, in order
  ApiResult error;                // the first call that failed; the later ones were not made
};
// Makes the plan's calls through api, in order: changes first, then creations, deletions last,
// so that the name never answers with fewer addresses than it has to.
PlanResult CarryOut(RecordApi& api, const DomainConfig& entry, const RecordPlan& plan);

}  // namespace tovra

#endif  // TOVRA_RECORD_PLAN_H_
