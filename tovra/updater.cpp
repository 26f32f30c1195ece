#include "tovra/updater.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "tovra/host_part.h"
#include "tovra/log.h"
#include "tovra/public_ip.h"

namespace tovra {

std::string UnchangedLine(const std::string& ip) { return "公网IP：" + ip + "，没有变化\n"; }

std::string FailedLine(const std::string& ip, const DomainConfig& entry) {
  return "公网IP：" + ip + "，域名记录：" + entry.Prefix + "." + entry.Domain + "，刷新失败\n";
}

std::string SucceededLine(const std::string& ip, const DomainConfig& entry) {
  return "公网IP：" + ip + "，域名记录：" + entry.Prefix + "." + entry.Domain + "，刷新成功\n";
}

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

}  // namespace

Updater::Updater(const Config& config, RecordApi& api, HttpClient& http, AddressSources sources,
                 UpdaterOptions options)
    : config(config),
      api(api),
      http(http),
      sources(std::move(sources)),
      options(std::move(options)) {}

Updater::Updater(const Config& config, RecordApi& api, HttpClient& http, std::string echoUrl,
                 int logFd, std::function<void(const RunOutcome&)> report)
    : Updater(
          config, api, http,
          AddressSources{EchoSource{echoUrl, IpFamily::kV4}, EchoSource{echoUrl, IpFamily::kV6}},
          UpdaterOptions{.logFd = logFd, .report = std::move(report)}) {}

std::string Updater::PrevIp(IpFamily family) const {
  std::lock_guard<std::mutex> lock(mu);
  return family == IpFamily::kV4 ? ipv4.prevIp : ipv6.prevIp;
}

void Updater::UpdateDnspodRecords() {
  RunOutcome outcome;
  outcome.run = runCount.fetch_add(1) + 1;
  // The run's requests share one connection per host, closed when the run ends: a later run
  // never sends on a connection that a network change may have killed without a word.
  ConnectionScope connections(http);
  RunApiState apiState{Clock::now(), {}};
  for (IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    if (usesFamily(config, family)) updateFamily(family, apiState, outcome);
  }
  reportRun(outcome, apiState);
}

