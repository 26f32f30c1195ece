#include "tovra/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/host_part.h"
#include "tovra/http.h"
#include "tovra/notify.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/echo_updater.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/request_stall.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/updater_probe.h"

namespace tovra {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using json = nlohmann::json;
using test::FakeDNSPod;
using test::FakeReply;

// The three log messages, each ended by one line feed, as the tests spell them.
TEST(LogLinesTest, ExactTexts) {
  const DomainConfig entry{"example.com", "www"};
  EXPECT_EQ(UnchangedLine("203.0.113.7"), test::UnchangedMessage("203.0.113.7") + "\n");
  EXPECT_EQ(FailedLine("203.0.113.7", entry.FullName()),
            test::FailedMessage("203.0.113.7", "www.example.com") + "\n");
  EXPECT_EQ(SucceededLine("2001:db8::1", entry.FullName()),
            test::SucceededMessage("2001:db8::1", "www.example.com") + "\n");
}

// A made-up token; the tests never print it.
constexpr char kToken[] = "380514,upd8rT0kenNotForPrinting";
constexpr char kOldIp[] = "198.51.100.1";
constexpr char kIp[] = "203.0.113.7";
constexpr char kNewIp[] = "203.0.113.99";

// An updater's surroundings: the fake API with three records in two domains, the fake echo
// service answering kIp, and a log file.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  void SetUp() override {
    ASSERT_GE(logFd, 0);
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                               FakeDNSPod::Record("12", "api", "A", kOldIp)}));
    api.SetRecords("example.net", json::array({FakeDNSPod::Record("21", "vpn", "A", kOldIp)}));
    echo.SetAddress(kIp);
  }

  // The whole lines logged since the last call, line feeds included.
  std::vector<std::string> NewLines() { return logFile.NewLines(); }

  // The messages logged since the last call, line feeds included; a line without its time
  // stamp shows as "<not a log line: ...>".
  std::vector<std::string> NewMessages() {
    std::vector<std::string> messages;
    for (const std::string& line : NewLines()) messages.push_back(test::MessageOf(line, {kToken}));
    return messages;
  }

  std::string ValueOf(const std::string& domain, const std::string& name) const {
    return api.ValueOf(domain, "name", name);
  }

  FakeDNSPod api{{.loginToken = kToken}};
  test::FakeEcho echo;
  // Declared after the fakes, so that the client and its connections go first.
  HttpClient http{test::TestHttpOptions()};
  DNSPod client{kToken, api.BaseUrl(), http};
  const Config config{LoginToken{kToken},
                      {{"example.com", "www"}, {"example.com", "api"}, {"example.net", "vpn"}}};
  test::LogFile logFile;
  const int logFd = logFile.Fd();
};

TEST_F(UpdaterTest, FirstRunUpdatesEveryEntryThenReportsUnchanged) {
  // A record that already holds the address counts as a success without an update call.
  api.SetRecords("example.net", json::array({FakeDNSPod::Record("21", "vpn", "A", kIp)}));
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);

  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kIp, config.DomainList[0].FullName()),
                                      SucceededLine(kIp, config.DomainList[1].FullName()),
                                      SucceededLine(kIp, config.DomainList[2].FullName())}));
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 3);
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 2);
  EXPECT_EQ(ValueOf("example.com", "www"), kIp);
  EXPECT_EQ(ValueOf("example.com", "api"), kIp);
  EXPECT_EQ(test::PrevIp(updater), kIp);

  // The whole line as written: time stamp, message, one line feed.
  api.Traffic().Clear();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{test::UnchangedMessage(kIp) + "\n"});
  EXPECT_TRUE(api.Traffic().Requests().empty()) << "an unchanged address needs no API call";
}

// quiet: a run that changes nothing leaves no line; one that changes a record still says so.
TEST_F(UpdaterTest, QuietLeavesUnchangedRunsOut) {
  Updater updater(config, client, http,
                  AddressSources{EchoSource{echo.Url(), IpFamily::kV4},
                                 EchoSource{echo.Url(), IpFamily::kV6}},
                  UpdaterOptions{.logFd = logFd, .quiet = true});
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages().size(), 3u);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{});
  echo.SetAddress(kNewIp);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages().size(), 3u);
}

TEST_F(UpdaterTest, AddressChangeUpdatesEveryEntry) {
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  updater.UpdateDnspodRecords();
  (void)NewLines();

  echo.SetAddress(kNewIp);
  api.Traffic().Clear();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kNewIp, config.DomainList[0].FullName()),
                                      SucceededLine(kNewIp, config.DomainList[1].FullName()),
                                      SucceededLine(kNewIp, config.DomainList[2].FullName())}));
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 3);
  EXPECT_EQ(ValueOf("example.com", "www"), kNewIp);
  EXPECT_EQ(ValueOf("example.com", "api"), kNewIp);
  EXPECT_EQ(ValueOf("example.net", "vpn"), kNewIp);
  EXPECT_EQ(test::PrevIp(updater), kNewIp);
}

