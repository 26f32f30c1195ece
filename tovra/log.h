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

// How much a line matters, as syslog and the journal number it.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Whether fd is a stream into the journal: JOURNAL_STREAM names the device and inode of the
// stream systemd connected, "<device>:<inode>" in decimal, and fd is that very file.
bool IsJournalStream(int fd);

// Writes one formatted line to fd (standard error by default) with a single write, so lines
// from concurrent threads never interleave. Into the journal the line starts with its priority
// in the kernel's form ("<4>"), which the journal takes off and keeps as the entry's priority;
// elsewhere it is written as it is. Safe from several threads.
void Log(std::string_view message, int fd = 2, LogPriority priority = LogPriority::kInfo);

}  // namespace tovra

#endif  // TOVRA_LOG_H_
