// Update runs that overlap: a fake API slower than the period, so that many runs are in flight
// at once while the public address changes under them. Meant to be run under ThreadSanitizer
// as well (ctest -L concurrency).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/http.h"
#include "tovra/schedule.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/echo_updater.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/updater.h"

namespace tovra {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using test::FakeDNSPod;

constexpr char kToken[] = "380514,c0ncurrencyT0kenNotShown";

class OverlappingRunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  void SetUp() override { ASSERT_GE(logFd, 0); }

  // Whether every configured record holds ip.
  bool AllHold(const std::string& ip) const {
    for (const DomainConfig& entry : config.DomainList) {
      bool found = false;
      for (const json& record : api.Records(entry.Domain)) {
        if (record["name"] == entry.Prefix) found = record["value"] == ip;
      }
      if (!found) return false;
    }
    return true;
  }

  FakeDNSPod api{{.loginToken = kToken}};
  test::FakeEcho echo;
  HttpClient http{test::TestHttpOptions()};
  DNSPod client{kToken, api.BaseUrl(), http};
  const Config config{LoginToken{kToken},
                      {{"example.com", "www"},
                       {"example.com", "api"},
                       {"example.net", "vpn"},
                       {"example.net", "mail"}}};
  test::LogFile logFile;
  const int logFd = logFile.Fd();
};

TEST_F(OverlappingRunsTest, LinesStayWholeAndRecordsEndWithTheLastAddress) {
  for (const char* domain : {"example.com", "example.net"}) {
    json records = json::array();
    int id = 0;
    for (const DomainConfig& entry : config.DomainList) {
      if (entry.Domain == domain) {
        records.push_back(
            FakeDNSPod::Record(std::to_string(++id), entry.Prefix, "A", "198.51.100.1"));
      }
    }
    api.SetRecords(domain, records);
  }
  // Each API call takes longer than the period, so every run overlaps several others.
  const milliseconds period(20);
  api.SetOverride(test::FakeReply{.delay = milliseconds(60)});
  const std::vector<std::string> addresses = {"203.0.113.1", "203.0.113.2", "2001:db8::3",
                                              "203.0.113.4"};
  const std::string last = addresses.back();
  echo.SetAddress(addresses[0]);

  Updater updater = test::EchoUpdater(config, client, http, echo.Url(), logFd);
  {
    Schedule schedule(period, [&updater] { updater.UpdateDnspodRecords(); });
    std::jthread ticking([&schedule](std::stop_token stop) { schedule.Run(stop); });

    for (const std::string& ip : addresses) {
      echo.SetAddress(ip);
      std::this_thread::sleep_for(milliseconds(150));
    }
    // The service settles on the last address: every record holds it and runs report it
    // unchanged. Runs begun for earlier addresses may still be in flight meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(AllHold(last) && logFile.Text().find(UnchangedLine(last)) != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Long enough for the runs begun before the last change to end and for later runs to
    // repair whatever such a run did. (Runs still in flight at the stop may log success
    // lines after the unchanged ones: they looked before prevIp moved.)
    std::this_thread::sleep_for(milliseconds(1500));
    ticking.request_stop();
    ticking.join();
    EXPECT_GT(schedule.Started(), 10);
  }  // the schedule waits for the runs still going

  EXPECT_TRUE(AllHold(last)) << api.Records("example.com").dump() << "\n"
                             << api.Records("example.net").dump();

  // Every line is whole: one time stamp, one complete message about a known address.
  const std::string log = logFile.Text();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::set<std::string> allowed;
  for (const std::string& ip : addresses) {
    allowed.insert(UnchangedLine(ip));
    for (const DomainConfig& entry : config.DomainList) {
      allowed.insert(SucceededLine(ip, entry.FullName()));
      allowed.insert(FailedLine(ip, entry.FullName()));
    }
  }
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t next = log.find('\n', start) + 1;
    lines.push_back(log.substr(start, next - start));
    start = next == 0 ? log.size() : next;
  }
  int unchanged = 0;
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kStamp)) << line;
    EXPECT_EQ(allowed.count(line.substr(20)), 1u) << line;
    if (line.substr(20) == UnchangedLine(last)) ++unchanged;
  }
  EXPECT_GT(unchanged, 0);
}

}  // namespace
}  // namespace tovra
