// End-to-end solves of three fixed-effects designs, three methods on one
// pool:
//   ours      Solver::create + solve with the default configuration (CG,
//             tol 1e-8, additive Schwarz with the sampled Schur complement
//             and split-merge factorisation), matrix-free Gramian;
//   jacobi    conjugate gradients with M = 1 / diag(D'WD) on the same
//             matrix-free operator and the same refinement loop, maxiter 20000;
//   altproj   the classic demeaning sweep (alternating projections: subtract
//             each factor's weighted means in turn), parallel kernels, true
//             residual checked after each sweep (untimed), until 1e-8 or the
//             time cap (TESMAR_BENCH_AP_CAP seconds, default 30, which keeps
//             the whole run near 2.5 minutes on 8 cores; a capped run prints
//             its time as a bound ">").
// Every method reports |D'W(y - D x)| / max(|D'W y|, 1e-15); above 1e-8 it is
// MISSED. Targets, printed MET / MISSED:
//   (i)   jacobi iterations >= 10x ours on WF and W3 (time ratio reported);
//   (ii)  altproj time >= 5x our build + solve on WF and W3;
//   (iii) ours under 100 iterations on every design.
// Scaling (each at one thread, a pool ThreadLimit of 1 that the pool
// reports as its thread count, and at all CPUs; every time the best of
// TESMAR_BENCH_REPEATS runs, default 3, with the spread max / min printed):
//   a per-phase breakdown of the construction (layout, active levels, cross
//       tables with components, partition weights, Gramian, local solvers,
//       with the largest single local-solver build) and of one application
//       of the preconditioner, on every design;
//   (iv)  R3 construction / Jacobi-CG solve at all CPUs <= 8; stretch: the
//         whole default solve <= 5x Jacobi-CG;
//   (v)   WF and W3 end to end one thread / all CPUs >= 3 (construction and
//         solve speed-ups reported beside it);
//   (vi)  every configuration (CG / GMRES x additive / multiplicative x
//         implicit / explicit; multiplicative with GMRES only) on every
//         design and on WF with weights: all CPUs <= one thread.
// Designs (one seeded generator, its own range mapping):
//   WF  1e6 observations: 1e5 workers x 10 years, 1e4 firms on a ring; 12%
//       of the workers move once, to a firm within +-10;
//   W3  50000 individuals x 20 years, 6250 firms: in year t individual i
//       works at one of the 8 firms starting at (c_i + t / 2) mod 6250;
//   R3  1e6 observations of three uniform factors of 1e5, 1e4, 100 levels.

#include <algorithm>
#include <functional>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmora/solve/cg.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/operator/gramian.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"
#include "tesmar/operator/preconditioner.hpp"
#include "tesmar/operator/schwarz_entries.hpp"
#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/solver.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::observation::ArrayStore;
using tesmar::observation::FactorMajorStore;
using Design = tesmar::domain::WeightedDesign<FactorMajorStore>;
using Codes = std::vector<std::vector<std::uint32_t>>;

constexpr double kTarget = 1e-8;

using bench::Rng;

struct Problem {
  std::string name;
  Codes codes;
  std::vector<double> y;
  std::uint64_t n() const { return codes[0].size(); }
};

// Effects plus noise, so the response is not in the range of D.
std::vector<double> make_response(const Codes& c, Rng& rng) {
  std::vector<std::vector<double>> effect(c.size());
  for (std::size_t f = 0; f < c.size(); ++f) {
    effect[f].resize(*std::max_element(c[f].begin(), c[f].end()) + 1);
    for (auto& e : effect[f]) e = rng.normal();
  }
  std::vector<double> y(c[0].size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    double v = rng.normal();
    for (std::size_t f = 0; f < c.size(); ++f) v += effect[f][c[f][i]];
    y[i] = v;
  }
  return y;
}

