// Runs tovra-local, the service built to talk to local fakes, against an API and an echo
// service that misbehave: connections that are reset or never answered, replies cut short,
// records of the wrong JSON type, a 100 MB body, a redirect loop, echo replies that are no
// address, and fakes killed and brought back at their address. After each fault the service is
// still running, has logged only outcome lines, and every record holds the last address that
// was set or the one before: never anything else.
//
// Faults below HTTP come from TcpFront, a TCP relay between the service and a fake that can
// reset, swallow or replace what passes; replies the fakes cannot give come from OddApi.

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/log.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/sanitizers.h"
#include "tovra/testing/tcp_front.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeDNSPodOptions;
using test::FakeEcho;
using test::FakeEchoOptions;
using test::FakeReply;
using test::TcpFront;

// Long enough for a run that fails fast or succeeds, even on a loaded machine.
const milliseconds kRunWait = kLocalPeriod * 3 + seconds(5);
// Beyond the 10-second limit of a request.
const milliseconds kHungRunWait = seconds(10) + kRunWait;

constexpr char kWww[] = "www.example.com";
constexpr char kHome[] = "home.example.net";
// The service's private memory while it reads a 100 MB reply, whose first 2 MiB it keeps.
constexpr long kMaxRssAnonKib = 16 * 1024;

// An HTTPS server on 127.0.0.1 with the test certificate, giving the replies the fake API
// cannot: a JSON reply cut off in the middle, 100 MB declared up front, and 100 MB sent in
// chunks to the first request only (later requests get a quick 503). Not copyable.
class OddApi {
 public:
  enum class Reply { kCutJson, kHugeDeclared, kHugeChunkedOnce };

  OddApi()
      : server(test::TestCertFile("server").c_str(), test::TestKeyFile("server").c_str()) {
    server.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request&, httplib::Response& res) { answer(res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    serving = std::make_unique<test::ServerThread>(server);
  }
  OddApi(const OddApi&) = delete;
  OddApi& operator=(const OddApi&) = delete;

  int Port() const { return serving->Port(); }
  void Set(Reply next) {
    reply = next;
    hugeSent = false;
  }

 private:
  static constexpr std::size_t kHuge = 100u << 20;
  static constexpr std::size_t kPiece = 1u << 20;

  void answer(httplib::Response& res) {
    const std::string filler(kPiece, ' ');
    switch (reply.load()) {
      case Reply::kCutJson: {
        // A good Record.List reply whose second half never comes.
        const std::string full =
            R"({"status":{"code":"1","message":"Action completed successful",)"
            R"("created_at":"2024-05-01 12:00:00"},"records":[{"id":"11","name":"www",)"
            R"("type":"A","value":"203.0.113.250","line":"默认"},{"id":"21","name":"home",)"
            R"("type":"A","value":"203.0.113.250","line":"默认"}]})";
        res.set_content_provider(
            full.size(), "application/json",
            [full](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset > 0) return false;  // closes the connection
              return sink.write(full.data(), full.size() / 2);
            });
        return;
      }
      case Reply::kHugeDeclared:
        res.set_content_provider(
            kHuge, "application/json",
            [filler](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return sink.write(filler.data(), std::min(filler.size(), kHuge - offset));
            });
        return;
      case Reply::kHugeChunkedOnce:
        if (hugeSent.exchange(true)) {
          res.status = 503;
          res.set_content("<html>busy</html>", "text/html");
          return;
        }
        res.set_chunked_content_provider(
            "application/json",
            [filler](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= kHuge) {
                sink.done();
                return true;
              }
              return sink.write(filler.data(), filler.size());
            });
        return;
    }
  }

  std::atomic<Reply> reply{Reply::kCutJson};
  std::atomic<bool> hugeSent{false};
  httplib::SSLServer server;
  // Declared last so that serving stops before anything above goes away.
  std::unique_ptr<test::ServerThread> serving;
};

class FaultProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    api = std::make_unique<FakeDNSPod>(FakeDNSPodOptions{.loginToken = service.Token()});
    SetGoodRecords(kOldIp);
    echo = std::make_unique<FakeEcho>();
  }

  void TearDown() override { service.Finish(&addresses); }

  void SetGoodRecords(const std::string& value) {
    api->SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", value)}));
    api->SetRecords("example.net", json::array({FakeDNSPod::Record("21", "home", "A", value)}));
  }

  void Start(const std::string& apiBase, const std::string& echoUrl) {
    service.Start({{"example.com", "www"}, {"example.net", "home"}}, apiBase, echoUrl);
  }

  // What the echo service answers from now on; only an address the service may log.
  void Answer(const std::string& ip) {
    addresses.insert(ip);
    echo->SetAddress(ip);
  }

  std::optional<std::size_t> WaitFor(const std::string& message, std::size_t since,
                                     milliseconds timeout) {
    return service.WaitFor(message, since, timeout);
  }
  bool PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    return service.PumpUntil(done, timeout);
  }
  void Pump(milliseconds duration) { service.Pump(duration); }

  // Both records' values, "www" first.
  static std::vector<std::string> Values(const FakeDNSPod& fake) {
    std::vector<std::string> values;
    for (const char* domain : {"example.com", "example.net"}) {
      const json records = fake.Records(domain);
      const json value = records.is_array() && !records.empty() ? records[0].value("value", json())
                                                                : json();
      values.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return values;
  }

  // Both entries fail for ip, with the records left at lastGood meanwhile.
  void ExpectBothFail(const std::string& ip, std::size_t since, milliseconds timeout = kRunWait) {
    EXPECT_TRUE(WaitFor(test::FailedMessage(ip, kWww), since, timeout)) << "no failure line for " << kWww;
    EXPECT_TRUE(WaitFor(test::FailedMessage(ip, kHome), since, timeout)) << "no failure line for " << kHome;
    EXPECT_EQ(Values(*api), std::vector<std::string>(2, lastGood));
    EXPECT_TRUE(service.Process().Running());
  }

  // Both entries succeed for ip, which the records then hold.
  void ExpectBothSucceed(const std::string& ip, std::size_t since) {
    EXPECT_TRUE(WaitFor(test::SucceededMessage(ip, kWww), since, kRunWait)) << "no success line for " << kWww;
    EXPECT_TRUE(WaitFor(test::SucceededMessage(ip, kHome), since, kRunWait)) << "no success line for " << kHome;
    EXPECT_EQ(Values(*api), std::vector<std::string>(2, ip));
    lastGood = ip;
  }

  test::LocalService service{kTokenId, kTokenSecret};
  std::unique_ptr<FakeDNSPod> api;
  std::unique_ptr<FakeEcho> echo;
  // Every log line read so far, with the time it arrived.
  const std::vector<test::LocalService::LoggedLine>& lines = service.Logged();
  std::set<std::string> addresses;
  std::string lastGood = kOldIp;
};

