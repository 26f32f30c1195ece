// What the address watch costs while the service waits for changes, in a network namespace of
// the benchmark's own (it runs as root; elsewhere it says why and does nothing):
//
//   BM_WatchIdle           the watch for 2 s with no change: the process's CPU time (it should
//                          sleep in poll throughout).
//   BM_WatchNotifications  25,000 address notifications on the namespace's loopback, in 250
//                          bursts of 100 (100 addresses added by one `ip -batch`, removed by the
//                          next); calls (one per burst), CPU per notification, and the private
//                          memory (RssAnon) after the first 50 bursts, by when the allocator has
//                          taken the pages it keeps, and after the last: no growth (a page).
//   BM_Ipv6AddressChange   the service as a process (`ipv6_interface = veth0`, an AAAA record,
//                          ticks a minute apart so that only the notification can move the
//                          record) on a veth pair with privacy addresses: the stable address
//                          replaced 10 times at random moments; the time from the `ip addr add`
//                          of the new address until the fake API holds it, mean and worst.
//                          /10: the same with 10 records of other hosts (ipv6_suffix) beside it,
//                          the prefix replaced each time: until every record holds its address.
//   BM_PrefixRefreshes     the service as above with those 11 records, on two prefixes whose
//                          lifetimes are refreshed in turn 100 times (`ip -6 addr change`, as a
//                          router's advertisements do): record changes and runs (none wanted).
//                          Both prefixes are there before the service starts, made together:
//                          it publishes the lower.
//
// A goal not met makes the exit status 1. TOVRA_BENCH_SMOKE=1 runs each benchmark with the
// fewest iterations that still check its goals (100 bursts, 3 address changes, 10 refreshes):
// the bench smoke stage of scripts/test.
//
//   cmake --build build/bench --target address_watch_bench && build/bench/bench/address_watch_bench

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_run.h"
#include "tests/local_service.h"
#include "tovra/address_watch.h"
#include "tovra/config.h"
#include "tovra/host_part.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

// The figures the goals are judged by, filled in by the benchmarks.
struct Figures {
  double idleCpuMs = -1;  // over 2 s
  int calls = -1;
  double cpuPerNotificationUs = -1;
  int notifications = -1;
  long rssAnonWarmKib = -1;  // after the warm-up bursts
  long rssAnonLastKib = -1;
  double changeMeanMs = -1;
  double changeMaxMs = -1;
  double prefixMeanMs = -1;  // with 10 host records
  double prefixMaxMs = -1;
  int refreshes = -1;
  int refreshChanges = -1;
  int refreshRuns = -1;
} figures;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool RunIpBatch(const std::string& commands) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tovra-watch-bench-" + std::to_string(getpid()));
  std::ofstream(file) << commands;
  const int status = std::system(("ip -batch " + file.string() + " >/dev/null").c_str());
  std::filesystem::remove(file);
  return status == 0;
}

// An address watch that counts its calls, for a benchmark to wait on.
class CountedWatch {
 public:
  CountedWatch() : watch([this] { add(); }) {}

  // Whether the watch started; when it did not, the benchmark is skipped, saying why.
  bool Started(benchmark::State& state) const {
    const Error error = watch.Error();
    if (error) state.SkipWithError(error->c_str());
    return !error;
  }
  int WaitForMore(int than) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return count > than; });
    return count;
  }

 private:
  void add() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  int count = 0;  // Guarded by mu.
  // Declared last: its thread counts into the members above until it is gone.
  AddressWatch watch;
};

