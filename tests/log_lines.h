#ifndef TESTS_LOG_LINES_H_
#define TESTS_LOG_LINES_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovra::test {

// The service's outcome messages, written out from their literal texts (without the line feed),
// so that the tests do not take them from the code they check.
std::string UnchangedMessage(const std::string& ip);
std::string FailedMessage(const std::string& ip, const std::string& record);
std::string SucceededMessage(const std::string& ip, const std::string& record);

// text for an assertion message, or a placeholder when any of secrets is in it, so that a
// failing test never prints a token.
std::string Shown(const std::string& text, std::initializer_list<std::string_view> secrets);

// The message after a line's "YYYY/MM/DD HH:MM:SS " stamp, or "<not a log line: ...>".
std::string MessageOf(const std::string& line, std::initializer_list<std::string_view> secrets);

}  // namespace tovra::test

#endif  // TESTS_LOG_LINES_H_
