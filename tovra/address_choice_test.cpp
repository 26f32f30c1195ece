/*
 * Checks which of a host's addresses would be published, and the classification and text helpers
 * around that choice, from tables of literal addresses, so no real interface is read. In the IPv6
 * choice and match tests, short rows are expanded by MakeAddresses into HostAddress values, passed
 * to the function under test, and the result is turned back into text for comparison. An empty
 * string stands for "no address" both in the results and in the expected column. Most tests judge
 * each row by itself; the FirstSightings test is the exception, since its readings share one
 * object and have to run in the order listed.
 */
#include "tovra/address_choice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tovra {
namespace {

constexpr std::uint32_t kForever = kForeverLifetime;

// The tables fill these fields by position, so reordering them or inserting one in the middle
// changes the meaning of existing rows. A row that gives only ip and flags gets created and
// firstSeen of 0, like its neighbours, so among such rows of equal permanence only the
// lowest-address rule is left to decide.
struct AddressRow {
  const char* ip;
  std::uint32_t flags = 0;
  std::uint32_t preferred = kForever;
  std::uint32_t valid = kForever;
  const char* interfaceName = "eth0";
  int prefixLength = 64;
  std::uint32_t created = 0;  // hundredths of a second since boot
  std::uint64_t firstSeen = 0;
};

// Leaves universeScope at its default of true, because no row carries a scope.
std::vector<HostAddress> MakeAddresses(const std::vector<AddressRow>& rows) {
  std::vector<HostAddress> out;
  for (const AddressRow& row : rows) {
    HostAddress address;
    address.interfaceName = row.interfaceName;
    address.family = IpFamily::kV6;
    const std::optional<std::array<std::uint8_t, 16>> bytes = ParseIpv6Bytes(row.ip);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a vector. A row that fails to parse therefore still reaches the
    // output, with all-zero bytes, and the failure message names its text.
    EXPECT_TRUE(bytes) << row.ip;
    if (bytes) address.bytes = *bytes;
    address.prefixLength = row.prefixLength;
    address.flags = row.flags;
    address.preferredLifetime = row.preferred;
    address.validLifetime = row.valid;
    address.created = row.created;
    address.firstSeen = row.firstSeen;
    out.push_back(address);
  }
  return out;
}

// Runs the stable choice on one state and flattens "nothing qualifies" to an empty string, so that
// a table can state both outcomes in one column. The rows' own firstSeen values are used as
// written; no FirstSightings takes part.
std::string ChosenText(const std::vector<AddressRow>& rows) {
  const std::vector<HostAddress> addresses = MakeAddresses(rows);
  const std::optional<HostAddress> chosen = ChooseStableIpv6(addresses);
  return chosen ? AddressText(*chosen) : "";
}

// A dynamic address of eth0's /64, preferred for an hour and valid for two, created at created
// (hundredths of a second since boot) and first seen at firstSeen.
AddressRow Dynamic(const char* ip, std::uint32_t created, std::uint64_t firstSeen = 0) {
  // Flags of 0 leave out kPermanentAddress, which is what makes the row dynamic. Both lifetimes
  // are above 0, so the row is usable and only firstSeen, created and the address itself can rank
  // it.
  return {ip, 0, 3600, 7200, "eth0", 64, created, firstSeen};
}

struct ChoiceCase {
  const char* name;
  std::vector<AddressRow> addresses;
  const char* want;  // "" for none
};

// Each case in every order of its addresses: the choice depends on what the kernel reports for
// each, never on the order in which they were read.
TEST(ChooseStableIpv6Test, Table) {
  constexpr std::uint32_t kPermanent = kPermanentAddress;
  // The creation cases sit on both sides of the limit of 100: stamps 1099 and 1000 differ by 99
  // and count as equal, so the lower address wins, while 1100 and 1000 differ by 100 and the newer
  // wins. The distance is measured from the newest only: with 1160, 1080 and 1000, the second is
  // 80 away and stays, the third is 160 away and drops out. Across the wrap, 0x100 minus
  // 0xFFFFFF00 is 0x200, or 512, in 32 bits, so the small stamp is the newer; 0x10 minus
  // 0xFFFFFFF0 is 32, a tie.
  const ChoiceCase cases[] = {
      {"nothing at all", {}, ""},
      {"one permanent global", {{"2001:db8::10", kPermanent}}, "2001:db8::10"},
      {"one dynamic global", {{"2001:db8::10", 0, 3600, 7200}}, "2001:db8::10"},
      {"top of 2000::/3", {{"3fff:ffff::1", kPermanent}}, "3fff:ffff::1"},
      {"just above 2000::/3", {{"4000::1", kPermanent}}, ""},
      {"just below 2000::/3", {{"1fff:ffff::1", kPermanent}}, ""},
      {"loopback", {{"::1", kPermanent, kForever, kForever, "lo", 128}}, ""},
      {"link-local", {{"fe80::1", kPermanent}}, ""},
      {"unique-local fd00::/8", {{"fd12:3456::1", kPermanent}}, ""},
      {"unique-local fc00::/8", {{"fc00::1", kPermanent}}, ""},
      {"ipv4-mapped", {{"::ffff:1.2.3.4", kPermanent}}, ""},
      {"multicast", {{"ff02::1", kPermanent}}, ""},
      {"temporary only", {{"2001:db8::a1b2", kTemporaryAddress, 3600, 7200}}, ""},
      {"deprecated only", {{"2001:db8::20", kPermanent | kDeprecatedAddress, 0}}, ""},
      {"preferred lifetime over without the flag", {{"2001:db8::20", 0, 0, 7200}}, ""},
      {"valid lifetime over", {{"2001:db8::20", 0, 0, 0}}, ""},
      {"tentative only", {{"2001:db8::30", kPermanent | kTentativeAddress}}, ""},
      {"dad failed only", {{"2001:db8::40", kPermanent | kDadFailedAddress}}, ""},
      {"stable beside temporary, deprecated, tentative, ula and link-local",
       {{"2001:db8::1", kTemporaryAddress, 86000, 600000},
        {"2001:db8::2", kDeprecatedAddress, 0, 600},
        {"2001:db8::3", kTentativeAddress},
        {"2001:db8::4", kDadFailedAddress},
        {"fd00::5", kPermanent},
        {"fe80::6", kPermanent},
        {"2001:db8::99", 0, 3600, 7200}},
       "2001:db8::99"},
      {"permanent before dynamic with a longer lifetime",
       {{"2001:db8::5", 0, 86400, 86400}, {"2001:db8::9", kPermanent, 100, 100}},
       "2001:db8::9"},
      {"most recently created among dynamic, whatever the lifetimes left",
       {{"2001:db8::1", 0, 1800, 86400, "eth0", 64, 2000},
        {"2001:db8::2", 0, 3600, 3600, "eth0", 64, 1000}},
       "2001:db8::1"},
      {"permanent before a more recently created dynamic",
       {{"2001:db8::1", 0, 3600, 3600, "eth0", 64, 9000},
        {"2001:db8::2", kPermanent, kForever, kForever, "eth0", 64, 10}},
       "2001:db8::2"},
      {"valid lifetime does not decide",
       {{"2001:db8::1", 0, 3600, 7200}, {"2001:db8::2", 0, 3600, 999999}},
       "2001:db8::1"},
      {"a forever lifetime does not decide",
       {{"2001:db8::1", kPermanent, 999999, 999999}, {"2001:db8::2", kPermanent}},
       "2001:db8::1"},
      {"lowest of dynamic addresses created at once",
       {{"2001:db8::7", 0, 3600, 3600},
        {"2001:db8::3", 0, 3600, 3600},
        {"2001:db8::5", 0, 3600, 3600},
        {"2001:db8::1", kTemporaryAddress, 3600, 3600}},
       "2001:db8::3"},
      {"most recently created across the creation count's wrap",
       {Dynamic("2001:db8::1", 0xFFFFFF00), Dynamic("2001:db8::2", 0x100)},
       "2001:db8::2"},
      {"created within a second of each other: lowest address",
       {Dynamic("2001:db8:b::10", 1099), Dynamic("2001:db8:a::10", 1000)},
       "2001:db8:a::10"},
      {"created a second apart: the newer",
       {Dynamic("2001:db8:b::10", 1100), Dynamic("2001:db8:a::10", 1000)},
       "2001:db8:b::10"},
      {"within a second of the newest, not of each other: lowest of those",
       {Dynamic("2001:db8:c::10", 1160), Dynamic("2001:db8:b::10", 1080),
        Dynamic("2001:db8:a::10", 1000)},
       "2001:db8:b::10"},
      // ::7 newest, ::5 within a second of it, ::3 not: ::5.
      {"within a second of the newest, beside a temporary one created later",
       {{"2001:db8::7", 0, 3600, 3600, "eth0", 64, 1160},
        {"2001:db8::3", 0, 3600, 3600, "eth0", 64, 1000},
        {"2001:db8::5", 0, 3600, 3600, "eth0", 64, 1080},
        {"2001:db8::1", kTemporaryAddress, 3600, 3600, "eth0", 64, 1200}},
       "2001:db8::5"},
      {"within a second across the wrap",
       {Dynamic("2001:db8:b::10", 0x10), Dynamic("2001:db8:a::10", 0xFFFFFFF0)},
       "2001:db8:a::10"},
      {"seen later before created later",
       {Dynamic("2001:db8::1", 9000, 500), Dynamic("2001:db8::2", 100, 700)},
       "2001:db8::2"},
      {"permanent before seen later",
       {Dynamic("2001:db8::1", 9000, 700),
        {"2001:db8::2", kPermanent, kForever, kForever, "eth0", 64, 100, 0}},
       "2001:db8::2"},
      {"tie: lowest address",
       {{"2001:db8::20", kPermanent}, {"2001:db8::3", kPermanent}, {"2001:db8::10", kPermanent}},
       "2001:db8::3"},
      {"tie: compared as numbers, not text",
       {{"2001:db8::a", kPermanent}, {"2001:db8::9", kPermanent}},
       "2001:db8::9"},
      {"tie across prefixes",
       {{"2a00:1::1", kPermanent}, {"2001:db8:ffff::1", kPermanent}},
       "2001:db8:ffff::1"},
  };
  // Turning one side into a std::string makes this compare characters; comparing two const char*
  // would compare pointers. The sort and next_permutation below must share this one ordering. Rows
  // with equal ip would count as interchangeable and their swapped orders would be skipped, so the
  // addresses within a case need to differ.
  const auto byText = [](const AddressRow& a, const AddressRow& b) {
    return std::string(a.ip) < b.ip;
  };
  for (const ChoiceCase& c : cases) {
    std::vector<AddressRow> rows = c.addresses;
    // next_permutation returns false once it has passed the last ordering, so starting from the
    // sorted one is what makes the loop reach every order. A start in the middle would leave the
    // earlier orders untested.
    std::sort(rows.begin(), rows.end(), byText);
    // The body runs before the first permutation step, so the case with no addresses is still
    // checked once. The cost grows as a factorial: the case with seven rows already takes 5040
    // rounds.
    do {
      EXPECT_EQ(ChosenText(rows), c.want) << c.name;
    } while (std::next_permutation(rows.begin(), rows.end(), byText));
  }
}

// The choice over successive kernel states, as the kernel reports them after each router
// advertisement or change: what is published must follow the state alone.
TEST(ChooseStableIpv6Test, SuccessiveKernelStates) {
  // Prefix A's address was created at 10 s after boot, B's at 20 s, C's at 30 s.
  auto a = [](std::uint32_t preferred, std::uint32_t flags = 0) {
    // Only the preferred lifetime and the flags vary from state to state; created stays fixed, as
    // it does when a router refreshes an address. The valid lifetime can stay at 7200 even beside
    // a preferred one of 14400, since the choice asks only whether each is above 0.
    return AddressRow{"2001:db8:a::1", flags, preferred, 7200, "eth0", 64, 1000};
  };
  // The three creation stamps are 1000 apart, well beyond the 100 that counts as the same moment,
  // so the lowest-address rule never settles a contest between these prefixes.
  auto b = [](std::uint32_t preferred, std::uint32_t flags = 0) {
    return AddressRow{"2001:db8:b::1", flags, preferred, 7200, "eth0", 64, 2000};
  };
  auto c = [](std::uint32_t preferred, std::uint32_t flags = 0) {
    return AddressRow{"2001:db8:c::1", flags, preferred, 7200, "eth0", 64, 3000};
  };
  // Created after B's stable address (2500 against 2000), so it would win on age if temporary
  // addresses were not removed before the ordering starts.
  const AddressRow bTemporary{"2001:db8:b::7e", kTemporaryAddress, 3600, 7200, "eth0", 64, 2500};
  // The oldest stamp of all the rows here, so it can beat A and C only through its permanent flag.
  const AddressRow staticAddress{
      "2001:db8:5::1", kPermanentAddress, kForever, kForever, "eth0", 64, 500};
  // One full set of addresses at a moment, with the address expected from that set alone.
  struct Step {
    std::vector<AddressRow> state;
    const char* want;
  };
  // A state lists everything present, so an address missing from the next state has been removed.
  // In the tentative case, C is filtered out by its flag and A stays; once the flag is gone, C's
  // stamp of 3000 beats A's 1000. In the deprecated case, B wins again as soon as it is usable,
  // because no memory of the earlier choice holds the result on A.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two prefixes refreshed in turn: the record does not move",
       {{{a(3600), b(3000)}, "2001:db8:b::1"},
        {{a(14400), b(2990)}, "2001:db8:b::1"},
        {{a(14390), b(14400)}, "2001:db8:b::1"},
        {{a(14400), b(14390)}, "2001:db8:b::1"},
        {{b(14400), a(14400)}, "2001:db8:b::1"}}},
      {"a new prefix while the old one is still preferred: the record moves once it is usable",
       {{{a(3600)}, "2001:db8:a::1"},
        {{a(3590), c(3600, kTentativeAddress)}, "2001:db8:a::1"},
        {{a(3580), c(3600)}, "2001:db8:c::1"},
        {{a(14400), c(3590)}, "2001:db8:c::1"}}},
      {"the published address deprecated",
       {{{a(3600), b(3600)}, "2001:db8:b::1"},
        {{a(3600), b(0, kDeprecatedAddress)}, "2001:db8:a::1"},
        {{a(3600), b(3600)}, "2001:db8:b::1"}}},
      {"the published address removed",
       {{{a(3600), b(3600)}, "2001:db8:b::1"}, {{a(3600)}, "2001:db8:a::1"}}},
      {"the published prefix left with a temporary address only",
       {{{a(3600), b(3600), bTemporary}, "2001:db8:b::1"},
        {{a(3600), bTemporary}, "2001:db8:a::1"}}},
      {"the last usable address gone",
       {{{a(3600)}, "2001:db8:a::1"}, {{a(0, kDeprecatedAddress)}, ""}}},
      {"a static address keeps its priority",
       {{{staticAddress, a(3600)}, "2001:db8:5::1"},
        {{staticAddress, a(3600), c(3600)}, "2001:db8:5::1"},
        {{a(3600), c(3600)}, "2001:db8:c::1"}}},
      {"the same state after a restart, in another order: the same choice",
       {{{a(3600), b(1200), c(60)}, "2001:db8:c::1"},
        {{c(60), a(3600), b(1200)}, "2001:db8:c::1"},
        {{b(1200), c(60), a(3600)}, "2001:db8:c::1"}}},
  };
  // Within this loop c is the case and hides the lambda c used to build the table.
  for (const auto& c : cases) {
    // Every state is converted and judged from scratch, and firstSeen stays 0 throughout, so the
    // creation stamps do the ordering. Index plus one in the message counts the states from 1.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(ChosenText(c.steps[i].state), c.steps[i].want) << c.name << ", state " << i + 1;
    }
  }
}

