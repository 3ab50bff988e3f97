// Sparse product on a Gramian-shaped matrix of a random worker-firm design,
// measured against a STREAM-like triad over the same number of bytes, on
// the same pool with the same number of pieces. Prints two ratios:
//   bandwidth: t_triad / t_matvec at full threads (goal >= 0.5);
//   scaling:   matvec speedup (N threads over 1) / triad speedup (goal >= 0.8).

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelmora/sparse_matrix.hpp"
#include "platform/pool.hpp"
#include "bench_util.hpp"

namespace {

using kelmora::sparse_matrix::SparseMatrix;

constexpr std::uint32_t kWorkers = 2'000'000;
constexpr std::uint32_t kFirms = 200'000;

// D'D of a design with a worker and a firm factor: both triangles, rows
// sorted by column. Worker w holds 1-3 firms, mostly from a band of firm
// codes near w * F / W, one pick in 20 any firm; each pair carries 1-4
// observations of weight 1.
SparseMatrix worker_firm_gramian() {
  std::mt19937_64 rng(20240501);
  const std::uint64_t n = std::uint64_t{kWorkers} + kFirms;
  std::vector<std::uint32_t> wptr{0};
  std::vector<std::uint32_t> wfirm;
  std::vector<double> wcount;
  wptr.reserve(kWorkers + 1);
  std::vector<std::uint32_t> firm_degree(kFirms, 0);
  std::vector<double> firm_total(kFirms, 0.0);
  std::vector<double> worker_total(kWorkers, 0.0);
  for (std::uint32_t w = 0; w < kWorkers; ++w) {
    const std::uint64_t centre = std::uint64_t{w} * kFirms / kWorkers;
    const int k = 1 + static_cast<int>(rng() % 3);
    std::uint32_t picked[3];
    int m = 0;
    for (int j = 0; j < k; ++j) {
      std::uint32_t f;
      if (rng() % 20 == 0) {
        f = static_cast<std::uint32_t>(rng() % kFirms);
      } else {
        f = static_cast<std::uint32_t>((centre + kFirms + rng() % 64 - 32) % kFirms);
      }
      bool dup = false;
      for (int q = 0; q < m; ++q) dup = dup || picked[q] == f;
      if (!dup) picked[m++] = f;
    }
    for (int a = 1; a < m; ++a)
      for (int b = a; b > 0 && picked[b - 1] > picked[b]; --b) std::swap(picked[b - 1], picked[b]);
    for (int q = 0; q < m; ++q) {
      const double c = 1.0 + static_cast<double>(rng() % 4);
      wfirm.push_back(picked[q]);
      wcount.push_back(c);
      ++firm_degree[picked[q]];
      firm_total[picked[q]] += c;
      worker_total[w] += c;
    }
    wptr.push_back(static_cast<std::uint32_t>(wfirm.size()));
  }
  const std::uint64_t pairs = wfirm.size();
  std::vector<std::uint32_t> indptr(n + 1, 0);
  std::vector<std::uint32_t> indices(2 * pairs + n);
  std::vector<double> values(2 * pairs + n);
  // Worker rows: the diagonal, then their firms (columns W + f, ascending).
  for (std::uint32_t w = 0; w < kWorkers; ++w) indptr[w + 1] = indptr[w] + 1 + (wptr[w + 1] - wptr[w]);
  for (std::uint32_t f = 0; f < kFirms; ++f) indptr[kWorkers + f + 1] = indptr[kWorkers + f] + firm_degree[f] + 1;
  std::vector<std::uint32_t> fill(indptr.begin() + kWorkers, indptr.end() - 1);
  for (std::uint32_t w = 0; w < kWorkers; ++w) {
    std::uint32_t at = indptr[w];
    indices[at] = w;
    values[at] = worker_total[w];
    ++at;
    for (std::uint32_t k = wptr[w]; k < wptr[w + 1]; ++k, ++at) {
      const std::uint32_t f = wfirm[k];
      indices[at] = kWorkers + f;
      values[at] = wcount[k];
      // Firm rows receive their workers in ascending order.
      indices[fill[f]] = w;
      values[fill[f]] = wcount[k];
      ++fill[f];
    }
  }
  for (std::uint32_t f = 0; f < kFirms; ++f) {
    indices[fill[f]] = kWorkers + f;
    values[fill[f]] = firm_total[f];
  }
  auto m = SparseMatrix::create(std::move(indptr), std::move(indices), std::move(values), n);
  if (!m) {
    std::fprintf(stderr, "matvec bench: %s\n", m.error().c_str());
    std::abort();
  }
  return std::move(*m);
}

struct Fixture {
  SparseMatrix a = worker_firm_gramian();
  std::vector<double> x, y;
  // Triad arrays, each of B / 24 values with B the bytes one product moves.
  std::vector<double> ta, tb, tc;
  std::size_t triad_piece = 0;
  std::uint64_t bytes = 0;