Problem make_wf() {
  Rng rng(101);
  constexpr std::uint64_t kWorkers = 100000, kYears = 10, kFirms = 10000;
  // 12% movers: with fewer, the ring falls apart into short firm chains that
  // Jacobi-CG solves in a few hundred iterations; this share makes chains of
  // hundreds of weakly linked firms (over 1000 Jacobi-CG iterations).
  constexpr std::uint64_t kMoversPerMille = 120;
  Codes c(3);
  for (auto& v : c) v.reserve(kWorkers * kYears);
  for (std::uint64_t w = 0; w < kWorkers; ++w) {
    std::uint64_t f = rng.below(kFirms);
    const bool mover = rng.below(1000) < kMoversPerMille;
    const std::uint64_t when = 1 + rng.below(kYears - 1);
    const std::uint64_t step = 1 + rng.below(10);  // a firm within +-10
    const std::uint64_t target = rng.below(2) ? (f + step) % kFirms : (f + kFirms - step) % kFirms;
    for (std::uint64_t t = 0; t < kYears; ++t) {
      if (mover && t == when) f = target;
      c[0].push_back(static_cast<std::uint32_t>(w));
      c[1].push_back(static_cast<std::uint32_t>(f));
      c[2].push_back(static_cast<std::uint32_t>(t));
    }
  }
  Problem p{"WF", std::move(c), {}};
  p.y = make_response(p.codes, rng);
  return p;
}

Problem make_w3() {
  Rng rng(202);
  constexpr std::uint64_t kPeople = 50000, kYears = 20, kFirms = 6250;
  // The window moves one firm every kDrift years. With a step every year
  // (span 27 firms) Jacobi-CG needs about 630 iterations; every second year
  // (span 17) it needs over 1000.
  constexpr std::uint64_t kDrift = 2;
  Codes c(3);
  for (auto& v : c) v.reserve(kPeople * kYears);
  for (std::uint64_t i = 0; i < kPeople; ++i) {
    const std::uint64_t ci = rng.below(kFirms);
    for (std::uint64_t t = 0; t < kYears; ++t) {
      c[0].push_back(static_cast<std::uint32_t>(i));
      c[1].push_back(static_cast<std::uint32_t>((ci + t / kDrift + rng.below(8)) % kFirms));
      c[2].push_back(static_cast<std::uint32_t>(t));
    }
  }
  Problem p{"W3", std::move(c), {}};
  p.y = make_response(p.codes, rng);
  return p;
}

Problem make_r3() {
  Rng rng(303);
  constexpr std::uint64_t kObs = 1000000;
  const std::uint64_t levels[3] = {100000, 10000, 100};
  Codes c(3, std::vector<std::uint32_t>(kObs));
  for (std::uint64_t i = 0; i < kObs; ++i)
    for (int f = 0; f < 3; ++f) c[f][i] = static_cast<std::uint32_t>(rng.below(levels[f]));
  Problem p{"R3", std::move(c), {}};
  p.y = make_response(p.codes, rng);
  return p;
}

double norm(std::span<const double> v) {
  double s = 0.0;
  for (double e : v) s += e * e;
  return std::sqrt(s);
}

Design design_of(const Problem& p) {
  auto store = FactorMajorStore::create(p.codes, std::nullopt, p.n());
  if (!store) std::abort();
  auto d = Design::create(std::move(*store));
  if (!d) std::abort();
  return std::move(*d);
}

// |D'W(y - D x)| / max(|D'W y|, 1e-15) from a demeaned vector.
double relative_residual(const Design& d, std::span<const double> y, std::span<const double> demeaned) {
  std::vector<double> b(d.n_dofs()), g(d.n_dofs());
  d.rmatvec_wdt(y, b);
  d.rmatvec_wdt(demeaned, g);
  return norm(g) / std::max(norm(b), 1e-15);
}

struct Outcome {
  double seconds = 0.0;
  double build = 0.0;
  std::uint64_t iterations = 0;
  double residual = 0.0;
  bool capped = false;
};

