#include "tovra/updater.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "tovra/host_part.h"
#include "tovra/log.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// What entry's record is to hold when its family's address is ip: ip itself, or for another
// host's record ip's /64 with that host's part. Nothing when ip cannot take a host part.
std::optional<std::string> recordValue(const DomainConfig& entry, const std::string& ip) {
  if (!entry.HostPart) return ip;
  return WithHostPart(ip, *entry.HostPart);
}

// What entry's records are to hold when its group's addresses are ips: each one's value, each
// once.
std::vector<std::string> recordValues(const DomainConfig& entry,
                                      const std::vector<std::string>& ips) {
  std::vector<std::string> values;
  for (const std::string& ip : ips) {
    std::optional<std::string> value = recordValue(entry, ip);
    if (value && std::find(values.begin(), values.end(), *value) == values.end()) {
      values.push_back(std::move(*value));
    }
  }
  return values;
}

// How the log names a section's records in a call's line: "www.example.com (A, line 电信)".
std::string recordTitle(const DomainConfig& entry) {
  return RecordTitle(RecordId{entry.Domain, entry.Prefix, entry.Type, entry.LineFilter()},
                     RecordType(entry.Type));
}

// A write is presumed stuck once its first request has used half of the time it may take: a
// live request on a slow uplink is well inside that, and a request the network change left
// hanging is taken over well before it gives up by itself, so the new address is not held
// back for the whole time limit.
std::chrono::milliseconds stuckAfter(const UpdaterOptions& options, const HttpClient& http) {
  return options.stuckAfter.value_or(http.TimeLimit() / 2);
}

RecordOutcome outcomeOf(const DomainConfig& entry, const std::vector<std::string>& values) {
  return RecordOutcome{.id = entry.Id(), .value = Join(values), .section = &entry};
}

// What the records of plan held before its calls.
std::vector<std::string> valuesBefore(const RecordPlan& plan) {
  std::vector<std::string> before = plan.held;
  for (const PlannedCall& call : plan.calls) {
    if (call.kind != PlannedCall::Kind::kCreate) before.push_back(call.record.value);
  }
  return before;
}

// What the records of plan hold once the calls done of it were made.
std::vector<std::string> valuesNow(const RecordPlan& plan, const std::vector<PlannedCall>& done) {
  std::vector<std::string> now = plan.held;
  for (const PlannedCall& call : plan.calls) {
    // A call is one record's (its id) or, for a creation, one value's.
    const bool made = std::any_of(done.begin(), done.end(), [&call](const PlannedCall& one) {
      return one.kind == call.kind && one.record.id == call.record.id && one.value == call.value;
    });
    if (made && call.kind != PlannedCall::Kind::kDelete) now.push_back(call.value);
    if (!made && call.kind != PlannedCall::Kind::kCreate) now.push_back(call.record.value);
  }
  return now;
}

RecordOutcome failed(const DomainConfig& entry, const std::vector<std::string>& values,
                     ApiError error) {
  RecordOutcome outcome = outcomeOf(entry, values);
  outcome.state = RecordState::kFailed;
  outcome.error = std::move(error);
  return outcome;
}

// The record API of a run that writes nothing: it lists through the real API and answers every
// change, creation and deletion as made, so that the run's plan is carried out on paper.
class DryRunApi : public RecordApi {
 public:
  explicit DryRunApi(RecordApi& api) : api(api) {}
  FoundRecords ListRecords(const DomainConfig& entry) override { return api.ListRecords(entry); }
  ApiResult ChangeRecord(const DomainConfig&, const ApiRecord&, const std::string&) override {
    return std::nullopt;
  }
  ApiResult CreateRecord(const DomainConfig&, const std::string&) override { return std::nullopt; }
  ApiResult DeleteRecord(const DomainConfig&, const ApiRecord&) override { return std::nullopt; }
  Error Problem() const override { return api.Problem(); }

 private:
  RecordApi& api;
};

// What -check says of a record, from the dry run's outcome.
RecordCheck checkOf(const RecordOutcome& outcome) {
  const DomainConfig& entry = *outcome.section;
  RecordCheck check{.record = entry.FullName(),
                    .type = RecordType(entry.Type),
                    .line = entry.LineFilter(),
                    .ip = outcome.value,
                    .held = outcome.held,
                    .calls = outcome.calls,
                    .lineChoice = outcome.lineNote,
                    .leftAlone = outcome.leftAlone};
  if (outcome.state == RecordState::kFailed) check.error = outcome.error.text;
  return check;
}

