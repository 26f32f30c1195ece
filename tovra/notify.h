#ifndef TOVRA_NOTIFY_H_
#define TOVRA_NOTIFY_H_

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "tovra/updater.h"

namespace tovra {

// The one-line status of a run as systemd shows it ("systemctl status"), for example
//   203.0.113.7 on 2 of 3 records; 1 failed: home.example.com: record not found; checked 12:00:30
//   address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: timed out
//   203.0.113.7 on 2 of 2 A records; 2001:db8::7 on 1 of 1 AAAA records; checked 12:00:30
//   DNSPod refused the login (-1 Login fail): check id and token in tovra.ini; next try 12:34:00
//   203.0.113.7 on 1 of 1 records; checked 12:00:30; this machine's clock is off by 3600
//     seconds (behind DNSPod's): check its time service
// with the local time of outcome.checkedAt. Control characters in the texts become spaces,
// bytes that are not UTF-8 become U+FFFD and a very long reason is cut short, so the line is
// always one short line of UTF-8.
std::string FormatStatus(const RunOutcome& outcome);

// What went wrong in a run, in the words of its status but without its times, joined by "; ":
// the refused login, each family's failed lookup, and each failed record with its reason
// ("home.example.com: record not found"; with " (AAAA)" after the name when the run has both
// families). Empty when nothing did. Runs with the same problems give the same text.
std::string FormatProblems(const RunOutcome& outcome);

// A time as the status shows it: local "HH:MM:SS".
std::string StatusClockTime(std::time_t when);

// Tells systemd how the service is doing, through the socket named by NOTIFY_SOCKET. Without
// that variable Enabled() is false and nothing is ever sent. Sending is best effort: the
// service has nowhere to report a failed notification. Safe from several threads; not
// copyable.
class SystemdNotifier {
 public:
  SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  bool Enabled() const { return enabled; }

  // Start-up is complete: the configuration is read and the schedule runs.
  void Ready();

  // Adds text to every status from now on, for what holds for the whole life of the process,
  // such as running without address notifications; sent at once as well.
  void AddNote(const std::string& text);

  // Sends the status of a run, unless a run that started after it has reported already and
  // did not leave records to it.
  void ReportRun(const RunOutcome& outcome);

 private:
  const bool enabled;

  std::mutex mu;
  // Guarded by mu; held while sending, so that statuses leave in the order they are chosen.
  std::uint64_t newestRun = 0;
  std::vector<std::uint64_t> awaitedRuns;  // older runs newestRun left records to
  std::string note;
};

}  // namespace tovra

#endif  // TOVRA_NOTIFY_H_