TEST_F(UpdaterTest, FailedEntryIsTriedAgainByTheNextRun) {
  const Config mixed{LoginToken{kToken}, {{"example.com", "nosuch"}, {"example.com", "www"}}};
  Updater updater = test::EchoUpdater(mixed, client, http, echo.Url(), logFd);
  const std::vector<std::string> want{FailedLine(kIp, mixed.DomainList[0].FullName()),
                                      SucceededLine(kIp, mixed.DomainList[1].FullName())};

  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), want);
  EXPECT_EQ(ValueOf("example.com", "www"), kIp);
  EXPECT_EQ(test::PrevIp(updater), "");

  // Both entries again, not the unchanged line; the record that holds the address already
  // costs its list call only.
  api.Traffic().Clear();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), want);
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 2);
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 0);
  EXPECT_EQ(test::PrevIp(updater), "");

  // Once the missing record exists, one run brings it up to date and the next is quiet.
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("13", "nosuch", "A", kOldIp)}));
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kIp, mixed.DomainList[0].FullName()),
                                      SucceededLine(kIp, mixed.DomainList[1].FullName())}));
  EXPECT_EQ(ValueOf("example.com", "nosuch"), kIp);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{UnchangedLine(kIp)});
}

TEST_F(UpdaterTest, EveryEntryFailingIsLoggedEveryRun) {
  const struct {
    const char* name;
    std::optional<FakeReply> reply;  // nothing: the fake refuses the token
    std::string token;
  } cases[] = {
      {"token refused", std::nullopt, "380514,wrong"},
      {"500 with an html page",
       FakeReply{.status = 500,
                 .body = "<html><body>Internal Server Error</body></html>",
                 .contentType = "text/html"},
       kToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ClearOverrides();
    if (c.reply) api.SetOverride(*c.reply);
    DNSPod otherClient(c.token, api.BaseUrl(), http);
    Updater updater = test::EchoUpdater(config, otherClient, http, echo.Url(), logFd);
    const std::vector<std::string> want{FailedLine(kIp, config.DomainList[0].FullName()),
                                        FailedLine(kIp, config.DomainList[1].FullName()),
                                        FailedLine(kIp, config.DomainList[2].FullName())};
    for (int run = 0; run < 2; ++run) {
      updater.UpdateDnspodRecords();
      EXPECT_EQ(NewMessages(), want);
      EXPECT_EQ(test::PrevIp(updater), "");
    }
    EXPECT_EQ(ValueOf("example.com", "www"), kOldIp);
  }
}

TEST_F(UpdaterTest, AddressComingBackAfterAFailedRunIsCheckedAgain) {
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  updater.UpdateDnspodRecords();
  ASSERT_EQ(test::PrevIp(updater), kIp);

  // A run for another address moves two records and fails on the third...
  api.SetRecords("example.net", json::array());
  echo.SetAddress(kNewIp);
  updater.UpdateDnspodRecords();
  ASSERT_EQ(ValueOf("example.com", "www"), kNewIp);
  (void)NewLines();

  // ...so when the first address comes back, the records no longer all hold it: the run
  // must bring them back instead of calling the address unchanged.
  api.SetRecords("example.net", json::array({FakeDNSPod::Record("21", "vpn", "A", kIp)}));
  echo.SetAddress(kIp);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kIp, config.DomainList[0].FullName()),
                                      SucceededLine(kIp, config.DomainList[1].FullName()),
                                      SucceededLine(kIp, config.DomainList[2].FullName())}));
  EXPECT_EQ(ValueOf("example.com", "www"), kIp);
  EXPECT_EQ(ValueOf("example.com", "api"), kIp);
}

// -once: the lines of each record in the order of the sections, though the run takes the
// IPv4 records first; a record's call line stays before its outcome.
TEST_F(UpdaterTest, FileOrderHoldsEachRecordsLinesToTheEnd) {
  test::FakeEcho echo6({.body = "2001:DB8::7\n", .bindAddress = "::1"});
  api.SetRecords("example.org", json::array({FakeDNSPod::Record("31", "home", "A", kOldIp),
                                             FakeDNSPod::Record("32", "home", "AAAA", "::1")}));
  DomainConfig created{"example.org", "new"};
  created.Line = "电信";
  created.create = true;
  const Config dual{LoginToken{kToken},
                    {{"example.org", "home", IpFamily::kV6}, {"example.org", "home"}, created}};
  Updater updater(
      dual, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo6.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .fileOrder = true});
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{
                SucceededLine("2001:db8::7", "home.example.org"), SucceededLine(kIp, "home.example.org"),
                test::CallMessage("new.example.org (A, line 电信)", std::string("created ") + kIp) +
                    "\n",
                SucceededLine(kIp, "new.example.org (A, line 电信)")}));
}

