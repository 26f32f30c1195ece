#ifndef TOVRA_TESTING_UPDATER_PROBE_H_
#define TOVRA_TESTING_UPDATER_PROBE_H_

#include <string>

#include "tovra/ip_family.h"
#include "tovra/text.h"
#include "tovra/updater.h"

namespace tovra::test {

// What the tests read of an updater's inner state.
struct UpdaterProbe {
  // The addresses every record of the family's first group was last seen to hold, joined by
  // " "; empty when none are known.
  static std::string PrevIp(const Updater& updater, IpFamily family) {
    for (const Updater::Group& group : updater.groups) {
      if (group.family == family) return Join(updater.registry.GroupHeld(group.index));
    }
    return "";
  }
};

inline std::string PrevIp(const Updater& updater, IpFamily family = IpFamily::kV4) {
  return UpdaterProbe::PrevIp(updater, family);
}

}  // namespace tovra::test

#endif  // TOVRA_TESTING_UPDATER_PROBE_H_
