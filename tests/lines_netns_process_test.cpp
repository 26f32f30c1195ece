// The service as a process keeping records of one name on DNSPod lines and as an address set,
// against the fake of either API, in a network namespace of the test's own: two uplinks, up1
// and up2, each with a public-looking address of a documentation range. Each section touches
// only the records of its name, type and line; a set follows its interfaces as they lose their
// addresses, and no call ever writes a value a record holds already. The fakes listen on the
// namespace's own loopback only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fake_api.h"
#include "tests/local_service.h"
#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/request_stall.h"

namespace tovra::test {
namespace {

using Addresses = std::vector<std::string>;

constexpr char kUp1[] = "203.0.113.1";
constexpr char kUp2[] = "198.51.100.2";
// What the records held before the service ran, and the AAAA record no section names.
constexpr char kStale[] = "192.0.2.9";
constexpr char kAaaa[] = "2001:db8::9";
constexpr char kSetTitle[] = "www.example.com (A, line 默认)";
// The remark of the records tovra made.
constexpr char kOwn[] = "tovra";

// How soon a set drops the record of an address its interface has lost: the address watch
// starts a run at once. The one figure asserted.
const milliseconds kDeletionDeadline(3000);

class LinesNetnsProcessTest : public test::ProcessTest, public ::testing::WithParamInterface<Api> {
 protected:
  bool Api3() const { return GetParam() == Api::kApi3; }

  // lo, and the uplinks up1 and up2 up, each holding its address.
  static void MakeUplinks() {
    RunIp({"link", "set", "lo", "up"});
    AddUplink("up1", std::string(kUp1) + "/24");
    AddUplink("up2", std::string(kUp2) + "/24");
  }

  // The A records of www on line, and the AAAA record's, as the fake holds them.
  Addresses A(const std::string& line) const { return api.Values("www", "A", line); }
  Addresses Aaaa() const { return api.Values("www", "AAAA", "默认"); }

  // tovra-local with the service's configuration in mode ("-once", "-check"), against the fake.
  test::ProcessResult RunMode(const char* mode) const {
    test::ProcessOptions options;
    options.argv = {TOVRA_LOCAL_BINARY, mode, "-c", service.Dir() + "/tovra.ini"};
    options.extraEnv = {
        std::string(Api3() ? "TOVRA_LOCAL_API3_BASE=" : "TOVRA_LOCAL_API_BASE=") + api.BaseUrl(),
        "TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:9/"};
    test::ProcessResult result = test::RunProcess(options);
    EXPECT_FALSE(service.HasToken(result.out + result.err)) << mode;
    return result;
  }

  // A run of its own finds every record holding its value already: it looks them up and
  // writes nothing.
  void ExpectRunWritesNothing() {
    const int writes = api.Writes();
    const int lists = api.Lists();
    const test::ProcessResult once = RunMode("-once");
    EXPECT_EQ(once.exitCode, 0) << service.Shown(once.err);
    EXPECT_GT(api.Lists(), lists) << "the run looked nothing up";
    EXPECT_EQ(api.Writes(), writes) << "a call wrote a value the record held";
  }

