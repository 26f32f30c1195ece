#ifndef TOVRA_UPDATER_H_
#define TOVRA_UPDATER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovra/address_source.h"
#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/record_api.h"

namespace tovra {

// The log lines of one update run.
std::string UnchangedLine(const std::string& ip);
std::string FailedLine(const std::string& ip, const DomainConfig& entry);
std::string SucceededLine(const std::string& ip, const DomainConfig& entry);

// What one update run found for one address family.
struct FamilyOutcome {
  IpFamily family = IpFamily::kV4;
  std::string ip;     // the public address; empty when the lookup failed
  Error lookupError;  // why the lookup failed; then nothing below is set
  std::string note;   // how the address was chosen, when it is not what the source answered
  int records = 0;    // configured records of this family
  int holding = 0;    // how many of them hold ip
  // Records that another run was already writing with ip, left to that run whose outcome was
  // not in when this run ended.
  int pending = 0;
  struct Failure {
    std::string record;  // the record's full name, prefix "." domain
    std::string error;
  };
  std::vector<Failure> failures;  // in configuration order
};

// What one update run found, handed to the updater's report callback as the run ends.
struct RunOutcome {
  std::uint64_t run = 0;      // runs are numbered from 1 in the order they start
  std::time_t checkedAt = 0;  // when the run ended
  // One per family the configuration uses, IPv4 first.
  std::vector<FamilyOutcome> families;
  // When DNSPod refused the login in this run, or the run held back for an earlier refusal: why
  // (the API's own words and what to check), and when the API is asked again. Empty otherwise.
  std::string refusal;
  std::time_t nextTry = 0;
  // The runs still writing the pending records: their own reports will tell how those ended.
  std::vector<std::uint64_t> leftTo;
  Error trustProblem;  // why TLS may fail whatever the run did (HttpClient::TrustProblem)
  // Seconds the API's clock is ahead of this machine's, as far as the API has shown
  // (RecordApi::ClockOffset).
  std::int64_t clockOffset = 0;
};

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
  // Called at the end of every run, from that run's thread, so overlapping runs call it
  // concurrently.
  std::function<void(const RunOutcome&)> report{};
  // After a refused login no run calls the API for this long; every further refusal doubles
  // the wait, up to maxBackoff. The first other answer of the API ends the back-off.
  std::chrono::milliseconds backoff{30000};
  std::chrono::milliseconds maxBackoff{std::chrono::hours(1)};
  // A run leaves a record that an earlier run is bringing to the same address to that run,
  // unless the earlier write has been under way this long: then it is presumed stuck (on a
  // connection a network change killed, or an API that stopped answering) and the later run
  // writes the record itself. A healthy write takes two round trips.
  std::chrono::milliseconds stuckAfter{2000};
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
          int logFd = 2, std::function<void(const RunOutcome&)> report = nullptr);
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

  // A record call under way, and how it ended once it has.
  struct Write {
    std::string ip;
    std::uint64_t run = 0;
    std::chrono::steady_clock::time_point startedAt;
    bool done = false;
    ApiResult failure;
  };

  // What runs share about one family.
  struct FamilyState {
    // The address that every record of the family was last seen to hold: empty at start,
    // while a run writes another address, after a run in which an entry failed, and after
    // runs with different addresses overlapped.
    std::string prevIp;
    std::list<ActiveRun> activeRuns;
    // The record calls under way, by record: a run that comes to a record another run is
    // already writing with the same address leaves it to that run rather than call again.
    std::map<std::string, std::shared_ptr<Write>> writes;
  };

  // What one run knows of the API's state of mind.
  struct RunApiState {
    Clock::time_point startedAt;
    std::string refusal;  // set once the login is refused in this run or a back-off holds
  };

  void updateFamily(IpFamily family, RunApiState& api, RunOutcome& outcome);
  FoundAddress lookUp(IpFamily family) const;
  // The record call of one entry, or nothing with *left set to the write of another run that
  // is already bringing the record to ip.
  ApiResult writeRecord(FamilyState& shared, const DomainConfig& entry, const std::string& ip,
                        std::uint64_t run, std::shared_ptr<const Write>* left);
  // The refusal that holds the API back now, or nothing when it may be called.
  std::optional<std::string> backoffRefusal(Clock::time_point now) const;
  // Records what a call to the API says about the login.
  void noteCall(const ApiResult& result, const RunApiState& run);
  // Stamps outcome with the time and the run's refusal with its back-off, and hands it to report.
  void reportRun(RunOutcome& outcome, const RunApiState& run) const;
  FamilyState& state(IpFamily family) { return family == IpFamily::kV4 ? ipv4 : ipv6; }

  const Config& config;
  RecordApi& api;
  HttpClient& http;
  const AddressSources sources;
  const UpdaterOptions options;
  std::atomic<std::uint64_t> runCount{0};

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
