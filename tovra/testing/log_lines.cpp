#include "tovra/testing/log_lines.h"

#include <regex>

namespace tovra::test {

namespace {

// The pieces of the three messages: full-width colons and commas (U+FF1A, U+FF0C).
constexpr std::string_view kIpLabel = "公网IP：";
constexpr std::string_view kUnchangedEnd = "，没有变化";
constexpr std::string_view kRecordLabel = "，域名记录：";
constexpr std::string_view kSucceededEnd = "，刷新成功";
constexpr std::string_view kFailedEnd = "，刷新失败";

std::string recordMessage(const std::string& ip, const std::string& record, std::string_view end) {
  std::string message(kIpLabel);
  message += ip;
  message += kRecordLabel;
  message += record;
  message += end;
  return message;
}

}  // namespace

std::string UnchangedMessage(const std::string& ip) {
  return std::string(kIpLabel) + ip + std::string(kUnchangedEnd);
}

std::string FailedMessage(const std::string& ip, const std::string& record) {
  return recordMessage(ip, record, kFailedEnd);
}

std::string SucceededMessage(const std::string& ip, const std::string& record) {
  return recordMessage(ip, record, kSucceededEnd);
}

std::string CallMessage(const std::string& title, const std::string& call) {
  return title + ": " + call;
}

std::string DeletedMessage(const std::string& title, const std::string& ip) {
  return CallMessage(title, "deleted " + ip + ", which no interface has any more");
}

std::string DeletedOnLinkDownMessage(const std::string& title, const std::string& ip,
                                     const std::string& why) {
  return CallMessage(title, "deleted " + ip + ": " + why);
}

bool IsCallMessage(std::string_view message) {
  static const std::regex kCall(
      R"([^ ]+ \((A|AAAA)(, line [^)]+)?\): (created [^ ]+|changed [^ ]+ to [^ ]+|)"
      R"(deleted [^ ]+, which no interface has any more|)"
      R"(deleted [^ ]+: interface [^ ]+: link down \([a-z ]+\))\n?)");
  return std::regex_match(message.begin(), message.end(), kCall);
}

std::string LeftAloneMessage(const std::string& title, const std::string& ip) {
  return title + ": " + ip + " is not one of tovra's records (no remark \"tovra\"): left alone";
}

bool IsLeftAloneMessage(std::string_view message) {
  static const std::regex kLeftAlone(
      R"([^ ]+ \((A|AAAA)(, line [^)]+)?\): [^ ]+ is not one of tovra's records )"
      R"(\(no remark "tovra"\): left alone\n?)");
  return std::regex_match(message.begin(), message.end(), kLeftAlone);
}

std::optional<Outcome> ParseOutcome(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (!message.starts_with(kIpLabel)) return std::nullopt;
  message.remove_prefix(kIpLabel.size());
  // An address holds no comma, full-width or not.
  const std::size_t comma = message.find("，");
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  Outcome outcome{Outcome::Kind::kUnchanged, std::string(message.substr(0, comma)), ""};
  std::string_view rest = message.substr(comma);
  if (rest == kUnchangedEnd) return outcome;
  if (!rest.starts_with(kRecordLabel)) return std::nullopt;
  rest.remove_prefix(kRecordLabel.size());
  if (rest.ends_with(kSucceededEnd)) {
    outcome.kind = Outcome::Kind::kSucceeded;
    rest.remove_suffix(kSucceededEnd.size());
  } else if (rest.ends_with(kFailedEnd)) {
    outcome.kind = Outcome::Kind::kFailed;
    rest.remove_suffix(kFailedEnd.size());
  } else {
    return std::nullopt;
  }
  if (rest.ends_with(")")) {
    const std::size_t open = rest.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    outcome.line = std::string(rest.substr(open + 2, rest.size() - open - 3));
    rest = rest.substr(0, open);
  }
  if (rest.empty()) return std::nullopt;
  outcome.record = std::string(rest);
  return outcome;
}

std::string Shown(const std::string& text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (text.find(secret) != std::string::npos) return "<hidden: holds the token>";
  }
  return text;
}

std::string MessageOf(const std::string& line, std::initializer_list<std::string_view> secrets) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (line.size() < 20 || !std::regex_match(line.substr(0, 20), kStamp)) {
    return "<not a log line: " + Shown(line, secrets) + ">";
  }
  return line.substr(20);
}

bool IsProblemMessage(std::string_view message) {
  return message.starts_with("problem: ") || message.starts_with("problem gone: ");
}

bool IsHookMessage(std::string_view message) {
  return message.starts_with("hook ") || message.starts_with("webhook: ") ||
         message.starts_with("notify ") || message.starts_with("heartbeat ");
}

std::vector<LoggedMessage> OutcomesOf(const std::string& log,
                                      std::initializer_list<std::string_view> secrets) {
  std::vector<LoggedMessage> lines;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string message = MessageOf(log.substr(start, end - start), secrets);
    std::optional<Outcome> outcome = ParseOutcome(message);
    lines.push_back({std::move(message), std::move(outcome)});
    start = end + 1;
  }
  return lines;
}

}  // namespace tovra::test
