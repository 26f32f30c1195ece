#ifndef TOVRA_ADDRESS_WATCH_H_
#define TOVRA_ADDRESS_WATCH_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tovra/error.h"

namespace tovra {

struct AddressWatchTiming {
  // After a notification, the wait for a quiet moment before the call; every further
  // notification starts the wait again...
  std::chrono::milliseconds quiet{200};
  // ...but the call comes at most this long after the first notification of a burst.
  std::chrono::milliseconds maxDelay{1000};
};

// Listens to the kernel's notifications of addresses (IPv4 and IPv6) and links (rtnetlink) and,
// once per burst of them, calls onChange from a thread of its own if the host's usable
// addresses (each one's address, interface and flags, not its lifetimes) or its links' states
// differ from what they were at the last call, or at the start. A router's refresh of the
// lifetimes alone calls nothing.
//
// The watch starts in the constructor; when the socket cannot be opened there is no thread and
// Error says why. When the socket fails later, the watch ends, Error says why and onStop is
// called with it, from the watch's thread. The destructor stops the thread and waits for a call
// in progress; neither callback may destroy the watch. Not copyable.
class AddressWatch {
 public:
  explicit AddressWatch(std::function<void()> onChange, AddressWatchTiming timing = {},
                        std::function<void(const std::string& why)> onStop = {});
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Why the watch is not running (e.g. "cannot open a netlink socket: ..."); empty while it
  // runs. Safe from any thread.
  tovra::Error Error() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl;
};

}  // namespace tovra

#endif  // TOVRA_ADDRESS_WATCH_H_
