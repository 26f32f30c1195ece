#include "tovra/run_report.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tovra/text.h"

namespace tovra {

namespace {

// systemd takes one notification of at most 4 KiB and drops a longer one whole; a reason is
// normally a short error text, but one from the API holds whatever the service answered.
constexpr std::size_t kMaxReason = 300;

// A reason on one line, or with its line breaks for a reader that takes them.
std::string oneLine(std::string_view text, bool keepLineBreaks = false) {
  return keepLineBreaks ? PrintableText(text, kMaxReason) : OneLine(text, kMaxReason);
}

// "home.example.com: record not found", with " (AAAA)" as type after the record's name, and the
// line its section names: " (AAAA, line 电信)".
std::string failureText(const RecordOutcome& failure, std::string_view type,
                        bool keepLineBreaks = false) {
  return RecordTitle(failure.id, type) + ": " + oneLine(failure.error.text, keepLineBreaks);
}

bool hasBothFamilies(const RunReport& report) {
  auto has = [&report](IpFamily family) {
    return std::any_of(report.families.begin(), report.families.end(),
                       [family](const FamilyReport& part) { return part.family == family; });
  };
  return has(IpFamily::kV4) && has(IpFamily::kV6);
}

// Why a family has no address; the family is named when the run has both.
std::string lookupFailureText(const FamilyReport& family, bool bothFamilies, std::string_view at,
                              bool keepLineBreaks = false) {
  std::string text;
  if (bothFamilies) text = family.family == IpFamily::kV4 ? "IPv4 " : "IPv6 ";
  return text + "address lookup failed" + std::string(at) + ": " +
         oneLine(family.lookupError.value_or(""), keepLineBreaks);
}

// "<ip> on H of N <kind>records" and the first failure and the note, each followed by "; ".
std::string familyStatus(const FamilyReport& family, std::string_view kind) {
  std::string status = oneLine(family.ip) + " on " + std::to_string(family.Holding()) + " of " +
                       std::to_string(family.records.size()) + " " + std::string(kind) +
                       "records; ";
  if (const auto failures = family.Failures(); !failures.empty()) {
    status +=
        std::to_string(failures.size()) + " failed: " + failureText(*failures.front(), "") + "; ";
  }
  if (const int left = family.Left(); left > 0) {
    status += std::to_string(left) + " still being written by an earlier run; ";
  }
  if (!family.note.empty()) status += oneLine(family.note) + "; ";
  return status;
}

// The status of the run itself, without the standing problems.
std::string runStatus(const RunReport& report) {
  const std::string checked = ClockTime(report.checkedAt);
  if (!report.refusal.empty()) {
    return oneLine(report.refusal) + "; next try " + ClockTime(report.nextTry);
  }
  if (report.families.size() == 1) {
    const FamilyReport& family = report.families.front();
    if (family.lookupError) return lookupFailureText(family, false, " at " + checked);
    return familyStatus(family, "") + "checked " + checked;
  }
  // Both families: each one's part, then the time once.
  std::string status;
  for (const FamilyReport& family : report.families) {
    if (family.lookupError) {
      status += lookupFailureText(family, true, "") + "; ";
    } else {
      status += familyStatus(family, family.family == IpFamily::kV4 ? "A " : "AAAA ");
    }
  }
  return status + "checked " + checked;
}

}  // namespace

int FamilyReport::Holding() const {
  return static_cast<int>(std::count_if(
      records.begin(), records.end(), [](const RecordOutcome& record) { return record.Holds(); }));
}

int FamilyReport::Left() const {
  return static_cast<int>(std::count_if(
      records.begin(), records.end(),
      [](const RecordOutcome& record) { return record.state == RecordState::kLeft; }));
}

std::vector<const RecordOutcome*> FamilyReport::Failures() const {
  std::vector<const RecordOutcome*> failures;
  for (const RecordOutcome& record : records) {
    if (record.state == RecordState::kFailed) failures.push_back(&record);
  }
  return failures;
}

std::vector<std::uint64_t> RunReport::LeftTo() const {
  std::vector<std::uint64_t> runs;
  for (const FamilyReport& family : families) {
    for (const RecordOutcome& record : family.records) {
      if (record.state == RecordState::kLeft &&
          std::find(runs.begin(), runs.end(), record.leftTo) == runs.end()) {
        runs.push_back(record.leftTo);
      }
    }
  }
  return runs;
}

std::string RecordTitle(const RecordId& id, std::string_view type) {
  std::string text = oneLine(id.FullName());
  std::string what(type);
  if (!id.line.empty()) what += (what.empty() ? "line " : ", line ") + oneLine(id.line);
  if (!what.empty()) text += " (" + what + ")";
  return text;
}

std::string SucceededLine(const std::string& ip, const std::string& record) {
  return "公网IP：" + ip + "，域名记录：" + record + "，刷新成功\n";
}

std::string FailedLine(const std::string& ip, const std::string& record) {
  return "公网IP：" + ip + "，域名记录：" + record + "，刷新失败\n";
}

std::string UnchangedLine(const std::string& ip) { return "公网IP：" + ip + "，没有变化\n"; }

std::string RecordLine(const RecordOutcome& outcome) {
  // Two records of one name on two lines would give two lines alike.
  const std::string name = outcome.id.line.empty()
                               ? outcome.id.FullName()
                               : RecordTitle(outcome.id, RecordType(outcome.id.family));
  switch (outcome.state) {
    case RecordState::kHeld:
    case RecordState::kChanged:
      return SucceededLine(outcome.value, name);
    case RecordState::kFailed:
      return FailedLine(outcome.value, name);
    case RecordState::kLeft:
      break;
  }
  return "";
}

std::vector<RunProblem> ListProblems(const RunReport& report) {
  std::vector<RunProblem> problems;
  auto wholeRun = [&problems](std::string scope, std::optional<IpFamily> family, auto words) {
    problems.push_back(
        {.scope = std::move(scope), .family = family, .text = words(false), .reason = words(true)});
  };
  // A refused login fails every record with the same words: they are said once.
  if (!report.refusal.empty()) {
    wholeRun("refusal", std::nullopt,
             [&report](bool keepLineBreaks) { return oneLine(report.refusal, keepLineBreaks); });
  }
  const bool bothFamilies = hasBothFamilies(report);
  for (const FamilyReport& family : report.families) {
    const char* name = RecordType(family.family);
    if (family.lookupError) {
      const std::string source = family.source.empty() ? "" : " " + family.source;
      wholeRun(std::string("lookup ") + name + source, family.family,
               [&family, bothFamilies](bool keepLineBreaks) {
                 return lookupFailureText(family, bothFamilies, "", keepLineBreaks);
               });
      continue;
    }
    if (family.sourceProblem) {
      wholeRun(std::string("source ") + name + family.source, family.family,
               [&family](bool keepLineBreaks) {
                 return oneLine(*family.sourceProblem, keepLineBreaks);
               });
    }
    if (!report.refusal.empty()) continue;
    for (const RecordOutcome* failure : family.Failures()) {
      const char* type = bothFamilies ? name : "";
      problems.push_back({.record = failure->id,
                          .family = family.family,
                          .text = failureText(*failure, type),
                          .reason = failureText(*failure, type, true),
                          .section = failure->section});
    }
  }
  if (report.apiProblem) {
    wholeRun("api", std::nullopt, [&report](bool keepLineBreaks) {
      return oneLine(*report.apiProblem, keepLineBreaks);
    });
  }
  return problems;
}

std::string FormatProblems(const RunReport& report) {
  std::vector<std::string> texts;
  for (RunProblem& problem : ListProblems(report)) texts.push_back(std::move(problem.text));
  return Join(texts, "; ");
}

std::string FormatStatus(const RunReport& report) {
  std::string status = runStatus(report);
  // Without any CA bundle every https request fails with the same words: they are said once.
  if (report.trustProblem) {
    const std::string trust = oneLine(*report.trustProblem);
    if (status.find(trust) == std::string::npos) status += "; " + trust;
  }
  if (report.apiProblem) status += "; " + oneLine(*report.apiProblem);
  return status;
}

}  // namespace tovra