// Successive readings of the host's addresses through one FirstSightings, with the kernel's
// creation count near its wrap: an address that appears while tovra runs is the newest whatever
// its count says, and the addresses of the first reading are ordered by the count, wrap and all.
TEST(FirstSightingsTest, NewestAcrossTheCountsWrap) {
  // Stamp of a dynamic row made shortly before the 32-bit count restarts: b's 0x200 minus this is
  // 0x300, or 768, so b is the newer although its number is smaller.
  const AddressRow a = Dynamic("2001:db8:a::1", 0xFFFFFF00);  // before the wrap
  const AddressRow b = Dynamic("2001:db8:b::1", 0x00000200);  // after it
  const AddressRow c = Dynamic("2001:db8:c::1", 0x00000100);  // a little older count than b's
  const AddressRow d = Dynamic("2001:db8:d::1", 0xFFFFFFF0);
  const AddressRow e = Dynamic("2001:db8:e::1", 0x00000080);  // 1.44 s after d
  // The sequence depends on its order. The first reading stamps a and b with 0; c gets 4000 in the
  // third, keeps it in the fourth, loses it by being absent from the fifth and gets 7000 in the
  // sixth. Then d and e both get 8000, and e wins because its count is 144 ahead of d's, past the
  // limit of 100. In the last reading e keeps 8000, so it still leads c.
  const struct {
    std::vector<AddressRow> reading;
    const char* want;
  } steps[] = {
      {{a, b}, "2001:db8:b::1"},           // at start: the count decides, across its wrap
      {{a, b}, "2001:db8:b::1"},           // nothing new
      {{a, b, c}, "2001:db8:c::1"},        // c appears: newer than b, whatever its count
      {{b, a, c}, "2001:db8:c::1"},        // another order, the same choice
      {{a, b}, "2001:db8:b::1"},           // c gone
      {{a, b, c}, "2001:db8:c::1"},        // c back: new again
      {{a, b, c, d, e}, "2001:db8:e::1"},  // d and e seen at once: the count across its wrap
      {{a, b, c, e}, "2001:db8:e::1"},
  };
  // One object for all readings: it holds what the previous reading contained and whether a first
  // reading has happened. Creating it inside the loop would make each reading a first one, with
  // firstSeen 0 for all.
  FirstSightings sightings;
  std::uint64_t now = 1000;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // A fresh conversion sets firstSeen back to 0 each time, so whatever carries over between
    // readings comes from sightings. It is not const because Stamp writes into the elements.
    std::vector<HostAddress> reading = MakeAddresses(steps[i].reading);
    // Stamping has to come before the choice, which reads firstSeen. The clock is raised before it
    // is passed, so the readings get 2000, 3000 and so on: above 0, which is kept for the first
    // reading, and growing, so that later arrivals rank as newer.
    sightings.Stamp(reading, now += 1000);
    const std::optional<HostAddress> chosen = ChooseStableIpv6(reading);
    EXPECT_EQ(chosen ? AddressText(*chosen) : "", steps[i].want) << "reading " << i + 1;
  }
}

