#include "tovra/interface_address.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tovra {
namespace {

constexpr std::uint32_t kSeq = 7;

// Builds rtnetlink datagrams byte by byte, as the kernel lays them out.
class Datagram {
 public:
  // Starts a message; its fixed part and attributes follow until the next Message().
  Datagram& Message(std::uint16_t type, std::uint32_t seq = kSeq, std::uint16_t flags = 0) {
    start = bytes.size();
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags | NLM_F_MULTI;
    header.nlmsg_seq = seq;
    append(&header, sizeof header);
    return *this;
  }
  template <typename T>
  Datagram& Fixed(const T& value) {
    append(&value, sizeof value);
    return *this;
  }
  Datagram& Attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{};
    attribute.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    attribute.rta_type = type;
    append(&attribute, sizeof attribute);
    append(data, size);
    return *this;
  }
  // Sets the length of the message begun last; a length other than the true one lies.
  Datagram& End(std::optional<std::uint32_t> length = std::nullopt) {
    const auto size = static_cast<std::uint32_t>(bytes.size() - start);
    const std::uint32_t value = length.value_or(size);
    std::memcpy(bytes.data() + start, &value, sizeof value);
    return *this;
  }
  std::span<const char> Span() const { return {bytes.data(), bytes.size()}; }

 private:
  void append(const void* data, std::size_t size) {
    const char* from = static_cast<const char*>(data);
    bytes.insert(bytes.end(), from, from + size);
    bytes.resize(NLMSG_ALIGN(bytes.size()));
  }
  std::vector<char> bytes;
  std::size_t start = 0;
};

ifaddrmsg AddressHeader(std::uint8_t family, std::uint8_t prefixLength, std::uint8_t flags = 0,
                        std::uint8_t scope = RT_SCOPE_UNIVERSE, std::uint32_t index = 2) {
  ifaddrmsg message{};
  message.ifa_family = family;
  message.ifa_prefixlen = prefixLength;
  message.ifa_flags = flags;
  message.ifa_scope = scope;
  message.ifa_index = index;
  return message;
}

const std::uint8_t kV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const std::uint8_t kV4[4] = {192, 0, 2, 10};
const std::uint8_t kV4Peer[4] = {192, 0, 2, 1};

