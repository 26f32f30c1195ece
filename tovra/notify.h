#ifndef TOVRA_NOTIFY_H_
#define TOVRA_NOTIFY_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "tovra/updater.h"

namespace tovra {

// The one-line status of a run as systemd shows it ("systemctl status"), for example
//   203.0.113.7 on 2 of 3 records; 1 failed: home.example.com: record not found; checked 12:00:30
//   address lookup failed at 12:00:30: request https://ipv4.icanhazip.com/: timed out
// with the local time of outcome.checkedAt. Control characters in the texts become spaces
// and a very long reason is cut short, so the line always stays one short line.
std::string FormatStatus(const RunOutcome& outcome);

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

  // Sends the status of a run, unless a run that started after it has reported already.
  void ReportRun(const RunOutcome& outcome);

 private:
  const bool enabled;

  std::mutex mu;
  // Guarded by mu; held while sending, so that statuses leave in the order they are chosen.
  std::uint64_t newestRun = 0;
};

}  // namespace tovra

#endif  // TOVRA_NOTIFY_H_
