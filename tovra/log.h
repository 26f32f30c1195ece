#ifndef TOVRA_LOG_H_
#define TOVRA_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

#include "tovra/error.h"

namespace tovra {

// "YYYY/MM/DD HH:MM:SS message" in local time, with exactly one line feed at the end.
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes all of text to fd, going on after interrupted and partial writes; the error names
// the failed write.
[[nodiscard]] Error WriteAll(int fd, std::string_view text);

// Writes one formatted line to fd (standard error by default) with a single write, so lines
// from concurrent threads never interleave. Safe from several threads.
void Log(std::string_view message, int fd = 2);

}  // namespace tovra

#endif  // TOVRA_LOG_H_
