#include "tovra/testing/run_reports.h"

#include <utility>

namespace tovra::test {

RecordId Named(const std::string& fullName, IpFamily family) {
  const std::size_t dot = fullName.find('.');
  if (dot == std::string::npos) return RecordId{fullName, "", family};
  return RecordId{fullName.substr(dot + 1), fullName.substr(0, dot), family};
}

FamilyReport Found(const std::string& ip, int records, int holding, std::vector<Failure> failures,
                   IpFamily family) {
  FamilyReport found;
  found.family = family;
  found.ip = ip;
  for (int i = 0; i < holding; ++i) {
    found.records.push_back(
        {.id = Named("r" + std::to_string(i) + ".example.com", family), .value = ip});
  }
  for (Failure& failure : failures) {
    found.records.push_back({.id = Named(failure.record, family),
                             .value = ip,
                             .state = RecordState::kFailed,
                             .error = ApiError{std::move(failure.error)}});
  }
  while (static_cast<int>(found.records.size()) < records) {
    found.records.push_back({.id = Named("left.example.com", family),
                             .value = ip,
                             .state = RecordState::kLeft,
                             .leftTo = 1});
  }
  return found;
}

FamilyReport NotFound(std::string error, IpFamily family) {
  FamilyReport found;
  found.family = family;
  found.lookupError = std::move(error);
  return found;
}

RunReport Of(std::vector<FamilyReport> families) {
  RunReport report;
  report.checkedAt = kNoon;
  report.families = std::move(families);
  return report;
}

RunReport Outcome(int records, int holding, std::vector<Failure> failures) {
  return Of({Found("203.0.113.7", records, holding, std::move(failures))});
}

RunReport LookupFailed(std::string error) { return Of({NotFound(std::move(error))}); }

}  // namespace tovra::test