TEST(NonPublicKindTest, Table) {
  // These texts are compared in full, so a change of wording in NonPublicKind has to be made here
  // as well.
  const char* const kPrivate10 = "a private address (10.0.0.0/8)";
  const char* const kPrivate172 = "a private address (172.16.0.0/12)";
  const char* const kPrivate192 = "a private address (192.168.0.0/16)";
  const char* const kShared = "a shared address of carrier-grade NAT (100.64.0.0/10)";
  const char* const kLoopback4 = "a loopback address (127.0.0.0/8)";
  const char* const kLinkLocal4 = "a link-local address (169.254.0.0/16)";
  const char* const kUniqueLocal = "a unique local address (fc00::/7)";
  const char* const kLinkLocal6 = "a link-local address (fe80::/10)";
  const struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"203.0.113.7", ""},
      {"9.255.255.255", ""},
      {"10.0.0.0", kPrivate10},
      {"10.255.255.255", kPrivate10},
      {"11.0.0.0", ""},
      {"172.15.255.255", ""},
      {"172.16.0.0", kPrivate172},
      {"172.31.255.255", kPrivate172},
      {"172.32.0.0", ""},
      {"192.167.255.255", ""},
      {"192.168.0.1", kPrivate192},
      {"192.168.255.255", kPrivate192},
      {"192.169.0.0", ""},
      {"100.63.255.255", ""},
      {"100.64.0.0", kShared},
      {"100.100.1.2", kShared},
      {"100.127.255.255", kShared},
      {"100.128.0.0", ""},
      {"126.255.255.255", ""},
      {"127.0.0.1", kLoopback4},
      {"127.255.255.254", kLoopback4},
      {"128.0.0.0", ""},
      {"169.253.255.255", ""},
      {"169.254.0.1", kLinkLocal4},
      {"169.254.255.255", kLinkLocal4},
      {"169.255.0.0", ""},
      {"2001:db8::1", ""},
      {"2400:3200::1", ""},
      {"::1", "the loopback address (::1)"},
      {"::2", ""},
      {"fbff:ffff::1", ""},
      {"fc00::1", kUniqueLocal},
      {"fd12:3456::1", kUniqueLocal},
      {"fdff:ffff:ffff:ffff::1", kUniqueLocal},
      {"fe00::1", ""},
      {"fe80::1", kLinkLocal6},
      {"febf:ffff::1", kLinkLocal6},
      {"fec0::1", ""},
  };
  for (const auto& c : cases) {
    HostAddress address;
    const std::string ip = c.ip;
    // A colon appears in every IPv6 text and in no dotted IPv4 one, so it tells the families
    // apart. The other branch relies on HostAddress defaulting to IPv6.
    if (ip.find(':') == std::string::npos) {
      address.family = IpFamily::kV4;
      in_addr v4{};
      ASSERT_EQ(inet_pton(AF_INET, c.ip, &v4), 1) << c.ip;
      // inet_pton stores the address in network order, which is the order bytes uses, so the four
      // bytes are copied as they are; converting to host order first would reverse them on a
      // little-endian machine.
      std::memcpy(address.bytes.data(), &v4, 4);
    } else {
      // value() throws when the text does not parse, so a mistyped row fails the test and is not
      // judged as all zeros.
      address.bytes = ParseIpv6Bytes(c.ip).value();
    }
    // Flags, lifetimes and scope keep their defaults, because the answer depends on family and
    // bytes alone.
    EXPECT_EQ(NonPublicKind(address), c.want) << c.ip;
  }
}