void BM_WatchIdle(benchmark::State& state) {
  CountedWatch calls;
  if (!calls.Started(state)) return;
  for (auto _ : state) {
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figures.idleCpuMs = (CpuSeconds() - before) * 1e3;
    state.counters["cpu_ms_per_2s"] = figures.idleCpuMs;
  }
}
BENCHMARK(BM_WatchIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatchNotifications(benchmark::State& state) {
  // The allocator takes the pages it keeps over the first few dozen bursts (a page at a time
  // until the 40th or so here); growth after that would be a leak.
  constexpr int kWarmBursts = 50;
  const int kBursts = kWarmBursts + bench::Scaled(200, 50);
  // Added in one burst, removed in the next: a burst that put everything back as it was
  // would be no change, and call nothing.
  constexpr int kAddresses = 100;
  std::string add, remove;
  for (int i = 1; i <= kAddresses; ++i) {
    add += "addr add 10.77.0." + std::to_string(i) + "/32 dev lo\n";
    remove += "addr del 10.77.0." + std::to_string(i) + "/32 dev lo\n";
  }
  CountedWatch calls;
  if (!calls.Started(state)) return;
  for (auto _ : state) {
    long warmKib = 0;
    int seen = 0;
    const double before = CpuSeconds();
    for (int burst = 0; burst < kBursts; ++burst) {
      if (!RunIpBatch(burst % 2 == 0 ? add : remove)) {
        state.SkipWithError("ip -batch failed");
        return;
      }
      seen = calls.WaitForMore(seen);
      if (burst == kWarmBursts - 1) warmKib = test::ProcStatusKib(getpid(), "RssAnon");
    }
    const double cpu = CpuSeconds() - before;
    figures.calls = seen;
    figures.notifications = kBursts * kAddresses;
    figures.cpuPerNotificationUs = cpu * 1e6 / (kBursts * kAddresses);
    figures.rssAnonWarmKib = warmKib;
    figures.rssAnonLastKib = test::ProcStatusKib(getpid(), "RssAnon");
    state.counters["calls"] = seen;
    state.counters["cpu_us_per_notification"] = figures.cpuPerNotificationUs;
    state.counters["rss_anon_kib_warm"] = static_cast<double>(warmKib);
    state.counters["rss_anon_kib_last"] = static_cast<double>(figures.rssAnonLastKib);
  }
}
BENCHMARK(BM_WatchNotifications)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

bool runIp(const std::string& args) {
  return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool writeNetSysctl(const std::string& path, const std::string& value) {
  std::ofstream file("/proc/sys/net/" + path);
  file << value;
  file.flush();
  return static_cast<bool>(file);
}

constexpr char kTokenId[] = "4711";
constexpr char kTokenSecret[] = "bench-secret";

// veth0 with its peer, privacy addresses on (the kernel makes a temporary address beside the
// stable one, which the service must pass over) and no duplicate address detection.
bool makeVeth() {
  return runIp("link add veth0 type veth peer name veth1") &&
         writeNetSysctl("ipv6/conf/veth0/accept_dad", "0") &&
         writeNetSysctl("ipv6/conf/veth0/use_tempaddr", "2") && runIp("link set veth0 up") &&
         runIp("link set veth1 up");
}

// example.com's "home" AAAA record, for the interface's own address, and hostRecords records
// of other hosts, "host1" on, with the host parts ::a:1 on.
std::vector<DomainConfig> benchRecords(int hostRecords) {
  std::vector<DomainConfig> entries = {{"example.com", "home", IpFamily::kV6}};
  for (int i = 1; i <= hostRecords; ++i) {
    entries.push_back({"example.com", "host" + std::to_string(i), IpFamily::kV6,
                       ParseIpv6Suffix("::a:" + std::to_string(i)).part});
  }
  return entries;
}

// What each record should hold (in entries' order) when the interface publishes own.
std::vector<std::string> wantValues(const std::vector<DomainConfig>& entries,
                                    const std::string& own) {
  std::vector<std::string> values;
  for (const DomainConfig& entry : entries) {
    values.push_back(entry.HostPart ? WithHostPart(own, *entry.HostPart).value_or("") : own);
  }
  return values;
}

std::vector<std::string> heldValues(const test::FakeDNSPod& api,
                                    const std::vector<DomainConfig>& entries) {
  std::vector<std::string> values;
  for (const DomainConfig& entry : entries) {
    values.push_back(api.ValueOf("example.com", "name", entry.Prefix));
  }
  return values;
}

// The fake API holding entries' records, all on an old address.
void setRecords(test::FakeDNSPod& api, const std::vector<DomainConfig>& entries) {
  nlohmann::json records = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    records.push_back(test::FakeDNSPod::Record(std::to_string(i + 1), entries[i].Prefix, "AAAA",
                                               "2001:db8:ffff::1"));
  }
  api.SetRecords("example.com", records);
}

// The service on veth0 with entries, its ticks a minute apart, so that only a notification can
// move a record within the benchmarks' waits.
std::unique_ptr<test::LocalService> startService(const test::FakeDNSPod& api,
                                                 const std::vector<DomainConfig>& entries) {
  auto service = std::make_unique<test::LocalService>(
      kTokenId, kTokenSecret,
      test::LocalServiceOptions{.binary = TOVRA_BENCH_SERVICE,
                                .commonLines = "ipv6_interface = veth0\n"});
  service->Start(entries, api.BaseUrl(), "https://127.0.0.1:9/", {"TOVRA_LOCAL_PERIOD_MS=60000"});
  return service;
}

// Waits until every record holds what it should when the interface publishes own, reading the
// service's log meanwhile so that it never blocks on a full pipe; false after timeout.
bool waitForRecords(test::LocalService& service, const test::FakeDNSPod& api,
                    const std::vector<DomainConfig>& entries, const std::string& own,
                    std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const std::vector<std::string> want = wantValues(entries, own);
  while (heldValues(api, entries) != want) {
    if (Clock::now() > deadline || !service.Process().Running()) return false;
    service.Pump(std::chrono::milliseconds(1));
  }
  return true;
}

// Arg: the records of other hosts beside the interface's own. Without them the stable address
// is replaced inside its /64; with them the prefix is.
void BM_Ipv6AddressChange(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int kChanges = bench::Scaled(10, 3);
  const int hostRecords = static_cast<int>(state.range(0));
  if (!makeVeth() || !runIp("-6 addr add 2001:db8:1::10/64 dev veth0 mngtmpaddr nodad")) {
    state.SkipWithError("cannot set up veth0");
    return;
  }
  const std::vector<DomainConfig> entries = benchRecords(hostRecords);
  test::FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  setRecords(api, entries);
  {
    const std::unique_ptr<test::LocalService> service = startService(api, entries);
    std::string current = "2001:db8:1::10";
    if (service->Dir().empty() || !service->Process().Started() ||
        !waitForRecords(*service, api, entries, current, std::chrono::seconds(15))) {
      state.SkipWithError("the service did not publish the first address");
    } else {
      std::mt19937 random(4711);
      std::uniform_int_distribution<int> pause(100, 2000);
      std::vector<double> millis;
      for (auto _ : state) {
        for (int change = 1; change <= kChanges; ++change) {
          const auto moment = Clock::now() + std::chrono::milliseconds(pause(random));
          while (Clock::now() < moment) service->Pump(std::chrono::milliseconds(5));
          const std::string next = hostRecords == 0
                                       ? "2001:db8:1::" + std::to_string(10 + change)
                                       : "2001:db8:" + std::to_string(1 + change) + "::10";
          if (!runIp("-6 addr del " + current + "/64 dev veth0")) {
            state.SkipWithError("ip addr del failed");
            break;
          }
          const auto added = Clock::now();
          if (!runIp("-6 addr add " + next + "/64 dev veth0 nodad")) {
            state.SkipWithError("ip addr add failed");
            break;
          }
          if (!waitForRecords(*service, api, entries, next, std::chrono::seconds(30))) {
            state.SkipWithError("the records did not follow the new address");
            break;
          }
          millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - added).count());
          current = next;
        }
      }
      if (millis.size() == static_cast<std::size_t>(kChanges)) {
        double sum = 0;
        for (double ms : millis) sum += ms;
        const double mean = sum / static_cast<double>(millis.size());
        const double worst = *std::max_element(millis.begin(), millis.end());
        (hostRecords == 0 ? figures.changeMeanMs : figures.prefixMeanMs) = mean;
        (hostRecords == 0 ? figures.changeMaxMs : figures.prefixMaxMs) = worst;
        state.counters["changes"] = static_cast<double>(millis.size());
        state.counters["records"] = static_cast<double>(entries.size());
        state.counters["mean_ms"] = mean;
        state.counters["max_ms"] = worst;
        state.counters["period_ms"] = 60000;
      }
      if (service->Process().Err().find(kTokenSecret) != std::string::npos) {
        state.SkipWithError("the token showed in the log");
      }
    }
  }
  runIp("link del veth0");
}
BENCHMARK(BM_Ipv6AddressChange)
    ->Arg(0)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Two prefixes that routers refresh in turn: the lifetimes move, what is published does not.
