#ifndef TOVRA_UPDATER_H_
#define TOVRA_UPDATER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tovra/address_source.h"
#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/log.h"
#include "tovra/login_backoff.h"
#include "tovra/record_api.h"
#include "tovra/record_plan.h"
#include "tovra/run_registry.h"
#include "tovra/run_report.h"

namespace tovra {

namespace test {
struct UpdaterProbe;
}  // namespace test

// What a check found for one record (or address set), without changing it.
struct RecordCheck {
  std::string record;  // the record's full name, prefix "." domain
  std::string type;    // "A" or "AAAA"
  std::string line;    // the line the section names; empty when it names none
  std::string ip{};    // the address it should hold (a set's, joined by " "); empty for none
  std::vector<std::string> held{};   // the wanted values that records hold already
  std::vector<PlannedCall> calls{};  // what a run would call: none when every value is held
  Error error{};                     // why the record cannot be brought to ip
  Error lineChoice{};  // which line's record a section without line works on, when it is a choice
  std::vector<std::string> leftAlone{};  // what is said of each record an address set leaves alone
};

struct UpdaterOptions {
  int logFd = 2;  // where the log lines go
  bool quiet = false;  // "quiet": no line for a run that changed nothing
  // The lines of each record written at the end of the run, in the order of the configuration's
  // sections (-once), rather than as each record's write ends (the service).
  bool fileOrder = false;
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
  // When requested, the requests of the runs under way are given up ("given up: tovra is
  // stopping"), and a run ends with what it has done: the process is stopping.
  std::stop_token stop{};
};

// What the update runs share: the configuration, the record API, the address sources and the
// registry of the runs under way (RunRegistry). Safe to use
// from several overlapping runs; not copyable.
class Updater {
 public:
  // All references must outlive the updater.
  Updater(const Config& config, RecordApi& api, HttpClient& http, AddressSources sources,
          UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One update run: for each group of records that share an address source, looks up the
  // address (an address set's addresses) once and, unless every record of the group is known to
  // hold it already, brings each of them to it, logging one line per entry and one per record
  // created or deleted. A failed lookup ends that group's part of the run silently.
  void UpdateDnspodRecords();

  // A run that changes nothing (-check): the same run as UpdateDnspodRecords, through a record
  // API that answers every change, creation and deletion without making it, so that each
  // record's decision is the run's own. It logs nothing, claims no write and leaves the last
  // addresses and the back-off alone. Once the login is refused the remaining records fail
  // without a call. The checks come in the order of the configuration's sections.
  std::vector<RecordCheck> CheckRecords();

 private:
  friend struct test::UpdaterProbe;
  using Clock = std::chrono::steady_clock;

  // The records that share one address source: the family's own, or the same interfaces.
  struct Group {
    std::size_t index = 0;  // the group's number in RunRegistry
    IpFamily family = IpFamily::kV4;
    std::vector<std::string> interfaces;  // empty: the source given for the family
    bool allowPrivate = false;            // an address set's: whether it keeps private addresses
    std::vector<std::string> echo{};      // the section's echo services; empty: the family's
    std::vector<std::string> echoInterfaces{};  // the echo requests leave through each
    int echoQuorum = 1;
    std::vector<const DomainConfig*> entries;  // in configuration order
  };

  // What the group's source gave: the addresses, distinct, in the order of its interfaces, and
  // what the source said besides (found's ip is left empty: ips holds the addresses).
  struct GroupAddress {
    std::vector<std::string> ips;
    FoundAddress found;
  };

  // A record's update: its outcome, and the write of another run it was left to, whose
  // outcome stands in for it if that write has ended when this run ends.
  struct RecordUpdate {
    RecordOutcome outcome;
    std::shared_ptr<const RunRegistry::Write> leftTo{};
  };
  // The records of a group's report left to other runs' writes, by index in its records.
  using LeftWrites = std::vector<std::pair<std::size_t, std::shared_ptr<const RunRegistry::Write>>>;

  // An interface's address as one run found it, by the interface's name: each is looked up
  // once a run, however many groups name it.
  using FoundOnInterfaces = std::map<std::string, FoundAddress>;

  // What one run knows as it goes.
  struct RunState {
    std::uint64_t run = 0;  // none for a dry run
    Clock::time_point startedAt;
    RecordApi* api = nullptr;  // the run's calls go here: the updater's API, or a dry run's
    // A run that writes nothing (-check): its calls are answered on paper, and it logs
    // nothing, claims nothing and leaves the last addresses and the back-off alone.
    bool dry = false;
    std::string refusal{};  // set once the login is refused in this run or a back-off holds
    FoundOnInterfaces interfaces{};
    // The addresses of the groups found unchanged, per family, each once: one line per family
    // at the end of the run.
    std::vector<std::pair<IpFamily, std::string>> unchanged{};
    // With options.fileOrder: the record whose lines are being made, and the lines held back
    // with the index of their record's section, written in that order when the run ends.
    const DomainConfig* current = nullptr;
    mutable std::vector<std::pair<std::size_t, std::pair<std::string, LogPriority>>> held{};
  };

  static std::vector<Group> groupsOf(const Config& config);
  // Where entry's section stands in the configuration: the one order that -check and -once
  // give records in.
  std::size_t fileIndex(const DomainConfig& entry) const;
  // The lines that options.fileOrder held back, in the order of their sections.
  void writeHeldLines(RunState& run) const;
  // Why an address set's record of value goes: its interface's link is down, or no interface
  // has the address any more. ", " and the reason, for the deletion's line.
  static std::string whyDeleted(const std::string& value, const RunState& run);
  // One unchanged line per family for the groups that held their address, unless quiet.
  void logUnchanged(const RunState& run) const;
  void updateGroup(const Group& group, RunState& run, RunReport& report);
  // The records of a group every one of which was last seen to hold its addresses.
  static void keepGroup(const Group& group, const GroupAddress& address, FamilyReport& result,
                        RunState& run);
  GroupAddress lookUp(const Group& group, FoundOnInterfaces& found) const;
  // The family's source as the group asks it: its own echo services and quorum, and the
  // address its records hold.
  AddressSource familySource(const Group& group) const;
  // Brings entry's record(s) to values, made of the group's addresses ips, or leaves them to
  // the run already doing so.
  RecordUpdate updateRecord(const DomainConfig& entry, const std::vector<std::string>& values,
                            const std::vector<std::string>& ips, RunState& run);
  // The write of one record or address set through the API, under the run's claim.
  RecordUpdate writeRecord(const DomainConfig& entry, const std::vector<std::string>& values,
                           RunState& run);
  // The plan's calls made and logged; the outcome of the record.
  RecordOutcome carryOut(const DomainConfig& entry, const std::vector<std::string>& values,
                         const FoundRecords& found, RunState& run);
  // Takes in the outcomes of the writes left to other runs that have ended, and ends the run's
  // writes to the group in the registry; leftAloneCount of the failures are records left alone
  // (a section to fix, an address the internet cannot reach), which fail alike on every run.
  void endWrites(const Group& group, FamilyReport& result, const LeftWrites& left,
                 const RunState& run, std::size_t leftAloneCount);
  // Which of several lines' records a section without line keeps, if the listing shows a
  // choice; logged once, at the first listing that shows it.
  Error noteLineChoice(const DomainConfig& entry, const FoundRecords& found, const RunState& run);
  // What is said of the records an address set leaves alone; each is logged once per start.
  std::vector<std::string> noteLeftAlone(const DomainConfig& entry, const RecordPlan& plan,
                                         const RunState& run);
  // A line into the log, unless the run is a dry one.
  void log(const RunState& run, const std::string& line,
           LogPriority priority = LogPriority::kInfo) const;
  // Takes in what a call to the API says about the login (LoginBackoff).
  void noteCall(const ApiResult& result, const RunState& run);
  // Stamps the report with the time, the standing problems and the refusal's back-off, and
  // delivers it.
  void reportRun(RunReport& report, const RunState& run);

  const Config& config;
  RecordApi& api;
  HttpClient& http;
  const AddressSources sources;
  const UpdaterOptions options;
  RunRegistry registry;
  LoginBackoff backoff;

  const std::vector<Group> groups;  // fixed at construction
  std::mutex linesMu;
  std::set<RecordId> linesNoted;  // guarded by linesMu: sections told which line is kept
  std::set<std::string> leftAloneNoted;  // guarded by linesMu: ids of records named as left alone
};

}  // namespace tovra

#endif  // TOVRA_UPDATER_H_
