#pragma once
// Helpers shared by the benchmark programs: a console reporter that also
// keeps every run's real time by name, a scoped thread limit, and the
// MET/MISSED line of a ratio against its goal.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pool.hpp"

namespace bench {

// splitmix64 with Lemire's multiply-shift mapping onto [0, range): the
// benchmarks' seeded generator of designs and responses.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t range) {
    __extension__ using U128 = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<U128>(next()) * range) >> 64);
  }
  double normal() {  // Box-Muller
    const double u1 = (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53;
    const double u2 = static_cast<double>(next() >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::uint64_t s_;
};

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

// Limits the pool to `threads` threads while it lives; 0 means no limit. The
// pool reports the limit as its thread count (platform::pool::num_threads),
// so every choice made from the thread count is the one of a pool of that
// size, and one thread really is one.
inline std::unique_ptr<platform::pool::ThreadLimit> limit(int threads) {
  if (threads <= 0) return nullptr;
  return std::make_unique<platform::pool::ThreadLimit>(static_cast<std::size_t>(threads));
}

inline void verdict(const char* what, double ratio, double goal, bool at_most = false) {
  const bool met = at_most ? ratio <= goal : ratio >= goal;
  std::printf("%-48s %8.3f  (goal %s %.2f)  %s\n", what, ratio, at_most ? "<=" : ">=", goal, met ? "MET" : "MISSED");
}

}  // namespace bench
