#include "tovra/updater.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "tovra/host_part.h"
#include "tovra/log.h"
#include "tovra/public_ip.h"

namespace tovra {

namespace {

const char* recordType(IpFamily family) { return family == IpFamily::kV4 ? "A" : "AAAA"; }

// What entry's record is to hold when its family's address is ip: ip itself, or for another
// host's record ip's /64 with that host's part. Nothing when ip cannot take a host part.
std::optional<std::string> recordValue(const DomainConfig& entry, const std::string& ip) {
  if (!entry.HostPart) return ip;
  return WithHostPart(ip, *entry.HostPart);
}

bool usesFamily(const Config& config, IpFamily family) {
  return std::any_of(config.DomainList.begin(), config.DomainList.end(),
                     [&](const DomainConfig& entry) { return entry.Type == recordType(family); });
}

// A write is presumed stuck once its first request has used half of the time it may take: a
// live request on a slow uplink is well inside that, and a request the network change left
// hanging is taken over well before it gives up by itself, so the new address is not held
// back for the whole time limit.
std::chrono::milliseconds stuckAfter(const UpdaterOptions& options, const HttpClient& http) {
  return options.stuckAfter.value_or(http.TimeLimit() / 2);
}

RecordOutcome failed(const DomainConfig& entry, const std::string& value, ApiError error) {
  return RecordOutcome{.record = entry.FullName(),
                       .value = value,
                       .state = RecordState::kFailed,
                       .error = std::move(error)};
}

}  // namespace

Updater::Updater(const Config& config, RecordApi& api, HttpClient& http, AddressSources sources,
                 UpdaterOptions options)
    : config(config),
      api(api),
      http(http),
      sources(std::move(sources)),
      options(std::move(options)),
      registry(stuckAfter(this->options, http)) {}

Updater::Updater(const Config& config, RecordApi& api, HttpClient& http, std::string echoUrl,
                 int logFd, std::function<void(const RunReport&)> report)
    : Updater(
          config, api, http,
          AddressSources{EchoSource{echoUrl, IpFamily::kV4}, EchoSource{echoUrl, IpFamily::kV6}},
          UpdaterOptions{.logFd = logFd, .report = std::move(report)}) {}

std::string Updater::PrevIp(IpFamily family) const {
  std::lock_guard<std::mutex> lock(mu);
  return family == IpFamily::kV4 ? ipv4.prevIp : ipv6.prevIp;
}

void Updater::UpdateDnspodRecords() {
  RunState run{registry.StartRun(), Clock::now(), {}, {}};
  RunReport report;
  report.run = run.run;
  // The run's requests share one connection per host, closed when the run ends: a later run
  // never sends on a connection that a network change may have killed without a word.
  ConnectionScope connections(http);
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    if (usesFamily(config, family)) updateFamily(family, run, report);
  }
  reportRun(report, run);
}

void Updater::updateFamily(IpFamily family, RunState& run, RunReport& report) {
  FamilyReport& result = report.families.emplace_back();
  result.family = family;
  FoundAddress lookup = lookUp(family);
  if (lookup.error) {
    result.lookupError = std::move(lookup.error);
    return;
  }
  result.ip = lookup.ip;
  result.note = std::move(lookup.note);
  const std::string& ip = result.ip;
  // A record whose section the user must fix, or that may not hold an address the internet
  // cannot reach, fails the same way every run, without a call, and stands in the way of no
  // other: the others' last address is kept without it.
  const std::string& privateReason = lookup.privateReason;
  auto leftAlone = [&privateReason](const DomainConfig& entry) -> Error {
    if (entry.Unusable) return entry.Unusable;
    if (!privateReason.empty() && !entry.AllowPrivate) return privateReason;
    return std::nullopt;
  };
  const auto self = beginWrites(family, ip);
  std::size_t leftAloneCount = 0;
  for (const DomainConfig& entry : config.DomainList) {
    if (entry.Type != recordType(family)) continue;
    if (Error why = leftAlone(entry)) {
      result.records.push_back(
          failed(entry, recordValue(entry, ip).value_or(ip), ApiError{std::move(*why)}));
      ++leftAloneCount;
    } else if (!self) {
      result.records.push_back(
          {.record = entry.FullName(), .value = recordValue(entry, ip).value_or(ip)});
      continue;
    } else {
      const std::size_t before = run.left.size();
      result.records.push_back(updateRecord(entry, ip, run));
      if (run.left.size() != before) run.left.back().first = result.records.size() - 1;
    }
    // A record left to another run is that run's to log; an unchanged address has one line.
    if (!self) continue;
    if (std::string line = RecordLine(result.records.back()); !line.empty()) {
      Log(line, options.logFd,
          result.records.back().Holds() ? LogPriority::kInfo : LogPriority::kWarning);
    }
  }
  if (!self) {
    Log(UnchangedLine(ip), options.logFd);
    return;
  }
  endWrites(family, *self, result, run, leftAloneCount);
}

