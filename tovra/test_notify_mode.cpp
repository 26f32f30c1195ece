#include "tovra/channels.h"
#include "tovra/modes.h"

namespace tovra {

// The configuration is all it needs: no record is looked at, no address looked up.
int RunTestNotify(const Config& config, const Endpoints& endpoints) {
  HttpClient http(HttpOptionsFor(endpoints));
  return TestChannels(config, http);
}

}  // namespace tovra
