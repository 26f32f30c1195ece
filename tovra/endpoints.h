#ifndef TOVRA_ENDPOINTS_H_
#define TOVRA_ENDPOINTS_H_

#include <chrono>
#include <string>

namespace tovra {

// Where the program's requests go, who it says it is, and how often the service runs.
struct Endpoints {
  std::string apiBase;      // the legacy API: "https://" and the host
  std::string tencentBase;  // API 3.0: "https://" and the host
  std::string echoUrl;      // the echo services of each family, separated by spaces
  std::string echo6Url;
  std::string extraCaFile;  // the test binary only: the test CA
  std::string userAgent;    // "tovra/VERSION (e-mail)"
  std::chrono::milliseconds period{30000};
};

// The binary's own endpoints, from its build settings. The test binary (tovra-local) never
// reaches the real services: it takes its endpoints, CA file and period from TOVRA_LOCAL_*
// variables, else the closed discard port on loopback. Defined once per binary, beside main.
Endpoints ServiceEndpoints();

}  // namespace tovra

#endif  // TOVRA_ENDPOINTS_H_