Outcome run_ours(const Problem& p) {
  // Column-major codes, as the module functions see a Fortran-ordered array.
  std::vector<std::uint32_t> cols;
  cols.reserve(p.n() * 3);
  for (const auto& c : p.codes) cols.insert(cols.end(), c.begin(), c.end());
  tesmar::solver::SolverParams params;  // CG, 1e-8, 1000, 2 rounds, implicit
  tesmar::solver::LocalSolverConfig local;
  local.approx_schur = tesmar::solver::ApproxSchurSettings{0, 1};
  local.split_merge = 2;
  const std::optional<tesmar::solver::PreconditionerConfig> config{
      tesmar::solver::PreconditionerConfig::Additive{local, tesmar::solver::ReductionStrategy::Auto}};
  const auto t0 = platform::clock::now();
  auto s = tesmar::solver::Solver<ArrayStore>::create(
      tesmar::solver::CodeArray{cols.data(), p.n(), 3, 1, static_cast<std::int64_t>(p.n())}, std::nullopt, params,
      config);
  if (!s) {
    std::printf("ours: %s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  const double build = platform::clock::seconds_since(t0);
  auto r = s->solve(p.y);
  if (!r) {
    std::printf("ours: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  return Outcome{platform::clock::seconds_since(t0), build, r->iterations, r->residual, false};
}

class Jacobi {
 public:
  explicit Jacobi(std::vector<double> diag) : inv_(std::move(diag)) {
    for (auto& v : inv_) v = v > 0.0 ? 1.0 / v : 0.0;
  }
  std::uint64_t nrows() const { return inv_.size(); }
  void apply(std::span<const double> x, std::span<double> y) const {
    for (std::size_t i = 0; i < inv_.size(); ++i) y[i] = inv_[i] * x[i];
  }

 private:
  std::vector<double> inv_;
};

// The solver's refinement loop with a diagonal preconditioner.
Outcome run_jacobi(const Design& d, const Problem& p) {
  const std::uint64_t maxiter = 20000, rounds = 2;
  const auto t0 = platform::clock::now();
  std::vector<double> ones(d.n_obs(), 1.0), diag(d.n_dofs());
  d.rmatvec_wdt(ones, diag);
  const Jacobi m(std::move(diag));
  std::vector<double> b(d.n_dofs());
  d.rmatvec_wdt(p.y, b);
  auto krylov = [&](std::span<const double> rhs, double tol) {
    const tesmar::domain::ImplicitGramianOperator<FactorMajorStore> a(d);
    auto r = kelmora::solve::cg::cg_solve(a, m, rhs, {.tol = tol, .maxiter = maxiter});
    if (!r) std::abort();
    return std::move(*r);
  };
  auto first = krylov(b, kTarget);
  std::vector<double> x = std::move(first.x);
  std::uint64_t iterations = first.iterations;
  const double target = kTarget * std::max(norm(b), 1e-15);
  std::vector<double> work(d.n_obs()), s(d.n_dofs());
  auto demean = [&] {
    std::fill(work.begin(), work.end(), 0.0);
    d.gather_add(x, work);
    for (std::size_t o = 0; o < work.size(); ++o) work[o] = p.y[o] - work[o];
  };
  for (std::uint64_t k = 0; k < rounds; ++k) {
    demean();
    d.rmatvec_wdt(work, s);
    const double sn = norm(s);
    if (sn <= target) break;
    auto c = krylov(s, std::fmin(target / sn, 1.0));
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = c.x[j] + x[j];
    iterations += c.iterations;
  }
  demean();
  const double seconds = platform::clock::seconds_since(t0);
  return Outcome{seconds, 0.0, iterations, relative_residual(d, p.y, work), false};
}

Outcome run_altproj(const Design& d, const Problem& p, double cap) {
  const std::uint64_t nf = d.n_factors();
  const auto columns = d.factor_columns();
  std::vector<std::vector<double>> count(nf), sum(nf);
  for (std::uint64_t f = 0; f < nf; ++f) {
    count[f].assign(d.factors()[f].n_levels, 0.0);
    sum[f].assign(d.factors()[f].n_levels, 0.0);
    tesmar::domain::scatter_add_single_factor(d.store(), f, columns[f], std::span<double>(count[f]),
                                              [](std::uint64_t) { return 1.0; });
  }
  std::vector<double> r = p.y;
  double timed = 0.0;
  std::uint64_t sweeps = 0;
  double residual = relative_residual(d, p.y, r);
  while (residual > kTarget && timed < cap) {
    const auto t0 = platform::clock::now();
    for (std::uint64_t f = 0; f < nf; ++f) {
      std::fill(sum[f].begin(), sum[f].end(), 0.0);
      const double* rr = r.data();
      tesmar::domain::scatter_add_single_factor(d.store(), f, columns[f], std::span<double>(sum[f]),
                                                [rr](std::uint64_t i) { return rr[i]; });
      double* mean = sum[f].data();
      const double* cnt = count[f].data();
      for (std::size_t l = 0; l < sum[f].size(); ++l) mean[l] = cnt[l] > 0.0 ? mean[l] / cnt[l] : 0.0;
      const std::uint32_t* code = columns[f]->data();
      double* out = r.data();
      platform::pool::for_ranges(r.size(), 16384, [=](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] -= mean[code[i]];
      });
    }
    timed += platform::clock::seconds_since(t0);
    ++sweeps;
    residual = relative_residual(d, p.y, r);
  }
  return Outcome{timed, 0.0, sweeps, residual, residual > kTarget};
}

const char* met(bool ok) { return ok ? "MET" : "MISSED"; }
const char* missed_if(double residual) { return residual > kTarget ? "  MISSED" : ""; }

// ---------------------------------------------------------------- scaling

namespace sv = tesmar::solver;
namespace fp = tesmar::domain::factor_pairs;
namespace ct = tesmar::operator_::gramian::cross_tab;
using ArrayDesign = tesmar::domain::WeightedDesign<ArrayStore>;

int repeats() {
  if (const char* s = std::getenv("TESMAR_BENCH_REPEATS")) return std::max(1, std::atoi(s));
  return 3;
}

// Best and worst of a figure over the repeats.
struct Spread {
  double best = std::numeric_limits<double>::infinity();
  double worst = 0.0;
  void add(double v) {
    best = std::min(best, v);
    worst = std::max(worst, v);
  }
  double ratio() const { return best > 0.0 ? worst / best : 0.0; }
};

// One configuration of the end-to-end bench.
struct Config {
  const char* name;
  bool gmres;
  bool multiplicative;
  bool explicit_op;
};

constexpr Config kConfigs[] = {
    {"CG    additive       implicit", false, false, false},
    {"CG    additive       explicit", false, false, true},
    {"GMRES additive       implicit", true, false, false},
    {"GMRES additive       explicit", true, false, true},
    {"GMRES multiplicative implicit", true, true, false},
    {"GMRES multiplicative explicit", true, true, true},
};

sv::LocalSolverConfig default_local() {
  sv::LocalSolverConfig local;
  local.approx_schur = sv::ApproxSchurSettings{0, 1};
  local.split_merge = 2;
  return local;
}

sv::SolverParams params_of(const Config& c) {
  sv::SolverParams params;
  if (c.gmres) params.method.kind = sv::KrylovMethod::GMRES{};
  params.operator_ = c.explicit_op ? sv::OperatorRepr::Explicit : sv::OperatorRepr::Implicit;
  return params;
}

sv::PreconditionerConfig precond_of(const Config& c) {
  if (c.multiplicative) return sv::PreconditionerConfig{sv::PreconditionerConfig::Multiplicative{default_local()}};
  return sv::PreconditionerConfig{sv::PreconditionerConfig::Additive{default_local(), sv::ReductionStrategy::Auto}};
}

// The codes column-major, as the module functions see a Fortran array.
struct Columns {
  std::vector<std::uint32_t> codes;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  explicit Columns(const Problem& p) : n(p.n()), k(p.codes.size()) {
    codes.reserve(n * k);
    for (const auto& c : p.codes) codes.insert(codes.end(), c.begin(), c.end());
  }
  sv::CodeArray array() const {
    return sv::CodeArray{codes.data(), n, k, 1, static_cast<std::int64_t>(n)};
  }
};

struct EndToEnd {
  double build = 0.0;
  double solve = 0.0;
  double total() const { return build + solve; }
  std::uint64_t iterations = 0;
};

EndToEnd run_config(const Columns& cols, const std::vector<double>& y, const std::vector<double>* w,
                    const Config& c) {
  const auto params = params_of(c);
  const std::optional<sv::PreconditionerConfig> config{precond_of(c)};
  std::optional<std::span<const double>> weights;
  if (w) weights = std::span<const double>(*w);
  const auto t0 = platform::clock::now();
  auto s = sv::Solver<ArrayStore>::create(cols.array(), weights, params, config);
  if (!s) {
    std::printf("%s: %s\n", c.name, s.error().to_string().c_str());
    std::exit(1);
  }
  const double build = platform::clock::seconds_since(t0);
  const auto t1 = platform::clock::now();
  auto r = s->solve(y);
  if (!r) {
    std::printf("%s: %s\n", c.name, r.error().to_string().c_str());
    std::exit(1);
  }
  return EndToEnd{build, platform::clock::seconds_since(t1), r->iterations};
}

// The construction phase by phase (the steps of Solver::create), then one
// preconditioner application and one operator product.
struct Phases {
  static constexpr int kCount = 9;
  static constexpr const char* kNames[kCount] = {"layout",   "active levels", "cross tables + components",
                                                 "partition weights", "Gramian", "local solvers",
                                                 "  largest local solver", "one preconditioner application",
                                                 "one operator product"};
  double t[kCount] = {};
};

template <class F>
double timed(F&& f) {
  const auto t0 = platform::clock::now();
  f();
  return platform::clock::seconds_since(t0);
}

// Best seconds per call of f over batches of about 50 ms.
template <class F>
double per_call(F&& f) {
  f();
  const double once = std::max(timed(f), 1e-7);
  const auto reps = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.05 / once));
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 3; ++round) {
    const double s = timed([&] {
      for (std::uint64_t r = 0; r < reps; ++r) f();
    });
    best = std::min(best, s / static_cast<double>(reps));
  }
  return best;
}

