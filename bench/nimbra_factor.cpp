// Approximate Cholesky factorisation against CHOLMOD's exact supernodal
// factorisation on 2-D and 3-D grid Laplacians and random 8-regular graphs,
// each with +1 on vertex 0's diagonal. Single thread on both sides, seed 0,
// median of 3 factorisations. Printed after the benchmark table: factor time
// ratios, factor sizes, and PCG (to 1e-8) against CHOLMOD's direct solve.
//
// Sizes are scaled down from 1000^2, 100^3 and 2^15 so that the run takes a
// few minutes: CHOLMOD here links the reference BLAS, on which one 1000^2
// factorisation alone takes minutes, and its work grows as n^1.5 (2-D), n^2
// (3-D) and n^3 (expanders). The ratios therefore use a 400^2 grid, a 30^3
// grid and 4096-vertex random graphs; nimbra alone also factorises the
// 1000^2 grid and a random graph of 2^17 vertices (its figures there show the
// near-linear growth; a random graph of 1e6 vertices takes about 30 s per
// factorisation here, NIMBRA_BENCH_RANDOM_LARGE=1000000 runs it).

#include <benchmark/benchmark.h>
#include <cholmod.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/nimbra/builder.hpp"
#include "nimbra/sampling.hpp"

namespace {

// Sizes can be overridden: NIMBRA_BENCH_SIDE2, NIMBRA_BENCH_SIDE2_LARGE (0 skips it),
// NIMBRA_BENCH_SIDE3,
// NIMBRA_BENCH_RANDOM (ratio size), NIMBRA_BENCH_RANDOM_LARGE (0 skips it),
// NIMBRA_BENCH_REPS (repetitions, 3).
std::uint32_t size_from_env(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}
const std::uint32_t kSide2 = size_from_env("NIMBRA_BENCH_SIDE2", 400);
const std::uint32_t kSide2Large = size_from_env("NIMBRA_BENCH_SIDE2_LARGE", 1000);
const std::uint32_t kSide3 = size_from_env("NIMBRA_BENCH_SIDE3", 30);
const std::uint32_t kRandomRatio = size_from_env("NIMBRA_BENCH_RANDOM", 1U << 12);
const std::uint32_t kRandomLarge = size_from_env("NIMBRA_BENCH_RANDOM_LARGE", 1U << 17);
const int kReps = static_cast<int>(size_from_env("NIMBRA_BENCH_REPS", 3));

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Problem {
  std::string name;
  std::uint32_t n = 0;
  std::vector<std::uint32_t> rp, ci;  // full symmetric CSR, rows sorted by column
  std::vector<double> v;
  std::uint64_t edges = 0;  // undirected off-diagonal edges
  bool with_cholmod = true;
};

// Builds the Laplacian of an undirected edge list (parallel edges summed by
// CSR duplicates, which both sides accept), +1 on vertex 0's diagonal.
Problem laplacian(std::string name, std::uint32_t n, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& el) {
  Problem p;
  p.name = std::move(name);
  p.n = n;
  std::vector<std::uint32_t> deg(n, 0);
  for (const auto& [a, b] : el) ++deg[a], ++deg[b];
  p.rp.assign(n + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) p.rp[i + 1] = p.rp[i] + deg[i] + 1;
  p.ci.resize(p.rp[n]);
  p.v.resize(p.rp[n]);
  std::vector<std::uint32_t> fill(p.rp.begin(), p.rp.end() - 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    p.ci[fill[i]] = i;
    p.v[fill[i]++] = static_cast<double>(deg[i]) + (i == 0 ? 1.0 : 0.0);
  }
  for (const auto& [a, b] : el) {
    p.ci[fill[a]] = b, p.v[fill[a]++] = -1.0;
    p.ci[fill[b]] = a, p.v[fill[b]++] = -1.0;
  }
  // Sort each row by column and merge repeated columns (parallel edges of
  // the random graphs): CHOLMOD's packed input wants sorted, unique rows.
  std::vector<std::pair<std::uint32_t, double>> row;
  std::uint32_t out = 0;
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    row.clear();
    for (std::uint32_t q = start; q < p.rp[i + 1]; ++q) row.push_back({p.ci[q], p.v[q]});
    start = p.rp[i + 1];
    std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0 && row[k].first == row[k - 1].first) {
        p.v[out - 1] += row[k].second;
      } else {
        p.ci[out] = row[k].first;
        p.v[out++] = row[k].second;
      }
    }
    p.rp[i + 1] = out;
  }
  p.ci.resize(out);
  p.v.resize(out);
  p.edges = (out - n) / 2;  // distinct off-diagonal pairs (every row holds its diagonal)
  return p;
}