// A and AAAA records side by side: each family from its own echo service, with its own last
// address and its own lines; one family's failed lookup does not hold the other back.
TEST_F(UpdaterTest, BothFamiliesEachWithItsOwnAddress) {
  test::FakeEcho echo6({.body = "2001:DB8::7\n", .bindAddress = "::1"});
  api.SetRecords("example.org", json::array({FakeDNSPod::Record("31", "home", "A", kOldIp),
                                             FakeDNSPod::Record("32", "home", "AAAA", "::1")}));
  const Config dual{
      LoginToken{kToken},
      {{"example.org", "home", IpFamily::kV6}, {"example.org", "home", IpFamily::kV4}}};
  std::vector<RunReport> outcomes;
  Updater updater(
      dual, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo6.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = [&outcomes](const RunReport& outcome) {
                       outcomes.push_back(outcome);
                     }});
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kIp, dual.DomainList[1].FullName()),
                                      SucceededLine("2001:db8::7", dual.DomainList[0].FullName())}))
      << "IPv4 first, each family's records in file order";
  EXPECT_EQ(api.ValueOf("example.org", "id", "31"), kIp);
  EXPECT_EQ(api.ValueOf("example.org", "id", "32"), "2001:db8::7");
  EXPECT_EQ(test::PrevIp(updater, IpFamily::kV4), kIp);
  EXPECT_EQ(test::PrevIp(updater, IpFamily::kV6), "2001:db8::7");
  ASSERT_EQ(outcomes.back().families.size(), 2u);
  EXPECT_EQ(outcomes.back().families[1].family, IpFamily::kV6);
  EXPECT_EQ(outcomes.back().families[1].Holding(), 1);

  // The IPv6 lookup fails; the IPv4 address changes and is still written.
  echo6.SetBody("203.0.113.50\n");  // an answer of the other family is none
  echo.SetAddress(kNewIp);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            std::vector<std::string>{SucceededLine(kNewIp, dual.DomainList[1].FullName())});
  EXPECT_EQ(api.ValueOf("example.org", "id", "31"), kNewIp);
  EXPECT_EQ(outcomes.back().families[1].lookupError,
            "echo service answered something that is not an IPv6 address: 203.0.113.50");
  EXPECT_EQ(test::PrevIp(updater, IpFamily::kV6), "2001:db8::7") << "a failed lookup changes nothing";

  echo6.SetBody("2001:db8::7\n");
  api.Traffic().Clear();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{UnchangedLine(kNewIp), UnchangedLine("2001:db8::7")}));
  EXPECT_TRUE(api.Traffic().Requests().empty());
}

// Records of other hosts hold the family's /64 with their own host part: each line shows the
// record's own address, the unchanged line stays one per family, and a new prefix moves all.
TEST_F(UpdaterTest, HostRecordsFollowTheFamilysPrefix) {
  test::FakeEcho echo6({.body = "2001:db8:1:2::7\n", .bindAddress = "::1"});
  api.SetRecords("example.org", json::array({FakeDNSPod::Record("31", "home", "AAAA", "::1"),
                                             FakeDNSPod::Record("32", "nas", "AAAA", "::1"),
                                             FakeDNSPod::Record("33", "cam", "AAAA", "::1")}));
  Config hosts{LoginToken{kToken},
               {{"example.org", "home", IpFamily::kV6},
                {"example.org", "nas", IpFamily::kV6, ParseMacHostPart("00:11:32:12:34:56").part},
                {"example.org", "cam", IpFamily::kV6, ParseIpv6Suffix("::c").part}}};
  std::vector<RunReport> outcomes;
  Updater updater(
      hosts, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo6.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = [&outcomes](const RunReport& outcome) {
                       outcomes.push_back(outcome);
                     }});
  const struct {
    const char* echoed;
    const char* nas;
    const char* cam;
  } steps[] = {
      {"2001:db8:1:2::7", "2001:db8:1:2:211:32ff:fe12:3456", "2001:db8:1:2::c"},
      {"2001:db8:9:f:1::7", "2001:db8:9:f:211:32ff:fe12:3456", "2001:db8:9:f::c"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.echoed);
    echo6.SetBody(std::string(step.echoed) + "\n");
    updater.UpdateDnspodRecords();
    EXPECT_EQ(NewMessages(),
              (std::vector<std::string>{SucceededLine(step.echoed, hosts.DomainList[0].FullName()),
                                        SucceededLine(step.nas, hosts.DomainList[1].FullName()),
                                        SucceededLine(step.cam, hosts.DomainList[2].FullName())}));
    EXPECT_EQ(api.ValueOf("example.org", "id", "31"), step.echoed);
    EXPECT_EQ(api.ValueOf("example.org", "id", "32"), step.nas);
    EXPECT_EQ(api.ValueOf("example.org", "id", "33"), step.cam);
    ASSERT_EQ(outcomes.back().families.size(), 1u);
    EXPECT_EQ(outcomes.back().families[0].ip, step.echoed);
    EXPECT_EQ(outcomes.back().families[0].records.size(), 3u);
    EXPECT_EQ(outcomes.back().families[0].Holding(), 3);

    api.Traffic().Clear();
    updater.UpdateDnspodRecords();
    EXPECT_EQ(NewMessages(), std::vector<std::string>{UnchangedLine(step.echoed)});
    EXPECT_TRUE(api.Traffic().Requests().empty());
  }
}