// Why entry's record is left alone: a section the user must fix, or an address the internet
// cannot reach (found's privateReason) for a record that may not hold one. Such a record fails
// the same way every run, without a call, and stands in the way of no other.
Error leftAlone(const DomainConfig& entry, const FoundAddress& found) {
  if (entry.unusable) return entry.unusable;
  if (!found.privateReason.empty() && !entry.allowPrivate) return found.privateReason;
  return std::nullopt;
}

}  // namespace

Updater::Updater(const Config& config, RecordApi& api, HttpClient& http, AddressSources sources,
                 UpdaterOptions options)
    : config(config),
      api(api),
      http(http),
      sources(std::move(sources)),
      options(std::move(options)),
      registry(stuckAfter(this->options, http)),
      backoff(this->options.backoff, this->options.maxBackoff),
      groups(groupsOf(config)) {}

std::vector<Updater::Group> Updater::groupsOf(const Config& config) {
  std::vector<Group> out;
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    for (const DomainConfig& entry : config.DomainList) {
      if (entry.Type != family) continue;
      // Whether a set keeps private addresses is its own: the lookup leaves them out.
      const bool allowPrivate = entry.AddressSet() && entry.allowPrivate;
      auto same = std::find_if(out.begin(), out.end(), [&](const Group& group) {
        return group.family == family && group.interfaces == entry.interfaces &&
               group.allowPrivate == allowPrivate && group.echo == entry.echo &&
               group.echoQuorum == entry.echoQuorum && group.echoInterfaces == entry.echoInterfaces;
      });
      if (same == out.end()) {
        same = out.insert(out.end(), Group{out.size(), family, entry.interfaces, allowPrivate,
                                           entry.echo, entry.echoInterfaces, entry.echoQuorum,
                                           {}});
      }
      same->entries.push_back(&entry);
    }
  }
  return out;
}

void Updater::UpdateDnspodRecords() {
  RunState run{.run = registry.StartRun(), .startedAt = Clock::now(), .api = &api};
  RunReport report;
  report.run = run.run;
  // The run's requests share one connection per host, closed when the run ends: a later run
  // never sends on a connection that a network change may have killed without a word.
  ConnectionScope connections(http, options.stop);
  for (const Group& group : groups) updateGroup(group, run, report);
  writeHeldLines(run);
  logUnchanged(run);
  reportRun(report, run);
}

std::size_t Updater::fileIndex(const DomainConfig& entry) const {
  return static_cast<std::size_t>(&entry - config.DomainList.data());
}

void Updater::writeHeldLines(RunState& run) const {
  // Groups take records by family and source; a section's lines stay together and in order.
  std::stable_sort(run.held.begin(), run.held.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, line] : run.held) Log(line.first, options.logFd, line.second);
  run.held.clear();
}

void Updater::updateGroup(const Group& group, RunState& run, RunReport& report) {
  FamilyReport& result = report.families.emplace_back();
  result.family = group.family;
  result.source = Join(group.interfaces);
  GroupAddress address = lookUp(group, run.interfaces);
  if (address.found.error) {
    result.lookupError = std::move(address.found.error);
    return;
  }
  result.ip = Join(address.ips);
  result.note = address.found.note;
  result.sourceProblem = address.found.problem;
  // A dry run has no last addresses to go by: it looks at every record.
  if (!run.dry && !registry.BeginGroupWrite(group.index, address.ips, run.run)) {
    keepGroup(group, address, result, run);
    return;
  }
  LeftWrites left;
  std::size_t leftAloneCount = 0;
  for (const DomainConfig* entry : group.entries) {
    run.current = entry;
    const std::vector<std::string> values = recordValues(*entry, address.ips);
    RecordUpdate update;
    if (Error why = leftAlone(*entry, address.found)) {
      update.outcome = failed(*entry, values.empty() ? address.ips : values,
                              ApiError{std::move(*why), ApiErrorKind::kNoCall});
      ++leftAloneCount;
    } else {
      update = updateRecord(*entry, values, address.ips, run);
    }
    if (update.leftTo) left.emplace_back(result.records.size(), std::move(update.leftTo));
    result.records.push_back(std::move(update.outcome));
    // A record left to another run is that run's to log.
    if (std::string line = RecordLine(result.records.back()); !line.empty()) {
      log(run, line, result.records.back().Holds() ? LogPriority::kInfo : LogPriority::kWarning);
    }
  }
  run.current = nullptr;
  if (!run.dry) endWrites(group, result, left, run, leftAloneCount);
}