  // Polls the fake until the set's records hold values; how long that took.
  std::optional<milliseconds> WaitForSet(const Addresses& values) {
    const Clock::time_point start = Clock::now();
    if (!service.PumpUntil([&] { return A("默认") == values; }, kNetnsWait)) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  // The service with the credentials of the API; declared before the fake, as in every
  // process test.
  std::unique_ptr<LocalService> ownService = std::make_unique<LocalService>(
      Api3() ? kSecretId : kTokenId, Api3() ? kSecretKey : kTokenSecret,
      test::LocalServiceOptions{.api3Keys = Api3()});
  LocalService& service = *ownService;
  FakeApi api{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothApis, LinesNetnsProcessTest,
                         ::testing::Values(Api::kLegacy, Api::kApi3), NameOf);

// Two sections of one name on the lines 电信 and 联通, each on its own uplink: each record takes
// its interface's address; the 默认 record and the AAAA record of the name are left alone.
TEST_P(LinesNetnsProcessTest, EachLineTakesItsOwnInterface) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  api.SetRecords({{"www", kStale},
                  {"www", kStale, 600, "A", "电信"},
                  {"www", kStale, 600, "A", "联通"},
                  {"www", kAaaa, 600, "AAAA"}});
  service.Start({{.Domain = "example.com", .Prefix = "www", .Line = "电信", .interfaces = {"up1"}},
                 {.Domain = "example.com", .Prefix = "www", .Line = "联通", .interfaces = {"up2"}}},
                api.BaseUrl(), "https://127.0.0.1:9/");

  // Each success line names its line: two lines alike would not say which record changed.
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kUp1, "www.example.com (A, line 电信)"), 0,
                              kNetnsWait));
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(kUp2, "www.example.com (A, line 联通)"), 0,
                              kNetnsWait));
  EXPECT_EQ(A("电信"), Addresses{kUp1});
  EXPECT_EQ(A("联通"), Addresses{kUp2});
  EXPECT_EQ(A("默认"), Addresses{kStale});
  EXPECT_EQ(Aaaa(), Addresses{kAaaa});
  EXPECT_EQ(api.Writes(), 2);
  // The next run changes nothing: one line for the family, with both its addresses.
  EXPECT_TRUE(service.WaitFor(test::UnchangedMessage(std::string(kUp1) + " " + kUp2), 0,
                              kNetnsWait));
  EXPECT_EQ(service.Count(test::UnchangedMessage(kUp1)), 0);

  service.Finish();
  ExpectRunWritesNothing();
}

// ipv4_interface = up1 up2: one 默认 record per address, the stale one changed and the other
// created; a lost address's record deleted at once; when no interface has an address, the
// records are kept. -check plans the calls without making them; the 电信 record and the AAAA
// record are never touched.
TEST_P(LinesNetnsProcessTest, AddressSetFollowsItsInterfaces) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  api.SetRecords({{"www", kStale, 600, "A", "默认", kOwn},
                  {"www", kStale, 600, "A", "电信"},
                  {"www", kAaaa, 600, "AAAA"}});
  // A period far longer than the test: every run after the first is one that an address
  // change started.
  service.Start({{.Domain = "example.com", .Prefix = "www", .interfaces = {"up1", "up2"}}},
                api.BaseUrl(), "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=600000"});
  auto othersUntouched = [this] {
    EXPECT_EQ(A("电信"), Addresses{kStale});
    EXPECT_EQ(Aaaa(), Addresses{kAaaa});
  };

  const std::string both = std::string(kUp1) + " " + kUp2;
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(both, "www.example.com"), 0, kNetnsWait));
  EXPECT_EQ(A("默认"), (Addresses{kUp2, kUp1}));
  EXPECT_EQ(
      service.Count(test::CallMessage(kSetTitle, std::string("changed ") + kStale + " to " + kUp1)),
      1);
  EXPECT_EQ(service.Count(test::CallMessage(kSetTitle, std::string("created ") + kUp2)), 1);
  othersUntouched();

  // up2 loses its address: its record goes at once, not at a tick.
  std::size_t since = service.Logged().size();
  RunIp({"-4", "addr", "del", std::string(kUp2) + "/24", "dev", "up2"});
  const std::optional<milliseconds> took = WaitForSet({kUp1});
  ASSERT_TRUE(took) << "the record of up2's address was not deleted";
  EXPECT_LT(*took, kDeletionDeadline);
  EXPECT_TRUE(service.WaitFor(test::DeletedMessage(kSetTitle, kUp2), since, kNetnsWait));
  othersUntouched();

  // No address left on either: the run fails its lookup and keeps the last record.
  since = service.Problems().size();
  const int writes = api.Writes();
  RunIp({"-4", "addr", "del", std::string(kUp1) + "/24", "dev", "up1"});
  EXPECT_TRUE(service.PumpUntil([&] { return service.Problems().size() > since; }, kNetnsWait))
      << "no run saw the lost addresses";
  EXPECT_EQ(A("默认"), Addresses{kUp1});
  EXPECT_EQ(api.Writes(), writes);
  service.Finish();

  // With new addresses on both, -check says what a run would do and does none of it.
  RunIp({"-4", "addr", "add", "203.0.113.5/24", "dev", "up1"});
  RunIp({"-4", "addr", "add", std::string(kUp2) + "/24", "dev", "up2"});
  const test::ProcessResult check = RunMode("-check");
  EXPECT_EQ(check.exitCode, 0) << service.Shown(check.out + check.err);
  EXPECT_TRUE(check.out.ends_with(std::string(kSetTitle) + ": would be changed from " + kUp1 +
                                  " to 203.0.113.5; would create " + kUp2 + "\n"))
      << service.Shown(check.out);
  EXPECT_EQ(api.Writes(), writes);
  EXPECT_EQ(A("默认"), Addresses{kUp1});

  // A run carries the plan out; the next one finds nothing to write.
  const test::ProcessResult once = RunMode("-once");
  EXPECT_EQ(once.exitCode, 0) << service.Shown(once.err);
  EXPECT_EQ(A("默认"), (Addresses{kUp2, "203.0.113.5"}));
  ExpectRunWritesNothing();
  othersUntouched();
}