TEST(ChoosePrivateIpv6Test, Table) {
  constexpr std::uint32_t kPermanent = kPermanentAddress;
  // A global address is left out of this pool even when it is permanent, so the mixed row yields
  // fd00::1. In the last row 500 minus 0xFFFFFFFF is 501 in 32 bits: fd00:b::1 is the newer by
  // more than the limit, whereas a plain comparison of the stamps would pick fd00:a::1.
  const ChoiceCase cases[] = {
      {"nothing at all", {}, ""},
      {"a global address is not private", {{"2001:db8::1", kPermanent}}, ""},
      {"unique-local", {{"2001:db8::1", kPermanent}, {"fd00::1", kPermanent}}, "fd00::1"},
      {"loopback", {{"::1", kPermanent, kForever, kForever, "lo", 128}}, "::1"},
      {"link-local never", {{"fe80::1", kPermanent}}, ""},
      {"temporary unique-local never", {{"fd00::7e", kTemporaryAddress, 3600, 7200}}, ""},
      {"deprecated unique-local never", {{"fd00::5", kDeprecatedAddress, 0, 7200}}, ""},
      {"the newest of two unique-local prefixes",
       {{"fd00:a::1", 0, 3600, 7200, "eth0", 64, 0xFFFFFFFF},
        {"fd00:b::1", 0, 3600, 7200, "eth0", 64, 500}},
       "fd00:b::1"},
  };
  // Each case runs once, in the order written; trying all orders is left to the stable-choice
  // table, as both choices share the same ordering code.
  for (const ChoiceCase& c : cases) {
    const std::vector<HostAddress> addresses = MakeAddresses(c.addresses);
    const std::optional<HostAddress> chosen = ChoosePrivateIpv6(addresses);
    EXPECT_EQ(chosen ? AddressText(*chosen) : "", c.want) << c.name;
  }
}

