// Runs tovra-local, the service built to talk to local fakes, through TCP relays in front of
// the HTTPS echo service and the HTTPS API, and does to it what a network does:
//
// - a change (a router that redials, a carrier NAT that remaps) that silently kills every open
//   connection at the moment the public address changes: the first run that starts afterwards
//   must bring every record to the new address, with no failure line;
// - an API that stops answering for a while, so that runs pile up one over the other: each must
//   cost little private memory, and the memory must come back once the API answers again.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/process.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/tcp_front.h"
#include "tovra/testing/test_env.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_NETWORK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRA_NETWORK_SANITIZED 1
#endif
#endif

namespace tovra {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test::FakeDNSPod;
using test::FakeEcho;
using test::TcpFront;

const milliseconds kPeriod(TOVRA_LOCAL_PERIOD_MS);
// Long enough for any one run on a loaded machine, short against the 10-second request limit.
const milliseconds kRunWait = kPeriod * 2 + seconds(3);

constexpr char kTokenId[] = "62830";
constexpr char kTokenSecret[] = "netS3cretNeverShown";

// Private memory one more overlapping run may cost, and the most the service may hold with
// kOverlapping runs waiting on a stalled API.
constexpr long kMaxKibPerRun = 256;
constexpr int kOverlapping = 7;
constexpr long kMaxKibOverlapping = 5 * 1024;
// How far the service's private memory may stay above where it was before the stall.
constexpr long kMaxKibAfterStall = 1024;

std::string shown(const std::string& text) {
  return test::Shown(text, {kTokenId, kTokenSecret});
}
std::string messageOf(const std::string& line) {
  return test::MessageOf(line, {kTokenId, kTokenSecret});
}

class NetworkChangeProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  void SetUp() override {
    char pattern[] = "/tmp/tovra-network-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }

  void TearDown() override {
    if (service) {
      const test::ProcessResult result = service->Stop();
      EXPECT_EQ(result.Signal, SIGTERM) << shown(result.Err);
      EXPECT_EQ(result.Err.find(kTokenSecret), std::string::npos) << "the token is in the log";
      EXPECT_EQ(result.Out.find(kTokenSecret), std::string::npos) << "the token is on stdout";
      service.reset();
    }
    // The relays go before the fakes they forward to, so that no connection is left between.
    apiFront.reset();
    echoFront.reset();
    std::filesystem::remove_all(dir);
  }

  // The fakes, the relays in front of them, and the service with one record per name, all in
  // example.com and all holding 198.51.100.1, set up with period as its period.
  void Start(int records) {
    json list = json::array();
    std::string config =
        std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret + "\n";
    for (int i = 0; i < records; ++i) {
      const std::string name = "h" + std::to_string(i);
      names.push_back(name + ".example.com");
      list.push_back(FakeDNSPod::Record(std::to_string(100 + i), name, "A", "198.51.100.1"));
      config += "[domain<" + name + ">]\ndomain = example.com\nprefix = " + name + "\n";
    }
    api.SetRecords("example.com", list);
    apiFront = std::make_unique<TcpFront>(api.Port());
    echoFront = std::make_unique<TcpFront>(echo.Port());

    const std::string path = dir + "/tovra.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
    test::ProcessOptions options;
    options.Argv = {TOVRA_LOCAL_BINARY, "-c", path};
    options.ExtraEnv = {
        "TOVRA_LOCAL_API_BASE=https://127.0.0.1:" + std::to_string(apiFront->Port()),
        "TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:" + std::to_string(echoFront->Port()) + "/"};
    service = std::make_unique<test::RunningProcess>(options);
    ASSERT_TRUE(service->Started());
  }

