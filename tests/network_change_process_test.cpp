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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/request_stall.h"
#include "tovra/testing/sanitizers.h"
#include "tovra/testing/tcp_front.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeEcho;
using test::TcpFront;

// Private memory one more overlapping run may cost, and the most the service may hold with
// kOverlapping runs waiting on a stalled API.
constexpr long kMaxKibPerRun = 256;
constexpr int kOverlapping = 7;
constexpr long kMaxKibOverlapping = 5 * 1024;
// How far the service's private memory may stay above where it was before the stall.
constexpr long kMaxKibAfterStall = 1024;

class NetworkChangeProcessTest : public test::ProcessTest {
 protected:
  void TearDown() override {
    service.Finish();
    // The relays go before the fakes they forward to, so that no connection is left between.
    apiFront.reset();
    echoFront.reset();
  }

  // The fakes, the relays in front of them, and the service with one record per name, all in
  // example.com and all holding 198.51.100.1.
  void Start(int records) {
    json list = json::array();
    std::vector<DomainConfig> entries;
    for (int i = 0; i < records; ++i) {
      const std::string name = "h" + std::to_string(i);
      names.push_back(name + ".example.com");
      entries.push_back({"example.com", name});
      list.push_back(FakeDNSPod::Record(std::to_string(100 + i), name, "A", "198.51.100.1"));
    }
    api.SetRecords("example.com", list);
    apiFront = std::make_unique<TcpFront>(api.Port());
    echoFront = std::make_unique<TcpFront>(echo.Port());
    service.Start(entries, "https://127.0.0.1:" + std::to_string(apiFront->Port()),
                  "https://127.0.0.1:" + std::to_string(echoFront->Port()) + "/");
  }

  bool PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    return service.PumpUntil(done, timeout);
  }
  bool WaitFor(const std::string& message, std::size_t since, milliseconds timeout) {
    return service.WaitFor(message, since, timeout).has_value();
  }
  std::size_t Read() const { return service.Logged().size(); }

  // Whether every record is logged as brought to ip, in lines from index since on.
  bool WaitForAllSucceeded(const std::string& ip, std::size_t since, milliseconds timeout) {
    for (const std::string& name : names) {
      if (!WaitFor(test::SucceededMessage(ip, name), since, timeout)) return false;
    }
    return true;
  }

  bool AllHold(const std::string& ip) const { return api.AllHold("example.com", ip); }

  // The failure lines among the lines from index since on.
  std::vector<std::string> FailuresSince(std::size_t since) const {
    std::vector<std::string> failures;
    const auto& logged = service.Logged();
    for (std::size_t i = since; i < logged.size(); ++i) {
      if (logged[i].message.ends_with("，刷新失败")) failures.push_back(logged[i].message);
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
  test::LocalService service{kTokenId, kTokenSecret};
  std::vector<std::string> names;  // the records' full names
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
    const std::size_t settled = Read();
    ASSERT_TRUE(WaitFor(test::UnchangedMessage(before), settled, kRunWait));
    EXPECT_TRUE(PumpUntil(
        [&] { return echoFront->OpenConnections() == 0 && apiFront->OpenConnections() == 0; },
        kRunWait))
        << "a connection outlived its run";

    const std::size_t since = Read();
    const int handshakes = api.Traffic().HandshakeCount();
    const int resumed = api.Traffic().ResumedHandshakeCount();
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
    EXPECT_EQ(api.Traffic().HandshakeCount() - handshakes, 1);
    EXPECT_EQ(api.Traffic().ResumedHandshakeCount() - resumed, 1);
    std::printf("network change (%s): every record on the new address %.2f s after it\n",
                c.name, seconds);
  }
  EXPECT_TRUE(service.Process().Running());
}

TEST_F(NetworkChangeProcessTest, RunsPilingUpOnAStalledApiCostLittleMemory) {
  constexpr int kRecords = 20;
  Start(kRecords);
  echo.SetAddress("203.0.113.50");
  ASSERT_TRUE(WaitForAllSucceeded("203.0.113.50", 0, kRunWait));
  // A few quiet runs, so that what a run needs has been allocated once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.50"), Read(), kRunWait));
  }
  const long beforeKib = test::ProcStatusKib(service.Process().Pid(), "RssAnon");

  // The API takes every request and answers none, until released: each run that starts
  // meanwhile waits on its first entry. The stall ends before the first request's 10-second
  // limit, so no run fails, and the runs then go through all their entries at once.
  const test::RequestStall stall(seconds(9));
  api.SetRequestHook(stall.Hook());
  auto heldNow = [&stall] { return stall.Held(); };
  const std::size_t since = Read();
  echo.SetAddress("203.0.113.51");

  ASSERT_TRUE(PumpUntil([&] { return heldNow() > 0; }, kRunWait));
  const Clock::time_point firstHeld = Clock::now();
  long peakKib = 0;
  PumpUntil(
      [&] {
        peakKib = std::max(peakKib, test::ProcStatusKib(service.Process().Pid(), "RssAnon"));
        return heldNow() >= kOverlapping || Clock::now() - firstHeld > seconds(7);
      },
      seconds(8));
  const int overlapping = heldNow();
  stall.Release();

  EXPECT_TRUE(WaitForAllSucceeded("203.0.113.51", since, kRunWait));
  EXPECT_EQ(FailuresSince(since), std::vector<std::string>{});
  ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.51"), since, kRunWait));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitFor(test::UnchangedMessage("203.0.113.51"), Read(), kRunWait));
  }
  const long afterKib = test::ProcStatusKib(service.Process().Pid(), "RssAnon");
  api.SetRequestHook({});
  std::printf("stalled API: RssAnon %ld KiB before, %ld KiB with %d runs waiting, %ld KiB after\n",
              beforeKib, peakKib, overlapping, afterKib);
#ifndef TOVRA_SANITIZED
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
  EXPECT_TRUE(service.Process().Running());
}

}  // namespace
}  // namespace tovra
