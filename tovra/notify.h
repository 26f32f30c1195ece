#ifndef TOVRA_NOTIFY_H_
#define TOVRA_NOTIFY_H_

#include <mutex>
#include <string>

#include "tovra/run_report.h"

namespace tovra {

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

  // Sends the status of the standing report (RunRegistry::Deliver).
  void ReportRun(const RunReport& report);

 private:
  const bool enabled;

  std::mutex mu;
  // Guarded by mu; held while sending, so that statuses leave in the order they are made.
  std::string note;
};

}  // namespace tovra

#endif  // TOVRA_NOTIFY_H_