// A stop while an address set is half written: the run gives up the call under way at once,
// and the change it made is logged and told (a changed event, naming what the records hold
// now) like any other; -once then ends within its grace.
TEST_P(LinesNetnsProcessTest, StopInTheMiddleOfASetTellsWhatItChanged) {
  if (Api3()) GTEST_SKIP() << "the stall is the legacy API's fake's";
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  api.SetRecords({{"www", kStale, 600, "A", "默认", kOwn}});
  // The change of the stale record goes through; the creation after it hangs.
  const test::RequestStall stall(seconds(30));
  api.SetRequestHook([hold = stall.Hook()](const test::FakeRequest& request) {
    if (request.path == "/Record.Create") hold(request);
  });
  const std::string hook = service.Dir() + "/hook.sh";
  std::ofstream(hook) << "#!/bin/sh\necho \"$TOVRA_OLD>$TOVRA_NEW\" > \"$0.$TOVRA_EVENT\"\n";
  chmod(hook.c_str(), 0755);
  std::ofstream(service.Dir() + "/tovra.ini")
      << "[common]\nid = " << kTokenId << "\ntoken = " << kTokenSecret << "\non_change = " << hook
      << "\n[domain<www>]\ndomain = example.com\nprefix = www\nipv4_interface = up1 up2\n";
  test::ProcessOptions options;
  options.argv = {TOVRA_LOCAL_BINARY, "-once", "-c", service.Dir() + "/tovra.ini"};
  options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                      "TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:9/"};
  test::RunningProcess once(options);
  ASSERT_TRUE(once.Started());
  const Clock::time_point deadline = Clock::now() + kNetnsWait;
  while (stall.Held() == 0 && once.Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(stall.Held(), 1) << service.Shown(once.Err());
  once.Signal(SIGTERM);
  const std::optional<test::ProcessResult> result = once.Wait(seconds(5));
  stall.Release();
  ASSERT_TRUE(result) << "-once did not end on SIGTERM";
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_EQ(A("默认"), Addresses{kUp1});
  EXPECT_NE(result->err.find(test::CallMessage(kSetTitle, std::string("changed ") + kStale +
                                                              " to " + kUp1)),
            std::string::npos)
      << service.Shown(result->err);
  std::string told;
  std::getline(std::ifstream(hook + ".changed"), told);
  EXPECT_EQ(told, std::string(kStale) + ">" + kUp1) << "the change was not told";
}