// A refused login costs one request: the run's other entries fail without one, and so does
// every entry of the runs in the back-off, which the status names with the next try.
TEST_F(UpdaterTest, RefusedLoginStopsTheRunAndBacksOff) {
  std::vector<RunReport> outcomes;
  auto collect = [&outcomes](const RunReport& outcome) { outcomes.push_back(outcome); };
  const std::string refusal =
      "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini";
  api.SetOverride("/Record.List",
                  FakeReply{.body = R"({"status":{"code":"-1","message":"Login fail"}})"});
  Updater updater(
      config, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = collect, .backoff = std::chrono::hours(1)});
  const std::vector<std::string> allFailed{FailedLine(kIp, config.DomainList[0].FullName()),
                                           FailedLine(kIp, config.DomainList[1].FullName()),
                                           FailedLine(kIp, config.DomainList[2].FullName())};
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    api.Traffic().Clear();
    const std::time_t before = std::time(nullptr);
    updater.UpdateDnspodRecords();
    EXPECT_EQ(NewMessages(), allFailed) << "the log lines are today's";
    EXPECT_EQ(api.Traffic().Count("/Record.List"), run == 1 ? 1 : 0);
    EXPECT_EQ(echo.Traffic().Count(), run) << "the address is still looked up";
    const RunReport& outcome = outcomes.back();
    EXPECT_EQ(outcome.refusal, refusal);
    EXPECT_GE(outcome.nextTry, before + 3599);
    EXPECT_LE(outcome.nextTry, std::time(nullptr) + 3601);
    ASSERT_EQ(outcome.families.size(), 1u);
    ASSERT_EQ(outcome.families[0].Failures().size(), 3u);
    EXPECT_EQ(outcome.families[0].Failures()[2]->error.text, refusal);
  }
  EXPECT_EQ(test::PrevIp(updater), "");
}

// A check asks for every record as a run would, changes none of them and leaves the updater
// as it was: the first run after it still updates every record.
// A record whose section holds a misspelt key is never touched and fails every run with the
// reason; the others are updated, and their last address kept, as without it.
TEST_F(UpdaterTest, RecordWithAMisspeltKeyIsLeftAlone) {
  const std::string reason =
      "section \"domain<api>\": unknown key \"typ\" (did you mean \"type\"?)";
  Config withSlip = config;
  withSlip.DomainList[1].unusable = reason;
  std::vector<RunReport> outcomes;
  Updater updater = test::EchoUpdater(withSlip, client, http, echo.Url(), logFd,
                  [&outcomes](const RunReport& outcome) { outcomes.push_back(outcome); });
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    updater.UpdateDnspodRecords();
    const std::vector<std::string> firstRun{SucceededLine(kIp, config.DomainList[0].FullName()),
                                            FailedLine(kIp, config.DomainList[1].FullName()),
                                            SucceededLine(kIp, config.DomainList[2].FullName())};
    EXPECT_EQ(NewMessages(), run == 1 ? firstRun : std::vector<std::string>{UnchangedLine(kIp)});
    const FamilyReport& family = outcomes.back().families[0];
    EXPECT_EQ(family.records.size(), 3u);
    EXPECT_EQ(family.Holding(), 2);
    ASSERT_EQ(family.Failures().size(), 1u);
    EXPECT_EQ(family.Failures()[0]->id.FullName(), "api.example.com");
    EXPECT_EQ(family.Failures()[0]->error.text, reason);
  }
  EXPECT_EQ(ValueOf("example.com", "api"), kOldIp);
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 2) << "no call for the record left alone";
  EXPECT_EQ(test::PrevIp(updater), kIp);

  const std::vector<RecordCheck> checks = updater.CheckRecords();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[1].error, reason);
  EXPECT_FALSE(checks[0].error);
}

TEST_F(UpdaterTest, CreateYesMakesTheMissingRecordOnItsLineOnce) {
  DomainConfig telecom{"example.com", "www"};
  telecom.Line = "电信";
  telecom.create = true;
  std::vector<RunReport> reports;
  const Config creating{LoginToken{kToken}, {telecom}};
  Updater updater(
      creating, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd,
                     .report = [&](const RunReport& report) { reports.push_back(report); }});
  updater.UpdateDnspodRecords();
  EXPECT_EQ(
      NewMessages(),
      (std::vector<std::string>{
          test::CallMessage("www.example.com (A, line 电信)", std::string("created ") + kIp) + "\n",
          SucceededLine(kIp, "www.example.com (A, line 电信)")}));
  EXPECT_EQ(api.Traffic().Count("/Record.Create"), 1);
  EXPECT_EQ(api.ValueOf("example.com", "line", "默认"), kOldIp) << "the other line's record";
  EXPECT_EQ(api.ValueOf("example.com", "line", "电信"), kIp);
  ASSERT_EQ(reports.size(), 1u);
  const RecordOutcome& created = reports[0].families.at(0).records.at(0);
  EXPECT_EQ(created.state, RecordState::kChanged);
  EXPECT_EQ(created.from, "") << "a hook hears of a created record with no old value";
  EXPECT_EQ(created.id.line, "电信");

  api.Traffic().Clear();
  Updater later = test::EchoUpdater(creating, client, http, echo.Url(), logFd);
  later.UpdateDnspodRecords();
  EXPECT_EQ(api.Traffic().Count("/Record.Create"), 0) << "the record is there now";
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 0);
}

