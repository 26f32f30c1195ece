// How close an update run comes to the network's own limit, and what the service costs in CPU
// and memory. Everything runs against the fakes on 127.0.0.1:
//
//   BM_UpdateRun/N      one run with N entries, every record needing an update, against the
//                       HTTPS fake API that delays each reply by 20 ms; ratio is the wall time
//                       over the network floor (API requests x 20 ms); TLS handshakes per run
//                       with the API and the echo service, and how many of them were resumed.
//   BM_DualStackRun/N   one run with N A and N AAAA entries (IPv4 and IPv6 echo services, the
//                       AAAA records updated with Record.Modify), as BM_UpdateRun: the wall
//                       time over the floor (the API requests the run made x 20 ms).
//   BM_ApiUpdates/api:A/entries:N  the record client alone, legacy (A=0) or API 3.0 (A=1):
//                       N records brought to a new address in one connection scope, each
//                       reply delayed by 20 ms; ratio over the floor and CPU per request, so
//                       that the two APIs can be set side by side (API 3.0 signs each request).
//   BM_UnchangedRun     one run whose address has not changed: the CPU it costs.
//   BM_ServiceMemory    the service binary (100 ms period) for 1,000 runs: its private memory
//                       (RssAnon): the most over the last 100 runs, and the growth between runs
//                       (the least over runs 100 to 200 and over the last 100), after 200 runs;
//                       its peak (VmHWM), CPU per run after the first 100.
//   BM_NetworkChange    the service (1 s period) with 10 entries behind relays that, at a
//                       moment in the period, silently kill every open connection while the
//                       address changes: the time until every record holds the new address.
//   BM_StalledApi       the service with 20 entries against an API that stops answering until
//                       7 runs overlap: private memory with 1 and with 7 runs waiting, and after
//                       the API answers again.
//
// The echo service is HTTPS, as the shipped default. TLS runs on OpenSSL's own defaults
// (bench/openssl-defaults.cnf), not on a machine's system-wide settings, whose key exchange
// group can change a handshake's cost several times over; OPENSSL_CONF in the environment
// names other settings. TOVRA_BENCH_SERVICE and
// TOVRA_BENCH_SLOW_SERVICE in the environment name other builds of the two services to measure
// (older ones, for a before-and-after table).
//
// Run through scripts/bench, which prints the table and writes it as JSON. After the table a
// summary compares the figures with their goals; a goal not met makes the exit status 1.
// TOVRA_BENCH_SMOKE=1 runs each benchmark with the fewest iterations that still check its
// goals (2 runs at 100 entries, 300 service runs, 2 network changes): the bench smoke stage of
// scripts/test.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_run.h"
#include "tests/local_service.h"
#include "tovra/config.h"
#include "tovra/dnspod.h"
#include "tovra/http.h"
#include "tovra/tencent_dnspod.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/echo_updater.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/request_stall.h"
#include "tovra/testing/tcp_front.h"
#include "tovra/testing/record_writes.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/updater_probe.h"
#include "tovra/updater.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeDNSPodOptions;
using test::FakeEcho;
using test::FakeReply;
using test::TcpFront;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kApiDelay{20};
constexpr char kTokenId[] = "4711";
constexpr char kTokenSecret[] = "bench-secret";
constexpr char kSecretId[] = "AKIDbench";
constexpr char kSecretKey[] = "bench-made-up-key";
// A smoke run (TOVRA_BENCH_SMOKE=1) makes fewer runs and trials, enough to check the goals.
const int kServiceRuns = bench::Scaled(1000, 300);
constexpr int kServiceWarmRuns = 100;
constexpr int kServiceWindowRuns = 100;
constexpr int kServiceEntries = 10;
constexpr int kChangeEntries = 10;
const int kChangeTrials = bench::Scaled(10, 2);
constexpr int kStallEntries = 20;
constexpr int kStallRuns = 7;

std::string loginToken() { return std::string(kTokenId) + "," + kTokenSecret; }

// A figure a goal is judged by: none until its benchmark has measured it.
using Figure = std::optional<double>;

// A memory figure of /proc (test::ProcStatusKib): none where it could not be read.
Figure Kib(long kib) { return kib >= 0 ? Figure(kib) : std::nullopt; }