// `cross_only`: stop after the cross tables (for a profiler).
Phases run_phases(const Columns& cols, const std::vector<double>* w, const Config& c, bool largest_entry,
                  bool cross_only = false) {
  namespace pre = tesmar::operator_::preconditioner;
  Phases ph;
  std::optional<ArrayDesign> design;
  ph.t[0] = timed([&] {
    std::optional<std::span<const double>> weights;
    if (w) weights = std::span<const double>(*w);
    auto store =
        ArrayStore::create(cols.codes.data(), cols.n, cols.k, 1, static_cast<std::int64_t>(cols.n), weights);
    if (!store) std::abort();
    auto d = ArrayDesign::create(std::move(*store));
    if (!d) std::abort();
    design.emplace(std::move(*d));
  });
  const std::uint64_t n_dofs = design->n_dofs();
  std::optional<ct::ActiveLevels> active;
  ph.t[1] = timed([&] { active.emplace(ct::find_all_active_levels(*design)); });
  const auto pairs = fp::factor_pair_list(design->n_factors());
  const bool pair_blocks = c.multiplicative || c.explicit_op;
  fp::PairSplits splits;
  ph.t[2] = timed([&] {
    if (pair_blocks) {
      auto s = fp::split_pairs_with_blocks(*design, *active, pairs, fp::BlockTables::Viewed);
      if (!s) std::abort();
      splits = std::move(*s);
    } else {
      auto s = fp::split_pairs(*design, *active, pairs);
      if (!s) std::abort();
      splits.subdomains = std::move(*s);
    }
  });
  if (cross_only) return ph;
  ph.t[3] = timed([&] { fp::compute_partition_weights(splits.subdomains, n_dofs); });
  std::optional<tesmar::operator_::gramian::Gramian> gramian;
  if (pair_blocks) {
    ph.t[4] = timed([&] {
      auto g = tesmar::operator_::gramian::Gramian::from_pair_blocks(splits.blocks, design->n_factors(), n_dofs);
      if (!g) std::abort();
      gramian.emplace(std::move(*g));
    });
  }
  if (largest_entry) {
    // Each local solver alone, on copies of the couples: the longest one
    // bounds the parallel build from below.
    for (const auto& couple : splits.subdomains) {
      fp::SubdomainCouple copy = couple;
      const double t = timed([&] {
        if (!tesmar::operator_::schwarz::build_entry_task(std::move(copy), default_local())) std::abort();
      });
      ph.t[6] = std::max(ph.t[6], t);
    }
  }
  std::optional<pre::FePreconditioner> p;
  ph.t[5] = timed([&] {
    auto b = pre::build_from_domains(std::move(splits.subdomains), n_dofs, gramian, precond_of(c));
    if (!b) std::abort();
    p.emplace(std::move(*b));
  });
  std::vector<double> x(n_dofs), out(n_dofs);
  for (std::uint64_t i = 0; i < n_dofs; ++i) x[i] = 1.0 + static_cast<double>(i % 17) / 16.0;
  ph.t[7] = per_call([&] {
    if (!p->try_apply(x, out)) std::abort();
  });
  if (gramian) {
    ph.t[8] = per_call([&] { gramian->apply(x, out); });
  } else {
    const tesmar::domain::ImplicitGramianOperator<ArrayStore> a(*design);
    ph.t[8] = per_call([&] { a.apply(x, out); });
  }
  return ph;
}