  // Reads the log until done() holds or timeout passes; whether it held. Every line read is
  // kept in messages.
  bool PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      for (const std::string& line : service->Lines(milliseconds(20))) {
        messages.push_back(messageOf(line));
      }
    }
    return true;
  }

  // Whether a line with message comes at index since or later, within timeout.
  bool WaitFor(const std::string& message, std::size_t since, milliseconds timeout) {
    return PumpUntil(
        [&] {
          return std::find(messages.begin() + static_cast<std::ptrdiff_t>(since), messages.end(),
                           message) != messages.end();
        },
        timeout);
  }

  // Whether every record is logged as brought to ip, in lines from index since on.
  bool WaitForAllSucceeded(const std::string& ip, std::size_t since, milliseconds timeout) {
    for (const std::string& name : names) {
      if (!WaitFor(test::SucceededMessage(ip, name), since, timeout)) return false;
    }
    return true;
  }

  bool AllHold(const std::string& ip) const {
    for (const json& record : api.Records("example.com")) {
      if (record.value("value", "") != ip) return false;
    }
    return true;
  }

  // The failure lines among the lines from index since on.
  std::vector<std::string> FailuresSince(std::size_t since) const {
    std::vector<std::string> failures;
    for (std::size_t i = since; i < messages.size(); ++i) {
      if (messages[i].ends_with("，刷新失败")) failures.push_back(messages[i]);
    }
    return failures;
  }

  // Keeps a connection for as many requests as the client sends on it, as a real API does for
  // far more than a run of a few entries.
  FakeDNSPod api{{.loginToken = std::string(kTokenId) + "," + kTokenSecret,
                  .keepAliveMaxCount = 1000}};
  FakeEcho echo{{.body = "", .https = true}};
  std::unique_ptr<TcpFront> apiFront;
  std::unique_ptr<TcpFront> echoFront;
  std::string dir;
  std::unique_ptr<test::RunningProcess> service;
  std::vector<std::string> names;     // the records' full names
  std::vector<std::string> messages;  // every log message read so far
};

TEST_F(NetworkChangeProcessTest, FirstRunAfterAChangeBringsEveryRecordToTheNewAddress) {
  Start(3);
  echo.SetAddress("203.0.113.1");
  ASSERT_TRUE(WaitForAllSucceeded("203.0.113.1", 0, kRunWait));

  const struct {
    const char* name;
    bool echoConnections;
    bool apiConnections;
  } cases[] = {
      {"the echo service's connections die", true, false},
      {"the API's connections die", false, true},
      {"every connection dies", true, true},
  };
  int next = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = "203.0.113." + std::to_string(next - 1);
    const std::string after = "203.0.113." + std::to_string(next++);
    // Change between two runs: one has just ended, the next is still to come. The run that
    // ended has closed every connection it opened.
    const std::size_t settled = messages.size();
    ASSERT_TRUE(WaitFor(test::UnchangedMessage(before), settled, kRunWait));
    EXPECT_TRUE(PumpUntil(
        [&] { return echoFront->OpenConnections() == 0 && apiFront->OpenConnections() == 0; },
        kRunWait))
        << "a connection outlived its run";

    const std::size_t since = messages.size();
    const int handshakes = api.HandshakeCount();
    const int resumed = api.ResumedHandshakeCount();
    if (c.echoConnections) echoFront->SwallowOpenConnections();
    if (c.apiConnections) apiFront->SwallowOpenConnections();
    echo.SetAddress(after);
    const Clock::time_point changed = Clock::now();

    // Within the request limit: a run that waited for a dead connection would take longer.
    EXPECT_TRUE(WaitForAllSucceeded(after, since, kRunWait)) << "not every record was updated";
    const double seconds = std::chrono::duration<double>(Clock::now() - changed).count();
    EXPECT_TRUE(AllHold(after));
    EXPECT_EQ(FailuresSince(since), std::vector<std::string>{});
    // Nothing was sent on a connection from before the change.
    EXPECT_EQ(echoFront->SwallowedBytes(), 0);
    EXPECT_EQ(apiFront->SwallowedBytes(), 0);
    // The run's requests to the API shared one new connection, which resumed a TLS session.
    EXPECT_EQ(api.HandshakeCount() - handshakes, 1);
    EXPECT_EQ(api.ResumedHandshakeCount() - resumed, 1);
    std::printf("network change (%s): every record on the new address %.2f s after it\n",
                c.name, seconds);
  }
  EXPECT_TRUE(service->Running());
}

