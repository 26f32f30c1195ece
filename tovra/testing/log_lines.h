#ifndef TOVRA_TEST_LOG_LINES_H_
#define TOVRA_TEST_LOG_LINES_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::test {

// The service's outcome messages, written out from their literal texts (without the line feed),
// so that the tests do not take them from the code they check. The one place the tests spell
// them.
std::string UnchangedMessage(const std::string& ip);
std::string FailedMessage(const std::string& ip, const std::string& record);
std::string SucceededMessage(const std::string& ip, const std::string& record);

// The line of a call that a section's records needed besides the change of its one record:
// title names the records as "www.example.com (A, line 默认)", call says what was done
// ("created 198.51.100.2", "changed 192.0.2.1 to 203.0.113.7"); a deletion ends with why.
std::string CallMessage(const std::string& title, const std::string& call);
std::string DeletedMessage(const std::string& title, const std::string& ip);
// A deletion because the link of the address's interface is down: why, as "interface up2: link
// down (no carrier)".
std::string DeletedOnLinkDownMessage(const std::string& title, const std::string& ip,
                                     const std::string& why);

// Whether message (without its stamp) is a call's line, as CallMessage and DeletedMessage
// spell them.
bool IsCallMessage(std::string_view message);

// The line of a record an address set leaves alone, not being tovra's: "www.example.com (A,
// line 默认): 192.0.2.9 is not one of tovra's records (no remark "tovra"): left alone".
std::string LeftAloneMessage(const std::string& title, const std::string& ip);
bool IsLeftAloneMessage(std::string_view message);

// One outcome message taken apart.
struct Outcome {
  enum class Kind { kUnchanged, kSucceeded, kFailed };
  Kind kind;
  std::string ip;
  std::string record;  // "prefix.domain"; empty for kUnchanged
  // A record on a line its section names: its type and line as the line names them ("A, line
  // 电信"); empty for the others.
  std::string line{};
};

// The outcome that message (without its stamp; a final line feed is allowed) is, or nothing
// when it is none of the three.
std::optional<Outcome> ParseOutcome(std::string_view message);

// Whether message (without its stamp) is one of the lines that say why runs fail, "problem: "
// or "problem gone: " and the problems, rather than an outcome.
bool IsProblemMessage(std::string_view message);

// Whether message is about a hook: its output or failure ("hook <command> ...: ..."), the
// webhook's ("webhook: ..."), a notification channel's ("notify phone (DingTalk): ...") or the
// heartbeat's ("heartbeat https://...: ...").
bool IsHookMessage(std::string_view message);

// text for an assertion message, or a placeholder when any of secrets is in it, so that a
// failing test never prints a token.
std::string Shown(const std::string& text, std::initializer_list<std::string_view> secrets);

// The message after a line's "YYYY/MM/DD HH:MM:SS " stamp, or "<not a log line: ...>".
std::string MessageOf(const std::string& line, std::initializer_list<std::string_view> secrets);

// One line of a log.
struct LoggedMessage {
  std::string message;             // as MessageOf gives it
  std::optional<Outcome> outcome;  // nothing when the message is no outcome
};

// Every line of log, in order; a last line without its line feed counts too.
std::vector<LoggedMessage> OutcomesOf(const std::string& log,
                                      std::initializer_list<std::string_view> secrets);

}  // namespace tovra::test

#endif  // TOVRA_TEST_LOG_LINES_H_