Problem grid2(std::uint32_t s) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> el;
  for (std::uint32_t y = 0; y < s; ++y) {
    for (std::uint32_t x = 0; x < s; ++x) {
      const std::uint32_t i = y * s + x;
      if (x + 1 < s) el.push_back({i, i + 1});
      if (y + 1 < s) el.push_back({i, i + s});
    }
  }
  return laplacian("grid2d_" + std::to_string(s) + "^2", s * s, el);
}

Problem grid3(std::uint32_t s) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> el;
  for (std::uint32_t z = 0; z < s; ++z) {
    for (std::uint32_t y = 0; y < s; ++y) {
      for (std::uint32_t x = 0; x < s; ++x) {
        const std::uint32_t i = (z * s + y) * s + x;
        if (x + 1 < s) el.push_back({i, i + 1});
        if (y + 1 < s) el.push_back({i, i + s});
        if (z + 1 < s) el.push_back({i, i + s * s});
      }
    }
  }
  return laplacian("grid3d_" + std::to_string(s) + "^3", s * s * s, el);
}

// Union of 8 random perfect matchings (n even): every vertex has degree 8.
Problem regular8(std::uint32_t n) {
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(12345);
  std::vector<std::uint32_t> perm(n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> el;
  el.reserve(std::size_t{4} * n);
  n &= ~1U;
  for (int m = 0; m < 8; ++m) {
    for (std::uint32_t i = 0; i < n; ++i) perm[i] = i;
    for (std::uint32_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[r.next_u64() % i]);
    for (std::uint32_t i = 0; i + 1 < n; i += 2) el.push_back({perm[i], perm[i + 1]});
  }
  return laplacian("random8_" + std::to_string(n), n, el);
}

const std::vector<Problem>& problems() {
  static const std::vector<Problem> all = [] {
    std::vector<Problem> v;
    v.push_back(grid2(kSide2));
    if (kSide2Large >= 2) {
      Problem big = grid2(kSide2Large);
      big.with_cholmod = false;
      v.push_back(std::move(big));
    }
    v.push_back(grid3(kSide3));
    v.push_back(regular8(kRandomRatio));
    if (kRandomLarge >= 2) {
      Problem big = regular8(kRandomLarge & ~1U);
      big.with_cholmod = false;
      v.push_back(std::move(big));
    }
    return v;
  }();
  return all;
}

struct Nimbra {
  std::optional<nimbra::nimbra::builder::Factorization> f;
};

nimbra::FactorizationConfig config(std::optional<std::uint32_t> split) {
  nimbra::FactorizationConfig c;
  c.split_merge = split;
  c.seed = 0;
  return c;
}

const char* variant_name(std::optional<std::uint32_t> split) { return split ? "split2" : "single"; }

// Recorded per (problem, variant): factor seconds of every repetition, and
// the last factor for the size and solve figures.
std::map<std::string, std::vector<double>> g_times;
std::map<std::string, std::uint64_t> g_rowval;
std::map<std::string, double> g_cholmod_lnz;
std::map<std::string, nimbra::nimbra::builder::Factorization> g_factors;

void bm_nimbra(benchmark::State& state, const Problem* p, std::optional<std::uint32_t> split) {
  const std::string key = p->name + "/" + variant_name(split);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto csr = nimbra::csr::OwnedCsr::create(p->rp, p->ci, p->v, p->n);
    auto f = nimbra::nimbra::builder::factorize(*csr, config(split));
    const double s = seconds_since(t0);
    if (!f) {
      state.SkipWithError(f.error().to_string().c_str());
      return;
    }
    g_times[key].push_back(s);
    g_rowval[key] = f->sequence.rowval().size();
    state.counters["rowval_per_edge"] =
        static_cast<double>(f->sequence.rowval().size()) / static_cast<double>(p->edges);
    g_factors.insert_or_assign(key, std::move(*f));
  }
}

cholmod_sparse* to_cholmod(const Problem& p, cholmod_common* c) {
  // The symmetric CSR is its own CSC; stype 1 reads the upper triangle.
  cholmod_sparse* a = cholmod_allocate_sparse(p.n, p.n, p.ci.size(), 1, 1, 1, CHOLMOD_REAL, c);
  auto* ap = static_cast<int*>(a->p);
  auto* ai = static_cast<int*>(a->i);
  auto* ax = static_cast<double*>(a->x);
  for (std::size_t i = 0; i <= p.n; ++i) ap[i] = static_cast<int>(p.rp[i]);
  for (std::size_t q = 0; q < p.ci.size(); ++q) ai[q] = static_cast<int>(p.ci[q]), ax[q] = p.v[q];
  return a;
}

// One CHOLMOD workspace for the whole run; the last factor of each problem
// is kept for the solve comparison.
cholmod_common g_cm;
std::map<std::string, cholmod_factor*> g_cholmod_factor;

