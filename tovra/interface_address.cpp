#include "tovra/interface_address.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace tovra {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd; }

 private:
  const int fd;
};

// A whole dump: the payloads of its messages of type wantType, or an error.
struct Dump {
  std::vector<std::vector<char>> messages;
  Error error;
  bool interrupted = false;  // the set changed while it was dumped: ask again
};

Error systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Dump dumpOnce(int fd, std::uint16_t type, std::uint16_t wantType, std::uint32_t seq) {
  Dump out;
  struct {
    nlmsghdr header;
    // ifaddrmsg and ifinfomsg both start with the family, and are each at most this long.
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len =
      NLMSG_LENGTH(type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(ifinfomsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    out.error = systemError("netlink send");
    return out;
  }

  // Messages are aligned to 4 bytes; the buffer must be at least as aligned as nlmsghdr.
  alignas(nlmsghdr) static thread_local char buffer[32768];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = systemError("netlink receive");
      return out;
    }
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != seq) continue;
      if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) out.interrupted = true;
      if (header->nlmsg_type == NLMSG_DONE) return out;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        errno = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
        out.error = systemError("netlink dump");
        return out;
      }
      if (header->nlmsg_type != wantType) continue;
      const char* data = static_cast<const char*>(NLMSG_DATA(header));
      out.messages.emplace_back(data, data + NLMSG_PAYLOAD(header, 0));
    }
  }
}

// A dump that was not interrupted by a change, tried a few times.
Dump dump(int fd, std::uint16_t type, std::uint16_t wantType, std::uint32_t& seq) {
  Dump result;
  for (int attempt = 0; attempt < 5; ++attempt) {
    result = dumpOnce(fd, type, wantType, ++seq);
    if (result.error || !result.interrupted) return result;
  }
  return result;  // still changing: take the last picture rather than none
}

// The attributes after a message's fixed part of size fixed.
template <typename Visit>
void forEachAttribute(const std::vector<char>& payload, std::size_t fixed, Visit visit) {
  if (payload.size() < NLMSG_ALIGN(fixed)) return;
  auto* attribute = reinterpret_cast<const rtattr*>(payload.data() + NLMSG_ALIGN(fixed));
  // RTA_NEXT wants a modifiable int and a modifiable pointer.
  int left = static_cast<int>(payload.size() - NLMSG_ALIGN(fixed));
  auto* current = const_cast<rtattr*>(attribute);
  for (; RTA_OK(current, left); current = RTA_NEXT(current, left)) {
    visit(current->rta_type, RTA_DATA(current), RTA_PAYLOAD(current));
  }
}

std::map<int, std::string> linkNames(const Dump& links) {
  std::map<int, std::string> names;
  for (const std::vector<char>& payload : links.messages) {
    if (payload.size() < sizeof(ifinfomsg)) continue;
    ifinfomsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    forEachAttribute(payload, sizeof(ifinfomsg), [&](int type, const void* data, std::size_t n) {
      if (type == IFLA_IFNAME && n > 0) {
        const char* text = static_cast<const char*>(data);
        names[info.ifi_index] = std::string(text, strnlen(text, n));
      }
    });
  }
  return names;
}

