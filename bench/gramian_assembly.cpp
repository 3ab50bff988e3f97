// Gramian assembly on a worker / firm / year design of 2M observations
// (200000 workers, 20000 firms, 10 years): from the pair cross tables (built
// once, outside the timing) against the assembly from the observations, on
// all pool threads and in a one-thread arena. Prints the two ratios and the
// parallel speedup of the observation path.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/gramian.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace {

using tesmar::domain::WeightedDesign;
using tesmar::observation::FactorMajorStore;
using tesmar::operator_::gramian::Gramian;

constexpr std::uint64_t kObs = 2'000'000;
constexpr std::uint32_t kWorkers = 200'000;
constexpr std::uint32_t kFirms = 20'000;
constexpr std::uint32_t kYears = 10;

struct Fixture {
  WeightedDesign<FactorMajorStore> design;
  std::vector<tesmar::domain::factor_pairs::PairBlockData> blocks;
};

// The fixture is allocated once with new and kept for the process's lifetime. main calls this
// before running, so generating 2M observations and splitting the pairs is never timed.
Fixture& fixture() {
  static Fixture* f = [] {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<std::uint32_t> worker(0, kWorkers - 1), firm(0, kFirms - 1), year(0, kYears - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Each worker gets one home firm. 80% of a worker's observations use it, so each worker's row
    // of the worker x firm table is concentrated on one firm.
    std::vector<std::uint32_t> home(kWorkers);
    for (auto& h : home) h = firm(rng);
    std::vector<std::vector<std::uint32_t>> codes(3, std::vector<std::uint32_t>(kObs));
    std::vector<double> weights(kObs);
    for (std::uint64_t i = 0; i < kObs; ++i) {
      const std::uint32_t w = worker(rng);
      codes[0][i] = w;
      codes[1][i] = u(rng) < 0.8 ? home[w] : firm(rng);  // mostly the worker's own firm
      codes[2][i] = year(rng);
      weights[i] = 0.5 + u(rng);
    }
    auto store = FactorMajorStore::create(std::move(codes), std::move(weights), kObs);
    if (!store) std::abort();
    auto design = WeightedDesign<FactorMajorStore>::create(std::move(*store));
    if (!design) std::abort();
    // Finds the active levels and lists every factor pair of the 3 factors. It then splits each
    // pair into blocks; from_pair_blocks later assembles from these blocks alone.
    const auto active = tesmar::operator_::gramian::cross_tab::find_all_active_levels(*design);
    const auto pairs = tesmar::domain::factor_pairs::factor_pair_list(design->n_factors());
    auto splits = tesmar::domain::factor_pairs::split_pairs_with_blocks(*design, active, pairs);
    // Any failed step aborts, since every benchmark depends on a complete fixture.
    if (!splits) std::abort();
    return new Fixture{std::move(*design), std::move(splits->blocks)};
  }();
  return *f;
}

void BM_FromPairBlocks(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Assembles only from the precomputed blocks, so the observations are not read here.
    auto g = Gramian::from_pair_blocks(f.blocks, f.design.n_factors(), f.design.n_dofs());
    benchmark::DoNotOptimize(g);
  }
}

void BM_BuildAllThreads(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto g = Gramian::build(f.design);
    benchmark::DoNotOptimize(g);
  }
  // The pool's thread count is shown as a counter next to the timing.
  state.counters["threads"] = static_cast<double>(platform::pool::num_threads());
}

// The observation path on one thread: one task, run from a one-thread arena.
void BM_BuildOneThread(benchmark::State& state) {
  auto& f = fixture();
  // A task arena with concurrency 1. Running the single-task build inside execute keeps it to one
  // thread.
  tbb::task_arena one(1);
  for (auto _ : state) {
    one.execute([&] {
      auto g = Gramian::build_with_tasks(f.design, 1);
      benchmark::DoNotOptimize(g);
    });
  }
}

// Fixed iteration counts keep the slow observation-path runs short: 5, 3 and 2 repetitions.
BENCHMARK(BM_FromPairBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BuildAllThreads)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildOneThread)->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps the mean real time of every run for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // GetAdjustedRealTime is in the run's display unit, milliseconds here, despite the field's
      // name. The printed ratios are unit-free.
      if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // Returns the first recorded run whose name starts with name, or 0 if none matches.
  const auto get = [&](const char* name) {
    for (const auto& [k, v] : rec.seconds) {
      if (k.rfind(name, 0) == 0) return v;
    }
    return 0.0;
  };
  const double blocks = get("BM_FromPairBlocks");
  const double all = get("BM_BuildAllThreads");
  const double one = get("BM_BuildOneThread");
  // Prints only when all three ran. If a filter skipped one, nothing is printed and no ratio
  // divides by zero.
  if (blocks > 0.0 && all > 0.0 && one > 0.0) {
    std::printf("pool threads: %zu\n", platform::pool::num_threads());
    // A ratio above 1 means the observation path is slower. For example, 300 ms against 100 ms
    // prints 3.00.
    std::printf("build (all threads) / from_pair_blocks: %.2f (target >= 3)\n", all / blocks);
    std::printf("build (one thread) / from_pair_blocks: %.2f (target >= 6)\n", one / blocks);
    std::printf("build parallel speedup (one thread / all threads): %.2f\n", one / all);
  }
  benchmark::Shutdown();
  return 0;
}
