#ifndef TOVRA_MODES_H_
#define TOVRA_MODES_H_

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tovra/config.h"
#include "tovra/endpoints.h"
#include "tovra/http.h"
#include "tovra/record_api.h"

namespace tovra {

// The three ways the program runs with a usable configuration; main chooses one. Each returns
// the process's exit status.

// The service: a run at once, then every period and on every address change, until stop is
// requested (service_mode.cpp). When exiting is requested, the requests of the runs under way
// are given up, so that each run ends soon with what it has done.
int RunService(const Config& config, const Endpoints& endpoints, std::stop_token stop,
               std::stop_token exiting = {});

// -once: the run the service makes every period, with the same log lines, and no more. 0 when
// every record holds its address, 3 when an address lookup or a record failed
// (once_mode.cpp). When stop is requested, the run gives up its requests and ends with what it
// has done.
int RunOnce(const Config& config, const Endpoints& endpoints, std::stop_token stop = {});

// -check: one line per record on standard output, saying what a run would do with it; no
// change is made. 0 when every record can be updated, else 3 (check_mode.cpp).
int RunCheck(const Config& config, const Endpoints& endpoints);

// -test-notify: a test message to every notification channel, one line per channel on
// standard output; no DNSPod call, no address lookup. 0 when every one was delivered, else 3
// (test_notify_mode.cpp).
int RunTestNotify(const Config& config, const Endpoints& endpoints);

// What the modes share: the HTTP client's options, and the record API the configuration's
// credentials are for, none without credentials (modes.cpp).
HttpOptions HttpOptionsFor(const Endpoints& endpoints);
std::unique_ptr<RecordApi> RecordApiFor(const Config& config, const Endpoints& endpoints,
                                        HttpClient& http);

}  // namespace tovra

#endif  // TOVRA_MODES_H_