TEST_F(UpdaterTest, CheckSaysWhichLineASectionWithoutOneKeeps) {
  api.SetRecords("example.net", json::array({FakeDNSPod::Record("21", "vpn", "A", kOldIp, "电信"),
                                             FakeDNSPod::Record("22", "vpn", "A", kIp, "联通")}));
  DomainConfig unicom{"example.net", "vpn"};
  unicom.Line = "联通";
  const Config config{LoginToken{kToken}, {{"example.net", "vpn"}, unicom}};
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  const std::vector<RecordCheck> checks = updater.CheckRecords();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].lineChoice,
            "vpn.example.net has A records on several lines (电信, 联通): tovra keeps the one on "
            "line 电信; line = <name> in its section chooses another");
  ASSERT_EQ(checks[0].calls.size(), 1u);
  EXPECT_EQ(checks[0].calls[0].record.id, "21");
  EXPECT_FALSE(checks[1].lineChoice);
  EXPECT_EQ(checks[1].line, "联通");
  EXPECT_EQ(checks[1].held, std::vector<std::string>{kIp});
}

TEST_F(UpdaterTest, CheckChangesNothing) {
  api.SetRecords("example.net", json::array({FakeDNSPod::Record("21", "vpn", "A", kIp)}));
  const Config withMissing{
      LoginToken{kToken},
      {{"example.com", "www"}, {"example.com", "nosuch"}, {"example.net", "vpn"}}};
  Updater updater = test::EchoUpdater(withMissing, client, http, echo.Url(), logFd);
  const std::vector<RecordCheck> checks = updater.CheckRecords();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].record, "www.example.com");
  EXPECT_EQ(checks[0].type, "A");
  EXPECT_EQ(checks[0].ip, kIp);
  ASSERT_EQ(checks[0].calls.size(), 1u);
  EXPECT_EQ(checks[0].calls[0].kind, PlannedCall::Kind::kChange);
  EXPECT_EQ(checks[0].calls[0].record.value, kOldIp);
  EXPECT_FALSE(checks[0].error);
  EXPECT_EQ(checks[1].record, "nosuch.example.com");
  EXPECT_EQ(checks[1].error, "record not found");
  EXPECT_EQ(checks[2].held, std::vector<std::string>{kIp});
  EXPECT_TRUE(checks[2].calls.empty());
  EXPECT_FALSE(checks[2].error);
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 3);
  EXPECT_EQ(api.Traffic().Count("/Record.Ddns"), 0);
  EXPECT_EQ(api.Traffic().Count("/Record.Modify"), 0);
  EXPECT_EQ(ValueOf("example.com", "www"), kOldIp);
  EXPECT_TRUE(NewLines().empty()) << "a check logs nothing";
  EXPECT_EQ(test::PrevIp(updater), "");

  updater.UpdateDnspodRecords();
  EXPECT_EQ(ValueOf("example.com", "www"), kIp);
}

TEST_F(UpdaterTest, CheckStopsCallingOnceTheLoginIsRefused) {
  api.SetOverride("/Record.List",
                  FakeReply{.body = R"({"status":{"code":"-1","message":"Login fail"}})"});
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  const std::vector<RecordCheck> checks = updater.CheckRecords();
  ASSERT_EQ(checks.size(), 3u);
  for (const RecordCheck& check : checks) {
    EXPECT_EQ(check.error,
              "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini");
  }
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 1);
}

TEST_F(UpdaterTest, CheckWithoutAnAddress) {
  echo.SetBody("no address\n");
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  const std::vector<RecordCheck> checks = updater.CheckRecords();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2].error,
            "address lookup failed: echo service answered something that is not an IPv4 "
            "address: no address");
  EXPECT_TRUE(api.Traffic().Requests().empty());
}

// The back-off ends with the first call that goes through; without one, every refusal waits
// again, so with no wait at all each run tries once.
TEST_F(UpdaterTest, FirstCallThatGoesThroughEndsTheBackoff) {
  std::vector<RunReport> outcomes;
  auto collect = [&outcomes](const RunReport& outcome) { outcomes.push_back(outcome); };
  Updater updater(
      config, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = collect, .backoff = milliseconds(0)});
  api.SetOverride("/Record.List", FakeReply{.body = R"({"status":{"code":"-8"}})"});
  updater.UpdateDnspodRecords();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(api.Traffic().Count("/Record.List"), 2) << "one login per run";
  EXPECT_EQ(outcomes.back().refusal, "DNSPod refused the login (-8)");

  api.ClearOverrides();
  (void)NewLines();
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kIp, config.DomainList[0].FullName()),
                                      SucceededLine(kIp, config.DomainList[1].FullName()),
                                      SucceededLine(kIp, config.DomainList[2].FullName())}));
  EXPECT_EQ(outcomes.back().refusal, "");
  EXPECT_EQ(test::PrevIp(updater), kIp);
}