// The dump reader over datagrams as the kernel sends them, and as it must never take them.
TEST(ReadDumpDatagramTest, Table) {
  const ifaddrmsg v4 = AddressHeader(AF_INET, 24);
  const int failed = -EINTR;
  const nlmsgerr refused{-EPERM, {}};
  struct Case {
    const char* name;
    Datagram datagram;
    std::size_t extra;  // bytes the kernel had beyond the datagram (cut short)
    std::size_t wantMessages;
    bool wantDone;
    bool wantIncomplete;
    const char* wantError;
  } cases[] = {
      {"two addresses and the end",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(v4)
           .Attribute(IFA_ADDRESS, kV4, 4)
           .End()
           .Message(RTM_NEWADDR)
           .Fixed(v4)
           .Attribute(IFA_ADDRESS, kV4Peer, 4)
           .End()
           .Message(NLMSG_DONE)
           .Fixed(0)
           .End(),
       0, 2, true, false, ""},
      {"addresses without the end yet", Datagram().Message(RTM_NEWADDR).Fixed(v4).End(), 0, 1,
       false, false, ""},
      {"another request's messages are passed over",
       Datagram().Message(RTM_NEWADDR, 3).Fixed(v4).End().Message(NLMSG_DONE, 3).Fixed(0).End(), 0,
       0, false, false, ""},
      {"other message types are passed over",
       Datagram().Message(RTM_NEWLINK).Fixed(ifinfomsg{}).End(), 0, 0, false, false, ""},
      {"the end carrying an error is an error, not a complete list",
       Datagram().Message(RTM_NEWADDR).Fixed(v4).End().Message(NLMSG_DONE).Fixed(failed).End(), 0,
       1, true, false, "netlink dump: Interrupted system call"},
      {"an error message", Datagram().Message(NLMSG_ERROR).Fixed(refused).End(), 0, 0, true, false,
       "netlink dump: Operation not permitted"},
      {"an error message too short to hold its error",
       Datagram().Message(NLMSG_ERROR).Fixed(std::uint16_t{1}).End(), 0, 0, true, false,
       "netlink dump: Protocol error"},
      {"interrupted by a change: ask again",
       Datagram()
           .Message(RTM_NEWADDR, kSeq, NLM_F_DUMP_INTR)
           .Fixed(v4)
           .End()
           .Message(NLMSG_DONE)
           .Fixed(0)
           .End(),
       0, 1, true, true, ""},
      {"cut short: nothing of it is read, and the dump is read again",
       Datagram().Message(RTM_NEWADDR).Fixed(v4).End().Message(NLMSG_DONE).Fixed(0).End(), 100, 0,
       false, true, ""},
      {"a message longer than the datagram ends the reading",
       Datagram().Message(RTM_NEWADDR).Fixed(v4).End(4096), 0, 0, false, false, ""},
      {"a message shorter than its header ends the reading",
       Datagram().Message(RTM_NEWADDR).Fixed(v4).End(8).Message(NLMSG_DONE).Fixed(0).End(), 0, 0,
       false, false, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetlinkDump dump;
    const std::span<const char> datagram = c.datagram.Span();
    ReadDumpDatagram(datagram, datagram.size() + c.extra, kSeq, RTM_NEWADDR, dump);
    EXPECT_EQ(dump.messages.size(), c.wantMessages);
    EXPECT_EQ(dump.done, c.wantDone);
    EXPECT_EQ(dump.incomplete, c.wantIncomplete);
    EXPECT_EQ(dump.error.value_or(""), c.wantError);
  }
}

// The payload of one RTM_NEWADDR message (what follows its netlink header).
std::vector<char> Payload(const Datagram& datagram) {
  const std::span<const char> all = datagram.Span();
  return {all.begin() + NLMSG_HDRLEN, all.end()};
}

TEST(ParseAddressMessageTest, Table) {
  const std::map<int, std::string> names = {{2, "eth0"}, {3, "ppp0"}};
  const std::uint32_t allFlags = IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR;
  const ifa_cacheinfo cache{3600, 7200, 1234, 5678};
  struct Case {
    const char* name;
    Datagram datagram;
    const char* wantInterface;  // "" when no address is wanted
    std::size_t wantByte;       // an index into the bytes, and its value
    std::uint8_t wantValue;
    std::uint32_t wantFlags;
    bool wantUniverse;
  } cases[] = {
      {"IPv6 with its flags in IFA_FLAGS and its times",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_INET6, 64, 0))
           .Attribute(IFA_ADDRESS, kV6, 16)
           .Attribute(IFA_FLAGS, &allFlags, 4)
           .Attribute(IFA_CACHEINFO, &cache, sizeof cache)
           .End(),
       "eth0", 15, 0x10, kPermanentAddress, true},
      {"IPv6 temporary and deprecated in the old 8 bits",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_INET6, 64, IFA_F_TEMPORARY | IFA_F_DEPRECATED))
           .Attribute(IFA_ADDRESS, kV6, 16)
           .End(),
       "eth0", 0, 0x20, kTemporaryAddress | kDeprecatedAddress, true},
      {"IPv4 secondary, link scope",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_INET, 16, IFA_F_SECONDARY, RT_SCOPE_LINK))
           .Attribute(IFA_ADDRESS, kV4, 4)
           .End(),
       "eth0", 3, 10, kSecondaryAddress, false},
      {"point-to-point: IFA_LOCAL is ours, whichever comes first",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_INET, 32, 0, RT_SCOPE_UNIVERSE, 3))
           .Attribute(IFA_ADDRESS, kV4Peer, 4)
           .Attribute(IFA_LOCAL, kV4, 4)
           .End(),
       "ppp0", 3, 10, 0, true},
      {"an address of the wrong size is no address",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_INET6, 64))
           .Attribute(IFA_ADDRESS, kV4, 4)
           .End(),
       "", 0, 0, 0, true},
      {"another family is no address",
       Datagram()
           .Message(RTM_NEWADDR)
           .Fixed(AddressHeader(AF_PACKET, 0))
           .Attribute(IFA_ADDRESS, kV4, 4)
           .End(),
       "", 0, 0, 0, true},
      {"a payload shorter than its fixed part",
       Datagram().Message(RTM_NEWADDR).Fixed(std::uint16_t{AF_INET}).End(), "", 0, 0, 0, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> payload = Payload(c.datagram);
    const std::optional<HostAddress> address = ParseAddressMessage(payload, names);
    if (*c.wantInterface == '\0') {
      EXPECT_EQ(address, std::nullopt);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->interfaceName, c.wantInterface);
    EXPECT_EQ(address->bytes[c.wantByte], c.wantValue);
    EXPECT_EQ(address->flags, c.wantFlags);
    EXPECT_EQ(address->universeScope, c.wantUniverse);
  }
  const std::optional<HostAddress> first = ParseAddressMessage(Payload(cases[0].datagram), names);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->preferredLifetime, 3600u);
  EXPECT_EQ(first->validLifetime, 7200u);
  EXPECT_EQ(first->created, 1234u);
}

// An attribute whose length runs past the message is not read, nor anything after it.
TEST(ParseAddressMessageTest, AttributeLongerThanTheMessage) {
  Datagram datagram;
  datagram.Message(RTM_NEWADDR)
      .Fixed(AddressHeader(AF_INET6, 64))
      .Attribute(IFA_ADDRESS, kV6, 16)
      .End();
  std::vector<char> payload = Payload(datagram);
  rtattr attribute;
  std::memcpy(&attribute, payload.data() + NLMSG_ALIGN(sizeof(ifaddrmsg)), sizeof attribute);
  attribute.rta_len = 200;
  std::memcpy(payload.data() + NLMSG_ALIGN(sizeof(ifaddrmsg)), &attribute, sizeof attribute);
  EXPECT_EQ(ParseAddressMessage(payload, {}), std::nullopt);
}


// A link carries traffic when it is up with carrier and neither dormant nor down by its
// operstate; PPP and tunnels, whose operstate is unknown, are up.
TEST(LinkDownReasonTest, Table) {
  constexpr std::uint32_t kLowerUp = 1u << 16;
  constexpr std::uint32_t kDormant = 1u << 17;
  const struct {
    const char* name;
    std::uint32_t state;
    Error want;
  } cases[] = {
      {"up", IFF_UP | IFF_RUNNING | kLowerUp, std::nullopt},
      {"no carrier", IFF_UP, "link down (no carrier)"},
      {"operstate down", IFF_UP | kLowerUp, "link down (operstate down)"},
      {"dormant", IFF_UP | kLowerUp | kDormant, "link down (operstate dormant)"},
      {"set down", kLowerUp, "link down (the interface is down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkDownReason(HostLink{"eth1", c.state}), c.want);
  }
}

}  // namespace
}  // namespace tovra
