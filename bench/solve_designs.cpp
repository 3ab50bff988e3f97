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
// Designs (one seeded generator, its own range mapping):
//   WF  1e6 observations: 1e5 workers x 10 years, 1e4 firms on a ring; 12%
//       of the workers move once, to a firm within +-10;
//   W3  50000 individuals x 20 years, 6250 firms: in year t individual i
//       works at one of the 8 firms starting at (c_i + t / 2) mod 6250;
//   R3  1e6 observations of three uniform factors of 1e5, 1e4, 100 levels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmora/solve/cg.hpp"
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
    std::printf("ours: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  const double build = platform::clock::seconds_since(t0);
  auto r = s->solve(p.y);
  if (!r) {
    std::printf("ours: %s\n", r.error().message().c_str());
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

}  // namespace

int main() {
  double cap = 30.0;
  if (const char* s = std::getenv("TESMAR_BENCH_AP_CAP")) cap = std::max(1.0, std::atof(s));
  std::printf("pool of %zu threads; alternating projections capped at %.0f s\n", platform::pool::num_threads(), cap);
  bool all_under_100 = true;
  for (auto make : {make_wf, make_w3, make_r3}) {
    const Problem p = make();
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
  }
  std::printf("\n(iii) ours under 100 iterations on every design: %s\n", met(all_under_100));
  return 0;
}
