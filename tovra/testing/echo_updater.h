#ifndef TOVRA_TESTING_ECHO_UPDATER_H_
#define TOVRA_TESTING_ECHO_UPDATER_H_

#include <functional>
#include <string>
#include <utility>

#include "tovra/updater.h"

namespace tovra::test {

// An updater that finds both families' addresses at the echo service at echoUrl (a fake's).
inline Updater EchoUpdater(const Config& config, RecordApi& api, HttpClient& http,
                           const std::string& echoUrl, int logFd = 2,
                           std::function<void(const RunReport&)> report = nullptr) {
  return Updater(
      config, api, http,
      AddressSources{EchoSource{echoUrl, IpFamily::kV4}, EchoSource{echoUrl, IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = std::move(report)});
}

}  // namespace tovra::test

#endif  // TOVRA_TESTING_ECHO_UPDATER_H_