TEST_F(FaultProcessTest, ApiFaultsBelowAndAboveHttp) {
  using Mode = TcpFront::Mode;
  TcpFront apiFront(api->Port());
  TcpFront echoFront(echo->Port());
  OddApi odd;
  Start("https://127.0.0.1:" + std::to_string(apiFront.Port()),
        "http://127.0.0.1:" + std::to_string(echoFront.Port()) + "/");
  Answer("203.0.113.1");
  ExpectBothSucceed("203.0.113.1", 0);

  {
    SCOPED_TRACE("an API that accepts and never answers, and echo faults meanwhile");
    apiFront.Set(Mode::kSilent);
    std::size_t since = lines.size();
    Answer("203.0.113.2");
    ASSERT_TRUE(PumpUntil([&] { return apiFront.Accepted(Mode::kSilent) > 0; }, kRunWait));
    const Clock::time_point hungAt = Clock::now();

    // While that run hangs, later runs stop at the echo service: a body that never ends
    // (the client stops at 1 MiB), then connections reset. Neither makes a line; only the
    // hung run may give up meanwhile (with a long period).
    echoFront.Set(Mode::kEndless);
    const std::size_t quiet = lines.size();
    EXPECT_TRUE(PumpUntil([&] { return echoFront.Accepted(Mode::kEndless) > 0; }, kRunWait));
    echoFront.Set(Mode::kReset);
    EXPECT_TRUE(PumpUntil([&] { return echoFront.Accepted(Mode::kReset) > 0; }, kRunWait));
    Pump(milliseconds(200));
    for (std::size_t i = quiet; i < lines.size(); ++i) {
      if (lines[i].message == test::FailedMessage("203.0.113.2", kWww)) continue;
      ADD_FAILURE() << "a line while the echo service misbehaved: " << lines[i].message;
    }
    EXPECT_EQ(Values(*api), std::vector<std::string>(2, lastGood));

    // The runs after it go through again; the hung run gives up at the time limit, logs its
    // failure and goes on with its second entry.
    apiFront.Set(Mode::kForward);
    echoFront.Set(Mode::kForward);
    ExpectBothSucceed("203.0.113.2", since);
    const std::optional<std::size_t> failure =
        WaitFor(test::FailedMessage("203.0.113.2", kWww), since, kHungRunWait);
    ASSERT_TRUE(failure.has_value()) << "the hung run never failed";
    const double waited = std::chrono::duration<double>(lines[*failure].at - hungAt).count();
    EXPECT_GT(waited, 9.0) << "gave up before the time limit";
    EXPECT_LT(waited, 13.0) << "waited well past the time limit";
    EXPECT_TRUE(WaitFor(test::SucceededMessage("203.0.113.2", kHome), *failure + 1, kRunWait));
    EXPECT_EQ(Values(*api), std::vector<std::string>(2, lastGood));
    EXPECT_TRUE(service.Process().Running());
  }

  const struct {
    const char* name;
    std::function<void()> apply;
    std::function<void()> clear;
  } faults[] = {
      {"connections reset", [&] { apiFront.Set(Mode::kReset); },
       [&] { apiFront.Set(Mode::kForward); }},
      {"a reply cut in the middle of the JSON",
       [&] {
         odd.Set(OddApi::Reply::kCutJson);
         apiFront.Set(Mode::kForward, odd.Port());
       },
       [&] { apiFront.Set(Mode::kForward, api->Port()); }},
      {"record members that are JSON numbers",
       [&] {
         json www = FakeDNSPod::Record("11", "www", "A", lastGood);
         www["ttl"] = 600;
         json home = FakeDNSPod::Record("21", "home", "A", lastGood);
         home["id"] = 21;
         api->SetRecords("example.com", json::array({www}));
         api->SetRecords("example.net", json::array({home}));
       },
       [&] { SetGoodRecords(lastGood); }},
      {"a 100 MB body declared up front",
       [&] {
         odd.Set(OddApi::Reply::kHugeDeclared);
         apiFront.Set(Mode::kForward, odd.Port());
       },
       [&] { apiFront.Set(Mode::kForward, api->Port()); }},
      {"a redirect loop",
       [&] {
         api->Traffic().Clear();
         api->SetOverride(FakeReply{.status = 307,
                                    .body = "",
                                    .headers = {{"Location", "/Record.List"}}});
       },
       [&] {
         // Ten redirects are followed, the eleventh is refused.
         EXPECT_GE(api->Traffic().Count("/Record.List"), 11);
         api->ClearOverrides();
       }},
  };
  int next = 3;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string ip = "203.0.113." + std::to_string(next++);
    fault.apply();
    const std::size_t since = lines.size();
    Answer(ip);
    ExpectBothFail(ip, since);
    fault.clear();
    ExpectBothSucceed(ip, since);
  }

  {
    SCOPED_TRACE("a 100 MB body in chunks");
    odd.Set(OddApi::Reply::kHugeChunkedOnce);
    apiFront.Set(Mode::kForward, odd.Port());
    const std::size_t since = lines.size();
    const std::string ip = "203.0.113." + std::to_string(next++);
    Answer(ip);
    long maxKib = 0;
    const bool bothFailed = PumpUntil(
        [&] {
          maxKib = std::max(maxKib, test::ProcStatusKib(service.Process().Pid(), "RssAnon"));
          return WaitFor(test::FailedMessage(ip, kHome), since, milliseconds(0)).has_value();
        },
        kRunWait * 2);
    EXPECT_TRUE(bothFailed);
    ExpectBothFail(ip, since);
    std::printf("fault: RssAnon of the service up to %ld KiB while reading 100 MB\n", maxKib);
#ifndef TOVRA_SANITIZED
    // A sanitizer's allocator keeps freed memory in quarantine, and under an emulator the
    // memory is the emulator's (its translated code) as much as the service's: only the plain
    // native build counts.
    if (!test::UnderEmulator()) {
      EXPECT_LT(maxKib, kMaxRssAnonKib);
    }
#endif
    apiFront.Set(Mode::kForward, api->Port());
    ExpectBothSucceed(ip, since);
  }
}