void Updater::keepGroup(const Group& group, const GroupAddress& address, FamilyReport& result,
                        RunState& run) {
  for (const DomainConfig* entry : group.entries) {
    const std::vector<std::string> values = recordValues(*entry, address.ips);
    const std::vector<std::string>& value = values.empty() ? address.ips : values;
    if (Error why = leftAlone(*entry, address.found)) {
      result.records.push_back(
          failed(*entry, value, ApiError{std::move(*why), ApiErrorKind::kNoCall}));
    } else {
      result.records.push_back(outcomeOf(*entry, value));
    }
  }
  // An unchanged address has one line.
  const std::pair<IpFamily, std::string> seen{group.family, result.ip};
  if (std::find(run.unchanged.begin(), run.unchanged.end(), seen) == run.unchanged.end()) {
    run.unchanged.push_back(seen);
  }
}

Updater::RecordUpdate Updater::updateRecord(const DomainConfig& entry,
                                            const std::vector<std::string>& values,
                                            const std::vector<std::string>& ips, RunState& run) {
  if (run.refusal.empty()) {
    if (std::optional<std::string> refusal = backoff.Refusal(Clock::now())) {
      run.refusal = std::move(*refusal);
    }
  }
  if (values.empty()) {
    return {failed(entry, ips,
                   ApiError{"no IPv6 address to give the host part to", ApiErrorKind::kNoCall})};
  }
  if (!run.refusal.empty()) {
    // Another call with credentials the account refuses only brings its block closer.
    return {failed(entry, values, ApiError{run.refusal, ApiErrorKind::kRefusal})};
  }
  return writeRecord(entry, values, run);
}

Updater::RecordUpdate Updater::writeRecord(const DomainConfig& entry,
                                           const std::vector<std::string>& values,
                                           RunState& run) {
  // A dry run is alone: it claims nothing and is left nothing.
  const RunRegistry::Claim claim =
      run.dry ? RunRegistry::Claim{} : registry.ClaimWrite(entry.Id(), values, run.run);
  if (claim.other) {
    // That run logs the record's line; this one takes its outcome if it is in by the end.
    RecordUpdate left{outcomeOf(entry, values), claim.other};
    left.outcome.state = RecordState::kLeft;
    left.outcome.leftTo = claim.otherRun;
    return left;
  }
  RecordOutcome outcome;
  FoundRecords found = run.api->ListRecords(entry);
  noteCall(found.error, run);
  if (found.error) {
    if (found.error->Refused()) run.refusal = found.error->text;
    outcome = failed(entry, values, std::move(*found.error));
  } else {
    outcome = carryOut(entry, values, found, run);
    outcome.lineNote = noteLineChoice(entry, found, run);
  }
  if (claim.own) registry.EndWrite(claim.own, outcome);
  return {std::move(outcome)};
}

RecordOutcome Updater::carryOut(const DomainConfig& entry, const std::vector<std::string>& values,
                                const FoundRecords& found, RunState& run) {
  const RecordPlan plan = PlanRecords(entry, found.records, values);
  if (plan.error) return failed(entry, values, ApiError{*plan.error, ApiErrorKind::kNoCall});
  RecordOutcome outcome = outcomeOf(entry, values);
  outcome.line = plan.line;
  outcome.held = plan.held;
  outcome.leftAlone = noteLeftAlone(entry, plan, run);
  if (plan.calls.empty()) return outcome;
  PlanResult result = CarryOut(*run.api, entry, plan);
  noteCall(result.error, run);
  for (const PlannedCall& call : result.done) {
    // A single record's change has its line already; what a set or create = yes adds or
    // takes away is worth one of its own.
    if (call.kind != PlannedCall::Kind::kChange || entry.AddressSet()) {
      log(run,
          recordTitle(entry) + ": " + CallText(call) +
              (call.kind == PlannedCall::Kind::kDelete ? whyDeleted(call.record.value, run) : "") +
              "\n");
    }
  }
  outcome.calls = result.done;
  outcome.from = Join(valuesBefore(plan));
  if (result.error) {
    if (result.error->Refused()) run.refusal = result.error->text;
    RecordOutcome failure = failed(entry, values, std::move(*result.error));
    // The calls made before the failure (or a stop) changed the records all the same.
    if (!result.done.empty()) {
      failure.calls = std::move(outcome.calls);
      failure.line = plan.line;
      failure.from = outcome.from;
      failure.reached = Join(valuesNow(plan, result.done));
    }
    return failure;
  }
  outcome.state = RecordState::kChanged;
  return outcome;
}