// The figures the goals are judged by, filled in by the benchmarks.
struct Figures {
  std::map<int, double> ratio;  // by entry count
  Figure firstHandshakes;       // at 100 entries
  Figure laterHandshakes;
  Figure laterResumed;
  Figure laterEchoHandshakes;
  Figure laterEchoResumed;
  Figure cpuPerRequestUs;
  Figure cpuPerUnchangedRunUs;
  Figure rssAnonWarmKib;
  Figure rssAnonKib;         // the most over the last 100 runs
  Figure rssAnonBetweenKib;  // the least over the last 100 runs
  Figure vmHwmKib;
  Figure cpuPerServiceRunUs;
  Figure changeMaxMs;
  Figure changeMeanMs;
  Figure changeFloorMs;
  Figure changeFailureLines;
  Figure stallBeforeKib;
  Figure stallOneKib;
  Figure stallSevenKib;
  Figure stallAfterKib;
  Figure dualStackRatio;  // 10 A and 10 AAAA entries
  Figure dualStackFloorMs;
  Figure dualStackMs;
  Figure apiRatio[2];  // legacy, API 3.0
  Figure apiCpuPerRequestUs[2];
} figures;

// The service binary the process benchmarks run: with the 100 ms period, or the 1 s one.
std::string serviceBinary(bool slow) {
  const char* other = std::getenv(slow ? "TOVRA_BENCH_SLOW_SERVICE" : "TOVRA_BENCH_SERVICE");
  if (other != nullptr && *other != '\0') return other;
  return slow ? TOVRA_BENCH_SLOW_SERVICE : TOVRA_BENCH_SERVICE;
}