TEST_F(FaultProcessTest, EchoRepliesThatAreNoAddressAndFakesKilledAndBroughtBack) {
  Start(api->BaseUrl(), echo->Url());
  Answer("203.0.113.101");
  ExpectBothSucceed("203.0.113.101", 0);

  {
    SCOPED_TRACE("echo replies that are no address");
    // One run each; none makes a line or touches a record.
    const std::string bodies[] = {
        "<html><body>Your address is 203.0.113.102</body></html>\n",
        "203.0.113.102:8080\n",
        std::string(2u << 20, '7'),  // over the 1 MiB an echo reply may have
        "",
        // The echo service is asked over IPv4 for the A records: an IPv6 answer is none.
        "2001:DB8:0:0::1\n",
    };
    std::size_t quiet = 0;
    bool first = true;
    for (const std::string& body : bodies) {
      const int before = echo->Traffic().Count();
      echo->SetBody(body);
      ASSERT_TRUE(PumpUntil([&] { return echo->Traffic().Count() > before; }, kRunWait));
      if (first) {
        // A run that asked before the change may still be logging.
        Pump(milliseconds(200));
        quiet = lines.size();
        first = false;
      }
    }
    Pump(milliseconds(200));
    for (std::size_t i = quiet; i < lines.size(); ++i) {
      ADD_FAILURE() << "a line for an echo reply that is no address: " << lines[i].message;
    }
    EXPECT_EQ(Values(*api), std::vector<std::string>(2, lastGood));
  }

  {
    SCOPED_TRACE("the API killed while a run waits for it, then brought back");
    api->SetOverride(FakeReply{.delay = seconds(5)});
    api->Traffic().Clear();
    const std::size_t since = lines.size();
    Answer("203.0.113.103");
    ASSERT_TRUE(PumpUntil([&] { return api->Traffic().Count("/Record.List") > 0; }, kRunWait));
    const int port = api->Port();
    api->Stop();
    // Stop waits for the request under way: a write it takes may have been applied with its
    // answer lost, which the service cannot tell from one never made. Either way the record
    // holds no address but these two, and the service goes on.
    EXPECT_TRUE(WaitFor(test::FailedMessage("203.0.113.103", kWww), since, kRunWait));
    EXPECT_TRUE(WaitFor(test::FailedMessage("203.0.113.103", kHome), since, kRunWait));
    for (const std::string& value : Values(*api)) {
      EXPECT_TRUE(value == lastGood || value == "203.0.113.103") << value;
    }
    EXPECT_TRUE(service.Process().Running());

    const json www = api->Records("example.com");
    const json home = api->Records("example.net");
    api = std::make_unique<FakeDNSPod>(
        FakeDNSPodOptions{.loginToken = service.Token(), .port = port});
    api->SetRecords("example.com", www);
    api->SetRecords("example.net", home);
    ExpectBothSucceed("203.0.113.103", since);
  }

  {
    SCOPED_TRACE("the echo service killed, then brought back");
    const int port = echo->Port();
    // Stop returns once the service's kept-alive connection has closed too; until then a run
    // may still have been answered.
    echo->Stop();
    Pump(milliseconds(200));
    const std::size_t quiet = lines.size();
    Pump(kLocalPeriod * 2 + kLocalPeriod / 2);
    for (std::size_t i = quiet; i < lines.size(); ++i) {
      ADD_FAILURE() << "a line while the echo service was gone: " << lines[i].message;
    }
    const std::size_t since = lines.size();
    addresses.insert("203.0.113.104");
    echo = std::make_unique<FakeEcho>(FakeEchoOptions{.body = "203.0.113.104\n", .port = port});
    ExpectBothSucceed("203.0.113.104", since);
  }
}

}  // namespace
}  // namespace tovra