void bm_cholmod(benchmark::State& state, const Problem* p) {
  const std::string key = p->name + "/cholmod";
  cholmod_sparse* a = to_cholmod(*p, &g_cm);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    cholmod_factor* l = cholmod_analyze(a, &g_cm);
    cholmod_factorize(a, l, &g_cm);
    const double s = seconds_since(t0);
    if (g_cm.status != CHOLMOD_OK) state.SkipWithError("CHOLMOD failed");
    g_times[key].push_back(s);
    g_cholmod_lnz[key] = g_cm.lnz;
    state.counters["lnz"] = g_cm.lnz;
    if (auto it = g_cholmod_factor.find(key); it != g_cholmod_factor.end()) cholmod_free_factor(&it->second, &g_cm);
    g_cholmod_factor[key] = l;
  }
  cholmod_free_sparse(&a, &g_cm);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

std::vector<double> matvec(const Problem& p, const std::vector<double>& x) {
  std::vector<double> y(p.n);
  for (std::uint32_t i = 0; i < p.n; ++i) {
    double s = 0.0;
    for (std::uint32_t q = p.rp[i]; q < p.rp[i + 1]; ++q) s += p.v[q] * x[p.ci[q]];
    y[i] = s;
  }
  return y;
}

std::vector<double> rhs(std::uint32_t n) {
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(0);
  std::vector<double> b(n);
  for (auto& x : b) x = r.next_f64() - 0.5;
  return b;
}

// PCG to a relative residual of 1e-8, preconditioned by the factor applied to
// (r, -sum r) with the ground's value removed. Returns (iterations, seconds).
std::pair<int, double> pcg(const Problem& p, const nimbra::nimbra::builder::Factorization& f) {
  const std::uint32_t n = p.n;
  const auto b = rhs(n);
  const auto t0 = Clock::now();
  std::vector<double> x(n, 0.0), r = b, z(n), w(f.vertex_count), q;
  const bool ground = f.vertex_count == n + std::uint64_t{1};
  auto precondition = [&]() {
    double s = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) s += (w[i] = r[i]);
    if (ground) w[n] = -s;
    f.sequence.solve_in_place(w);
    const double shift = ground ? w[n] : 0.0;
    for (std::uint32_t i = 0; i < n; ++i) z[i] = w[i] - shift;
  };
  auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
    return s;
  };
  const double nb = std::sqrt(dot(b, b));
  precondition();
  std::vector<double> d = z;
  double rz = dot(r, z);
  int it = 0;
  while (it < 2000) {
    ++it;
    q = matvec(p, d);
    const double alpha = rz / dot(d, q);
    for (std::uint32_t i = 0; i < n; ++i) x[i] += alpha * d[i], r[i] -= alpha * q[i];
    if (std::sqrt(dot(r, r)) <= 1e-8 * nb) break;
    precondition();
    const double rz2 = dot(r, z);
    const double beta = rz2 / rz;
    rz = rz2;
    for (std::uint32_t i = 0; i < n; ++i) d[i] = z[i] + beta * d[i];
  }
  return {it, seconds_since(t0)};
}

// CHOLMOD's solve time with its kept factor, and its relative residual.
std::pair<double, double> cholmod_solve_time(const Problem& p) {
  cholmod_factor* l = g_cholmod_factor[p.name + "/cholmod"];
  if (l == nullptr) return {NAN, NAN};
  cholmod_dense* bd = cholmod_zeros(p.n, 1, CHOLMOD_REAL, &g_cm);
  const auto b = rhs(p.n);
  std::copy(b.begin(), b.end(), static_cast<double*>(bd->x));
  const auto t0 = Clock::now();
  cholmod_dense* xd = cholmod_solve(CHOLMOD_A, l, bd, &g_cm);
  const double s = seconds_since(t0);
  std::vector<double> x(static_cast<double*>(xd->x), static_cast<double*>(xd->x) + p.n);
  const auto ax = matvec(p, x);
  double e = 0.0, nb = 0.0;
  for (std::uint32_t i = 0; i < p.n; ++i) e += (ax[i] - b[i]) * (ax[i] - b[i]), nb += b[i] * b[i];
  cholmod_free_dense(&xd, &g_cm);
  cholmod_free_dense(&bd, &g_cm);
  return {s, std::sqrt(e / nb)};
}

struct Bounds {
  double time;      // nimbra / CHOLMOD factor time
  double rowval1;   // rowval per edge, single-edge
  double rowval2;   // rowval per edge, k = 2
  double vs_lnz;    // rowval / CHOLMOD factor entries
};

Bounds bounds_for(const std::string& name) {
  if (name.starts_with("grid2d")) return {2.0, 4.0, 5.0, 0.5};
  if (name.starts_with("grid3d")) return {0.25, 4.0, 5.0, 0.1};
  return {0.05, 8.0, 16.0, NAN};
}