// Once the API answers anything but a refusal, the refusal is over: the status names what
// fails now, and the next refusal waits the first step of the back-off again. A reply that is
// not the API's own says nothing about the account.
TEST_F(UpdaterTest, StatusNamesTheCurrentFailureOnceARefusalHasPassed) {
  std::vector<RunReport> outcomes;
  auto collect = [&outcomes](const RunReport& outcome) { outcomes.push_back(outcome); };
  const milliseconds backoff(1000);
  Updater updater(
      config, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .report = collect, .backoff = backoff});
  const std::string refusal =
      "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini";
  const FakeReply refused{.body = R"({"status":{"code":"-1","message":"Login fail"}})"};
  const struct {
    const char* name;
    FakeReply reply;  // what Record.List answers
    std::string wantRefusal;
    std::string wantError;  // of the first entry
  } runs[] = {
      {"refused", refused, refusal, refusal},
      {"not the API's reply",
       {.body = "<html>proxy error</html>"},
       "",
       "decode reply: invalid json"},
      {"refused again, after the back-off", refused, refusal, refusal},
      {"another answer",
       {.body = R"({"status":{"code":"6","message":"Domain invalid"}})"},
       "",
       "Domain invalid"},
      {"refused once more", refused, refusal, refusal},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    api.SetOverride("/Record.List", run.reply);
    // Past any back-off the last run has set (its next try is rounded to whole seconds).
    while (!outcomes.empty() && std::time(nullptr) <= outcomes.back().nextTry) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    updater.UpdateDnspodRecords();
    const RunReport& outcome = outcomes.back();
    EXPECT_EQ(outcome.refusal, run.wantRefusal);
    ASSERT_EQ(outcome.families[0].Failures().size(), 3u);
    EXPECT_EQ(outcome.families[0].Failures()[0]->error.text, run.wantError);
    EXPECT_EQ(FormatStatus(outcome).find("refused") != std::string::npos, !run.wantRefusal.empty())
        << FormatStatus(outcome);
  }
  // Refused, then a reply that was not the API's, then refused again: that is the second
  // refusal in a row, and waits twice as long as the last one after the API's other answer.
  EXPECT_GE(outcomes[2].nextTry - outcomes[2].checkedAt, 2);
  EXPECT_LE(outcomes[4].nextTry - outcomes[4].checkedAt, 1);
}

TEST_F(UpdaterTest, OverlappingRunsForTwoAddressesLeaveEveryRecordChecked) {
  // Two runs for different addresses, ordered by holding list calls back, so that the
  // earlier run overwrites one record after the later run has set it and ends first.
  const Config twoDomains{LoginToken{kToken}, {{"example.com", "www"}, {"example.net", "vpn"}}};
  Updater updater = test::EchoUpdater(twoDomains, client, http, echo.Url(), logFd);
  std::mutex mu;
  std::condition_variable changed;
  int listCalls[2] = {0, 0};
  bool held[2] = {false, false};
  bool released[2] = {false, false};
  // The first list call for each domain waits until the test releases it.
  api.SetRequestHook([&](const test::FakeRequest& request) {
    if (request.path != "/Record.List") return;
    const auto domain = request.form.find("domain");
    const int which = domain != request.form.end() && domain->second == "example.com" ? 0 : 1;
    std::unique_lock<std::mutex> lock(mu);
    if (++listCalls[which] != 1) return;
    held[which] = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released[which]; });
  });
  auto waitHeld = [&](int which) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held[which]; });
  };
  auto release = [&](int which) {
    std::lock_guard<std::mutex> lock(mu);
    released[which] = true;
    changed.notify_all();
  };

  std::thread earlier([&] { updater.UpdateDnspodRecords(); });  // kIp, held at example.com
  EXPECT_TRUE(waitHeld(0));
  echo.SetAddress(kNewIp);
  std::thread later([&] { updater.UpdateDnspodRecords(); });  // sets www, held at example.net
  EXPECT_TRUE(waitHeld(1));
  release(0);
  earlier.join();  // has written kIp over www, and vpn
  release(1);
  later.join();  // has written kNewIp over vpn and ends last
  api.SetRequestHook(nullptr);
  ASSERT_EQ(ValueOf("example.com", "www"), kIp);
  (void)NewLines();

  // Neither run can vouch for the records, so the next one checks them all.
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(),
            (std::vector<std::string>{SucceededLine(kNewIp, twoDomains.DomainList[0].FullName()),
                                      SucceededLine(kNewIp, twoDomains.DomainList[1].FullName())}));
  EXPECT_EQ(ValueOf("example.com", "www"), kNewIp);
  EXPECT_EQ(ValueOf("example.net", "vpn"), kNewIp);
  updater.UpdateDnspodRecords();
  EXPECT_EQ(NewMessages(), std::vector<std::string>{UnchangedLine(kNewIp)});
}