double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One update run, its CPU time (this thread's) and wall time added to the totals.
void timeRun(Updater& updater, double& cpuSeconds, double& wallSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
  updater.UpdateDnspodRecords();
  cpuSeconds += threadCpuSeconds() - cpuStart;
  wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string addressOf(int run) {
  return "198.51." + std::to_string(100 + run / 250 % 100) + "." + std::to_string(run % 250 + 1);
}

HttpOptions clientOptions() {
  HttpOptions options;
  options.userAgent = "tovra-bench/0 (bench@example.org)";
  options.extraCaFile = test::TestCaFile();
  return options;
}

// The fake API holding entries "A" records h0, h1, ... of example.org, and the configuration
// that names them all. The fake keeps a connection open for as long as the client likes, so
// that only the client decides how often it connects.
struct Api {
  explicit Api(int entries)
      : fake(FakeDNSPodOptions{
            .loginToken = loginToken(), .keepAliveTimeoutSec = 60, .keepAliveMaxCount = 1000000}) {
    config.login = LoginToken{loginToken()};
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < entries; ++i) {
      std::string name = "h";
      name += std::to_string(i);
      records.push_back(FakeDNSPod::Record(std::to_string(1000 + i), name, "A", "192.0.2.1"));
      config.DomainList.push_back(DomainConfig{"example.org", name});
    }
    fake.SetRecords("example.org", records);
  }

  // Whether every record holds ip.
  bool AllHold(const std::string& ip) const { return fake.AllHold("example.org", ip); }

  FakeDNSPod fake;
  Config config;
};

class DevNull {
 public:
  DevNull() : fd(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { close(fd); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  const int fd;
};

void BM_UpdateRun(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Api api(entries);
  api.fake.SetOverride(FakeReply{.delay = kApiDelay});
  FakeEcho echo({.body = "", .https = true});
  DevNull log;
  HttpClient http(clientOptions());
  DNSPod client(loginToken(), api.fake.BaseUrl(), http);
  Updater updater = test::EchoUpdater(api.config, client, http, echo.Url(), log.fd);

  int runs = 0;
  int firstHandshakes = 0;
  int laterHandshakes = 0;
  int laterResumed = 0;
  int laterEchoHandshakes = 0;
  int laterEchoResumed = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string ip = addressOf(runs);
    echo.SetAddress(ip);
    api.fake.Traffic().Clear();
    const int handshakesBefore = api.fake.Traffic().HandshakeCount();
    const int resumedBefore = api.fake.Traffic().ResumedHandshakeCount();
    const int echoHandshakesBefore = echo.Traffic().HandshakeCount();
    const int echoResumedBefore = echo.Traffic().ResumedHandshakeCount();
    state.ResumeTiming();

    timeRun(updater, cpuSeconds, wallSeconds);

    state.PauseTiming();
    const int handshakes = api.fake.Traffic().HandshakeCount() - handshakesBefore;
    (runs == 0 ? firstHandshakes : laterHandshakes) += handshakes;
    if (runs > 0) {
      laterResumed += api.fake.Traffic().ResumedHandshakeCount() - resumedBefore;
      laterEchoHandshakes += echo.Traffic().HandshakeCount() - echoHandshakesBefore;
      laterEchoResumed += echo.Traffic().ResumedHandshakeCount() - echoResumedBefore;
    }
    ++runs;
    const bool updated = api.AllHold(ip) && api.fake.Traffic().Count("/Record.Ddns") == entries;
    state.ResumeTiming();
    if (!updated) {
      state.SkipWithError("a run did not update every record");
      return;
    }
  }

  const int apiRequests = 2 * entries;  // one list and one update per entry
  const double floorSeconds = apiRequests * std::chrono::duration<double>(kApiDelay).count();
  const double ratio = wallSeconds / runs / floorSeconds;
  const double cpuPerRequestUs = cpuSeconds / runs / (apiRequests + 1) * 1e6;
  state.counters["floor_ms"] = floorSeconds * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["tls_first_run"] = firstHandshakes;
  const double later = runs > 1 ? runs - 1 : 1;
  state.counters["tls_later_runs"] = laterHandshakes / later;
  state.counters["tls_resumed_later"] = laterResumed / later;
  state.counters["echo_tls_later"] = laterEchoHandshakes / later;
  state.counters["cpu_us_per_req"] = cpuPerRequestUs;
  figures.ratio[entries] = ratio;
  if (entries == 100) {
    figures.firstHandshakes = firstHandshakes;
    figures.laterHandshakes = laterHandshakes / later;
    figures.laterResumed = laterResumed / later;
    figures.laterEchoHandshakes = laterEchoHandshakes / later;
    figures.laterEchoResumed = laterEchoResumed / later;
    figures.cpuPerRequestUs = cpuPerRequestUs;
  }
}
// A run with 100 entries takes 4 seconds at least: few iterations, fixed so all sizes are alike.
// A smoke run makes two at 100 entries: the first run's handshakes and a later run's.
BENCHMARK(BM_UpdateRun)
    ->ArgName("entries")
    ->Arg(1)
    ->Iterations(bench::Scaled(50, 3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateRun)
    ->ArgName("entries")
    ->Arg(10)
    ->Iterations(bench::Scaled(20, 3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateRun)
    ->ArgName("entries")
    ->Arg(100)
    ->Iterations(bench::Scaled(5, 2))
    ->Unit(benchmark::kMillisecond);

std::string address6Of(int run) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x::%x", 100 + run / 250 % 100, run % 250 + 1);
  return text;
}

// Whether every record of example.org of the given type holds ip.
bool allOfTypeHold(const FakeDNSPod& fake, const std::string& type, const std::string& ip) {
  for (const nlohmann::json& record : fake.Records("example.org")) {
    if (record.value("type", "") == type && record.value("value", "") != ip) return false;
  }
  return true;
}

void BM_DualStackRun(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));  // of each family
  FakeDNSPod fake(FakeDNSPodOptions{
      .loginToken = loginToken(), .keepAliveTimeoutSec = 60, .keepAliveMaxCount = 1000000});
  fake.SetOverride(FakeReply{.delay = kApiDelay});
  Config config;
  config.login = LoginToken{loginToken()};
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    const std::string name = "h" + std::to_string(i);
    records.push_back(FakeDNSPod::Record(std::to_string(1000 + i), name, "A", "192.0.2.1"));
    records.push_back(
        FakeDNSPod::Record(std::to_string(2000 + i), name, "AAAA", "2001:db8:ffff::1"));
    config.DomainList.push_back(DomainConfig{"example.org", name});
    config.DomainList.push_back(DomainConfig{"example.org", name, IpFamily::kV6});
  }
  fake.SetRecords("example.org", records);
  FakeEcho echo({.body = "", .https = true});
  FakeEcho echo6({.body = "", .https = true, .bindAddress = "::1"});
  DevNull log;
  HttpClient http(clientOptions());
  DNSPod client(loginToken(), fake.BaseUrl(), http);
  Updater updater(
      config, client, http,
      AddressSources{EchoSource{echo.Url(), IpFamily::kV4}, EchoSource{echo6.Url(), IpFamily::kV6}},
      UpdaterOptions{.logFd = log.fd});

  int runs = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::size_t apiRequests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string ip = addressOf(runs);
    const std::string ip6 = address6Of(runs);
    echo.SetAddress(ip);
    echo6.SetAddress(ip6);
    fake.Traffic().Clear();
    state.ResumeTiming();

    timeRun(updater, cpuSeconds, wallSeconds);

    state.PauseTiming();
    ++runs;
    apiRequests += fake.Traffic().Requests().size();
    const bool updated = allOfTypeHold(fake, "A", ip) && allOfTypeHold(fake, "AAAA", ip6) &&
                         fake.Traffic().Count("/Record.Ddns") == entries &&
                         fake.Traffic().Count("/Record.Modify") == entries;
    state.ResumeTiming();
    if (!updated) {
      state.SkipWithError("a run did not update every A and AAAA record");
      return;
    }
  }

  // The floor counts the requests the runs made (a list and an update per entry and family),
  // each answered 20 ms after it arrived.
  const double requestsPerRun = static_cast<double>(apiRequests) / runs;
  const double floorSeconds = requestsPerRun * std::chrono::duration<double>(kApiDelay).count();
  const double ratio = wallSeconds / runs / floorSeconds;
  state.counters["requests"] = requestsPerRun;
  state.counters["floor_ms"] = floorSeconds * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["cpu_us_per_req"] = cpuSeconds / runs / requestsPerRun * 1e6;
  figures.dualStackRatio = ratio;
  figures.dualStackFloorMs = floorSeconds * 1e3;
  figures.dualStackMs = wallSeconds / runs * 1e3;
}
BENCHMARK(BM_DualStackRun)
    ->ArgName("entries_per_family")
    ->Arg(10)
    ->Iterations(bench::Scaled(20, 3))
    ->Unit(benchmark::kMillisecond);