  Fixture() {
    const std::uint64_t n = a.nrows();
    x.assign(n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = 1.0 + static_cast<double>(i % 17) / 16.0;
    y.assign(n, 0.0);
    const std::uint64_t nnz = a.values().size();
    bytes = 12 * nnz + 4 * (n + 1) + 16 * n;
    const std::size_t len = bytes / 24;
    ta.assign(len, 0.0);
    tb.assign(len, 1.0);
    tc.assign(len, 2.0);
    const std::size_t pieces = platform::pool::ceil_div(n, platform::pool::kPieceLength);
    triad_piece = platform::pool::ceil_div(len, pieces);
  }

  void triad() {
    const double s = 3.0;
    double* pa = ta.data();
    const double* pb = tb.data();
    const double* pc = tc.data();
    platform::pool::for_each_piece(ta.size(), triad_piece, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) pa[i] = pb[i] + s * pc[i];
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}


void BM_Matvec(benchmark::State& state) {
  auto& f = fixture();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  f.a.matvec(f.x, f.y);
  for (auto _ : state) {
    f.a.matvec(f.x, f.y);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_Triad(benchmark::State& state) {
  auto& f = fixture();
  const auto guard = bench::limit(static_cast<int>(state.range(0)));
  f.triad();
  for (auto _ : state) {
    f.triad();
    benchmark::DoNotOptimize(f.ta.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// Argument: 0 = the whole pool, 1 = one thread.
BENCHMARK(BM_Matvec)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Triad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& f = fixture();
  std::printf("matrix: %llu rows, %zu stored entries, %zu pieces; pool of %zu threads\n",
              static_cast<unsigned long long>(f.a.nrows()), f.a.values().size(),
              platform::pool::ceil_div(f.a.nrows(), platform::pool::kPieceLength), platform::pool::num_threads());
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto& t = collector.times;
  const auto get = [&](const char* name) {
    const auto it = t.find(name);
    return it == t.end() ? 0.0 : it->second;
  };
  const double mv_n = get("BM_Matvec/0/min_time:0.500/real_time");
  const double mv_1 = get("BM_Matvec/1/min_time:0.500/real_time");
  const double tr_n = get("BM_Triad/0/min_time:0.500/real_time");
  const double tr_1 = get("BM_Triad/1/min_time:0.500/real_time");
  if (mv_n > 0 && tr_n > 0) {
    std::printf("bandwidth ratio t_triad / t_matvec = %.3f (goal >= 0.5)\n", tr_n / mv_n);
  }
  if (mv_n > 0 && mv_1 > 0 && tr_n > 0 && tr_1 > 0) {
    const double mv_speedup = mv_1 / mv_n;
    const double tr_speedup = tr_1 / tr_n;
    std::printf("scaling: matvec speedup %.2f, triad speedup %.2f, ratio = %.3f (goal >= 0.8)\n", mv_speedup,
                tr_speedup, mv_speedup / tr_speedup);
  }
  return 0;
}
