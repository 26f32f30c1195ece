#ifndef TOVRA_RECORD_ID_H_
#define TOVRA_RECORD_ID_H_

#include <compare>
#include <string>

#include "tovra/ip_family.h"

namespace tovra {

// "A" or "AAAA".
inline const char* RecordType(IpFamily family) { return family == IpFamily::kV4 ? "A" : "AAAA"; }

// Which configured record something is about: a section's name, family and the line it asks
// for. Two sections of one name on two lines are two records; the write claims, the run
// report, the problems, the hooks and the line notes all tell records apart by it.
struct RecordId {
  std::string domain;  // the zone name as DNSPod knows it
  std::string prefix;  // the host record name inside the zone
  IpFamily family = IpFamily::kV4;
  std::string line{};  // the line the section names; empty when it names none

  auto operator<=>(const RecordId&) const = default;
  bool operator==(const RecordId&) const = default;

  // The record's full name, as the log and the status name it: "www.example.com".
  std::string FullName() const { return prefix + "." + domain; }
};

}  // namespace tovra

#endif  // TOVRA_RECORD_ID_H_
