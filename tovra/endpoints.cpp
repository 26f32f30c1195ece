// Compiled into each binary rather than the library: it reads that binary's settings.
#include "tovra/endpoints.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tovra/settings.h"
#include "tovra/text.h"

namespace tovra {

Endpoints ServiceEndpoints() {
  Endpoints endpoints{
      .apiBase = std::string("https://") + settings::kApiHost,
      .tencentBase = std::string("https://") + settings::kTencentHost,
      .echoUrl = settings::kEchoUrl,
      .echo6Url = settings::kEcho6Url,
      .extraCaFile = "",
      .userAgent = std::string("tovra/") + settings::kVersion + " (" + settings::kEmail + ")",
      .period = std::chrono::milliseconds(settings::kPeriodMs)};
#if TOVRA_LOCAL_BUILD
  // The test binary talks to fakes on loopback whose ports are only known at run time, and
  // never to the real services: without its variables it uses the closed discard port.
  endpoints.apiBase = "https://127.0.0.1:9";
  endpoints.tencentBase = "https://127.0.0.1:9";
  endpoints.echoUrl = "https://127.0.0.1:9/";
  endpoints.echo6Url = "https://[::1]:9/";
  if (const char* api = std::getenv("TOVRA_LOCAL_API_BASE")) endpoints.apiBase = api;
  if (const char* api3 = std::getenv("TOVRA_LOCAL_API3_BASE")) endpoints.tencentBase = api3;
  if (const char* echo = std::getenv("TOVRA_LOCAL_ECHO_URL")) endpoints.echoUrl = echo;
  if (const char* echo6 = std::getenv("TOVRA_LOCAL_ECHO6_URL")) endpoints.echo6Url = echo6;
  endpoints.extraCaFile = settings::kTestCaFile;
  // A copy that a test running the service as another user can reach.
  if (const char* ca = std::getenv("TOVRA_LOCAL_CA_FILE")) endpoints.extraCaFile = ca;
  // Another period, so that a test can tell a run on a change from a run on a tick.
  if (const char* text = std::getenv("TOVRA_LOCAL_PERIOD_MS")) {
    const std::optional<std::int64_t> value = ParseDecimal(text, 86400000);
    if (value && *value > 0) endpoints.period = std::chrono::milliseconds(*value);
  }
#endif
  return endpoints;
}

}  // namespace tovra