void BM_ApiUpdates(benchmark::State& state) {
  const bool api3 = state.range(0) == 1;
  const int entries = static_cast<int>(state.range(1));
  Api legacyApi(api3 ? 0 : entries);
  legacyApi.fake.SetOverride(FakeReply{.delay = kApiDelay});
  test::FakeTencentDNSPod api3Fake({.secretId = kSecretId,
                                    .secretKey = kSecretKey,
                                    .keepAliveTimeoutSec = 60,
                                    .keepAliveMaxCount = 1000000});
  api3Fake.SetOverride(FakeReply{.delay = kApiDelay});
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    records.push_back(
        test::FakeTencentDNSPod::Record(1000 + i, "h" + std::to_string(i), "A", "192.0.2.1"));
  }
  api3Fake.SetRecords("example.org", records);
  HttpClient http(clientOptions());
  DNSPod legacy(loginToken(), legacyApi.fake.BaseUrl(), http);
  TencentDNSPod tencent(kSecretId, kSecretKey, api3Fake.BaseUrl(), http);

  int runs = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    const std::string ip = addressOf(runs);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    bool failed = false;
    {
      ConnectionScope scope(http);
      for (int i = 0; i < entries; ++i) {
        const std::string name = "h" + std::to_string(i);
        if (api3) {
          failed =
              failed || test::SetRecord(tencent, DomainConfig{"example.org", name}, ip).error.has_value();
        } else {
          failed =
              failed || test::SetRecord(legacy, DomainConfig{"example.org", name}, ip).error.has_value();
        }
      }
    }
    cpuSeconds += threadCpuSeconds() - cpuStart;
    wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (failed) {
      state.SkipWithError("a record was not updated");
      return;
    }
  }
  const int apiRequests = 2 * entries;
  const double floorSeconds = apiRequests * std::chrono::duration<double>(kApiDelay).count();
  const double ratio = wallSeconds / runs / floorSeconds;
  const double cpuPerRequestUs = cpuSeconds / runs / apiRequests * 1e6;
  state.counters["floor_ms"] = floorSeconds * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["cpu_us_per_req"] = cpuPerRequestUs;
  if (api3 && api3Fake.Traffic().RefusedCount() != 0)
    state.SkipWithError("the fake refused a signature");
  figures.apiRatio[api3 ? 1 : 0] = ratio;
  figures.apiCpuPerRequestUs[api3 ? 1 : 0] = cpuPerRequestUs;
}
BENCHMARK(BM_ApiUpdates)
    ->ArgNames({"api", "entries"})
    ->Args({0, 100})
    ->Args({1, 100})
    ->Iterations(bench::Scaled(5, 1))
    ->Unit(benchmark::kMillisecond);