void Updater::updateFamily(IpFamily family, RunApiState& run, RunOutcome& outcome) {
  FamilyOutcome& result = outcome.families.emplace_back();
  result.family = family;
  FoundAddress lookup = lookUp(family);
  if (lookup.error) {
    result.lookupError = std::move(lookup.error);
    return;
  }
  const std::string& ip = lookup.ip;
  result.ip = ip;
  result.note = std::move(lookup.note);
  const std::string type = recordType(family);
  result.records = static_cast<int>(
      std::count_if(config.DomainList.begin(), config.DomainList.end(),
                    [&](const DomainConfig& entry) { return entry.Type == type; }));

  FamilyState& shared = state(family);
  std::list<ActiveRun>::iterator self;
  bool unchanged = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    unchanged = shared.prevIp == ip;
    if (!unchanged) {
      // From now on the records may be moving away from prevIp: a run that finds the old
      // address again meanwhile must check them rather than call the address unchanged.
      shared.prevIp.clear();
      // Runs writing different addresses at once may overwrite each other in any order, so
      // neither of them can vouch for what the records hold when it ends.
      self = shared.activeRuns.insert(shared.activeRuns.end(), ActiveRun{ip, false});
      for (ActiveRun& other : shared.activeRuns) {
        if (other.ip != ip) other.overlapped = self->overlapped = true;
      }
    }
  }
  // A record whose section the user must fix, or that may not hold an address the internet
  // cannot reach, fails the same way every run, without a call, and stands in the way of no
  // other: the others' last address is kept without it.
  const std::string& privateReason = lookup.privateReason;
  auto leftAlone = [&privateReason](const DomainConfig& entry) -> Error {
    if (entry.Unusable) return entry.Unusable;
    if (!privateReason.empty() && !entry.AllowPrivate) return privateReason;
    return std::nullopt;
  };
  if (unchanged) {
    Log(UnchangedLine(ip), options.logFd);
    for (const DomainConfig& entry : config.DomainList) {
      if (entry.Type != type) continue;
      if (Error why = leftAlone(entry)) {
        result.failures.push_back({entry.Prefix + "." + entry.Domain, *why});
      }
    }
    result.holding = result.records - static_cast<int>(result.failures.size());
    return;
  }

  bool allSucceeded = true;
  struct LeftRecord {
    const DomainConfig* entry;
    std::shared_ptr<const Write> write;
  };
  std::vector<LeftRecord> left;
  for (const DomainConfig& entry : config.DomainList) {
    if (entry.Type != type) continue;
    if (Error why = leftAlone(entry)) {
      Log(FailedLine(recordValue(entry, ip).value_or(ip), entry), options.logFd,
          LogPriority::kWarning);
      result.failures.push_back({entry.Prefix + "." + entry.Domain, *why});
      continue;
    }
    if (run.refusal.empty()) {
      if (std::optional<std::string> refusal = backoffRefusal(Clock::now())) {
        run.refusal = std::move(*refusal);
      }
    }
    const std::optional<std::string> found = recordValue(entry, ip);
    const std::string value = found.value_or(ip);
    ApiResult failure;
    if (!found) {
      failure = ApiError{"no IPv6 address to give the host part to", ApiErrorKind::kAnswer};
    } else if (!run.refusal.empty()) {
      // Another call with credentials the account refuses only brings its block closer.
      failure = ApiError{run.refusal, ApiErrorKind::kRefusal};
    } else {
      std::shared_ptr<const Write> other;
      failure = writeRecord(shared, entry, value, outcome.run, &other);
      if (other) {
        // That run logs the record's line; this one takes its outcome if it is in by the end.
        left.push_back({&entry, std::move(other)});
        continue;
      }
      noteCall(failure, run);
      if (failure && failure->Refused()) run.refusal = failure->text;
    }
    if (failure) {
      allSucceeded = false;
      Log(FailedLine(value, entry), options.logFd, LogPriority::kWarning);
      result.failures.push_back({entry.Prefix + "." + entry.Domain, std::move(failure->text)});
    } else {
      Log(SucceededLine(value, entry), options.logFd);
      ++result.holding;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu);
    // A write still under way is never waited for: it may hang on a connection that a network
    // change killed, and its run reports it when it ends.
    for (const LeftRecord& record : left) {
      if (!record.write->done) {
        ++result.pending;
        if (std::find(outcome.leftTo.begin(), outcome.leftTo.end(), record.write->run) ==
            outcome.leftTo.end()) {
          outcome.leftTo.push_back(record.write->run);
        }
      } else if (record.write->failure) {
        allSucceeded = false;
        result.failures.push_back(
            {record.entry->Prefix + "." + record.entry->Domain, record.write->failure->text});
      } else {
        ++result.holding;
      }
    }
    // prevIp only moves to ip once every entry is known to hold it; after a failure it is
    // cleared, so the next run checks every record again instead of logging the address as
    // unchanged. With records still being written, their run decides.
    const bool overlapped = self->overlapped;
    shared.activeRuns.erase(self);
    if (!allSucceeded || overlapped) {
      shared.prevIp.clear();
    } else if (result.pending == 0) {
      shared.prevIp = ip;
    }
  }
}

ApiResult Updater::writeRecord(FamilyState& shared, const DomainConfig& entry,
                               const std::string& ip, std::uint64_t run,
                               std::shared_ptr<const Write>* left) {
  const std::string record = entry.Domain + '\n' + entry.Prefix;
  const Clock::time_point now = Clock::now();
  auto own = std::make_shared<Write>(Write{ip, run, now, false, std::nullopt});
  {
    std::lock_guard<std::mutex> lock(mu);
    auto [it, fresh] = shared.writes.try_emplace(record, own);
    if (!fresh) {
      if (it->second->ip == ip && now - it->second->startedAt < options.stuckAfter) {
        *left = it->second;
        return std::nullopt;
      }
      // A write of another address, or one presumed stuck, goes ahead: the address must reach
      // the record without waiting for an older run, and later runs leave it to this write.
      it->second = own;
    }
  }
  ApiResult failure = api.SetRecord(entry, ip);
  std::lock_guard<std::mutex> lock(mu);
  own->done = true;
  own->failure = failure;
  const auto it = shared.writes.find(record);
  if (it != shared.writes.end() && it->second == own) shared.writes.erase(it);
  return failure;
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
      check.record = entry.Prefix + "." + entry.Domain;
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

void Updater::noteCall(const ApiResult& result, const RunApiState& run) {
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

void Updater::reportRun(RunOutcome& outcome, const RunApiState& run) const {
  if (!options.report) return;
  outcome.checkedAt = std::time(nullptr);
  outcome.trustProblem = http.TrustProblem();
  outcome.clockOffset = api.ClockOffset();
  // Only this run's own refusal: one that has passed since must not name today's failure.
  if (!run.refusal.empty()) {
    std::lock_guard<std::mutex> lock(mu);
    outcome.refusal = run.refusal;
    const auto left = std::max<Clock::duration>(backoffUntil - Clock::now(), {});
    outcome.nextTry = outcome.checkedAt + std::chrono::duration_cast<std::chrono::seconds>(
                                              left + std::chrono::milliseconds(999))
                                              .count();
  }
  options.report(outcome);
}

}  // namespace tovra
