#ifndef BENCH_BENCH_RUN_H_
#define BENCH_BENCH_RUN_H_

// What the benchmark programs share: the smoke run, and the verdict on their goals.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovra::bench {

// Whether TOVRA_BENCH_SMOKE=1 asks for a smoke run: every benchmark once, with the fewest
// iterations that still check its goals, in seconds rather than minutes. The figures are
// rougher than a full run's; the goals are the same.
inline bool SmokeRun() {
  static const bool smoke = [] {
    const char* value = std::getenv("TOVRA_BENCH_SMOKE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return smoke;
}

// full in a full run, smoke in a smoke run.
inline int Scaled(int full, int smoke) { return SmokeRun() ? smoke : full; }

// How far private memory (RssAnon) may move up over a long stretch without growing: one page.
// It counts whole pages, and the allocator may take one more at any moment, even after its
// first ones; a leak of anything made per notification or per run grows by more.
inline long PageKib() { return sysconf(_SC_PAGESIZE) / 1024; }

// Whether the command line picks some of the benchmarks (--benchmark_filter): the goals of
// those left out have no figure, and that is no failure.
inline bool Filtered(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_filter")) return true;
  }
  return false;
}

// Counts the goals not met as the rows of the goals' table are printed: a goal whose figure is
// missing (its benchmark failed or was skipped) is not met unless the run was filtered.
class GoalVerdict {
 public:
  explicit GoalVerdict(bool filtered) : filtered(filtered) {}

  // The text for the row's last column: "yes", "NO", or "-" for a figure left out on purpose.
  const char* Judge(bool known, bool met) {
    if (known) {
      if (!met) ++notMet;
      return met ? "yes" : "NO";
    }
    if (filtered) return "-";
    ++notMet;
    return "NO (no figure)";
  }

  // The same for a goal of speed (a run's time against the network's floor, CPU per run): a
  // smoke run's few iterations on a machine that may be busy cannot tell a slower build from
  // a busier machine, so there such a goal is shown, and only a full run judges it.
  const char* JudgeSpeed(bool known, bool met) {
    if (!SmokeRun()) return Judge(known, met);
    if (!known) return Judge(known, met);
    return met ? "yes" : "no (speed: judged in full runs only)";
  }

  // Prints how many goals were not met, if any; whether all were.
  bool AllMet(const char* program) const {
    if (notMet > 0) std::printf("%s: %d goal(s) not met\n", program, notMet);
    return notMet == 0;
  }

 private:
  const bool filtered;
  int notMet = 0;
};

}  // namespace tovra::bench

#endif  // BENCH_BENCH_RUN_H_