void BM_UnchangedRun(benchmark::State& state) {
  Api api(1);
  FakeEcho echo({.body = "", .https = true});
  DevNull log;
  HttpClient http(clientOptions());
  DNSPod client(loginToken(), api.fake.BaseUrl(), http);
  Updater updater = test::EchoUpdater(api.config, client, http, echo.Url(), log.fd);
  echo.SetAddress("198.51.100.7");
  updater.UpdateDnspodRecords();
  if (test::PrevIp(updater) != "198.51.100.7") {
    state.SkipWithError("the first run did not update the record");
    return;
  }

  int runs = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    const double cpuStart = threadCpuSeconds();
    updater.UpdateDnspodRecords();
    cpuSeconds += threadCpuSeconds() - cpuStart;
    ++runs;
    if (runs % 1000 == 0) echo.Traffic().Clear();
  }
  state.counters["cpu_us_per_run"] = cpuSeconds / runs * 1e6;
  figures.cpuPerUnchangedRunUs = cpuSeconds / runs * 1e6;
}
BENCHMARK(BM_UnchangedRun)
    ->MinTime(bench::SmokeRun() ? 0.05 : 0.5)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// User and system CPU seconds of a process so far, from /proc/PID/stat.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts the service with records h0, h1, ... of example.org, entries of them, and the fakes'
// addresses; whether it started.
bool startService(test::LocalService& service, int entries, const std::string& apiBase,
                  const std::string& echoUrl) {
  std::vector<DomainConfig> records;
  for (int i = 0; i < entries; ++i) {
    records.push_back({"example.org", "h"});
    records.back().Prefix += std::to_string(i);
  }
  service.Start(records, apiBase, echoUrl);
  return !service.Dir().empty() && service.Process().Started();
}