TEST(IsPublicIpv4Test, Table) {
  struct {
    std::array<std::uint8_t, 4> ip;
    bool universeScope;
    std::uint32_t flags;
    bool want;
  } const cases[] = {
      {{203, 0, 113, 7}, true, 0, true},
      {{192, 168, 1, 2}, true, 0, true},  // the user named the interface: a NAT's inside
      {{169, 254, 7, 7}, true, 0, false},
      {{169, 254, 0, 0}, true, 0, false},
      {{169, 253, 255, 255}, true, 0, true},
      {{169, 255, 0, 1}, true, 0, true},
      {{127, 0, 0, 1}, false, 0, false},
      {{10, 1, 1, 1}, false, 0, false},  // link scope, as "ip addr add ... scope link" makes
      {{203, 0, 113, 8}, true, kSecondaryAddress, false},
  };
  for (const auto& c : cases) {
    HostAddress address;
    address.family = IpFamily::kV4;
    // Fills the first four bytes, where IPv4 is kept; the other twelve stay zero.
    std::copy(c.ip.begin(), c.ip.end(), address.bytes.begin());
    address.universeScope = c.universeScope;
    address.flags = c.flags;
    EXPECT_EQ(IsPublicIpv4(address), c.want) << AddressText(address);
  }
}

// When temporary is false, no match is expected at all and want is not read. When it is true, an
// empty want means a match whose stable part is absent, which is a different result.
struct TemporaryCase {
  const char* name;
  const char* seen;  // what the echo service answered
  bool temporary;    // whether it is one of the host's temporary addresses
  const char* want;  // the stable address to publish instead; "" for none
};