// A set over three of its own records and one without the remark: its addresses end on its own
// records, its stale one is deleted, and the other record keeps its value, named once in the
// log however many runs see it, and by -check. What the set makes carries the remark.
TEST_P(LinesNetnsProcessTest, AddressSetLeavesARecordNotItsOwnAlone) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  constexpr char kOwnStale[] = "192.0.2.5";
  constexpr char kOwnStale2[] = "192.0.2.6";
  api.SetRecords({{"www", kUp1, 600, "A", "默认", kOwn},
                  {"www", kOwnStale, 600, "A", "默认", kOwn},
                  {"www", kStale},
                  {"www", kOwnStale2, 600, "A", "默认", kOwn}});
  const std::string leftAlone = test::LeftAloneMessage(kSetTitle, kStale);
  // Runs a second apart: the record is seen by several.
  service.Start({{.Domain = "example.com", .Prefix = "www", .interfaces = {"up1", "up2"}}},
                api.BaseUrl(), "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=1000"});
  const std::string both = std::string(kUp1) + " " + kUp2;
  EXPECT_TRUE(service.WaitFor(test::SucceededMessage(both, "www.example.com"), 0, kNetnsWait));
  const std::size_t unchanged = service.Logged().size();
  ASSERT_TRUE(service.WaitFor(test::UnchangedMessage(both), unchanged, kNetnsWait));
  ASSERT_TRUE(service.WaitFor(test::UnchangedMessage(both), service.Logged().size(), kNetnsWait));
  service.Finish();
  EXPECT_EQ(A("默认"), (Addresses{kStale, kUp2, kUp1}));
  EXPECT_EQ(api.Values("www", "A", "默认", kOwn), (Addresses{kUp2, kUp1}));
  EXPECT_EQ(service.Count(test::DeletedMessage(kSetTitle, kOwnStale2)), 1);
  EXPECT_EQ(service.Count(leftAlone), 1);

  const test::ProcessResult check = RunMode("-check");
  EXPECT_EQ(check.exitCode, 0) << service.Shown(check.out + check.err);
  EXPECT_NE(check.out.find("\n" + leftAlone + "\n"), std::string::npos) << service.Shown(check.out);

  // What the set creates is its own: up2's record made anew carries the remark.
  api.SetRecords({{"www", kUp1, 600, "A", "默认", kOwn}, {"www", kStale}});
  const test::ProcessResult once = RunMode("-once");
  EXPECT_EQ(once.exitCode, 0) << service.Shown(once.err);
  EXPECT_EQ(api.Values("www", "A", "默认", kOwn), (Addresses{kUp2, kUp1}));
  EXPECT_EQ(A("默认"), (Addresses{kStale, kUp2, kUp1}));
}

// A link that loses its carrier (a cable out, where PPPoE would lose its address) takes its
// address out of the set, with the reason on the deletion's line; the carrier's return brings
// it back. Both within 3 s: the address watch sees the link change.
TEST_P(LinesNetnsProcessTest, AddressSetDropsALinkThatIsDown) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  api.SetRecords({{"www", kStale, 600, "A", "默认", kOwn}});
  service.Start({{.Domain = "example.com", .Prefix = "www", .interfaces = {"up1", "up2"}}},
                api.BaseUrl(), "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=600000"});
  ASSERT_TRUE(WaitForSet({kUp2, kUp1})) << "the set was never written";

  // The peer down: up2 keeps its address, without carrier.
  std::size_t since = service.Logged().size();
  RunIp({"link", "set", "up2peer", "down"});
  std::optional<milliseconds> took = WaitForSet({kUp1});
  ASSERT_TRUE(took) << "the record of up2's address stayed with its link down";
  EXPECT_LT(*took, kDeletionDeadline);
  EXPECT_TRUE(service.WaitFor(
      test::DeletedOnLinkDownMessage(kSetTitle, kUp2, "interface up2: link down (no carrier)"),
      since, kNetnsWait));

  RunIp({"link", "set", "up2peer", "up"});
  took = WaitForSet({kUp2, kUp1});
  ASSERT_TRUE(took) << "the record of up2's address did not come back with its carrier";
  EXPECT_LT(*took, kDeletionDeadline);
  service.Finish();
}