void BM_ServiceMemory(benchmark::State& state) {
  Api api(kServiceEntries);
  FakeEcho echo({.body = "", .https = true});
  echo.SetAddress(addressOf(0));

  test::LocalService service(kTokenId, kTokenSecret, {.binary = serviceBinary(false)});

  for (auto _ : state) {
    if (!startService(service, kServiceEntries, api.fake.BaseUrl(), echo.Url())) {
      state.SkipWithError("cannot start the service");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(3 * kServiceRuns * TOVRA_BENCH_PERIOD_MS);
    int changes = 0;
    double warmCpu = 0;
    bool warm = false;
    // The private memory between runs, the least over the first 100 runs after the warm ones
    // and over the last 100: a sample may fall within a run, whose buffers come and go (most
    // of all when the address changes), so single samples, and the most of a window, differ
    // by a few pages either way. What a run leaks stays after it. The most of the last 100
    // runs is the figure of the memory goal.
    long warmKib = -1;
    long kib200 = -1;
    long endKib = -1;
    long endMostKib = -1;
    int runs = 0;
    // Every run asks the echo service once. The address changes every 50 runs, so that the
    // updates' memory is part of the picture too.
    while ((runs = echo.Traffic().Count()) < kServiceRuns) {
      service.Pump(std::chrono::milliseconds(20));
      if (!service.Process().Running() || std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the service ended or stalled");
        break;
      }
      if (runs / 50 > changes) echo.SetAddress(addressOf(++changes));
      if (!warm && runs >= kServiceWarmRuns) {
        warm = true;
        warmCpu = processCpuSeconds(service.Process().Pid());
      }
      const long kib = test::ProcStatusKib(service.Process().Pid(), "RssAnon");
      if (kib200 < 0 && runs >= 200) kib200 = kib;
      auto least = [kib](long& kept) { kept = kept < 0 ? kib : std::min(kept, kib); };
      if (runs >= kServiceWarmRuns && runs < kServiceWarmRuns + kServiceWindowRuns) {
        least(warmKib);
      }
      if (runs >= kServiceRuns - kServiceWindowRuns) {
        least(endKib);
        endMostKib = std::max(endMostKib, kib);
      }
    }
    if (runs < kServiceRuns) break;
    const long hwmKib = test::ProcStatusKib(service.Process().Pid(), "VmHWM");
    const double cpu = processCpuSeconds(service.Process().Pid()) - warmCpu;
    if (service.Process().Err().find(kTokenSecret) != std::string::npos) {
      state.SkipWithError("the token showed in the log");
      break;
    }
    if (!api.AllHold(addressOf(changes)) && !api.AllHold(addressOf(changes - 1))) {
      state.SkipWithError("the records do not hold the last address");
      break;
    }
    state.counters["rss_anon_kib_first"] = warmKib;
    state.counters["rss_anon_kib_last"] = endKib;
    state.counters["rss_anon_kib_200"] = kib200;
    state.counters["rss_anon_kib_most"] = endMostKib;
    state.counters["vm_hwm_kib"] = hwmKib;
    state.counters["cpu_us_per_run"] = cpu / (runs - kServiceWarmRuns) * 1e6;
    figures.rssAnonWarmKib = Kib(warmKib);
    figures.rssAnonKib = Kib(endMostKib);
    figures.rssAnonBetweenKib = Kib(endKib);
    figures.vmHwmKib = Kib(hwmKib);
    figures.cpuPerServiceRunUs = cpu / (runs - kServiceWarmRuns) * 1e6;
  }
}
BENCHMARK(BM_ServiceMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr char kUnchanged[] = "，没有变化";
constexpr char kFailed[] = "，刷新失败";

// Reads the service's log until text has come in count lines in all; false when timeout passes
// first or the service ends.
bool waitForCount(test::LocalService& service, const std::string& text, int count,
                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (service.Count(text) < count) {
    if (Clock::now() > deadline || !service.Process().Running()) return false;
    service.Pump(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_NetworkChange(benchmark::State& state) {
  Api api(kChangeEntries);
  api.fake.SetOverride(FakeReply{.delay = kApiDelay});
  FakeEcho echo({.body = "", .https = true});
  TcpFront apiFront(api.fake.Port());
  TcpFront echoFront(echo.Port());
  echo.SetAddress(addressOf(0));
  test::LocalService service(kTokenId, kTokenSecret, {.binary = serviceBinary(true)});
  const std::chrono::milliseconds period(TOVRA_BENCH_SLOW_PERIOD_MS);
  const std::chrono::milliseconds floor = 2 * kChangeEntries * kApiDelay;
  if (!startService(service, kChangeEntries, "https://127.0.0.1:" + std::to_string(apiFront.Port()),
                    "https://127.0.0.1:" + std::to_string(echoFront.Port()) + "/") ||
      !waitForCount(service, kUnchanged, 1, std::chrono::seconds(20))) {
    state.SkipWithError("the service did not start");
    return;
  }

  std::mt19937 random(4711);
  std::vector<double> millis;
  for (auto _ : state) {
    for (int trial = 1; trial <= kChangeTrials; ++trial) {
      // A run has just found nothing to do; the change comes at a random moment before the
      // next run, as a change does in a real period.
      if (!waitForCount(service, kUnchanged, service.Count(kUnchanged) + 1,
                        std::chrono::seconds(30))) {
        state.SkipWithError("the service stopped logging");
        return;
      }
      std::uniform_int_distribution<long> phase(0, period.count() * 4 / 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
      const std::string ip = addressOf(trial);
      apiFront.SwallowOpenConnections();
      echoFront.SwallowOpenConnections();
      echo.SetAddress(ip);
      const auto changed = Clock::now();
      while (!api.AllHold(ip)) {
        if (Clock::now() - changed > std::chrono::seconds(60)) {
          state.SkipWithError("the records never reached the new address");
          return;
        }
        service.Pump(std::chrono::milliseconds(1));
      }
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
    }
  }
  // Runs left hanging on a dead connection say so when their time limit passes.
  service.Pump(std::chrono::seconds(11));

  double sum = 0;
  for (double ms : millis) sum += ms;
  const double maxMs = *std::max_element(millis.begin(), millis.end());
  const double meanMs = sum / static_cast<double>(millis.size());
  const int failureLines = service.Count(kFailed);
  figures.changeMaxMs = maxMs;
  figures.changeMeanMs = meanMs;
  figures.changeFloorMs = static_cast<double>(floor.count());
  figures.changeFailureLines = failureLines;
  state.counters["max_ms"] = maxMs;
  state.counters["mean_ms"] = meanMs;
  state.counters["period_ms"] = static_cast<double>(period.count());
  state.counters["floor_ms"] = static_cast<double>(floor.count());
  state.counters["failure_lines"] = failureLines;
}
BENCHMARK(BM_NetworkChange)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StalledApi(benchmark::State& state) {
  Api api(kStallEntries);
  FakeEcho echo({.body = "", .https = true});
  echo.SetAddress(addressOf(0));
  test::LocalService service(kTokenId, kTokenSecret, {.binary = serviceBinary(false)});
  const std::chrono::milliseconds period(TOVRA_BENCH_PERIOD_MS);
  // A few quiet runs first, so that what a run needs has been allocated once.
  if (!startService(service, kStallEntries, api.fake.BaseUrl(), echo.Url()) ||
      !waitForCount(service, kUnchanged, 5, std::chrono::seconds(20))) {
    state.SkipWithError("the service did not start");
    return;
  }
  auto rss = [&] { return test::ProcStatusKib(service.Process().Pid(), "RssAnon"); };

  const test::RequestStall stall(std::chrono::seconds(9));
  auto held = [&stall] { return stall.Held(); };

  for (auto _ : state) {
    const long beforeKib = rss();
    api.fake.SetRequestHook(stall.Hook());
    const std::string ip = addressOf(1);
    echo.SetAddress(ip);
    while (held() == 0) service.Pump(std::chrono::milliseconds(1));
    // Every run asks the echo service once, so the runs started since the stall began are
    // the echo requests since then; each waits on the API, wherever its request is.
    const int echoAtStall = echo.Traffic().Count();
    auto overlapping = [&] { return echo.Traffic().Count() - echoAtStall + 1; };
    long oneKib = 0;
    long sevenKib = 0;
    const auto deadline = Clock::now() + period * (kStallRuns + 20);
    while (overlapping() < kStallRuns + 1 && Clock::now() < deadline) {
      const long now = rss();
      if (overlapping() == 1) oneKib = std::max(oneKib, now);
      if (overlapping() == kStallRuns) sevenKib = std::max(sevenKib, now);
      service.Pump(std::chrono::milliseconds(2));
    }
    stall.Release();
    api.fake.SetRequestHook({});
    if (!waitForCount(service, kUnchanged, service.Count(kUnchanged) + 3,
                      std::chrono::seconds(40)) ||
        !api.AllHold(ip)) {
      state.SkipWithError("the service did not recover");
      return;
    }
    const long afterKib = rss();
    // No reading while the runs waited leaves its figure out.
    figures.stallBeforeKib = Kib(beforeKib);
    figures.stallOneKib = oneKib > 0 ? Kib(oneKib) : std::nullopt;
    figures.stallSevenKib = sevenKib > 0 ? Kib(sevenKib) : std::nullopt;
    figures.stallAfterKib = Kib(afterKib);
    state.counters["rss_anon_kib_before"] = beforeKib;
    state.counters["rss_anon_kib_1_run"] = oneKib;
    state.counters["rss_anon_kib_7_runs"] = sevenKib;
    state.counters["rss_anon_kib_after"] = afterKib;
  }
}
BENCHMARK(BM_StalledApi)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Prints the goals' table; whether every goal was met.
bool printGoals(bool filtered) {
  std::printf("\n%-52s %12s  %s\n", "goal", "figure", "met");
  bench::GoalVerdict verdict(filtered);
  using Goal = std::function<bool(double)>;
  const Goal anything = [](double) { return true; };
  // A row: the goal, its figure with digits after the point ("-" when it is missing), and
  // whether the figure meets the goal; a goal of speed is judged in full runs only.
  auto row = [&verdict](const std::string& goal, const Figure& figure, int digits, const Goal& met,
                        bool speed = false) {
    char text[32] = "-";
    if (figure) std::snprintf(text, sizeof text, "%.*f", digits, *figure);
    const bool meets = figure && met(*figure);
    std::printf("%-52s %12s  %s\n", goal.c_str(), text,
                speed ? verdict.JudgeSpeed(figure.has_value(), meets)
                      : verdict.Judge(figure.has_value(), meets));
  };
  constexpr bool kSpeed = true;
  const auto atMost = [](double most) {
    return Goal([most](double value) { return value <= most; });
  };
  const auto fixed = [](double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return std::string(text);
  };
  const auto difference = [](const Figure& a, const Figure& b) {
    return a && b ? Figure(*a - *b) : std::nullopt;
  };
  const Figures& f = figures;
  for (const auto& [entries, ratio] : f.ratio) {
    row("run time / network floor, " + std::to_string(entries) + " entries" +
            (entries == 100 ? " (<= 1.10)" : ""),
        ratio, 3, entries == 100 ? atMost(1.10) : anything, kSpeed);
  }
  row("dual stack, 10 A + 10 AAAA: run time / floor (<= 1.10)", f.dualStackRatio, 3, atMost(1.10),
      kSpeed);
  row("TLS handshakes in the first run (1)", f.firstHandshakes, 0,
      [](double handshakes) { return handshakes == 1; });
  row("TLS handshakes with the API per later run (<= 1)", f.laterHandshakes, 2, atMost(1));
  row("  of them resumed (all)", f.laterResumed, 2,
      [&f](double resumed) { return resumed >= f.laterHandshakes.value_or(0); });
  row("TLS handshakes with the echo per later run (<= 1)", f.laterEchoHandshakes, 2, atMost(1));
  row("  of them resumed (all)", f.laterEchoResumed, 2,
      [&f](double resumed) { return resumed >= f.laterEchoHandshakes.value_or(0); });
  row("CPU per update request, microseconds", f.cpuPerRequestUs, 0, anything);
  for (int api = 0; api < 2; ++api) {
    const std::string name = api == 0 ? "legacy API" : "API 3.0";
    const bool known = f.apiRatio[0] && f.apiRatio[1];
    row("client alone, " + name + ": run time / floor, 100 entries" +
            (api == 1 ? " (<= legacy + 10 %)" : ""),
        f.apiRatio[api], 3, api == 0 || !known ? anything : atMost(*f.apiRatio[0] * 1.10), kSpeed);
    // A figure, no goal: API 3.0 signs every request (two SHA-256 digests and four HMACs) and
    // sends JSON, some 25 % more instructions than the legacy API's form for the same list and
    // change (callgrind: 95 against 75 million per 200 requests), and a fraction of a second of
    // CPU on a shared machine moves by as much. What sets the two side by side is the run's
    // time, the row above.
    row("  CPU per update request, microseconds", f.apiCpuPerRequestUs[api], 0, anything);
  }
  row("CPU per unchanged run, microseconds", f.cpuPerUnchangedRunUs, 0, anything);
  row("CPU per run of the service, microseconds (<= 1500)", f.cpuPerServiceRunUs, 0, atMost(1500),
      kSpeed);
  const std::string runs = kServiceRuns == 1000 ? "1,000" : std::to_string(kServiceRuns);
  row("private memory, most in the last 100 of " + runs + " runs, KiB (<= 4096)", f.rssAnonKib, 0,
      atMost(4096));
  row("  growth between runs, from runs " + std::to_string(kServiceWarmRuns) + "-" +
          std::to_string(kServiceWarmRuns + kServiceWindowRuns) +
          " to the last 100, KiB (<= " + std::to_string(bench::PageKib()) + ", a page)",
      difference(f.rssAnonBetweenKib, f.rssAnonWarmKib), 0, atMost(bench::PageKib()));
  row("peak memory (VmHWM), KiB", f.vmHwmKib, 0, anything);
  const double changeGoalMs = TOVRA_BENCH_SLOW_PERIOD_MS + f.changeFloorMs.value_or(0) * 1.10;
  row("network change to every record updated, worst ms (<= " + fixed(changeGoalMs, 0) + ")",
      f.changeMaxMs, 0, atMost(changeGoalMs));
  row("  mean ms", f.changeMeanMs, 0, anything);
  row("  failure lines (none)", f.changeFailureLines, 0, atMost(0));
  row("stalled API: RssAnon before, KiB", f.stallBeforeKib, 0, anything);
  row("  with 1 run waiting, KiB", f.stallOneKib, 0, anything);
  row("  with 7 runs waiting, KiB (<= 5120)", f.stallSevenKib, 0, atMost(5120));
  const Figure waitingKib = difference(f.stallSevenKib, f.stallBeforeKib);
  row("  per waiting run, KiB (<= 256)",
      waitingKib ? Figure(*waitingKib / kStallRuns) : std::nullopt, 0, atMost(256));
  row("  after the API answers again, KiB (<= before + 1024)", f.stallAfterKib, 0,
      atMost(f.stallBeforeKib.value_or(0) + 1024));
  return verdict.AllMet("update_bench");
}

}  // namespace
}  // namespace tovra

// Exits with status 1 when a goal is not met.
int main(int argc, char** argv) {
  tovra::test::ClearProxyVariables();
  // OpenSSL's own TLS defaults, for the fakes, the clients in process and the services run
  // as processes alike, unless OPENSSL_CONF names other settings.
  const char* named = std::getenv("OPENSSL_CONF");
  if (named == nullptr || *named == '\0') setenv("OPENSSL_CONF", TOVRA_BENCH_OPENSSL_CONF, 1);
  std::fprintf(stderr, "bench: TLS settings from %s\n", std::getenv("OPENSSL_CONF"));
  const bool filtered = tovra::bench::Filtered(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return tovra::printGoals(filtered) ? 0 : 1;
}
