// Thousands of update runs in one process against the fakes: the address changes every few
// runs and some runs fail on purpose. Afterwards every record holds the last address, the log
// holds exactly the lines the runs called for, and the private memory has not grown.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/http.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/sanitizers.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/test_values.h"
#include "tovra/testing/updater_probe.h"
#include "tovra/updater.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeEcho;
using test::FakeReply;

#ifdef TOVRA_THREAD_SANITIZED
// ThreadSanitizer makes every request many times slower: fewer runs, same mix.
constexpr int kRuns = 1000;
#else
constexpr int kRuns = 5000;
#endif
// Runs after which the memory baseline is taken: every handle, cache and connection exists.
constexpr int kWarmRuns = 100;
constexpr long kMaxGrowthKib = 1024;

// A fault a run meets: how the fakes are set up for that one run (they are put back after it),
// and whether the run then finds no address at all.
struct Fault {
  const char* name;
  std::function<void(FakeDNSPod& api, FakeEcho& echo, const std::string& ip)> arrange;
  bool noAddress = false;
};

const Fault kFaults[] = {
    {"update refused",
     [](FakeDNSPod& api, FakeEcho&, const std::string&) {
       api.SetOverride("/Record.Ddns",
                       FakeReply{.body = R"({"status":{"code":"-1","message":"Login failed"}})"});
     }},
    {"list reply cut short",
     [](FakeDNSPod& api, FakeEcho&, const std::string&) {
       api.SetOverride("/Record.List", FakeReply{.body = R"({"status":{"code":"1","mess)"});
     }},
    {"list answered with a server error",
     [](FakeDNSPod& api, FakeEcho&, const std::string&) {
       api.SetOverride(
           "/Record.List",
           FakeReply{.status = 503, .body = "<html>busy</html>", .contentType = "text/html"});
     }},
    {"echo answers a page, not an address",
     [](FakeDNSPod&, FakeEcho& echo, const std::string& ip) {
       echo.SetBody("<html>" + ip + "</html>\n");
     },
     true},
};

// The fault run i meets, if any. The address changes every 4 runs; every fifth change meets a
// fault, in turn, and the run after it (same address) must then do the work again.
const Fault* faultOf(int i) {
  if (i % 4 != 0 || (i / 4) % 5 != 2) return nullptr;
  return &kFaults[(i / 20) % std::size(kFaults)];
}

// Brings every serving thread of both fakes into use, so that their memory is in the baseline
// too: only the updater's memory is to be watched.
void warmUp(FakeDNSPod& api, FakeEcho& echo) {
  HttpClient warmHttp(test::TestHttpOptions());
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        (void)warmHttp.Get(echo.Url(), 1024);
        (void)warmHttp.PostForm(api.BaseUrl() + "/Record.List", "domain=example.org", 1 << 20);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  api.Traffic().Clear();
  echo.Traffic().Clear();
}

// What the runs must do, run by run.
struct Model {
  std::string prevIp{};
  std::string lastGood{};
  int unchanged = 0, succeeded = 0, failed = 0;

  void Ran(const std::string& ip, const Fault* fault, int records) {
    if (fault != nullptr && fault->noAddress) return;  // silent: nothing logged or touched
    if (prevIp == ip) {
      ++unchanged;
    } else if (fault == nullptr) {
      succeeded += records;
      prevIp = lastGood = ip;
    } else {
      failed += records;
    }
  }
};

std::string addressOf(int i) { return "198.51.100." + std::to_string((i / 4) % 250 + 1); }

TEST(SoakTest, ThousandsOfRunsKeepRecordsLogAndMemory) {
  test::ClearProxyVariables();
  const std::string oldAddress = "192.0.2.1";
  FakeDNSPod api(test::FakeDNSPodOptions{.loginToken = test::kToken, .keepAliveMaxCount = 100});
  api.SetRecords("example.org", {FakeDNSPod::Record("1", "www", "A", oldAddress),
                                 FakeDNSPod::Record("2", "home", "A", oldAddress),
                                 FakeDNSPod::Record("3", "www", "MX", "mail.example.org")});
  api.SetRecords("example.net", {FakeDNSPod::Record("9", "www", "A", oldAddress)});
  FakeEcho echo;

  warmUp(api, echo);

  Config config{LoginToken{test::kToken},
                {{"example.org", "www"}, {"example.org", "home"}, {"example.net", "www"}}};
  const std::vector<std::pair<std::string, std::string>> aRecords = {
      {"example.org", "1"}, {"example.org", "2"}, {"example.net", "9"}};
  auto valueOf = [&api](const std::string& domain, const std::string& id) {
    return api.ValueOf(domain, "id", id);
  };

  test::LogFile logFile;
  const int logFd = logFile.Fd();
  ASSERT_GE(logFd, 0);
  HttpClient http(test::TestHttpOptions());
  DNSPod client(test::kToken, api.BaseUrl(), http);
  // No back-off after the refused logins among the faults: every run is to do its work.
  Updater updater(
      config, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = logFd, .backoff = std::chrono::milliseconds(0)});

  Model want{.lastGood = oldAddress};
  const int records = static_cast<int>(config.DomainList.size());
  long warmKib = -1;

  for (int i = 0; i < kRuns; ++i) {
    const std::string ip = addressOf(i);
    const Fault* fault = faultOf(i);
    echo.SetAddress(ip);
    if (fault != nullptr) fault->arrange(api, echo, ip);
    updater.UpdateDnspodRecords();
    want.Ran(ip, fault, records);
    api.ClearOverrides();
    // The fakes would otherwise keep every request for the whole test.
    api.Traffic().Clear();
    echo.Traffic().Clear();

    for (const auto& [domain, id] : aRecords) {
      const std::string value = valueOf(domain, id);
      // A failed run leaves the last good address; nothing else may ever appear.
      if (value != want.lastGood) {
        ADD_FAILURE() << "run " << i << (fault ? std::string(" (") + fault->name + ")" : "")
                      << ": record " << domain << "/" << id << " holds " << value << ", want "
                      << want.lastGood;
        return;
      }
    }
    // After a failed run the next one must do the work again.
    if ((test::PrevIp(updater) == ip) != (want.prevIp == ip)) {
      ADD_FAILURE() << "run " << i << ": prevIp " << test::PrevIp(updater)
                    << " with address " << ip;
      return;
    }
    if (i + 1 == kWarmRuns) warmKib = test::ProcStatusKib(getpid(), "RssAnon");
  }
  const long endKib = test::ProcStatusKib(getpid(), "RssAnon");

  EXPECT_EQ(want.lastGood, addressOf(kRuns - 1));
  EXPECT_EQ(valueOf("example.org", "3"), "mail.example.org");

  // Every line is one of the three outcome lines, in the numbers the model predicts.
  const std::string log = logFile.Text();
  EXPECT_EQ(log.find("soak-secret"), std::string::npos);
  ASSERT_TRUE(log.empty() || log.back() == '\n') << "the log ends inside a line";
  int unchanged = 0, succeeded = 0, failed = 0, other = 0;
  for (const test::LoggedMessage& line : test::OutcomesOf(log, {test::kToken})) {
    if (!line.outcome) {
      if (other++ < 3) ADD_FAILURE() << "unexpected log line: " << line.message;
    } else if (line.outcome->kind == test::Outcome::Kind::kUnchanged) {
      ++unchanged;
    } else if (line.outcome->kind == test::Outcome::Kind::kSucceeded) {
      ++succeeded;
    } else {
      ++failed;
    }
  }
  EXPECT_EQ(unchanged, want.unchanged);
  EXPECT_EQ(succeeded, want.succeeded);
  EXPECT_EQ(failed, want.failed);
  EXPECT_EQ(other, 0);
  EXPECT_GT(want.failed, 0);

  std::printf(
      "soak: %d runs, %d updates, %d failures; RssAnon %ld KiB after %d runs, %ld KiB "
      "after %d\n",
      kRuns, want.succeeded, want.failed, warmKib, kWarmRuns, endKib, kRuns);
#ifdef TOVRA_SANITIZED
  // The sanitizers' shadow memory and quarantine grow on their own; only the runs count here.
  std::printf("soak: memory check left out under a sanitizer\n");
#else
  ASSERT_GT(warmKib, 0);
  EXPECT_LE(endKib - warmKib, kMaxGrowthKib)
      << "private memory grew from " << warmKib << " KiB to " << endKib << " KiB";
#endif
}

}  // namespace
}  // namespace tovra
