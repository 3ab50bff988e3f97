// One subdomain local solve against a dense Cholesky solve of the same
// system. The subdomain is connected, with 3000 first-factor levels and 300
// second-factor levels, each first-factor level meeting 3-5 second-factor
// levels. Timed: solve_local with a dense reduced factor (threshold 300) and
// with an approximate one (threshold 0, sampled complement, split-merge 2),
// and the baseline: the two triangular solves of Eigen's LLT of the whole
// 3299 x 3299 system with its last unknown anchored (factorised outside the
// timing). Prints both speedups over the baseline (goal >= 50), the
// dense / approximate ratio and the build times.
//
// Also timed: the exact Schur complement of one large subdomain (1000000
// first-factor levels eliminated, 500000 kept, three co-occurrences per
// eliminated level) at one thread and at all threads. Its row loop is cut
// into more pieces the more threads there are; each thread keeps one row
// scratch of the kept size for all its pieces, so the all-thread run
// scales (goal: all threads >= 3x one thread on 8 CPUs).

#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "tesmar/operator/csr_block.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"
#include "tesmar/operator/local_solver.hpp"
#include "tesmar/operator/schur_complement.hpp"
#include "tesmar/operator/schwarz.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::operator_::csr_block::CsrBlock;
using tesmar::operator_::gramian::cross_tab::CrossTab;
using tesmar::operator_::local_solver::BlockElimSolver;
namespace schwarz = tesmar::operator_::schwarz;

constexpr std::uint32_t kNa = 3000;
constexpr std::uint32_t kNb = 300;

