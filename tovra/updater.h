#ifndef TOVRA_UPDATER_H_
#define TOVRA_UPDATER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovra/address_source.h"
#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/record_api.h"
#include "tovra/run_registry.h"
#include "tovra/run_report.h"

namespace tovra {

// What a check found for one record, without changing it.
struct RecordCheck {
  std::string record;  // the record's full name, prefix "." domain
  std::string type;    // "A" or "AAAA"
  std::string ip;      // the address it should hold; empty when there is none
  std::string value;   // what the record holds now; empty when error is set
  bool holds = false;  // value is ip, perhaps in another spelling: a run would not change it
  Error error;         // why the record cannot be brought to ip
};

struct UpdaterOptions {
  int logFd = 2;  // where the log lines go
  // Called with the standing report (RunRegistry::Deliver) at the end of every run whose report
  // counts, from that run's thread; calls never overlap.
  std::function<void(const RunReport&)> report{};
  // After a refused login no run calls the API for this long; every further refusal doubles
  // the wait, up to maxBackoff. The first other answer of the API ends the back-off.
  std::chrono::milliseconds backoff{30000};
  std::chrono::milliseconds maxBackoff{std::chrono::hours(1)};
  // A run leaves a record that an earlier run is bringing to the same address to that run,
  // unless the earlier write has been under way this long: then it is presumed stuck and the
  // later run writes the record itself. By default half the HTTP client's time limit for one
  // request (5 s), so that a slow but live write on a poor uplink is left to finish; tests may
  // set another.
  std::optional<std::chrono::milliseconds> stuckAfter{};
};

// What the update runs share: the configuration, the record API, the address sources and, per
// family, the last address every record was seen to hold. Safe to use from several overlapping
// runs; not copyable.
class Updater {
 public:
  // All references must outlive the updater.
  Updater(const Config& config, RecordApi& api, HttpClient& http, AddressSources sources,
          UpdaterOptions options);
  // Both families from the echo service at echoUrl.
  Updater(const Config& config, RecordApi& api, HttpClient& http, std::string echoUrl,
          int logFd = 2, std::function<void(const RunReport&)> report = nullptr);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One update run: for each family the records use, looks up the address and, unless every
  // record of that family is known to hold it already, brings each of them to it, logging
  // one line per entry. A failed lookup ends that family's part of the run silently.
  void UpdateDnspodRecords();

  // A run that changes nothing: looks up each family's address as a run does and asks the API
  // what each record holds, family by family in configuration order like a run, logging
  // nothing and leaving the last addresses and the back-off alone. Once the login is refused
  // the remaining records fail without a call.
  std::vector<RecordCheck> CheckRecords();

  // The last address of the IPv4 records, or of the IPv6 ones.
  std::string PrevIp(IpFamily family = IpFamily::kV4) const;

 private:
  using Clock = std::chrono::steady_clock;

  // A run that is writing its address to a family's records.
  struct ActiveRun {
    std::string ip;
    bool overlapped;  // a run writing another address was under way at the same time
  };

  // What runs share about one family.
  struct FamilyState {
    // The address that every record of the family was last seen to hold: empty at start,
    // while a run writes another address, after a run in which an entry failed, and after
    // runs with different addresses overlapped.
    std::string prevIp;
    std::list<ActiveRun> activeRuns;
  };

  // What one run knows as it goes.
  struct RunState {
    std::uint64_t run = 0;
    Clock::time_point startedAt;
    std::string refusal;  // set once the login is refused in this run or a back-off holds
    // The records of this run left to an earlier run's write, by index in the family's records.
    std::vector<std::pair<std::size_t, std::shared_ptr<const RunRegistry::Write>>> left;
  };

  void updateFamily(IpFamily family, RunState& run, RunReport& report);
  FoundAddress lookUp(IpFamily family) const;
  // Joins the family's writers with ip; nothing when every record holds ip already.
  std::optional<std::list<ActiveRun>::iterator> beginWrites(IpFamily family, const std::string& ip);
  // Brings entry's record to ip, or leaves it to the run already doing so.
  RecordOutcome updateRecord(const DomainConfig& entry, const std::string& ip, RunState& run);
  // The write of one record through the API, under the run's claim.
  RecordOutcome writeRecord(const DomainConfig& entry, const std::string& value, RunState& run);
  // Takes in the outcomes of the writes left to other runs that have ended, and moves the
  // family's last address as the outcome allows; leftAloneCount of the failures are records
  // left alone (a section to fix, an address the internet cannot reach), which fail alike on
  // every run.
  void endWrites(IpFamily family, std::list<ActiveRun>::iterator self, FamilyReport& result,
                 RunState& run, std::size_t leftAloneCount);
  // The refusal that holds the API back now, or nothing when it may be called.
  std::optional<std::string> backoffRefusal(Clock::time_point now) const;
  // Records what a call to the API says about the login.
  void noteCall(const ApiResult& result, const RunState& run);
  // Stamps the report with the time, the standing problems and the refusal's back-off, and
  // delivers it.
  void reportRun(RunReport& report, const RunState& run);
  FamilyState& state(IpFamily family) { return family == IpFamily::kV4 ? ipv4 : ipv6; }

  const Config& config;
  RecordApi& api;
  HttpClient& http;
  const AddressSources sources;
  const UpdaterOptions options;
  RunRegistry registry;

  mutable std::mutex mu;
  // Guarded by mu.
  FamilyState ipv4;
  FamilyState ipv6;
  int refusals = 0;  // refused logins since the API last answered otherwise
  Clock::time_point backoffUntil;
  std::string lastRefusal;
};

}  // namespace tovra

#endif  // TOVRA_UPDATER_H_