std::optional<std::list<Updater::ActiveRun>::iterator> Updater::beginWrites(IpFamily family,
                                                                            const std::string& ip) {
  FamilyState& shared = state(family);
  std::lock_guard<std::mutex> lock(mu);
  if (shared.prevIp == ip) return std::nullopt;
  // From now on the records may be moving away from prevIp: a run that finds the old address
  // again meanwhile must check them rather than call the address unchanged.
  shared.prevIp.clear();
  // Runs writing different addresses at once may overwrite each other in any order, so
  // neither of them can vouch for what the records hold when it ends.
  auto self = shared.activeRuns.insert(shared.activeRuns.end(), ActiveRun{ip, false});
  for (ActiveRun& other : shared.activeRuns) {
    if (other.ip != ip) other.overlapped = self->overlapped = true;
  }
  return self;
}

RecordOutcome Updater::updateRecord(const DomainConfig& entry, const std::string& ip,
                                    RunState& run) {
  if (run.refusal.empty()) {
    if (std::optional<std::string> refusal = backoffRefusal(Clock::now())) {
      run.refusal = std::move(*refusal);
    }
  }
  const std::optional<std::string> value = recordValue(entry, ip);
  if (!value) {
    return failed(entry, ip,
                  ApiError{"no IPv6 address to give the host part to", ApiErrorKind::kAnswer});
  }
  if (!run.refusal.empty()) {
    // Another call with credentials the account refuses only brings its block closer.
    return failed(entry, *value, ApiError{run.refusal, ApiErrorKind::kRefusal});
  }
  return writeRecord(entry, *value, run);
}

RecordOutcome Updater::writeRecord(const DomainConfig& entry, const std::string& value,
                                   RunState& run) {
  RecordOutcome outcome{.record = entry.FullName(), .value = value};
  const std::string key = entry.Domain + '\n' + entry.Prefix + '\n' + entry.Type;
  const RunRegistry::Claim claim = registry.ClaimWrite(key, value, run.run);
  if (claim.other) {
    // That run logs the record's line; this one takes its outcome if it is in by the end.
    outcome.state = RecordState::kLeft;
    outcome.leftTo = claim.otherRun;
    run.left.emplace_back(0, claim.other);
    return outcome;
  }
  RecordWrite write = api.SetRecord(entry, value);
  noteCall(write.error, run);
  if (write.error) {
    if (write.error->Refused()) run.refusal = write.error->text;
    outcome = failed(entry, value, std::move(*write.error));
  } else if (write.changed) {
    outcome.state = RecordState::kChanged;
    outcome.from = std::move(write.previous);
  }
  if (!write.error) outcome.line = std::move(write.line);
  registry.EndWrite(claim.own, outcome);
  return outcome;
}

void Updater::endWrites(IpFamily family, std::list<ActiveRun>::iterator self, FamilyReport& result,
                        RunState& run, std::size_t leftAloneCount) {
  // A write still under way is never waited for: it may hang on a connection that a network
  // change killed, and its run reports it when it ends.
  for (const auto& [index, write] : run.left) {
    if (std::optional<RecordOutcome> outcome = registry.Outcome(*write)) {
      result.records[index] = std::move(*outcome);
    }
  }
  run.left.clear();
  // Records left alone fail alike on every run.
  const bool allHold = result.Failures().size() == leftAloneCount;
  FamilyState& shared = state(family);
  std::lock_guard<std::mutex> lock(mu);
  // prevIp only moves to ip once every entry is known to hold it; after a failure it is
  // cleared, so the next run checks every record again instead of logging the address as
  // unchanged. With records still being written, their run decides.
  const bool overlapped = self->overlapped;
  shared.activeRuns.erase(self);
  if (!allHold || overlapped) {
    shared.prevIp.clear();
  } else if (result.Left() == 0) {
    shared.prevIp = result.ip;
  }
}