void print_phases(const char* design, const char* config, const Phases& one, const Phases& all) {
  std::printf("\n  %s, %s: phase             1 thread      all CPUs   speed-up\n", design, config);
  for (int k = 0; k < Phases::kCount; ++k) {
    if ((k == 4 || k == 6) && one.t[k] == 0.0) continue;
    if (k == 6) {  // measured once, one build after the other on one thread
      std::printf("    %-32s %9.4f s\n", Phases::kNames[k], one.t[k]);
      continue;
    }
    const double sp = all.t[k] > 0.0 ? one.t[k] / all.t[k] : 0.0;
    std::printf("    %-32s %9.4f s  %9.4f s  %6.2fx\n", Phases::kNames[k], one.t[k], all.t[k], sp);
  }
}

// The best build and solve of a configuration at the current thread limit.
struct Measured {
  Spread build, solve, total;
  std::uint64_t iterations = 0;
};

Measured measure_config(const Columns& cols, const std::vector<double>& y, const std::vector<double>* w,
                        const Config& c, int threads) {
  const auto guard = bench::limit(threads);
  Measured m;
  for (int r = 0; r < repeats(); ++r) {
    const EndToEnd e = run_config(cols, y, w, c);
    m.build.add(e.build);
    m.solve.add(e.solve);
    m.total.add(e.total());
    m.iterations = e.iterations;
  }
  return m;
}