TEST(MatchTemporaryAddressTest, Table) {
  // The interfaces share a /64 on purpose, so a lookup by prefix alone could return the wrong
  // interface's address. The row with prefix length 48 shows that the grouping compares the first
  // eight bytes and ignores prefixLength.
  const std::vector<HostAddress> host = MakeAddresses({
      // eth0: two prefixes, each with a temporary address.
      {"2001:db8:1::10", kPermanentAddress},
      {"2001:db8:1::5", 0, 1800, 7200},
      {"2001:db8:1::aaaa", kTemporaryAddress, 3600, 7200},
      {"2001:db8:1::bbbb", kTemporaryAddress | kDeprecatedAddress, 0, 7200},
      {"2001:db8:1::20", kDeprecatedAddress, 0, 7200},
      {"2001:db8:2::cccc", kTemporaryAddress, 3600, 7200},
      {"2001:db8:2::30", 0, 3600, 7200, "eth0", 48},
      // wlan0: the same /64 as eth0's first prefix, and a prefix with no stable address.
      {"2001:db8:1::40", kPermanentAddress, kForever, kForever, "wlan0"},
      {"2001:db8:1::dddd", kTemporaryAddress, 3600, 7200, "wlan0"},
      {"2001:db8:3::eeee", kTemporaryAddress, 3600, 7200, "wlan0"},
      {"2001:db8:3::50", kDeprecatedAddress, 0, 7200, "wlan0"},
  });
  // For 2001:db8:1::aaaa the candidates are eth0's addresses in that /64. Temporary and deprecated
  // ones drop out, leaving ::10 and ::5, and ::10 wins by being permanent although ::5 is lower.
  // For 2001:db8:3::eeee the one non-temporary neighbour is deprecated, so nothing stable remains.
  const TemporaryCase cases[] = {
      {"temporary with a permanent stable address", "2001:db8:1::aaaa", true, "2001:db8:1::10"},
      {"deprecated temporary is still the host's", "2001:db8:1::bbbb", true, "2001:db8:1::10"},
      {"other prefix, a /48 stable address inside the /64", "2001:db8:2::cccc", true,
       "2001:db8:2::30"},
      {"same /64 on another interface: that interface's", "2001:db8:1::dddd", true,
       "2001:db8:1::40"},
      {"no stable address in the /64", "2001:db8:3::eeee", true, ""},
      {"a stable address of the host", "2001:db8:1::10", false, ""},
      {"a deprecated non-temporary address", "2001:db8:1::20", false, ""},
      {"not the host's at all (a NAT or a proxy)", "2001:db8:9::1", false, ""},
  };
  for (const TemporaryCase& c : cases) {
    const std::optional<std::array<std::uint8_t, 16>> seen = ParseIpv6Bytes(c.seen);
    // Has to stop the test, since the next statement dereferences seen.
    ASSERT_TRUE(seen) << c.name;
    const std::optional<TemporaryMatch> match = MatchTemporaryAddress(*seen, host);
    ASSERT_EQ(match.has_value(), c.temporary) << c.name;
    // Reached without a match only where none was expected, because the assertion above has
    // already compared the two.
    if (!match) continue;
    // Compares text, so the seen column must be in the canonical form that AddressText produces.
    EXPECT_EQ(AddressText(match->temporary), c.seen) << c.name;
    EXPECT_EQ(match->stable ? AddressText(*match->stable) : "", c.want) << c.name;
  }
}

TEST(AddressTextTest, CanonicalForms) {
  // The first row has two zero runs of equal length: the first one is shortened, and the digits
  // become lower case without leading zeros. In the second, a single zero group stays "0" and is
  // not turned into "::". The third has family kV6, yet its IPv4-mapped bytes come out as plain
  // IPv4 text.
  struct {
    IpFamily family;
    const char* in;
    const char* want;
  } const cases[] = {
      {IpFamily::kV6, "2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {IpFamily::kV6, "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {IpFamily::kV6, "::ffff:1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    HostAddress address;
    address.family = c.family;
    address.bytes = ParseIpv6Bytes(c.in).value();
    EXPECT_EQ(AddressText(address), c.want) << c.in;
  }
  HostAddress v4;
  v4.family = IpFamily::kV4;
  // The remaining twelve bytes become zero; with family kV4 just the first four are read for the
  // text.
  v4.bytes = {192, 0, 2, 7};
  EXPECT_EQ(AddressText(v4), "192.0.2.7");
}

}  // namespace
}  // namespace tovra
