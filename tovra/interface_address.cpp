#include "tovra/interface_address.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tovra/text.h"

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

Error dumpError(int code) {
  errno = code;
  return SystemError("netlink dump");
}

NetlinkDump dumpOnce(int fd, std::uint16_t type, std::uint16_t wantType, std::uint32_t seq,
                     std::vector<char>& buffer) {
  NetlinkDump out;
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
    out.error = SystemError("netlink send");
    return out;
  }
  while (!out.done && !out.error) {
    // With MSG_TRUNC recv answers the datagram's whole length, however much the buffer holds:
    // peeked first, the buffer grows to fit before the datagram is taken.
    ssize_t got = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (got > 0 && static_cast<std::size_t>(got) > buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
    }
    if (got >= 0) got = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = SystemError("netlink receive");
      return out;
    }
    const auto received = static_cast<std::size_t>(got);
    ReadDumpDatagram(std::span<const char>(buffer.data(), std::min(received, buffer.size())),
                     received, seq, wantType, out);
  }
  return out;
}

// A dump that was read whole and not interrupted by a change, tried a few times.
NetlinkDump dump(int fd, std::uint16_t type, std::uint16_t wantType, std::uint32_t& seq) {
  // A vector's storage is aligned for any fundamental type, so for nlmsghdr too.
  std::vector<char> buffer(32768);
  NetlinkDump result;
  for (int attempt = 0; attempt < 5; ++attempt) {
    result = dumpOnce(fd, type, wantType, ++seq, buffer);
    if (result.error || !result.incomplete) return result;
  }
  result.error = "netlink dump: the kernel's addresses kept changing while they were read";
  return result;
}

// The attributes after a message's fixed part of size fixed.
template <typename Visit>
void forEachAttribute(std::span<const char> payload, std::size_t fixed, Visit visit) {
  if (payload.size() < NLMSG_ALIGN(fixed)) return;
  auto* attribute = reinterpret_cast<const rtattr*>(payload.data() + NLMSG_ALIGN(fixed));
  // RTA_NEXT wants a modifiable int and a modifiable pointer.
  int left = static_cast<int>(payload.size() - NLMSG_ALIGN(fixed));
  auto* current = const_cast<rtattr*>(attribute);
  for (; RTA_OK(current, left); current = RTA_NEXT(current, left)) {
    visit(current->rta_type, RTA_DATA(current), RTA_PAYLOAD(current));
  }
}

// The links of a dump, by index.
std::map<int, HostLink> hostLinks(const NetlinkDump& links) {
  // IFF_LOWER_UP and IFF_DORMANT, which <net/if.h> does not name.
  constexpr std::uint32_t kLowerUp = 1u << 16;
  constexpr std::uint32_t kDormant = 1u << 17;
  constexpr std::uint32_t kStateFlags = IFF_UP | IFF_RUNNING | kLowerUp | kDormant;
  std::map<int, HostLink> out;
  for (const std::vector<char>& payload : links.messages) {
    if (payload.size() < sizeof(ifinfomsg)) continue;
    ifinfomsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    HostLink link;
    link.state = info.ifi_flags & kStateFlags;
    forEachAttribute(payload, sizeof(ifinfomsg), [&](int type, const void* data, std::size_t n) {
      if (type == IFLA_IFNAME && n > 0) {
        const char* text = static_cast<const char*>(data);
        link.name = std::string(text, strnlen(text, n));
      }
    });
    if (!link.name.empty()) out[info.ifi_index] = std::move(link);
  }
  return out;
}

}  // namespace

void ReadDumpDatagram(std::span<const char> datagram, std::size_t received, std::uint32_t seq,
                      std::uint16_t wantType, NetlinkDump& dump) {
  if (received > datagram.size()) {
    // The rest of the datagram is lost: reading what is left would miss addresses silently.
    dump.incomplete = true;
    return;
  }
  // NLMSG_NEXT wants a modifiable length and a header pointer; the datagram is only read.
  int left = static_cast<int>(datagram.size());
  for (auto* header = reinterpret_cast<nlmsghdr*>(const_cast<char*>(datagram.data()));
       NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != seq) continue;
    if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) dump.incomplete = true;
    if (header->nlmsg_type == NLMSG_DONE) {
      dump.done = true;
      // The end of a dump carries the dump's status: a negative errno when it failed part way.
      int status = 0;
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof status)) {
        std::memcpy(&status, NLMSG_DATA(header), sizeof status);
      }
      if (status < 0) dump.error = dumpError(-status);
      return;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      dump.done = true;
      nlmsgerr error{};
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
      }
      // An error message of error 0 is an acknowledgement; a dump ends in NLMSG_DONE instead.
      dump.error = dumpError(error.error < 0 ? -error.error : EPROTO);
      return;
    }
    if (header->nlmsg_type != wantType) continue;
    const char* data = static_cast<const char*>(NLMSG_DATA(header));
    dump.messages.emplace_back(data, data + NLMSG_PAYLOAD(header, 0));
  }
}