void BM_PrefixRefreshes(benchmark::State& state) {
  const int kRefreshes = bench::Scaled(100, 10);
  // The higher made first: neither the order they were made in nor the order they are read in
  // may decide which is published.
  const std::string prefixes[] = {"2001:db8:b::10/64", "2001:db8:a::10/64"};
  const std::string published = "2001:db8:a::10";
  if (!makeVeth()) {
    state.SkipWithError("cannot set up veth0");
    return;
  }
  for (const std::string& prefix : prefixes) {
    if (!runIp("-6 addr add " + prefix + " dev veth0 nodad valid_lft 7200 preferred_lft 3600")) {
      state.SkipWithError("cannot add the prefixes");
      return;
    }
  }
  const std::vector<DomainConfig> entries = benchRecords(10);
  test::FakeDNSPod api({.loginToken = std::string(kTokenId) + "," + kTokenSecret});
  setRecords(api, entries);
  {
    const std::unique_ptr<test::LocalService> service = startService(api, entries);
    if (service->Dir().empty() || !service->Process().Started() ||
        !waitForRecords(*service, api, entries, published, std::chrono::seconds(15)) ||
        // The fake holds a value before the service logs its record's line: the first run's
        // last lines must not be counted as a run during the refreshes.
        !service->PumpUntil(
            [&] { return service->Count("，刷新成功") >= static_cast<int>(entries.size()); },
            std::chrono::seconds(15))) {
      state.SkipWithError("the service did not publish the lower prefix");
    } else {
      auto changes = [&api] {
        return api.Traffic().Count("/Record.Modify") + api.Traffic().Count("/Record.Ddns");
      };
      for (auto _ : state) {
        const int changesBefore = changes();
        const std::size_t linesBefore = service->Logged().size();
        for (int refresh = 0; refresh < kRefreshes; ++refresh) {
          // Lifetimes as a router's advertisement sets them, a little different every time.
          if (!runIp("-6 addr change " + prefixes[refresh % 2] + " dev veth0 nodad valid_lft " +
                     std::to_string(7200 - refresh) + " preferred_lft " +
                     std::to_string(3600 - refresh))) {
            state.SkipWithError("ip addr change failed");
            break;
          }
          // Longer than the watch's quiet wait, so that every refresh is a burst of its own.
          service->Pump(std::chrono::milliseconds(250));
        }
        service->Pump(std::chrono::seconds(2));
        // Every run writes a line: an update line per record, or the unchanged line.
        figures.refreshes = kRefreshes;
        figures.refreshChanges = changes() - changesBefore;
        figures.refreshRuns = static_cast<int>(service->Logged().size() - linesBefore);
        state.counters["refreshes"] = kRefreshes;
        state.counters["record_changes"] = figures.refreshChanges;
        state.counters["runs"] = figures.refreshRuns;
      }
      if (heldValues(api, entries) != wantValues(entries, published)) {
        state.SkipWithError("the records moved");
      }
    }
  }
  runIp("link del veth0");
}
BENCHMARK(BM_PrefixRefreshes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Prints the goals' table; whether every goal was met.
bool printGoals(bool filtered) {
  std::printf("\n%-58s %10s  %s\n", "goal", "figure", "met");
  bench::GoalVerdict verdict(filtered);
  // A figure below 0 is missing, unless known says otherwise (a growth may be negative).
  auto row = [&verdict](const std::string& goal, double value, int digits, bool met,
                        std::optional<bool> known = std::nullopt) {
    const bool measured = known.value_or(value >= 0);
    char text[32] = "-";
    if (measured) std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::printf("%-58s %10s  %s\n", goal.c_str(), text, verdict.Judge(measured, met));
  };
  // A count below a million as the rows write it: 25,000.
  auto count = [](int n) {
    char text[16];
    if (n >= 1000) {
      std::snprintf(text, sizeof text, "%d,%03d", n / 1000, n % 1000);
    } else {
      std::snprintf(text, sizeof text, "%d", n);
    }
    return std::string(text);
  };
  row("IPv6 address change to the AAAA record, worst ms (<= 1500)", figures.changeMaxMs, 0,
      figures.changeMaxMs <= 1500);
  row("  mean ms", figures.changeMeanMs, 0, true);
  row("new prefix to 1 + 10 host records, worst ms (<= 1500)", figures.prefixMaxMs, 0,
      figures.prefixMaxMs <= 1500);
  row("  mean ms", figures.prefixMeanMs, 0, true);
  row(count(figures.refreshes) + " lifetime refreshes of two prefixes: record changes (0)",
      figures.refreshChanges, 0, figures.refreshChanges == 0);
  row("  runs (0)", figures.refreshRuns, 0, figures.refreshRuns == 0);
  row("address watch idle, CPU ms per 2 s", figures.idleCpuMs, 3, true);
  row(count(figures.notifications) + " notifications: calls of the watch", figures.calls, 0,
      figures.calls > 0);
  row("  CPU per notification, microseconds", figures.cpuPerNotificationUs, 1, true);
  row("  RssAnon growth after the first 50 bursts, KiB (<= " + std::to_string(bench::PageKib()) +
          ", a page)",
      static_cast<double>(figures.rssAnonLastKib - figures.rssAnonWarmKib), 0,
      figures.rssAnonLastKib <= figures.rssAnonWarmKib + bench::PageKib(),
      figures.rssAnonWarmKib >= 0);
  return verdict.AllMet("address_watch_bench");
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  // The notifications are made on a loopback of the benchmark's own, never the machine's.
  if (geteuid() != 0) {
    std::fprintf(stderr, "address_watch_bench: needs root, for a network namespace of its own\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "address_watch_bench: cannot make a network namespace: %s\n",
                 std::strerror(errno));
    return 0;
  }
  if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "address_watch_bench: ip link set lo up failed\n");
    return 1;
  }
  const bool filtered = tovra::bench::Filtered(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return tovra::printGoals(filtered) ? 0 : 1;
}