struct ScalingVerdicts {
  bool all_not_slower = true;
};

void scaling_section(const Problem& p, const std::vector<double>* weights, double jacobi_seconds,
                     ScalingVerdicts& v) {
  const std::string name = p.name + (weights ? "+w" : "");
  const Columns cols(p);
  const std::size_t threads = platform::pool::num_threads();
  std::printf("\n%s scaling, pool of %zu threads against 1 (best of %d; spread = worst / best)\n", name.c_str(),
              threads, repeats());
  {
    Phases one, all;
    {
      const auto guard = bench::limit(1);
      one = run_phases(cols, weights, kConfigs[0], true);
    }
    all = run_phases(cols, weights, kConfigs[0], false);
    all.t[6] = 0.0;
    print_phases(name.c_str(), kConfigs[0].name, one, all);
    Phases mone, mall;
    {
      const auto guard = bench::limit(1);
      mone = run_phases(cols, weights, kConfigs[4], false);
    }
    mall = run_phases(cols, weights, kConfigs[4], false);
    print_phases(name.c_str(), kConfigs[4].name, mone, mall);
  }
  std::printf("\n  %-30s %8s %8s %8s | %8s %8s %8s | %7s %7s %7s  %s\n", "configuration", "1 build", "1 solve",
              "1 total", "T build", "T solve", "T total", "build x", "solve x", "total x", "spread 1/T");
  for (const Config& c : kConfigs) {
    if (weights && !c.multiplicative) continue;
    const Measured one = measure_config(cols, p.y, weights, c, 1);
    const Measured all = measure_config(cols, p.y, weights, c, 0);
    const double bx = one.build.best / all.build.best;
    const double sx = one.solve.best / all.solve.best;
    const double tx = one.total.best / all.total.best;
    const bool ok = all.total.best <= one.total.best;
    v.all_not_slower = v.all_not_slower && ok;
    std::printf("  %-30s %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f | %6.2fx %6.2fx %6.2fx  %.2f/%.2f  %s (%llu it)\n",
                c.name, one.build.best, one.solve.best, one.total.best, all.build.best, all.solve.best,
                all.total.best, bx, sx, tx, one.total.ratio(), all.total.ratio(), ok ? "" : "SLOWER",
                static_cast<unsigned long long>(all.iterations));
    std::fflush(stdout);
    if (&c == &kConfigs[0] && !weights) {
      if (p.name == "R3") {
        bench::verdict("  (iv) R3 construction / Jacobi-CG solve, all CPUs", all.build.best / jacobi_seconds, 8.0,
                       true);
        bench::verdict("  (iv) stretch: R3 whole solve / Jacobi-CG", all.total.best / jacobi_seconds, 5.0, true);
      } else {
        const std::string what = "  (v) " + p.name + " end to end 1 thread / all CPUs";
        bench::verdict(what.c_str(), tx, 3.0);
      }
    }
  }
}

