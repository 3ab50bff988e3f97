// The kept block of a well-mixed design's largest pair: R3's worker x firm
// table (1e6 observations of three uniform factors of 1e5, 1e4 and 100
// levels, the generator of bench_solve_designs), whose 1e5 workers are
// eliminated and whose 1e4 firms are kept. Timed at one thread:
//   factorize    the approximate factorisation of the sampled Schur
//                complement (seed 0, split 1) with split-merge 2, seed 0:
//                the default local solver's configuration;
//   apply        one application of that factor (forward and backward pass
//                over the same recorded entries): the baseline;
//   sampled      the sampled Schur complement itself;
//   exact        the exact Schur complement of the same table (for
//                information: its nested pieces at one and at all threads).
// Printed: time per recorded factor entry of the factorisation, and its ratio
// to the application's time per entry (goal below).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/nimbra/builder.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"
#include "tesmar/operator/schur_complement.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::observation::FactorMajorStore;
using Design = tesmar::domain::WeightedDesign<FactorMajorStore>;
namespace ct = tesmar::operator_::gramian::cross_tab;
namespace sc = tesmar::operator_::schur_complement;

// Goal: building the factor costs at most this many applications of it.
constexpr double kGoal = 100.0;

ct::CrossTab make_table() {
  bench::Rng rng(303);
  constexpr std::uint64_t kObs = 1000000;
  const std::uint64_t levels[3] = {100000, 10000, 100};
  std::vector<std::vector<std::uint32_t>> c(3, std::vector<std::uint32_t>(kObs));
  for (std::uint64_t i = 0; i < kObs; ++i)
    for (int f = 0; f < 3; ++f) c[f][i] = static_cast<std::uint32_t>(rng.below(levels[f]));
  auto store = FactorMajorStore::create(std::move(c), std::nullopt, kObs);
  if (!store) std::abort();
  auto design = Design::create(std::move(*store));
  if (!design) std::abort();
  auto table = ct::CrossTab::build_for_pair_with_active(*design, 0, 1, ct::find_all_active_levels(*design));
  if (!table || !*table) std::abort();
  return std::move((**table).first);
}

struct Fixture {
  ct::CrossTab table = make_table();
  std::optional<nimbra::csr::OwnedCsr> csr;
  std::optional<nimbra::nimbra::builder::Factorization> factor;
  std::uint64_t sampled_edges = 0;

  Fixture() {
    const auto guard = bench::limit(1);
    auto elim = sc::Elimination::create(table);
    if (!elim) std::abort();
    sc::SchurResult s = sc::sampled_schur_complement(std::move(*elim), 0, 1);
    sampled_edges = (s.indices.size() - s.dim) / 2;
    auto owned = nimbra::csr::OwnedCsr::from_vectors(std::move(s.indptr), std::move(s.indices),
                                                     std::move(s.values), s.dim);
    if (!owned) std::abort();
    csr.emplace(std::move(*owned));
    auto f = nimbra::nimbra::builder::factorize(*csr, config());
    if (!f) std::abort();
    factor.emplace(std::move(*f));
  }

  static nimbra::FactorizationConfig config() { return nimbra::FactorizationConfig{2U, 0}; }
  std::uint64_t entries() const { return factor->sequence.rowval().size(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Factorize(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = nimbra::nimbra::builder::factorize(*f.csr, Fixture::config());
    benchmark::DoNotOptimize(r);
  }
}

void BM_Apply(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> x(f.factor->vertex_count);
  for (auto _ : state) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 7) - 3.0;
    f.factor->sequence.solve_in_place(x);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
}

void BM_Sampled(benchmark::State& state) {
  auto& f = fixture();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto elim = sc::Elimination::create(f.table);
    auto s = sc::sampled_schur_complement(std::move(*elim), 0, 1);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Exact(benchmark::State& state) {
  auto& f = fixture();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto elim = sc::Elimination::create(f.table);
    auto s = sc::exact_schur_complement(std::move(*elim));
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_Factorize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Sampled)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Exact)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& f = fixture();
  std::printf("R3 worker x firm table %llu x %llu, %llu entries; kept block %llu vertices, %llu sampled edges; "
              "factor: %llu vertices, %llu entries; pool of %zu threads\n",
              static_cast<unsigned long long>(f.table.n_a()), static_cast<unsigned long long>(f.table.n_b()),
              static_cast<unsigned long long>(f.table.ab().nnz()), static_cast<unsigned long long>(f.csr->n()),
              static_cast<unsigned long long>(f.sampled_edges),
              static_cast<unsigned long long>(f.factor->vertex_count),
              static_cast<unsigned long long>(f.entries()), platform::pool::num_threads());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto& t = collector.times;
  const double factorize = bench::time_of(t, "BM_Factorize");
  const double apply = bench::time_of(t, "BM_Apply");
  if (factorize > 0 && apply > 0) {
    const double per_entry_ns = factorize * 1e6 / static_cast<double>(f.entries());
    std::printf("\nfactorisation: %.1f ns per recorded entry; one application: %.2f ns per entry\n", per_entry_ns,
                apply * 1e6 / static_cast<double>(f.entries()));
    bench::verdict("kept block factorisation / one application", factorize / apply, kGoal, true);
  }
  return 0;
}