std::optional<HostAddress> parseAddress(const std::vector<char>& payload,
                                        const std::map<int, std::string>& names) {
  if (payload.size() < sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg message;
  std::memcpy(&message, payload.data(), sizeof message);
  if (message.ifa_family != AF_INET && message.ifa_family != AF_INET6) return std::nullopt;
  const bool v4 = message.ifa_family == AF_INET;
  const std::size_t size = v4 ? 4 : 16;

  HostAddress address;
  address.family = v4 ? IpFamily::kV4 : IpFamily::kV6;
  address.prefixLength = message.ifa_prefixlen;
  address.universeScope = message.ifa_scope == RT_SCOPE_UNIVERSE;
  const auto name = names.find(static_cast<int>(message.ifa_index));
  if (name != names.end()) {
    address.interfaceName = name->second;
  } else {
    char text[IF_NAMESIZE] = {};
    if (if_indextoname(message.ifa_index, text) != nullptr) address.interfaceName = text;
  }

  std::uint32_t kernelFlags = message.ifa_flags;
  bool haveLocal = false;
  bool haveAddress = false;
  forEachAttribute(payload, sizeof(ifaddrmsg), [&](int type, const void* data, std::size_t n) {
    switch (type) {
      case IFA_LOCAL:
        // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
        if (n == size) {
          std::memcpy(address.bytes.data(), data, size);
          haveLocal = true;
        }
        break;
      case IFA_ADDRESS:
        if (n == size && !haveLocal) {
          std::memcpy(address.bytes.data(), data, size);
          haveAddress = true;
        }
        break;
      case IFA_FLAGS:  // all 32 bits; ifa_flags holds only the low 8
        if (n == sizeof(std::uint32_t)) std::memcpy(&kernelFlags, data, n);
        break;
      case IFA_CACHEINFO:
        if (n >= sizeof(ifa_cacheinfo)) {
          ifa_cacheinfo info;
          std::memcpy(&info, data, sizeof info);
          address.preferredLifetime = info.ifa_prefered;
          address.validLifetime = info.ifa_valid;
          address.created = info.cstamp;
        }
        break;
      default:
        break;
    }
  });
  if (!haveLocal && !haveAddress) return std::nullopt;

  // IFA_F_TEMPORARY and IFA_F_SECONDARY are one bit, read by family.
  if ((kernelFlags & IFA_F_SECONDARY) != 0) {
    address.flags |= v4 ? kSecondaryAddress : kTemporaryAddress;
  }
  if ((kernelFlags & IFA_F_DEPRECATED) != 0) address.flags |= kDeprecatedAddress;
  if ((kernelFlags & IFA_F_TENTATIVE) != 0) address.flags |= kTentativeAddress;
  if ((kernelFlags & IFA_F_DADFAILED) != 0) address.flags |= kDadFailedAddress;
  if ((kernelFlags & IFA_F_PERMANENT) != 0) address.flags |= kPermanentAddress;
  return address;
}

}  // namespace

HostAddressList ReadHostAddresses() {
  HostAddressList out;
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.Get() < 0) {
    out.error = systemError("cannot open a netlink socket");
    return out;
  }
  // A reply that stalls would stall the update run; the kernel answers at once or never.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::uint32_t seq = 0;
  const Dump links = dump(fd.Get(), RTM_GETLINK, RTM_NEWLINK, seq);
  if (links.error) {
    out.error = links.error;
    return out;
  }
  const std::map<int, std::string> names = linkNames(links);
  const Dump addresses = dump(fd.Get(), RTM_GETADDR, RTM_NEWADDR, seq);
  if (addresses.error) {
    out.error = addresses.error;
    return out;
  }
  for (const auto& [index, name] : names) out.interfaces.push_back(name);
  for (const std::vector<char>& payload : addresses.messages) {
    if (std::optional<HostAddress> address = parseAddress(payload, names)) {
      out.addresses.push_back(std::move(*address));
    }
  }
  return out;
}

InterfaceIp ReadInterfaceAddress(const std::string& name, IpFamily family) {
  const std::string prefix = "interface " + name + ": ";
  HostAddressList host = ReadHostAddresses();
  if (host.error) return InterfaceIp{"", prefix + *host.error};
  if (std::find(host.interfaces.begin(), host.interfaces.end(), name) == host.interfaces.end()) {
    return InterfaceIp{"", prefix + "no such interface"};
  }
  std::vector<HostAddress> own;
  for (HostAddress& address : host.addresses) {
    if (address.interfaceName == name && address.family == family) own.push_back(address);
  }
  if (family == IpFamily::kV4) {
    const auto primary = std::find_if(own.begin(), own.end(), IsPublicIpv4);
    if (primary == own.end()) return InterfaceIp{"", prefix + "no global IPv4 address"};
    return InterfaceIp{AddressText(*primary), std::nullopt};
  }
  const std::optional<HostAddress> stable = ChooseStableIpv6(own);
  if (!stable) return InterfaceIp{"", prefix + "no stable global IPv6 address"};
  return InterfaceIp{AddressText(*stable), std::nullopt};
}

}  // namespace tovra
