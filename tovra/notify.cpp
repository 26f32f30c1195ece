#include "tovra/notify.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "inidoc/unicode_space.h"
#include "tovra/notify_send.h"

namespace tovra {

namespace {

// systemd takes one notification of at most 4 KiB and drops a longer one whole; a reason is
// normally a short error text, but one from the API holds whatever the service answered.
constexpr std::size_t kMaxReason = 300;

// A clock offset the status names: the API refuses requests signed five minutes off, and the
// offset, read from a reply's Date header, is only good to a second or two.
constexpr std::int64_t kNotedClockOffset = 60;

// text as part of a one-line status: a line feed would start a new assignment in the
// notification, so every control character becomes a space, and systemd drops a status that
// is not UTF-8, so every byte outside a UTF-8 sequence (a record name saved as GBK) becomes
// U+FFFD. A text over max bytes is cut after its last word that fits (on a character boundary
// when a single word is longer) and ends in "...".
std::string oneLine(std::string_view raw, std::size_t max) {
  const std::string valid = inidoc::ReplaceInvalidUtf8(raw);
  std::string_view text = valid;
  bool cut = false;
  if (text.size() > max) {
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::size_t space = text.substr(0, end + 1).find_last_of(' ');
    if (space != std::string_view::npos && space > 0) end = space;
    text = text.substr(0, end);
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.remove_suffix(1);
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  if (cut) out += "...";
  return out;
}

std::string clockTime(std::time_t when) {
  // localtime_r need not read TZ by itself; read it once, before the first conversion.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;
  std::tm local{};
  char text[16];
  if (localtime_r(&when, &local) == nullptr) return "00:00:00";
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// "home.example.com: record not found", with " (AAAA)" as type after the record's name.
std::string failureText(const FamilyOutcome::Failure& failure, std::string_view type) {
  std::string text = oneLine(failure.record, kMaxReason);
  if (!type.empty()) text += " (" + std::string(type) + ")";
  return text + ": " + oneLine(failure.error, kMaxReason);
}

// Why a family has no address; the family is named when the run has both.
std::string lookupFailureText(const FamilyOutcome& family, bool bothFamilies, std::string_view at) {
  std::string text;
  if (bothFamilies) text = family.family == IpFamily::kV4 ? "IPv4 " : "IPv6 ";
  return text + "address lookup failed" + std::string(at) + ": " +
         oneLine(family.lookupError.value_or(""), kMaxReason);
}

// "<ip> on H of N <kind>records" and the first failure and the note, each followed by "; ".
std::string familyStatus(const FamilyOutcome& family, std::string_view kind) {
  std::string status = oneLine(family.ip, kMaxReason) + " on " + std::to_string(family.holding) +
                       " of " + std::to_string(family.records) + " " + std::string(kind) +
                       "records; ";
  if (!family.failures.empty()) {
    status += std::to_string(family.failures.size()) +
              " failed: " + failureText(family.failures.front(), "") + "; ";
  }
  if (family.pending > 0) {
    status += std::to_string(family.pending) + " still being written by an earlier run; ";
  }
  if (!family.note.empty()) status += oneLine(family.note, kMaxReason) + "; ";
  return status;
}

// The status of the run itself, without the standing problems.
std::string runStatus(const RunOutcome& outcome) {
  const std::string checked = clockTime(outcome.checkedAt);
  if (!outcome.refusal.empty()) {
    return oneLine(outcome.refusal, kMaxReason) + "; next try " + clockTime(outcome.nextTry);
  }
  if (outcome.families.size() == 1) {
    const FamilyOutcome& family = outcome.families.front();
    if (family.lookupError) return lookupFailureText(family, false, " at " + checked);
    return familyStatus(family, "") + "checked " + checked;
  }
  // Both families: each one's part, then the time once.
  std::string status;
  for (const FamilyOutcome& family : outcome.families) {
    if (family.lookupError) {
      status += lookupFailureText(family, true, "") + "; ";
    } else {
      status += familyStatus(family, family.family == IpFamily::kV4 ? "A " : "AAAA ");
    }
  }
  return status + "checked " + checked;
}

// What the status says of a clock far from the API's, or "" when it is close enough.
std::string clockOffsetText(std::int64_t offset) {
  if (std::llabs(offset) < kNotedClockOffset) return "";
  return "this machine's clock is off by " + std::to_string(std::llabs(offset)) + " seconds (" +
         (offset > 0 ? "behind" : "ahead of") + " DNSPod's): check its time service";
}

}  // namespace

std::string StatusClockTime(std::time_t when) { return clockTime(when); }

std::string FormatProblems(const RunOutcome& outcome) {
  std::vector<std::string> problems;
  // A refused login fails every record with the same words: they are said once.
  if (!outcome.refusal.empty()) problems.push_back(oneLine(outcome.refusal, kMaxReason));
  const bool bothFamilies = outcome.families.size() > 1;
  for (const FamilyOutcome& family : outcome.families) {
    if (family.lookupError) {
      problems.push_back(lookupFailureText(family, bothFamilies, ""));
      continue;
    }
    if (!outcome.refusal.empty()) continue;
    const char* type = !bothFamilies ? "" : family.family == IpFamily::kV4 ? "A" : "AAAA";
    for (const FamilyOutcome::Failure& failure : family.failures) {
      problems.push_back(failureText(failure, type));
    }
  }
  // The offset changes only when the API corrects it again, so it does not repeat the line.
  if (std::string clock = clockOffsetText(outcome.clockOffset); !clock.empty()) {
    problems.push_back(std::move(clock));
  }
  std::string text;
  for (const std::string& problem : problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

std::string FormatStatus(const RunOutcome& outcome) {
  std::string status = runStatus(outcome);
  // Without any CA bundle every https request fails with the same words: they are said once.
  if (outcome.trustProblem) {
    const std::string trust = oneLine(*outcome.trustProblem, kMaxReason);
    if (status.find(trust) == std::string::npos) status += "; " + trust;
  }
  // Requests are signed by the API's time already; the note is for whoever keeps the machine's.
  if (std::string clock = clockOffsetText(outcome.clockOffset); !clock.empty()) {
    status += "; " + clock;
  }
  return status;
}

SystemdNotifier::SystemdNotifier() : enabled(std::getenv("NOTIFY_SOCKET") != nullptr) {}

void SystemdNotifier::Ready() {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mu);
  NotifySystemd("READY=1");
}

void SystemdNotifier::AddNote(const std::string& text) {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mu);
  note = "; " + oneLine(text, kMaxReason);
  const std::string message = "STATUS=" + note.substr(2);
  NotifySystemd(message.c_str());
}

void SystemdNotifier::ReportRun(const RunOutcome& outcome) {
  if (!enabled) return;
  // Formatted before the lock: overlapping runs only queue for the send itself.
  const std::string status = FormatStatus(outcome);
  std::lock_guard<std::mutex> lock(mu);
  const std::string message = "STATUS=" + status + note;
  // An older run that ends late must not hide what a newer run found, unless the newer run
  // left records to it: then the older one has the news about them.
  if (outcome.run > newestRun) {
    newestRun = outcome.run;
    awaitedRuns = outcome.leftTo;
  } else {
    const auto awaited = std::find(awaitedRuns.begin(), awaitedRuns.end(), outcome.run);
    if (awaited == awaitedRuns.end()) return;
    awaitedRuns.erase(awaited);
  }
  NotifySystemd(message.c_str());
}

}  // namespace tovra
