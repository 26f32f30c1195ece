#include "tovra/notify.h"

#include <cstdlib>

#include "tovra/notify_send.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// systemd takes one notification of at most 4 KiB and drops a longer one whole.
constexpr std::size_t kMaxNote = 300;

}  // namespace

SystemdNotifier::SystemdNotifier() : enabled(std::getenv("NOTIFY_SOCKET") != nullptr) {}

void SystemdNotifier::Ready() {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mu);
  NotifySystemd("READY=1");
}

void SystemdNotifier::AddNote(const std::string& text) {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mu);
  note = "; " + OneLine(text, kMaxNote);
  const std::string message = "STATUS=" + note.substr(2);
  NotifySystemd(message.c_str());
}

void SystemdNotifier::ReportRun(const RunReport& report) {
  if (!enabled) return;
  // Formatted before the lock: only the send itself queues.
  const std::string status = FormatStatus(report);
  std::lock_guard<std::mutex> lock(mu);
  const std::string message = "STATUS=" + status + note;
  NotifySystemd(message.c_str());
}

}  // namespace tovra
