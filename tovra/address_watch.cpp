#include "tovra/address_watch.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovra/address_choice.h"
#include "tovra/interface_address.h"
#include "tovra/text.h"

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

// Whether a link message is a wireless extension event (a Wi-Fi scan, say): sent as RTM_NEWLINK
// every few minutes on some hosts, it tells nothing of the link or its addresses.
bool isWirelessEvent(const nlmsghdr* header) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  auto* attribute = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(header)) +
                                              NLMSG_ALIGN(sizeof(ifinfomsg)));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == IFLA_WIRELESS) return true;
  }
  return false;
}

// Whether a notification tells of a change of addresses or links; anything else (a reply to
// nobody, a neighbour or route message, a wireless event) is passed over.
bool isChange(nlmsghdr* header) {
  switch (header->nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_DELLINK:
      return true;
    case RTM_NEWLINK:
      return !isWirelessEvent(header);
    default:
      return false;
  }
}

// What a change must change: the usable addresses, each with its interface, address, prefix
// length, flags and creation time, and each link's state. The lifetimes left are not part of
// it: every router advertisement resets them, and a run for each would be a run for nothing.
struct HostState {
  struct Address {
    std::string interfaceName;
    IpFamily family;
    std::array<std::uint8_t, 16> bytes;
    int prefixLength;
    std::uint32_t flags;
    std::uint32_t created;
    auto operator<=>(const Address&) const = default;
  };
  std::vector<Address> addresses;  // sorted
  std::vector<HostLink> links;

  bool operator==(const HostState&) const = default;
};

// The host's state now; nothing when it cannot be read.
std::optional<HostState> readHostState() {
  HostAddressList host = ReadHostAddresses();
  if (host.error) return std::nullopt;
  constexpr std::uint32_t kUnusable = kTentativeAddress | kDadFailedAddress | kDeprecatedAddress;
  HostState state;
  for (const HostAddress& address : host.addresses) {
    if (!address.universeScope || (address.flags & kUnusable) != 0) continue;
    if (address.preferredLifetime == 0 || address.validLifetime == 0) continue;
    state.addresses.push_back({address.interfaceName, address.family, address.bytes,
                               address.prefixLength, address.flags, address.created});
  }
  std::sort(state.addresses.begin(), state.addresses.end());
  state.links = std::move(host.links);
  return state;
}

}  // namespace

struct AddressWatch::Impl {
  Impl(std::function<void()> onChange, AddressWatchTiming timing,
       std::function<void(const std::string&)> onStop);
  ~Impl();

  // Reads what is waiting on the socket; true when it held a notification of addresses or
  // links (or the kernel dropped notifications, which may have been such).
  bool drain();
  // Whether the host's state differs from the one last seen, which it then becomes. A state
  // that cannot be read counts as a change, and so does the next one read after it.
  bool stateChanged();
  // Ends the watch: why becomes its error and goes to onStop.
  void stop(const std::string& why);
  void run();

  const std::function<void()> onChange;
  const AddressWatchTiming timing;
  const std::function<void(const std::string&)> onStop;
  int socketFd = -1;
  int stopFd = -1;                     // an eventfd the destructor writes to
  std::optional<HostState> lastState;  // only the watch's thread uses it after the start
  std::thread thread;

  mutable std::mutex mu;
  tovra::Error error;  // Guarded by mu.
};

AddressWatch::Impl::Impl(std::function<void()> onChange, AddressWatchTiming timing,
                         std::function<void(const std::string&)> onStop)
    : onChange(std::move(onChange)), timing(timing), onStop(std::move(onStop)) {
  socketFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socketFd < 0) {
    error = SystemError("cannot open a netlink socket");
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (bind(socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    error = SystemError("cannot listen to address changes");
    return;
  }
  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    error = SystemError("cannot make an eventfd");
    return;
  }
  // Read after the socket listens, so that no change falls between the two.
  lastState = readHostState();
  thread = std::thread([this] { run(); });
}

AddressWatch::Impl::~Impl() {
  if (thread.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 only fails when the counter is full, which it never is here.
    (void)!write(stopFd, &one, sizeof one);
    thread.join();
  }
  if (stopFd >= 0) close(stopFd);
  if (socketFd >= 0) close(socketFd);
}

bool AddressWatch::Impl::drain() {
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    // MSG_TRUNC: the datagram's whole length, even when the buffer held less of it.
    const ssize_t got = recv(socketFd, buffer, sizeof buffer, MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's queue overflowed: notifications were lost, so assume a change.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: all read
    }
    // A datagram cut short lost notifications as an overflow does: assume a change.
    if (static_cast<std::size_t>(got) > sizeof buffer) {
      changed = true;
      continue;
    }
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (isChange(header)) changed = true;
    }
  }
}

bool AddressWatch::Impl::stateChanged() {
  std::optional<HostState> state = readHostState();
  const bool changed = !state || !lastState || *state != *lastState;
  lastState = std::move(state);
  return changed;
}

void AddressWatch::Impl::stop(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu);
    error = why;
  }
  if (onStop) onStop(why);
}

void AddressWatch::Impl::run() {
  std::optional<Clock::time_point> burstStart;  // set while a call is due
  Clock::time_point callAt;
  while (true) {
    int timeoutMs = -1;
    if (burstStart) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(callAt - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      stop(*SystemError("address notifications: poll"));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    bool notified = (fds[0].revents & POLLIN) != 0 && drain();
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // Reading the socket's error clears it. An overflow is the one error the socket lives
      // through: notifications were lost, which may have been changes.
      int socketError = 0;
      socklen_t size = sizeof socketError;
      if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) socketError = errno;
      if (socketError != ENOBUFS) {
        errno = socketError != 0 ? socketError : EIO;
        stop(*SystemError("address notifications"));
        return;
      }
      notified = true;
    }
    const Clock::time_point now = Clock::now();
    if (notified) {
      if (!burstStart) burstStart = now;
      callAt = std::min(now + timing.quiet, *burstStart + timing.maxDelay);
    }
    if (burstStart && Clock::now() >= callAt) {
      burstStart.reset();
      if (stateChanged()) onChange();
    }
  }
}

AddressWatch::AddressWatch(std::function<void()> onChange, AddressWatchTiming timing,
                           std::function<void(const std::string&)> onStop)
    : impl(std::make_unique<Impl>(std::move(onChange), timing, std::move(onStop))) {}

AddressWatch::~AddressWatch() = default;

tovra::Error AddressWatch::Error() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->error;
}

}  // namespace tovra