// The table of na x nb levels whose row a holds the weights row_of(a) puts
// in its map, with both diagonals summed from them.
template <class RowOf>
CrossTab table_of_rows(std::uint32_t na, std::uint32_t nb, RowOf&& row_of) {
  std::vector<std::uint32_t> indptr{0}, indices;
  std::vector<double> values, da(na, 0.0), db(nb, 0.0);
  for (std::uint32_t a = 0; a < na; ++a) {
    const std::map<std::uint32_t, double> row = row_of(a);
    for (const auto& [b, w] : row) {
      indices.push_back(b);
      values.push_back(w);
      da[a] += w;
      db[b] += w;
    }
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  auto ab = CsrBlock::create(std::move(indptr), std::move(indices), std::move(values), na, nb);
  if (!ab) std::abort();
  CsrBlock ba = ab->transpose();
  auto t = CrossTab::create(std::move(*ab), std::move(ba), std::move(da), std::move(db));
  if (!t) std::abort();
  return std::move(*t);
}

CrossTab make_table() {
  std::mt19937_64 rng(7);
  return table_of_rows(kNa, kNb, [&](std::uint32_t a) {
    // Level a meets a / 10 (which chains the levels together) and 2-4 more.
    std::map<std::uint32_t, double> row;
    row[a / 10] += 1.0 + static_cast<double>(rng() % 4);
    const int extra = 2 + static_cast<int>(rng() % 3);
    while (static_cast<int>(row.size()) < 1 + extra) row[static_cast<std::uint32_t>(rng() % kNb)] += 1.0;
    return row;
  });
}

struct Solver {
  BlockElimSolver solver;
  double build_seconds;
};

// The build is repeated; the fastest of three runs is reported (the first
// one also starts the worker pool).
Solver build(const std::shared_ptr<const CrossTab>& t, const tesmar::solver::LocalSolverConfig& cfg) {
  std::optional<Solver> best;
  for (int run = 0; run < 3; ++run) {
    const auto start = platform::clock::now();
    auto parts = schwarz::build_reduced_schur_factor(*t, cfg);
    if (!parts) {
      std::fprintf(stderr, "build failed: %s\n", parts.error().to_string().c_str());
      std::abort();
    }
    const std::uint64_t h = parts->reduced.size();
    BlockElimSolver s = BlockElimSolver::create(t, std::move(parts->inv_diag), std::move(parts->reduced),
                                                parts->eliminate_first, kNa + kNb, h);
    const double seconds = platform::clock::seconds_since(start);
    if (!best || seconds < best->build_seconds) best.emplace(Solver{std::move(s), seconds});
  }
  return std::move(*best);
}

struct Fixture {
  std::shared_ptr<const CrossTab> table = std::make_shared<const CrossTab>(make_table());
  Solver dense = build(table, [] {
    tesmar::solver::LocalSolverConfig c;
    c.dense_threshold = 300;
    return c;
  }());
  Solver approx = build(table, [] {
    tesmar::solver::LocalSolverConfig c;
    c.dense_threshold = 0;
    c.approx_schur = tesmar::solver::ApproxSchurSettings{0, 1};
    c.split_merge = 2;
    return c;
  }());
  Eigen::LLT<Eigen::MatrixXd> llt;
  double llt_seconds = 0.0;
  std::vector<double> b;

  Fixture() {
    const Eigen::Index n = kNa + kNb - 1;
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
    for (std::uint32_t a = 0; a < kNa; ++a) m(a, a) = table->diag_a()[a];
    for (std::uint32_t j = 0; j + 1 < kNb; ++j) m(kNa + j, kNa + j) = table->diag_b()[j];
    for (std::uint32_t a = 0; a < kNa; ++a) {
      for (std::uint32_t p = table->ab().indptr()[a]; p < table->ab().indptr()[a + 1]; ++p) {
        const std::uint32_t j = table->ab().indices()[p];
        if (j + 1 == kNb) continue;  // anchored
        m(a, kNa + j) = m(kNa + j, a) = table->ab().values()[p];
      }
    }
    const auto start = platform::clock::now();
    llt.compute(m);
    llt_seconds = platform::clock::seconds_since(start);
    if (llt.info() != Eigen::Success) std::abort();
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    b.resize(kNa + kNb);
    for (double& v : b) v = g(rng);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_local(benchmark::State& state, const BlockElimSolver& s) {
  const auto& f = fixture();
  std::vector<double> rhs(s.scratch_size()), sol(s.scratch_size());
  for (auto _ : state) {
    std::copy(f.b.begin(), f.b.end(), rhs.begin());
    if (!s.solve_local(rhs, sol, false)) std::abort();
    benchmark::DoNotOptimize(sol.data());
    benchmark::ClobberMemory();
  }
}

void BM_LocalDense(benchmark::State& state) { run_local(state, fixture().dense.solver); }
void BM_LocalApprox(benchmark::State& state) { run_local(state, fixture().approx.solver); }

void BM_DenseCholesky(benchmark::State& state) {
  auto& f = fixture();
  Eigen::VectorXd x(kNa + kNb - 1);
  for (auto _ : state) {
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = f.b[static_cast<std::size_t>(i)];
    f.llt.solveInPlace(x);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
}

// The large subdomain of the exact complement: eliminated level a meets
// a / 2 (which chains the kept levels) and two random kept levels.
constexpr std::uint32_t kBigElim = 1000000;
constexpr std::uint32_t kBigKept = 500000;

const CrossTab& big_table() {
  static const CrossTab t = [] {
    std::mt19937_64 rng(11);
    return table_of_rows(kBigElim, kBigKept, [&](std::uint32_t a) {
      std::map<std::uint32_t, double> row;
      row[a / 2] += 1.0;
      while (row.size() < 3) row[static_cast<std::uint32_t>(rng() % kBigKept)] += 1.0;
      return row;
    });
  }();
  return t;
}

void BM_ExactSchur(benchmark::State& state) {
  const CrossTab& t = big_table();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto elim = tesmar::operator_::schur_complement::Elimination::create(t);
    if (!elim) std::abort();
    auto s = tesmar::operator_::schur_complement::exact_schur_complement(std::move(*elim));
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_ExactSchur)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LocalDense)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_LocalApprox)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_DenseCholesky)->Unit(benchmark::kMicrosecond)->MinTime(0.3);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& f = fixture();
  std::printf("subdomain %u x %u, %llu block entries; reduced sizes: dense %llu, approximate %llu\n", kNa, kNb,
              static_cast<unsigned long long>(f.table->ab().nnz()),
              static_cast<unsigned long long>(f.dense.solver.reduced_size()),
              static_cast<unsigned long long>(f.approx.solver.reduced_size()));
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto get = [&](const char* name) {
    const auto it = collector.times.find(name);
    return it == collector.times.end() ? 0.0 : it->second;
  };
  const double dense = get("BM_LocalDense/min_time:0.300");
  const double approx = get("BM_LocalApprox/min_time:0.300");
  const double base = get("BM_DenseCholesky/min_time:0.300");
  if (dense > 0 && approx > 0 && base > 0) {
    std::printf("speedup over dense Cholesky solve: dense reduced factor %.1fx, approximate %.1fx (goal >= 50)\n",
                base / dense, base / approx);
    std::printf("dense / approximate solve time = %.3f\n", dense / approx);
  }
  std::printf("build: dense reduced factor %.2f ms, approximate %.2f ms; baseline LLT factorisation %.1f ms\n",
              1e3 * f.dense.build_seconds, 1e3 * f.approx.build_seconds, 1e3 * f.llt_seconds);
  const double one = bench::time_of(collector.times, "BM_ExactSchur/1/");
  const double all = bench::time_of(collector.times, "BM_ExactSchur/0/");
  if (one > 0 && all > 0) {
    std::printf("exact Schur complement, %u eliminated x %u kept: %.1f ms at one thread, %.1f ms at %zu threads\n",
                kBigElim, kBigKept, one, all, platform::pool::num_threads());
    bench::verdict("exact Schur complement: one thread / all threads", one / all, 3.0);
  }
  return 0;
}
