// Cross tables of a factor pair and their split into subdomains. Prints:
//   dense build 2000 x 2000 / a same-cell scatter baseline (zeroed table,
//     one weighted add per observation)                        (goal >= 0.5);
//   sparse build 2500 x 2001 / dense build 2500 x 2000, same
//     observations                                             (goal >= 0.33);
//   split of 1e5 components (5 + 5 levels each) / split of one component
//     of the same levels and entries                           (goal <= 3).
// The allocator keeps freed memory (mallopt below) for every benchmark
// alike: on virtual machines a first touch of a fresh page can cost several
// microseconds, which would otherwise swamp the tables' own work with page
// faults that a long-running process does not pay on every call.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::observation::FactorMajorStore;
using namespace tesmar::operator_::gramian::cross_tab;
using tesmar::domain::factor_pairs::split_into_subdomains;

constexpr std::uint64_t kObs = 4'000'000;

struct Pair {
  WeightedDesign<FactorMajorStore> design;
  ActiveLevels active;
};

Pair make_pair(std::uint32_t na, std::uint32_t nb, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> a(kObs), b(kObs);
  std::vector<double> w(kObs);
  for (std::uint64_t i = 0; i < kObs; ++i) {
    a[i] = static_cast<std::uint32_t>(i < na ? i : rng() % na);
    b[i] = static_cast<std::uint32_t>(i < nb ? i : rng() % nb);
    w[i] = 0.5 + static_cast<double>(rng() % 1000) / 1000.0;
  }
  auto d = WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({a, b}, w, kObs));
  if (!d) std::abort();
  auto active = find_all_active_levels(*d);
  return Pair{std::move(*d), std::move(active)};
}

Pair& dense2000() {
  static Pair p = make_pair(2000, 2000, 1);
  return p;
}
Pair& dense2500() {
  static Pair p = make_pair(2500, 2000, 2);
  return p;
}
// The 2500 x 2000 observations with the last one moved to a new level 2000.
Pair& sparse2501() {
  static Pair p = [] {
    const auto& s = dense2500().design.store();
    auto a = s.factors()[0];
    auto b = s.factors()[1];
    b[kObs - 1] = 2000;
    std::vector<double> w(s.weights()->begin(), s.weights()->end());
    auto d = WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({a, b}, w, kObs));
    auto active = find_all_active_levels(*d);
    return Pair{std::move(*d), std::move(active)};
  }();
  return p;
}

void build(benchmark::State& state, Pair& p) {
  benchmark::DoNotOptimize(CrossTab::build_for_pair_with_active(p.design, 0, 1, p.active));  // warm-up
  for (auto _ : state) {
    auto t = CrossTab::build_for_pair_with_active(p.design, 0, 1, p.active);
    benchmark::DoNotOptimize(t);
  }
}

void BM_Dense2000(benchmark::State& s) { build(s, dense2000()); }
void BM_Dense2500(benchmark::State& s) { build(s, dense2500()); }
void BM_Sparse2501(benchmark::State& s) { build(s, sparse2501()); }

// The baseline: a zeroed 2000 x 2000 table and one add per observation at
// the same cells, reading the same codes and weights.
void BM_ScatterBaseline(benchmark::State& state) {
  const auto& s = dense2000().design.store();
  const std::uint32_t* a = s.factors()[0].data();
  const std::uint32_t* b = s.factors()[1].data();
  const double* w = s.weights()->data();
  for (auto _ : state) {
    std::vector<double> table(2000 * 2000, 0.0);
    double* t = table.data();
    for (std::uint64_t i = 0; i < kObs; ++i) t[std::uint64_t(a[i]) * 2000 + b[i]] += w[i];
    benchmark::DoNotOptimize(t);
    benchmark::ClobberMemory();
  }
}

// 1e5 components, each a path a0-b0-a1-b1-...-a(m-1)-b(m-1) over m + m
// levels, against one chain over the same levels (the same edges plus one
// link a(m)-b(m-1) between neighbouring blocks). Both tables come from the
// sparse path. m = 5 is the goal's case; m = 2 is printed too: there the
// nine vectors every component table owns cost more than its levels.
CrossTab chain_table(std::uint32_t m, bool linked) {
  const std::uint32_t blocks = 100000;
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t k = 0; k < blocks; ++k) {
    const std::uint32_t base = m * k;
    for (std::uint32_t i = 0; i < m; ++i) {
      a.push_back(base + i), b.push_back(base + i);
      if (i + 1 < m) a.push_back(base + i + 1), b.push_back(base + i);
    }
    if (linked && k + 1 < blocks) a.push_back(base + m), b.push_back(base + m - 1);
  }
  const std::uint64_t n = a.size();
  auto d = WeightedDesign<FactorMajorStore>::create(*FactorMajorStore::create({a, b}, std::nullopt, n));
  auto t = CrossTab::build_for_pair_with_active(*d, 0, 1, find_all_active_levels(*d));
  return std::move((**t).first);
}

struct SplitFixture {
  std::uint32_t m;
  CrossTab many, one;
  std::vector<std::uint32_t> dofs;
  explicit SplitFixture(std::uint32_t m_) : m(m_), many(chain_table(m_, false)), one(chain_table(m_, true)) {
    for (std::uint32_t k = 0; k < 2 * 100000 * m; ++k) dofs.push_back(k);
  }
};

SplitFixture& split_fixture(std::uint32_t m) {
  static SplitFixture f5(5), f2(2);
  return m == 5 ? f5 : f2;
}

void split(benchmark::State& state, bool many) {
  auto& f = split_fixture(static_cast<std::uint32_t>(state.range(0)));
  const CrossTab& t = many ? f.many : f.one;
  benchmark::DoNotOptimize(split_into_subdomains(t, f.dofs, 100000 * f.m, 0, 1));  // warm-up
  for (auto _ : state) {
    state.PauseTiming();
    CrossTab copy = t;
    state.ResumeTiming();
    auto subs = split_into_subdomains(std::move(copy), f.dofs, 100000 * f.m, 0, 1);
    benchmark::DoNotOptimize(subs);
    state.PauseTiming();
    subs = {};
    state.ResumeTiming();
  }
}

void BM_SplitMany(benchmark::State& s) { split(s, true); }
void BM_SplitOne(benchmark::State& s) { split(s, false); }

BENCHMARK(BM_ScatterBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Dense2000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Dense2500)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Sparse2501)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SplitMany)->Arg(5)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SplitOne)->Arg(5)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);




}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("cross tables over %llu observations; pool of %zu threads\n", static_cast<unsigned long long>(kObs),
              platform::pool::num_threads());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto& t = collector.times;
  std::printf("\n");
  bench::verdict("dense 2000x2000 build / scatter baseline", bench::time_of(t, "BM_ScatterBaseline") / bench::time_of(t, "BM_Dense2000"), 0.5,
          false);
  bench::verdict("sparse 2500x2001 / dense 2500x2000", bench::time_of(t, "BM_Dense2500") / bench::time_of(t, "BM_Sparse2501"), 0.33, false);
  bench::verdict("split: 1e5 components of 5+5 / one component", bench::time_of(t, "BM_SplitMany/5") / bench::time_of(t, "BM_SplitOne/5"), 3.0,
          true);
  std::printf("%-48s %8.3f  (components of 2+2 levels, for information)\n", "split: 1e5 components of 2+2 / one",
              bench::time_of(t, "BM_SplitMany/2") / bench::time_of(t, "BM_SplitOne/2"));
  benchmark::Shutdown();
  return 0;
}