namespace {

// The name of the interface of index: from names, the link dump, else from the kernel.
std::string interfaceName(unsigned index, const std::map<int, std::string>& names) {
  const auto name = names.find(static_cast<int>(index));
  if (name != names.end()) return name->second;
  char text[IF_NAMESIZE] = {};
  return if_indextoname(index, text) != nullptr ? text : "";
}

// The address flags of the kernel's IFA_F_ bits.
std::uint32_t addressFlags(std::uint32_t kernelFlags, bool v4) {
  std::uint32_t flags = 0;
  // IFA_F_TEMPORARY and IFA_F_SECONDARY are one bit, read by family.
  if ((kernelFlags & IFA_F_SECONDARY) != 0) flags |= v4 ? kSecondaryAddress : kTemporaryAddress;
  if ((kernelFlags & IFA_F_DEPRECATED) != 0) flags |= kDeprecatedAddress;
  if ((kernelFlags & IFA_F_TENTATIVE) != 0) flags |= kTentativeAddress;
  if ((kernelFlags & IFA_F_DADFAILED) != 0) flags |= kDadFailedAddress;
  if ((kernelFlags & IFA_F_PERMANENT) != 0) flags |= kPermanentAddress;
  return flags;
}

}  // namespace

std::optional<HostAddress> ParseAddressMessage(std::span<const char> payload,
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
  address.interfaceName = interfaceName(message.ifa_index, names);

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

  address.flags |= addressFlags(kernelFlags, v4);
  return address;
}

HostAddressList ReadHostAddresses() {
  HostAddressList out;
  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.Get() < 0) {
    out.error = SystemError("cannot open a netlink socket");
    return out;
  }
  // A reply that stalls would stall the update run; the kernel answers at once or never.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::uint32_t seq = 0;
  const NetlinkDump links = dump(fd.Get(), RTM_GETLINK, RTM_NEWLINK, seq);
  if (links.error) {
    out.error = links.error;
    return out;
  }
  std::map<int, std::string> names;
  for (auto& [index, link] : hostLinks(links)) {
    names[index] = link.name;
    out.links.push_back(std::move(link));
  }
  const NetlinkDump addresses = dump(fd.Get(), RTM_GETADDR, RTM_NEWADDR, seq);
  if (addresses.error) {
    out.error = addresses.error;
    return out;
  }
  for (const std::vector<char>& payload : addresses.messages) {
    if (std::optional<HostAddress> address = ParseAddressMessage(payload, names)) {
      out.addresses.push_back(std::move(*address));
    }
  }
  // One memory for the whole process: every reading, whoever asks, tells it what is new.
  static FirstSightings sightings;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  sightings.Stamp(out.addresses,
                  std::max<std::uint64_t>(
                      1, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  return out;
}

namespace {

// The address of the family that the interface name of host publishes, whatever its link.
InterfaceIp chooseAddress(const std::string& name, IpFamily family, const HostAddressList& host) {
  const std::string prefix = "interface " + name + ": ";
  std::vector<HostAddress> own;
  for (const HostAddress& address : host.addresses) {
    if (address.interfaceName == name && address.family == family) own.push_back(address);
  }
  if (family == IpFamily::kV4) {
    const auto primary = std::find_if(own.begin(), own.end(), [](const HostAddress& address) {
      return IsPublicIpv4(address) && NonPublicKind(address).empty();
    });
    if (primary != own.end()) return InterfaceIp{AddressText(*primary), std::nullopt};
    const auto inside = std::find_if(own.begin(), own.end(), [](const HostAddress& address) {
      return (address.flags & kSecondaryAddress) == 0 && !NonPublicKind(address).empty();
    });
    if (inside == own.end()) return InterfaceIp{"", prefix + "no global IPv4 address"};
    return InterfaceIp{AddressText(*inside), std::nullopt, std::string(NonPublicKind(*inside))};
  }
  if (const std::optional<HostAddress> stable = ChooseStableIpv6(own)) {
    return InterfaceIp{AddressText(*stable), std::nullopt};
  }
  const std::optional<HostAddress> inside = ChoosePrivateIpv6(own);
  if (!inside) return InterfaceIp{"", prefix + "no stable global IPv6 address"};
  return InterfaceIp{AddressText(*inside), std::nullopt, std::string(NonPublicKind(*inside))};
}

}  // namespace

Error LinkDownReason(const HostLink& link) {
  constexpr std::uint32_t kLowerUp = 1u << 16;
  constexpr std::uint32_t kDormant = 1u << 17;
  if ((link.state & IFF_UP) == 0) return "link down (the interface is down)";
  if ((link.state & kLowerUp) == 0) return "link down (no carrier)";
  if ((link.state & kDormant) != 0) return "link down (operstate dormant)";
  if ((link.state & IFF_RUNNING) == 0) return "link down (operstate down)";
  return std::nullopt;
}

InterfaceIp ReadInterfaceAddress(const std::string& name, IpFamily family) {
  const std::string prefix = "interface " + name + ": ";
  const HostAddressList host = ReadHostAddresses();
  if (host.error) return InterfaceIp{"", prefix + *host.error};
  const auto link = std::find_if(host.links.begin(), host.links.end(),
                                 [&](const HostLink& link) { return link.name == name; });
  if (link == host.links.end()) return InterfaceIp{"", prefix + "no such interface"};
  InterfaceIp found = chooseAddress(name, family, host);
  // An address on a link without carrier (a cable out, where PPPoE would lose its address) is
  // no way in from the internet: it is held back, and the error says why.
  if (Error down = LinkDownReason(*link)) {
    InterfaceIp out{"", prefix + *down};
    if (!found.error) out.heldBack = found.ip;
    return out;
  }
  return found;
}

}  // namespace tovra