TEST_F(NetworkChangeProcessTest, RunsPilingUpOnAStalledApiCostLittleMemory) {
  constexpr int kRecords = 20;
  Start(kRecords);
  echo.SetAddress("203.0.113.50");
  ASSERT_TRUE(WaitForAllSucceeded("203.0.113.50", 0, kRunWait));
  // A few quiet runs, so that what a run needs has been allocated once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.50"), messages.size(), kRunWait));
  }
  const long beforeKib = test::ProcStatusKib(service->Pid(), "RssAnon");

  // The API takes every request and answers none, until released: each run that starts
  // meanwhile waits on its first entry. The stall ends before the first request's 10-second
  // limit, so no run fails, and the runs then go through all their entries at once.
  struct Stall {
    std::mutex mu;
    std::condition_variable changed;
    int held = 0;           // Guarded by mu.
    bool released = false;  // Guarded by mu.
  };
  // Shared with the hook, which the fake may still call after this test body has returned.
  auto stall = std::make_shared<Stall>();
  api.SetRequestHook([stall](const test::FakeRequest&) {
    std::unique_lock<std::mutex> lock(stall->mu);
    if (stall->released) return;
    ++stall->held;
    stall->changed.notify_all();
    stall->changed.wait_for(lock, seconds(9), [&] { return stall->released; });
  });
  auto release = [stall] {
    std::lock_guard<std::mutex> lock(stall->mu);
    stall->released = true;
    stall->changed.notify_all();
  };
  auto heldNow = [stall] {
    std::lock_guard<std::mutex> lock(stall->mu);
    return stall->held;
  };
  const std::size_t since = messages.size();
  echo.SetAddress("203.0.113.51");

  ASSERT_TRUE(PumpUntil([&] { return heldNow() > 0; }, kRunWait));
  const Clock::time_point firstHeld = Clock::now();
  long peakKib = 0;
  PumpUntil(
      [&] {
        peakKib = std::max(peakKib, test::ProcStatusKib(service->Pid(), "RssAnon"));
        return heldNow() >= kOverlapping || Clock::now() - firstHeld > seconds(7);
      },
      seconds(8));
  const int overlapping = heldNow();
  release();

  EXPECT_TRUE(WaitForAllSucceeded("203.0.113.51", since, kRunWait));
  EXPECT_EQ(FailuresSince(since), std::vector<std::string>{});
  ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.51"), since, kRunWait));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.51"), messages.size(), kRunWait));
  }
  const long afterKib = test::ProcStatusKib(service->Pid(), "RssAnon");
  api.SetRequestHook({});
  std::printf("stalled API: RssAnon %ld KiB before, %ld KiB with %d runs waiting, %ld KiB after\n",
              beforeKib, peakKib, overlapping, afterKib);
#ifndef TOVRA_NETWORK_SANITIZED
  // A sanitizer's allocator and its shadow memory make these figures meaningless; with its
  // longer period, fewer runs overlap there too. Under an emulator the memory is the
  // emulator's as much as the service's.
  if (!test::UnderEmulator()) {
    EXPECT_GE(overlapping, kOverlapping) << "fewer runs overlapped than the test is about";
    EXPECT_LE(peakKib - beforeKib, overlapping * kMaxKibPerRun);
    EXPECT_LE(peakKib, kMaxKibOverlapping);
    EXPECT_LE(afterKib, beforeKib + kMaxKibAfterStall);
  }
#endif
  EXPECT_TRUE(service->Running());
}

}  // namespace
}  // namespace tovra
