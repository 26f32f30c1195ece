#ifndef TOVRA_NOTIFY_SEND_H_
#define TOVRA_NOTIFY_SEND_H_

#include <string_view>

namespace tovra {

// Sends one notification ("READY=1", "STATUS=...") to systemd's socket named by NOTIFY_SOCKET;
// nothing without that variable. Best effort: a failure is not reported. With libsystemd
// this is its sd_notify; a static binary, which cannot link libsystemd, sends it itself.
void NotifySystemd(const char* message);

// Sends message as one datagram to the notification socket at socketPath: a file system path,
// or an abstract address written with a leading "@". False when it could not be sent.
bool SendNotification(std::string_view socketPath, std::string_view message);

}  // namespace tovra

#endif  // TOVRA_NOTIFY_SEND_H_