void Updater::logUnchanged(const RunState& run) const {
  if (options.quiet) return;
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    std::vector<std::string> ips;
    for (const auto& [of, ip] : run.unchanged) {
      if (of == family) ips.push_back(ip);
    }
    if (!ips.empty()) log(run, UnchangedLine(Join(ips)));
  }
}

std::string Updater::whyDeleted(const std::string& value, const RunState& run) {
  for (const auto& [key, found] : run.interfaces) {
    if (found.error && found.heldBack == value) return ": " + *found.error;
  }
  return ", which no interface has any more";
}

Error Updater::noteLineChoice(const DomainConfig& entry, const FoundRecords& found,
                              const RunState& run) {
  Error note = LineChoiceNote(entry, found.records);
  if (!note || run.dry) return note;
  {
    std::lock_guard<std::mutex> lock(linesMu);
    if (!linesNoted.insert(entry.Id()).second) return note;
  }
  log(run, *note + "\n");
  return note;
}

std::vector<std::string> Updater::noteLeftAlone(const DomainConfig& entry, const RecordPlan& plan,
                                                const RunState& run) {
  std::vector<std::string> texts;
  for (const ApiRecord& record : plan.leftAlone) {
    texts.push_back(LeftAloneText(entry, record));
    if (run.dry) continue;
    {
      // Record ids are unique across the account; the user's record is named once.
      std::lock_guard<std::mutex> lock(linesMu);
      if (!leftAloneNoted.insert(record.id).second) continue;
    }
    log(run, texts.back() + "\n");
  }
  return texts;
}

void Updater::log(const RunState& run, const std::string& line, LogPriority priority) const {
  if (run.dry) return;
  if (options.fileOrder && run.current != nullptr) {
    run.held.push_back({fileIndex(*run.current), {line, priority}});
    return;
  }
  Log(line, options.logFd, priority);
}

void Updater::endWrites(const Group& group, FamilyReport& result, const LeftWrites& left,
                        const RunState& run, std::size_t leftAloneCount) {
  // A write still under way is never waited for: it may hang on a connection that a network
  // change killed, and its run reports it when it ends.
  for (const auto& [index, write] : left) {
    if (std::optional<RecordOutcome> outcome = registry.Outcome(*write)) {
      result.records[index] = std::move(*outcome);
    }
  }
  // Records left alone fail alike on every run.
  const bool allHold = result.Failures().size() == leftAloneCount;
  using GroupEnd = RunRegistry::GroupEnd;
  const GroupEnd end = !allHold            ? GroupEnd::kNotAll
                       : result.Left() > 0 ? GroupEnd::kLeft
                                           : GroupEnd::kHold;
  registry.EndGroupWrite(group.index, run.run, end);
}

AddressSource Updater::familySource(const Group& group) const {
  AddressSource source = group.family == IpFamily::kV4 ? sources.ipv4 : sources.ipv6;
  if (auto* echo = std::get_if<EchoSource>(&source)) {
    if (!group.echo.empty()) *echo = EchoServices(group.echo, group.family);
    echo->quorum = group.echoQuorum;
    echo->held = Join(registry.GroupHeld(group.index));
  }
  return source;
}