TEST_F(UpdaterTest, AddressBackWhileARunWritesAnotherIsCheckedAgain) {
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  updater.UpdateDnspodRecords();
  ASSERT_EQ(test::PrevIp(updater), kIp);
  (void)NewLines();

  // A run for another address waits at its first list call against a slow API...
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  api.SetRequestHook([&](const test::FakeRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
  });
  echo.SetAddress(kNewIp);
  std::thread writing([&] { updater.UpdateDnspodRecords(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }

  // ...when the echo service answers the old address again: the records are about to move,
  // so this run checks every one of them instead of calling the address unchanged.
  echo.SetAddress(kIp);
  updater.UpdateDnspodRecords();
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
  }
  writing.join();
  api.SetRequestHook(nullptr);
  const std::vector<std::string> messages = NewMessages();
  for (const DomainConfig& entry : config.DomainList) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), SucceededLine(kIp, entry.FullName())),
              messages.end())
        << entry.Prefix << "." << entry.Domain;
  }
  EXPECT_EQ(std::find(messages.begin(), messages.end(), UnchangedLine(kIp)), messages.end());
}

// A run that comes to a record an earlier run is still bringing to the same address leaves it
// to that run, and ends without waiting for it, whether the earlier run is still looking the
// record up or its change call hangs; once that write is presumed stuck, the later run writes
// the record itself. Either way each record gets one change call.
TEST_F(UpdaterTest, OverlappingRunsWriteEachRecordOnce) {
  const struct {
    const char* name;
    const char* heldPath;  // the earlier run's first call to this path waits
    milliseconds stuckAfter;
    bool left;  // whether the later run leaves the held record to the earlier one
  } cases[] = {
      {"earlier run looking the record up", "/Record.List", milliseconds(20000), true},
      {"earlier run hanging on its change call", "/Record.Ddns", milliseconds(20000), true},
      // Then the later run writes the record itself, and the earlier one finds it done.
      {"earlier run presumed stuck", "/Record.List", milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    api.Traffic().Clear();
    std::vector<RunReport> outcomes;
    std::mutex outcomesMu;
    auto collect = [&](const RunReport& outcome) {
      std::lock_guard<std::mutex> lock(outcomesMu);
      outcomes.push_back(outcome);
    };
    Updater updater(config, client, http,
                    AddressSources{EchoSource{echo.Url(), IpFamily::kV4},
                                   EchoSource{echo.Url(), IpFamily::kV6}},
                    UpdaterOptions{.logFd = logFd, .report = collect, .stuckAfter = c.stuckAfter});
    const test::RequestStall stall(std::chrono::seconds(20));
    api.SetRequestHook(
        [hold = stall.Hook(), path = std::string(c.heldPath),
         first = std::make_shared<std::atomic<bool>>(true)](const test::FakeRequest& request) {
          if (request.path == path && first->exchange(false)) hold(request);
        });
    std::thread earlier([&] { updater.UpdateDnspodRecords(); });
    while (stall.Held() == 0) std::this_thread::sleep_for(milliseconds(5));

    updater.UpdateDnspodRecords();  // returns while the earlier run is held
    EXPECT_EQ(stall.Held(), 1);
    {
      std::lock_guard<std::mutex> lock(outcomesMu);
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].run, 2u);
      EXPECT_EQ(outcomes[0].families[0].Holding(), c.left ? 2 : 3);
      EXPECT_EQ(outcomes[0].families[0].Left(), c.left ? 1 : 0);
      EXPECT_EQ(outcomes[0].LeftTo(),
                c.left ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
    }
    std::vector<std::string> laterLines;
    for (const DomainConfig& entry : config.DomainList) {
      if (!c.left || &entry != &config.DomainList[0])
        laterLines.push_back(SucceededLine(kIp, entry.FullName()));
    }
    EXPECT_EQ(NewMessages(), laterLines) << "a record left to the earlier run is its to log";
    stall.Release();
    earlier.join();
    api.SetRequestHook(nullptr);

    const std::vector<test::FakeRequest> requests = api.Traffic().Requests();
    for (const char* id : {"11", "12", "21"}) {
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [id](const test::FakeRequest& request) {
                                const auto record = request.form.find("record_id");
                                return request.path == "/Record.Ddns" &&
                                       record != request.form.end() && record->second == id;
                              }),
                1)
          << "change calls for record " << id;
    }
    EXPECT_EQ(ValueOf("example.com", "www"), kIp);
    EXPECT_EQ(ValueOf("example.com", "api"), kIp);
    EXPECT_EQ(ValueOf("example.net", "vpn"), kIp);
    EXPECT_EQ(test::PrevIp(updater), kIp) << "the earlier run vouches for every record";
    (void)NewLines();
  }
}

