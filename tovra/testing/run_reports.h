#ifndef TOVRA_TEST_RUN_REPORTS_H_
#define TOVRA_TEST_RUN_REPORTS_H_

// Run reports made by hand, for the tests of what is made from them.

#include <ctime>
#include <string>
#include <vector>

#include "tovra/run_report.h"

namespace tovra::test {

constexpr std::time_t kNoon = 1709208030;  // 2024-02-29 12:00:30 UTC

// The record of a full name: "www.example.com" is "www" in "example.com".
RecordId Named(const std::string& fullName, IpFamily family = IpFamily::kV4);

struct Failure {
  std::string record;
  std::string error;
};

// A family of `records` records: the first `holding` hold ip ("r0.example.com", ...), the
// failures follow, and the records left over were left to run 1 ("left.example.com").
FamilyReport Found(const std::string& ip, int records, int holding,
                   std::vector<Failure> failures = {}, IpFamily family = IpFamily::kV4);
FamilyReport NotFound(std::string error, IpFamily family = IpFamily::kV4);
// A report of run 0 checked at kNoon.
RunReport Of(std::vector<FamilyReport> families);
// One IPv4 family whose address is 203.0.113.7.
RunReport Outcome(int records, int holding, std::vector<Failure> failures);
RunReport LookupFailed(std::string error);

}  // namespace tovra::test

#endif  // TOVRA_TEST_RUN_REPORTS_H_