Updater::GroupAddress Updater::lookUp(const Group& group, FoundOnInterfaces& found) const {
  auto onInterface = [&](const std::string& name) {
    // Keyed by family too: one interface has addresses of both.
    const std::string key = name + (group.family == IpFamily::kV4 ? "\n4" : "\n6");
    auto known = found.find(key);
    if (known == found.end()) {
      known = found.emplace(key, LookUpAddress(InterfaceSource{name, group.family}, http)).first;
    }
    return known->second;
  };
  // Behind a modem's NAT only an echo through each uplink tells their public addresses.
  const bool throughEcho = group.interfaces.empty() && !group.echoInterfaces.empty();
  const std::vector<std::string>& names = throughEcho ? group.echoInterfaces : group.interfaces;
  auto one = [&](const std::string& name) {
    if (!throughEcho) return onInterface(name);
    AddressSource source = familySource(group);
    if (auto* echo = std::get_if<EchoSource>(&source)) echo->interface = name;
    return LookUpAddress(source, http);
  };
  if (names.size() < 2) {
    GroupAddress address{
        {}, names.empty() ? LookUpAddress(familySource(group), http) : one(names.front())};
    if (!address.found.error) address.ips.push_back(std::move(address.found.ip));
    address.found.ip.clear();
    return address;
  }
  // An address set: every interface's address, once each. An interface without one, or with
  // one the internet cannot reach, is left out; only when none is left does the lookup fail,
  // and the records keep what they hold.
  GroupAddress address;
  std::vector<std::string> errors;
  std::vector<std::string> notes;
  std::vector<std::string> problems;
  for (const std::string& name : names) {
    FoundAddress own = one(name);
    if (!own.error && !own.privateReason.empty() && !group.allowPrivate) {
      own.error = own.privateReason;
    }
    if (own.error) {
      errors.push_back(std::move(*own.error));
      continue;
    }
    if (std::find(address.ips.begin(), address.ips.end(), own.ip) == address.ips.end()) {
      address.ips.push_back(own.ip);
    }
    if (!own.note.empty()) notes.push_back(std::move(own.note));
    if (own.problem) problems.push_back("through " + name + ": " + *own.problem);
  }
  address.found.note = Join(notes, "; ");
  if (!problems.empty()) address.found.problem = Join(problems, "; ");
  if (address.ips.empty()) address.found.error = Join(errors, "; ");
  return address;
}

std::vector<RecordCheck> Updater::CheckRecords() {
  DryRunApi dryRun(api);
  RunState run{.startedAt = Clock::now(), .api = &dryRun, .dry = true};
  RunReport report;
  ConnectionScope connections(http);
  // Each check with where its section stands: groups take records by family and source, and
  // the checks go in the order of the sections.
  std::vector<std::pair<std::size_t, RecordCheck>> checks;
  for (const Group& group : groups) {
    updateGroup(group, run, report);
    const FamilyReport& family = report.families.back();
    if (family.lookupError) {
      // A section to fix says so first: its record would not be written with an address either.
      for (const DomainConfig* entry : group.entries) {
        std::string why = entry->unusable ? *entry->unusable
                                          : "address lookup failed: " + *family.lookupError;
        checks.emplace_back(
            fileIndex(*entry),
            checkOf(failed(*entry, {}, ApiError{std::move(why), ApiErrorKind::kNoCall})));
      }
      continue;
    }
    for (const RecordOutcome& outcome : family.records) {
      checks.emplace_back(fileIndex(*outcome.section), checkOf(outcome));
    }
  }
  std::stable_sort(checks.begin(), checks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RecordCheck> ordered;
  for (auto& [index, check] : checks) ordered.push_back(std::move(check));
  return ordered;
}

void Updater::noteCall(const ApiResult& result, const RunState& run) {
  // A dry run leaves the back-off as it found it.
  if (!run.dry) backoff.Note(result, run.startedAt);
}

void Updater::reportRun(RunReport& report, const RunState& run) {
  if (!options.report) return;
  report.checkedAt = std::time(nullptr);
  report.trustProblem = http.TrustProblem();
  report.apiProblem = api.Problem();
  // Only this run's own refusal: one that has passed since must not name today's failure.
  if (!run.refusal.empty()) {
    report.refusal = run.refusal;
    const Clock::duration left = backoff.Left(Clock::now());
    report.nextTry = report.checkedAt + std::chrono::duration_cast<std::chrono::seconds>(
                                            left + std::chrono::milliseconds(999))
                                            .count();
  }
  registry.Deliver(std::move(report), options.report);
}

}  // namespace tovra
