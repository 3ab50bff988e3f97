// The design's products against a STREAM-like triad over the same bytes, on
// the same pool. 1e7 weighted observations, factors of 50000, 5000 and 50
// levels. Prints three ratios:
//   gather_add:  t_triad / t_gather for n(4F+16) + 8 n_dofs bytes (goal >= 0.5);
//   rmatvec_wdt: t_triad / t_rmatvec for 20Fn + 16 n_dofs bytes (goal >= 0.4);
//   scaling:     rmatvec_wdt with a 1e6-level factor (the CAS path) on one
//                thread over the whole pool (goal >= 4 at 8 threads, else
//                >= 0.5 T). One thread = the pool under a ThreadLimit of 1.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/atomic.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/observation.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::observation::FactorMajorStore;

constexpr std::uint64_t kObs = 10'000'000;

// Builds a design whose factor f draws each code uniformly from [0, levels[f]). Observation 0 is
// then set to the top code levels[f] - 1, so that code occurs at least once whatever the draws.
WeightedDesign<FactorMajorStore> make_design(const std::vector<std::uint32_t>& levels, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint32_t>> codes(levels.size(), std::vector<std::uint32_t>(kObs));
  for (std::size_t f = 0; f < levels.size(); ++f) {
    for (std::uint64_t i = 0; i < kObs; ++i) codes[f][i] = static_cast<std::uint32_t>(rng() % levels[f]);
    codes[f][0] = levels[f] - 1;
  }
  std::vector<double> w(kObs);
  // Weights fall in [0.5, 1.499] in steps of 0.001, so no observation has weight zero.
  for (auto& v : w) v = 0.5 + static_cast<double>(rng() % 1000) / 1000.0;
  auto store = FactorMajorStore::create(std::move(codes), std::move(w), kObs);
  auto d = WeightedDesign<FactorMajorStore>::create(std::move(*store));
  if (!d) std::abort();
  return std::move(*d);
}

// The bandwidth yardstick a = b + 3c reads two arrays and writes one, 24 bytes per element. Sizing
// each array at bytes / 24 elements makes one run move the same bytes as the product it is
// compared with.
struct Triad {
  std::vector<double> a, b, c;
  std::size_t piece = 0;
  // Arrays of bytes / 24 values, cut into as many pieces as the design's
  // product uses.
  Triad(std::uint64_t bytes, std::uint64_t pieces) : a(bytes / 24, 0.0), b(bytes / 24, 1.0), c(bytes / 24, 2.0) {
    // Piece length is the array length divided by the piece count, rounded up, so the pieces cover
    // every element.
    piece = platform::pool::ceil_div(a.size(), pieces);
  }
  void run() {
    double* pa = a.data();
    const double* pb = b.data();
    const double* pc = c.data();
    // The piece index passed as the first argument is not needed; only the [s, e) range is used.
    platform::pool::for_each_piece(a.size(), piece, [&](std::size_t, std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) pa[i] = pb[i] + 3.0 * pc[i];
    });
  }
};

struct Fixture {
  // The three factors have 50000, 5000 and 50 levels. x is filled with 0.25 so every DOF
  // contributes to y.
  WeightedDesign<FactorMajorStore> d3 = make_design({50000, 5000, 50}, 1);
  std::vector<double> x = std::vector<double>(d3.n_dofs(), 0.25);
  std::vector<double> y = std::vector<double>(kObs, 0.0);
  std::vector<double> out = std::vector<double>(d3.n_dofs(), 0.0);
  // The nominal bytes of one product, with F = 3 factors. For 1e7 observations: gather moves 1e7 *
  // 28 = 2.8e8 bytes plus 8 per DOF. rmatvec moves 20 * 3 * 1e7 = 6e8 bytes plus 16 per DOF.
  std::uint64_t gather_bytes = kObs * (4 * 3 + 16) + 8 * d3.n_dofs();
  std::uint64_t rmatvec_bytes = 20 * 3 * kObs + 16 * d3.n_dofs();
  // The gather triad is cut into kObs / kPieceLength pieces, rounded up. The rmatvec triad is cut
  // into two pieces per pool thread, each matching the piece count of the product it stands
  // beside.
  Triad gather_triad{gather_bytes, platform::pool::ceil_div(kObs, platform::pool::kPieceLength)};
  Triad rmatvec_triad{rmatvec_bytes, 2 * platform::pool::num_threads()};
};