// -check and a run on the same records come to one decision for each: -check says what the
// run then does, record by record, and a record it says cannot be updated fails the run for the
// same reason.
TEST_P(LinesNetnsProcessTest, CheckSaysWhatTheRunDoes) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  ASSERT_NO_FATAL_FAILURE(MakeUplinks());
  constexpr char kShared[] = "100.64.12.34";
  ASSERT_NO_FATAL_FAILURE(AddUplink("cgnat", std::string(kShared) + "/10"));
  const std::string privateReason =
      std::string("interface cgnat: ") + kShared +
      " is a shared address of carrier-grade NAT (100.64.0.0/10), which the internet cannot "
      "reach; allow_private = yes in the record's section publishes it anyway";
  const struct {
    const char* prefix;
    const char* keys;  // of its section, after domain and prefix
    Addresses before;
    std::string check;  // what -check says after "<name> (A): "
    Addresses after;    // what the record holds after the run
  } cases[] = {
      {"held", "ipv4_interface = up1\n", {kUp1}, std::string("holds ") + kUp1, {kUp1}},
      {"changed",
       "ipv4_interface = up1\n",
       {kStale},
       std::string("would be changed from ") + kStale + " to " + kUp1,
       {kUp1}},
      {"created",
       "ipv4_interface = up1\ncreate = yes\n",
       {},
       std::string("would create ") + kUp1,
       {kUp1}},
      {"deleted",
       "ipv4_interface = up1 up2\n",
       {kUp1, kUp2, kStale},
       std::string("holds ") + kUp1 + "; holds " + kUp2 + "; would delete " + kStale,
       {kUp2, kUp1}},
      {"private",
       "ipv4_interface = cgnat\n",
       {kStale},
       "cannot be updated: " + privateReason,
       {kStale}},
      {"nosuffix",
       "ipv4_interface = up1\nipv6_sufix = ::5\n",
       {kStale},
       "cannot be updated: ",
       {kStale}},
  };
  std::vector<test::TestRecord> records;
  std::string config =
      Api3() ? std::string("[common]\nsecret_id = ") + kSecretId + "\nsecret_key = " + kSecretKey +
                   "\n"
             : std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
  for (const auto& c : cases) {
    for (const std::string& value : c.before) {
      records.push_back({c.prefix, value, 600, "A", "默认", kOwn});
    }
    config += std::string("[domain<") + c.prefix +
              ">]\ndomain = example.com\nprefix = " + c.prefix + "\n" + c.keys;
  }
  api.SetRecords(records);
  std::ofstream(service.Dir() + "/tovra.ini", std::ios::binary | std::ios::trunc) << config;

  const test::ProcessResult check = RunMode("-check");
  EXPECT_EQ(check.exitCode, 3) << service.Shown(check.out + check.err);
  EXPECT_EQ(api.Writes(), 0) << "-check wrote";
  const test::ProcessResult once = RunMode("-once");
  EXPECT_EQ(once.exitCode, 3) << service.Shown(once.err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string name = std::string(c.prefix) + ".example.com";
    const std::string title = name + (c.before.size() > 2 ? " (A, line 默认): " : " (A): ");
    const std::size_t at = check.out.find("\n" + title);
    ASSERT_NE(at, std::string::npos) << service.Shown(check.out);
    const std::size_t start = at + 1 + title.size();
    const std::string said = check.out.substr(start, check.out.find('\n', start) - start);
    EXPECT_TRUE(said.starts_with(c.check)) << said;
    Addresses after = api.Values(c.prefix, "A", "默认");
    std::sort(after.begin(), after.end());
    Addresses want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(after, want);
    // A record -check refuses fails the run with the reason -check gave.
    const std::string refused = "cannot be updated: ";
    if (said.starts_with(refused)) {
      EXPECT_NE(once.err.find(name + ": " + said.substr(refused.size())), std::string::npos)
          << service.Shown(once.err);
    } else {
      // A set's line names its addresses in the order of its interfaces.
      const std::string value = c.before.size() > 2 ? std::string(kUp1) + " " + kUp2 : kUp1;
      EXPECT_NE(once.err.find(test::SucceededMessage(value, name)), std::string::npos)
          << service.Shown(once.err);
    }
  }
}

}  // namespace
}  // namespace tovra::test
