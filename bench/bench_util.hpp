#pragma once
// Helpers shared by the benchmark programs: a console reporter that also
// keeps every run's real time by name, a scoped thread limit, and the
// MET/MISSED line of a ratio against its goal.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Console output plus the real time per iteration of every run, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// The time of the first run whose name starts with `prefix` (0 if none).
inline double time_of(const std::map<std::string, double>& times, const std::string& prefix) {
  for (const auto& [name, v] : times) {
    if (name.rfind(prefix, 0) == 0) return v;
  }
  return 0.0;
}

// Limits the pool to `threads` threads while it lives; 0 means no limit.
inline std::unique_ptr<tbb::global_control> limit(int threads) {
  if (threads == 0) return nullptr;
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

inline void verdict(const char* what, double ratio, double goal, bool at_most = false) {
  const bool met = at_most ? ratio <= goal : ratio >= goal;
  std::printf("%-48s %8.3f  (goal %s %.2f)  %s\n", what, ratio, at_most ? "<=" : ">=", goal, met ? "MET" : "MISSED");
}

}  // namespace bench