// Built on first call and reused by every benchmark. main calls it for n_dofs before the runs
// start, so the 1e7-observation setup is never inside a timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A second design with a fourth factor of 1e6 levels, whose products go through the CAS path. It
// is built only when a CAS benchmark first asks for it.
struct CasFixture {
  WeightedDesign<FactorMajorStore> d4 = make_design({50000, 5000, 50, 1000000}, 2);
  std::vector<double> r = std::vector<double>(kObs, 1.5);
  std::vector<double> out = std::vector<double>(d4.n_dofs(), 0.0);
};

CasFixture& cas_fixture() {
  static CasFixture f;
  return f;
}


void BM_GatherAdd(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.d3.gather_add(f.x, f.y);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  // The throughput figure uses the nominal byte count above, not measured traffic.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.gather_bytes));
}

void BM_GatherTriad(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.gather_triad.run();
    benchmark::DoNotOptimize(f.gather_triad.a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.gather_bytes));
}

void BM_RmatvecWdt(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.d3.rmatvec_wdt(f.y, f.out);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rmatvec_bytes));
}

void BM_RmatvecTriad(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.rmatvec_triad.run();
    benchmark::DoNotOptimize(f.rmatvec_triad.a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.rmatvec_bytes));
}

// Argument: 0 = the whole pool, 1 = one thread.
void BM_RmatvecCas(benchmark::State& state) {
  auto& f = cas_fixture();
  // The guard lives to the end of the function, so every iteration runs under the limit. Argument
  // 0 yields no guard and the whole pool.
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f.d4.rmatvec_wdt(f.r, f.out);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
}

// The machine's own figure for the same scatter: relaxed CAS adds of r into
// the 1e6-level factor's cells, nothing else. Printed for context.
void BM_RawCas(benchmark::State& state) {
  auto& f = cas_fixture();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  // Uses the codes of factor 3, the 1e6-level one. The factor's offset points cells at that
  // factor's segment of out.
  const std::uint32_t* codes = f.d4.store().factors()[3].data();
  double* cells = f.out.data() + f.d4.factors()[3].offset;
  const double* r = f.r.data();
  for (auto _ : state) {
    platform::pool::for_ranges(kObs, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) platform::atomic::add_f64(cells[codes[i]], r[i]);
    });
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
}

// Real time is timed because the work runs on pool threads. Collector keeps each run's adjusted
// real time.
BENCHMARK(BM_GatherAdd)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_GatherTriad)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_RmatvecWdt)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_RmatvecTriad)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
// Each argument gives a run named BM_RmatvecCas/0 or /1. main finds those runs by name prefix.
BENCHMARK(BM_RmatvecCas)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_RawCas)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);




}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("design: %llu observations, %llu DOFs; pool of %zu threads\n", static_cast<unsigned long long>(kObs),
              static_cast<unsigned long long>(fixture().d3.n_dofs()), platform::pool::num_threads());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto& t = collector.times;
  const double threads = static_cast<double>(platform::pool::num_threads());
  std::printf("\n");
  // Each ratio is triad time over product time. 1.0 means the product moves its bytes as fast as
  // the triad.
  bench::verdict("gather_add / triad (same bytes)", bench::time_of(t, "BM_GatherTriad") / bench::time_of(t, "BM_GatherAdd"), 0.5);
  bench::verdict("rmatvec_wdt / triad (same bytes)", bench::time_of(t, "BM_RmatvecTriad") / bench::time_of(t, "BM_RmatvecWdt"), 0.4);
  // The goal is min(4, T / 2): at 8 threads that is 4, at 4 threads 2, at 2 threads 1.
  bench::verdict("rmatvec_wdt with CAS factor: 1 thread / pool", bench::time_of(t, "BM_RmatvecCas/1") / bench::time_of(t, "BM_RmatvecCas/0"),
          std::min(4.0, 0.5 * threads));
  std::printf("%-44s %8.3f  (the machine's bare CAS loop, for context)\n", "raw CAS scatter: 1 thread / pool",
              bench::time_of(t, "BM_RawCas/1") / bench::time_of(t, "BM_RawCas/0"));
  benchmark::Shutdown();
  return 0;
}
