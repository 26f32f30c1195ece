#ifndef TOVRA_TESTING_RECORD_WRITES_H_
#define TOVRA_TESTING_RECORD_WRITES_H_

#include <string>

#include "tovra/config.h"
#include "tovra/record_api.h"

namespace tovra::test {

// What SetRecord found and did.
struct RecordWrite {
  std::string previous;  // the value the record held when found; empty when it was not
  std::string line{};    // the record's line as the API names it ("默认"); empty when not found
  bool changed = false;  // a change or create call brought it to the address
  ApiResult error;       // why the record does not hold the address
};

// What a record holds, or why it cannot be had.
struct RecordLookup {
  std::string value;  // the record's value as the API gives it; empty when error is set
  ApiResult error;
};

// Brings entry's record to ip through api the way an update run does (ListRecords, PlanRecords,
// CarryOut), making no call that writes a value the record holds already. No error means the
// record holds ip.
[[nodiscard]] RecordWrite SetRecord(RecordApi& api, const DomainConfig& entry,
                                    const std::string& ip);
// Finds the record of a single record's section that SetRecord would change and gives its
// value, making no change call.
[[nodiscard]] RecordLookup LookUpRecord(RecordApi& api, const DomainConfig& entry);

}  // namespace tovra::test

#endif  // TOVRA_TESTING_RECORD_WRITES_H_