std::vector<double> make_weights(std::uint64_t n) {
  Rng rng(404);
  std::vector<double> w(n);
  for (auto& e : w) e = 0.5 + static_cast<double>(rng.below(1u << 20)) / static_cast<double>(1u << 19);
  return w;
}

int profile(const char* spec) {
  char name[16] = {};
  int config = 0, threads = 0, reps = 1;
  if (std::sscanf(spec, "%15s %d %d %d", name, &config, &threads, &reps) != 4 || config < 0 ||
      config >= static_cast<int>(std::size(kConfigs))) {
    std::printf("TESMAR_BENCH_PROFILE: \"design config threads reps\"\n");
    return 1;
  }
  const std::string design(name);
  const Problem p = design.rfind("WF", 0) == 0 ? make_wf() : design == "W3" ? make_w3() : make_r3();
  std::optional<std::vector<double>> w;
  if (design.find("+w") != std::string::npos) w = make_weights(p.n());
  const Columns cols(p);
  // threads -1: one thread and all CPUs in turn.
  auto guard = bench::limit(threads >= 0 ? threads : 0);
  for (int r = 0; r < reps; ++r) {
    if (threads < 0) guard = bench::limit(r % 2 == 0 ? 1 : 0);
    if (const char* phases = std::getenv("TESMAR_BENCH_PHASES")) {
      const bool cross_only = std::string(phases) == "cross";
      const Phases ph = run_phases(cols, w ? &*w : nullptr, kConfigs[config], false, cross_only);
      for (int k = 0; k < Phases::kCount; ++k) std::printf("  %s %.4f", Phases::kNames[k], ph.t[k]);
      std::printf("\n");
      continue;
    }
    const EndToEnd e = run_config(cols, p.y, w ? &*w : nullptr, kConfigs[config]);
    std::printf("%s %s: build %.3f s, solve %.3f s, %llu iterations\n", name, kConfigs[config].name, e.build,
                e.solve, static_cast<unsigned long long>(e.iterations));
  }
  return 0;
}

}  // namespace