void report() {
  std::printf("\n== nimbra vs CHOLMOD (single thread, seed 0, median of 3; CHOLMOD on the reference BLAS)\n");
  std::printf("%-16s %8s %8s %-7s %10s %10s %7s %6s %9s %6s %9s %6s\n", "graph", "n", "edges", "variant",
              "nimbra_ms", "cholmod_ms", "ratio", "bound", "rowval/e", "bound", "vs_lnz", "bound");
  for (const auto& p : problems()) {
    const Bounds bd = bounds_for(p.name);
    const double ct = median(g_times[p.name + "/cholmod"]);
    for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2U}}) {
      const std::string key = p.name + "/" + variant_name(split);
      const double nt = median(g_times[key]);
      const double per_edge = static_cast<double>(g_rowval[key]) / static_cast<double>(p.edges);
      const double lnz = g_cholmod_lnz.count(p.name + "/cholmod") ? g_cholmod_lnz[p.name + "/cholmod"] : NAN;
      std::printf("%-16s %8u %8llu %-7s %10.1f %10.1f %7.3f %6.2f %9.2f %6.1f %9.3f %6.2f\n", p.name.c_str(), p.n,
                  static_cast<unsigned long long>(p.edges), variant_name(split), nt * 1e3, ct * 1e3,
                  p.with_cholmod ? nt / ct : NAN, bd.time, per_edge, split ? bd.rowval2 : bd.rowval1,
                  static_cast<double>(g_rowval[key]) / lnz, bd.vs_lnz);
    }
    if (p.with_cholmod) std::printf("%-16s CHOLMOD factor entries (lnz): %.0f\n", p.name.c_str(), g_cholmod_lnz[p.name + "/cholmod"]);
  }
  std::printf("\n== PCG to 1e-8 with the nimbra factor vs CHOLMOD's solve\n");
  std::printf("%-16s %-7s %6s %9s %12s %10s %12s %12s %8s\n", "graph", "variant", "iters", "pcg_ms", "chol_solve_ms",
              "pcg/solve", "nimbra_tts", "cholmod_tts", "tts");
  for (const auto& p : problems()) {
    if (!p.with_cholmod) continue;
    const auto [solve_s, resid] = cholmod_solve_time(p);
    const double ct = median(g_times[p.name + "/cholmod"]);
    for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2U}}) {
      const std::string key = p.name + "/" + variant_name(split);
      const auto it = g_factors.find(key);
      if (it == g_factors.end()) continue;
      const auto [iters, pcg_s] = pcg(p, it->second);
      const double nt = median(g_times[key]);
      std::printf("%-16s %-7s %6d %9.1f %12.1f %10.2f %12.1f %12.1f %8.3f\n", p.name.c_str(), variant_name(split),
                  iters, pcg_s * 1e3, solve_s * 1e3, pcg_s / solve_s, (nt + pcg_s) * 1e3, (ct + solve_s) * 1e3,
                  (nt + pcg_s) / (ct + solve_s));
    }
    std::printf("%-16s CHOLMOD solve relative residual %.2e\n", p.name.c_str(), resid);
  }
  std::printf("(time-to-solution bound: <= 0.5 on the 3-D grid)\n");
}

}  // namespace

// CHOLMOD runs parts of its factorisation under OpenMP, whose runtime reads
// OMP_NUM_THREADS before main: fix its team at one thread through the runtime.
void single_threaded_openmp() {
  using SetThreads = void (*)(int);
  if (std::getenv("NIMBRA_BENCH_KEEP_OMP") != nullptr) return;
  if (void* f = dlsym(RTLD_DEFAULT, "omp_set_num_threads")) reinterpret_cast<SetThreads>(f)(1);
  setenv("OMP_NUM_THREADS", "1", 1);
}

int main(int argc, char** argv) {
  single_threaded_openmp();
  benchmark::Initialize(&argc, argv);
  for (const auto& p : problems()) {
    for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2U}}) {
      benchmark::RegisterBenchmark(("nimbra_factor/" + p.name + "/" + variant_name(split)).c_str(), bm_nimbra, &p,
                                   split)
          ->Iterations(1)
          ->Repetitions(kReps)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMillisecond);
    }
    if (p.with_cholmod) {
      benchmark::RegisterBenchmark(("cholmod_factor/" + p.name).c_str(), bm_cholmod, &p)
          ->Iterations(1)
          ->Repetitions(kReps)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMillisecond);
    }
  }
  cholmod_start(&g_cm);
  benchmark::RunSpecifiedBenchmarks();
  report();
  for (auto& [key, l] : g_cholmod_factor) cholmod_free_factor(&l, &g_cm);
  cholmod_finish(&g_cm);
  benchmark::Shutdown();
  return 0;
}