// Three runs on a flapping uplink (addresses X, Y, X) against an API that holds the first run's
// change call: the third run leaves the record to the first, still giving it X, rather than
// writing X a second time; DNSPod locks a record after a few changes that change nothing. No
// change call gives the record a value it holds or is being given.
TEST_F(UpdaterTest, OverlappingRunsNeverWriteAValueUnderWay) {
  const Config one{LoginToken{kToken}, {{"example.com", "www"}}};
  Updater updater(
      one, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .stuckAfter = milliseconds(20000)});
  const test::RequestStall stall(std::chrono::seconds(20));
  std::mutex mu;
  std::vector<std::string> underWay;  // guarded by mu: the values of the change calls held
  std::vector<std::string> written;   // guarded by mu
  std::vector<std::string> needless;  // guarded by mu: change calls of a value held or under way
  api.SetRequestHook([&, hold = stall.Hook(), first = std::make_shared<std::atomic<bool>>(true)](
                         const test::FakeRequest& request) {
    if (request.path != "/Record.Ddns") return;
    const std::string value = request.form.at("value");
    const bool held = first->exchange(false);
    {
      std::lock_guard<std::mutex> lock(mu);
      written.push_back(value);
      if (value == ValueOf("example.com", "www") ||
          std::find(underWay.begin(), underWay.end(), value) != underWay.end()) {
        needless.push_back(value);
      }
      if (held) underWay.push_back(value);
    }
    if (!held) return;
    hold(request);
    std::lock_guard<std::mutex> lock(mu);
    underWay.clear();
  });
  std::thread x([&] { updater.UpdateDnspodRecords(); });  // kIp, held at its change call
  while (stall.Held() == 0) std::this_thread::sleep_for(milliseconds(5));
  echo.SetAddress(kNewIp);
  updater.UpdateDnspodRecords();  // Y: writes kNewIp at once
  echo.SetAddress(kIp);
  updater.UpdateDnspodRecords();  // X again: kIp is on its way
  stall.Release();
  x.join();
  api.SetRequestHook(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(written, (std::vector<std::string>{kIp, kNewIp}));
  EXPECT_EQ(needless, std::vector<std::string>{});
  EXPECT_EQ(ValueOf("example.com", "www"), kIp);
}

TEST_F(UpdaterTest, FailedLookupLogsNothing) {
  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  updater.UpdateDnspodRecords();
  (void)NewLines();

  test::FakeEcho closed;
  const std::string closedUrl = closed.Url();
  closed.Stop();
  Updater unreachable = test::EchoUpdater(config, client, http, closedUrl, logFd);

  const struct {
    const char* name;
    Updater* updater;
    std::string body;
  } cases[] = {
      {"not an address", &updater, "<html>captive portal</html>"},
      {"empty reply", &updater, ""},
      {"echo service unreachable", &unreachable, std::string(kNewIp) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    echo.SetBody(c.body);
    api.Traffic().Clear();
    c.updater->UpdateDnspodRecords();
    EXPECT_TRUE(NewLines().empty());
    EXPECT_TRUE(api.Traffic().Requests().empty());
  }
  EXPECT_EQ(test::PrevIp(updater), kIp);
}

TEST_F(UpdaterTest, EveryRunReportsItsOutcome) {
  std::vector<RunReport> outcomes;
  auto collect = [&outcomes](const RunReport& outcome) { outcomes.push_back(outcome); };
  const Config mixed{LoginToken{kToken},
                     {{"example.com", "www"}, {"example.com", "nosuch"}, {"example.net", "vpn"}}};
  Updater updater = test::EchoUpdater(mixed, client, http, echo.Url(), logFd, collect);

  const std::time_t before = std::time(nullptr);
  updater.UpdateDnspodRecords();  // one entry fails
  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("13", "nosuch", "A", kOldIp)}));
  updater.UpdateDnspodRecords();  // every entry holds the address
  updater.UpdateDnspodRecords();  // unchanged
  echo.SetBody("<html>captive portal</html>");
  updater.UpdateDnspodRecords();  // no address
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(outcomes.size(), 4u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].run, i + 1);
    EXPECT_GE(outcomes[i].checkedAt, before);
    EXPECT_LE(outcomes[i].checkedAt, after);
  }
  for (const RunReport& outcome : outcomes) {
    ASSERT_EQ(outcome.families.size(), 1u) << "only A records: only the IPv4 address is looked up";
    EXPECT_EQ(outcome.families[0].family, IpFamily::kV4);
    EXPECT_EQ(outcome.refusal, "");
  }
  const FamilyReport& failed = outcomes[0].families[0];
  EXPECT_EQ(failed.ip, kIp);
  EXPECT_FALSE(failed.lookupError);
  EXPECT_EQ(failed.records.size(), 3u);
  EXPECT_EQ(failed.Holding(), 2);
  ASSERT_EQ(failed.Failures().size(), 1u);
  EXPECT_EQ(failed.Failures()[0]->id.FullName(), "nosuch.example.com");
  EXPECT_EQ(failed.Failures()[0]->error.text, "record not found");
  for (const RunReport* settled : {&outcomes[1], &outcomes[2]}) {
    EXPECT_EQ(settled->families[0].ip, kIp);
    EXPECT_EQ(settled->families[0].records.size(), 3u);
    EXPECT_EQ(settled->families[0].Holding(), 3);
    EXPECT_TRUE(settled->families[0].Failures().empty());
  }
  EXPECT_EQ(NewMessages().back(), UnchangedLine(kIp)) << "the third run was not the unchanged one";
  const FamilyReport& lost = outcomes[3].families[0];
  EXPECT_EQ(lost.lookupError,
            "echo service answered something that is not an IPv4 address: <html>captive "
            "portal</html>");
  EXPECT_EQ(lost.ip, "");
  EXPECT_EQ(lost.records.size(), 0u);
  EXPECT_TRUE(lost.Failures().empty());
}

}  // namespace
}  // namespace tovra