FoundAddress Updater::lookUp(IpFamily family) const {
  return LookUpAddress(family == IpFamily::kV4 ? sources.ipv4 : sources.ipv6, http);
}

std::vector<RecordCheck> Updater::CheckRecords() {
  ConnectionScope connections(http);
  std::vector<RecordCheck> checks;
  std::optional<std::string> refusal;
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    if (!usesFamily(config, family)) continue;
    const FoundAddress lookup = lookUp(family);
    const std::string type = recordType(family);
    for (const DomainConfig& entry : config.DomainList) {
      if (entry.Type != type) continue;
      RecordCheck& check = checks.emplace_back();
      check.record = entry.FullName();
      check.type = type;
      const std::optional<std::string> wanted =
          lookup.error ? std::nullopt : recordValue(entry, lookup.ip);
      check.ip = wanted.value_or("");
      if (entry.Unusable) {
        check.error = entry.Unusable;
      } else if (lookup.error) {
        check.error = "address lookup failed: " + *lookup.error;
      } else if (!wanted) {
        check.error = "no IPv6 address to give the host part to";
      } else if (!lookup.privateReason.empty() && !entry.AllowPrivate) {
        check.error = lookup.privateReason;
      } else if (refusal) {
        // Another call with credentials the account refuses only brings its block closer.
        check.error = refusal;
      } else if (RecordLookup found = api.LookUpRecord(entry); found.error) {
        if (found.error->Refused()) refusal = found.error->text;
        check.error = std::move(found.error->text);
      } else {
        check.holds = CanonicalIp(found.value) == check.ip;
        check.value = std::move(found.value);
      }
    }
  }
  return checks;
}

std::optional<std::string> Updater::backoffRefusal(Clock::time_point now) const {
  // A run that starts on the tick the back-off ends at must not miss it by a hair.
  const auto slack = std::min<Clock::duration>(std::chrono::seconds(1), options.backoff / 10);
  std::lock_guard<std::mutex> lock(mu);
  if (refusals == 0 || now + slack >= backoffUntil) return std::nullopt;
  return lastRefusal;
}

void Updater::noteCall(const ApiResult& result, const RunState& run) {
  std::lock_guard<std::mutex> lock(mu);
  // Any answer of the API's own shows that the account is heard again; a transport failure
  // shows nothing either way.
  if (!result || result->kind == ApiErrorKind::kAnswer) {
    refusals = 0;
    lastRefusal.clear();
    return;
  }
  if (result->kind != ApiErrorKind::kRefusal) return;
  ++refusals;
  auto wait = options.backoff;
  for (int i = 1; i < refusals && wait < options.maxBackoff; ++i) wait *= 2;
  // Measured from the start of the refused run, so that the tick one wait later calls again.
  backoffUntil = run.startedAt + std::min(wait, options.maxBackoff);
  lastRefusal = result->text;
}

void Updater::reportRun(RunReport& report, const RunState& run) {
  if (!options.report) return;
  report.checkedAt = std::time(nullptr);
  report.trustProblem = http.TrustProblem();
  report.apiProblem = api.Problem();
  // Only this run's own refusal: one that has passed since must not name today's failure.
  if (!run.refusal.empty()) {
    std::lock_guard<std::mutex> lock(mu);
    report.refusal = run.refusal;
    const auto left = std::max<Clock::duration>(backoffUntil - Clock::now(), {});
    report.nextTry = report.checkedAt + std::chrono::duration_cast<std::chrono::seconds>(
                                            left + std::chrono::milliseconds(999))
                                            .count();
  }
  registry.Deliver(std::move(report), options.report);
}

}  // namespace tovra