int main() {
  double cap = 30.0;
  if (const char* s = std::getenv("TESMAR_BENCH_AP_CAP")) cap = std::max(1.0, std::atof(s));
  std::printf("pool of %zu threads; alternating projections capped at %.0f s\n", platform::pool::num_threads(), cap);
  bool all_under_100 = true;
  ScalingVerdicts scaling;
  // For a profiler: TESMAR_BENCH_PROFILE="WF+w 4 1 20" runs configuration 4
  // on WF with weights at one thread (0: all CPUs) 20 times, and stops;
  // with TESMAR_BENCH_PHASES set it prints the construction phases instead,
  // and with TESMAR_BENCH_PHASES=cross it stops after the cross tables.
  if (const char* prof = std::getenv("TESMAR_BENCH_PROFILE")) return profile(prof);
  const char* only = std::getenv("TESMAR_BENCH_ONLY");  // e.g. "WF,R3"
  for (auto make : {make_wf, make_w3, make_r3}) {
    const Problem p = make();
    if (only && std::string(only).find(p.name) == std::string::npos) continue;
    const Design d = design_of(p);
    std::printf("\n%s: %llu observations, %llu DOFs\n", p.name.c_str(), static_cast<unsigned long long>(p.n()),
                static_cast<unsigned long long>(d.n_dofs()));
    const Outcome ours = run_ours(p);
    std::printf("  ours      %8.3f s (build %.3f s)  %6llu iterations  residual %.2e%s\n", ours.seconds, ours.build,
                static_cast<unsigned long long>(ours.iterations), ours.residual, missed_if(ours.residual));
    std::fflush(stdout);
    const Outcome jac = run_jacobi(d, p);
    std::printf("  jacobi-cg %8.3f s                %6llu iterations  residual %.2e%s\n", jac.seconds,
                static_cast<unsigned long long>(jac.iterations), jac.residual, missed_if(jac.residual));
    std::fflush(stdout);
    const Outcome ap = run_altproj(d, p, cap);
    std::printf("  altproj  %s%8.3f s                %6llu sweeps      residual %.2e%s\n", ap.capped ? ">" : " ",
                ap.seconds, static_cast<unsigned long long>(ap.iterations), ap.residual, missed_if(ap.residual));
    const bool hard = jac.iterations >= 1000;
    std::printf("  design is %s for Jacobi-CG (%llu iterations; hard means >= 1000)\n", hard ? "hard" : "NOT hard",
                static_cast<unsigned long long>(jac.iterations));
    all_under_100 = all_under_100 && ours.iterations < 100 && ours.residual <= kTarget;
    if (p.name != "R3") {
      const double it_ratio = static_cast<double>(jac.iterations) / std::max<double>(1.0, ours.iterations);
      const double ap_ratio = ap.seconds / ours.seconds;
      std::printf("  (i)  jacobi / ours iterations = %.1f (>= 10): %s; time ratio %.2f\n", it_ratio,
                  met(it_ratio >= 10.0 && ours.residual <= kTarget), jac.seconds / ours.seconds);
      std::printf("  (ii) altproj / ours time = %s%.1f (>= 5): %s\n", ap.capped ? ">" : "", ap_ratio,
                  met(ap_ratio >= 5.0 && ours.residual <= kTarget));
    }
    std::fflush(stdout);
    scaling_section(p, nullptr, jac.seconds, scaling);
    if (p.name == "WF") {
      const std::vector<double> w = make_weights(p.n());
      scaling_section(p, &w, jac.seconds, scaling);
    }
  }
  std::printf("\n(iii) ours under 100 iterations on every design: %s\n", met(all_under_100));
  std::printf("(vi) every configuration no slower at all CPUs than at one thread: %s\n",
              met(scaling.all_not_slower));
  return 0;
}
