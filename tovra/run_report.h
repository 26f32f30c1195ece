#ifndef TOVRA_RUN_REPORT_H_
#define TOVRA_RUN_REPORT_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/ip_family.h"
#include "tovra/record_api.h"
#include "tovra/record_id.h"
#include "tovra/record_plan.h"

namespace tovra {

// How one record came out of a run.
enum class RecordState {
  kHeld,     // it held the address already: no change call
  kChanged,  // a change call brought it from `from` to the address
  kFailed,   // error says why it does not hold the address
  kLeft,     // left to run leftTo, which was already writing the same address to it
};

// What one run did to one record.
struct RecordOutcome {
  RecordId id;        // which record: its name, family and the line its section names
  std::string value;  // the address the record is to hold
  RecordState state = RecordState::kHeld;
  std::string from{};                // kChanged: the value it held before
  std::string line{};                // kHeld, kChanged: the record's line as the API names it
  ApiError error{};                  // kFailed: the reason and its kind
  std::uint64_t leftTo{};            // kLeft: the run writing the record
  std::vector<std::string> held{};   // kHeld, kChanged: the values records held already
  std::vector<PlannedCall> calls{};  // the calls made (in a dry run, that would be made)
  // kFailed after some of its calls were made (calls): what its records hold now, while from
  // is what they held before; a change all the same.
  std::string reached{};
  // Which of several lines' records a section without line keeps, when the listing showed
  // a choice.
  Error lineNote{};
  // What is said of the records of an address set's name, type and line that are not tovra's.
  std::vector<std::string> leftAlone{};
  // The section the record is configured in, so that what is made of the outcome reaches the
  // section itself; none in a report made by hand.
  const DomainConfig* section = nullptr;

  bool Holds() const { return state == RecordState::kHeld || state == RecordState::kChanged; }
};

// One of the problems FormatProblems words: a failed record's, or one of the whole run (the
// refused login, a family's failed lookup, the API client's problem).
struct RunProblem {
  std::optional<RecordId> record;  // the failed record; none for a problem of the whole run
  // Which problem of the whole run: "refusal", "lookup A" and the lookup's interfaces, or "api";
  // empty for a record's.
  std::string scope{};
  std::optional<IpFamily> family{};       // the failed record's or lookup's family
  std::string text{};                     // its words in FormatProblems
  std::string reason{};                   // the same words with their line feeds and tabs kept
  const DomainConfig* section = nullptr;  // the failed record's section, when known

  // Whether other is the same problem, whatever its words.
  bool SameAs(const RunProblem& other) const {
    return record == other.record && scope == other.scope;
  }
};

// How the problems standing changed with a report.
enum class ProblemChangeKind {
  kStarted,   // a problem that did not stand
  kReworded,  // a standing problem, in other words
  kEnded,     // a problem gone: a record seen holding its address, a run's problem not seen again
};

struct ProblemChange {
  ProblemChangeKind kind = ProblemChangeKind::kStarted;
  RunProblem problem;  // kEnded: as it stood
};

// What one run found for the records of one address family that share a source.
struct FamilyReport {
  IpFamily family = IpFamily::kV4;
  std::string ip;        // the public address (an address set's, joined by " "); empty on failure
  std::string source{};  // the interfaces the records of the report share; empty: the family's
  Error lookupError{};   // why the lookup failed; then records is empty
  std::string note{};    // how the address was chosen, when it is not what the source answered
  Error sourceProblem{};  // what the source said of itself though it answered (FoundAddress)
  std::vector<RecordOutcome> records{};  // the family's records in configuration order

  int Holding() const;
  int Left() const;
  std::vector<const RecordOutcome*> Failures() const;
};

// What one update run found: the one account of the run that the log lines, the status and the
// problem lines are made from.
struct RunReport {
  std::uint64_t run = 0;      // runs are numbered from 1 in the order they start
  std::time_t checkedAt = 0;  // when the run ended
  // One per family the configuration uses, IPv4 first.
  std::vector<FamilyReport> families;
  // When DNSPod refused the login in this run, or the run held back for an earlier refusal: why
  // (the API's own words and what to check), and when the API is asked again. Empty otherwise.
  std::string refusal;
  std::time_t nextTry = 0;
  Error trustProblem;  // why TLS may fail whatever the run did (HttpClient::TrustProblem)
  Error apiProblem;    // what the API client says stands in the way (RecordApi::Problem)
  // Filled in by ProblemTracker as the report is delivered: the problems standing after it
  // (this report's, then the records' problems it could not end) and how they changed.
  std::vector<RunProblem> problems{};
  std::vector<ProblemChange> problemChanges{};

  // The runs the records of kLeft were left to, each once.
  std::vector<std::uint64_t> LeftTo() const;
};

// How the log names a record: "www.example.com (A, line 电信)", type and the id's line each
// left out when empty ("www.example.com (line 电信)"), every part on one line.
std::string RecordTitle(const RecordId& id, std::string_view type);

// The log line of a record's outcome: "公网IP：<value>，域名记录：<record>，刷新成功" or
// "…刷新失败", the record named by RecordTitle where its section names a line (kLeft has none:
// its writer logs it), and the line of a family whose records all hold
// ip.
std::string RecordLine(const RecordOutcome& outcome);
std::string SucceededLine(const std::string& ip, const std::string& record);
std::string FailedLine(const std::string& ip, const std::string& record);
std::string UnchangedLine(const std::string& ip);

// What went wrong in a run, in the words of its status but without its times, joined by "; ":
// the refused login, each family's failed lookup, each failed record with its reason
// ("home.example.com: record not found"; with " (AAAA)" after the name when the run has both
// families), and the API client's problem. Empty when nothing did. Runs with the same problems
// give the same text.
std::string FormatProblems(const RunReport& report);

// The problems of FormatProblems, in its order.
std::vector<RunProblem> ListProblems(const RunReport& report);

// The one-line status of a run as systemd shows it ("systemctl status"), for example
//   203.0.113.7 on 2 of 3 records; 1 failed: home.example.com: record not found; checked 12:00:30
//   address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: timed out
//   203.0.113.7 on 2 of 2 A records; 2001:db8::7 on 1 of 1 AAAA records; checked 12:00:30
//   DNSPod refused the login (-1 Login fail): check id and token in tovra.ini; next try 12:34:00
// with the local time of checkedAt, then the trust and API problems. Control characters in the
// texts become spaces, bytes that are not UTF-8 become U+FFFD and a very long reason is cut
// short, so the line is always one short line of UTF-8.
std::string FormatStatus(const RunReport& report);

}  // namespace tovra

#endif  // TOVRA_RUN_REPORT_H_
