// Schwarz preconditioner applications against the sparse product of the
// same Gramian, on one thread (a scoped pool ThreadLimit) and on the
// whole pool, for two designs:
//   D1  connected worker / firm / year: 1e6 observations, 1e5 workers x 10
//       years, 5000 firms on a ring; 20% of the workers move once, half of
//       them to a neighbouring firm, half to any firm;
//   D2  2000 regions: three factors whose levels are split into 2000
//       disjoint blocks (40, 8 and 4 levels per region, 400 observations per
//       region), so each of the three factor pairs falls apart into 2000
//       small components: 6000 small subdomains.
// Figures, printed MET / MISSED where a target is given:
//   R1  additive application (Auto) / matvec at the same thread count:
//       <= 3 at one thread (both designs), <= 4 at all threads on D2, D1 at
//       all threads reported only;
//   R2  one-thread / all-thread time of the additive application on D2:
//       >= 0.5 T, T = min(threads, 8);
//   R3  Auto / the faster of AtomicScatter and ParallelReduction: <= 1.2 on
//       both designs and both thread counts;
//   the multiplicative sweep / one-thread matvec: reported (ceiling 5).
// Every time is the best mean over seven interleaved batches of calls (the
// machine may be shared; the best batch is the least disturbed one).

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/pool.hpp"
#include "tesmar/domain.hpp"
#include "tesmar/observation.hpp"
#include "tesmar/operator/preconditioner.hpp"
#include "tesmar/settings.hpp"
#include "tesmar/solver.hpp"
#include "bench_util.hpp"

namespace {

using tesmar::observation::FactorMajorStore;
using Design = tesmar::domain::WeightedDesign<FactorMajorStore>;
using Solver = tesmar::solver::Solver<FactorMajorStore>;
using Codes = std::vector<std::vector<std::uint32_t>>;
namespace pre = tesmar::operator_::preconditioner;
using tesmar::solver::ReductionStrategy;

using bench::Rng;

Codes make_d1() {
  Rng rng(701);
  constexpr std::uint64_t kWorkers = 100000, kYears = 10, kFirms = 5000;
  Codes c(3);
  for (auto& v : c) v.reserve(kWorkers * kYears);
  for (std::uint64_t w = 0; w < kWorkers; ++w) {
    std::uint64_t f = rng.below(kFirms);
    const bool mover = rng.below(100) < 20;
    const bool far = rng.below(2) == 0;
    const std::uint64_t when = 1 + rng.below(kYears - 1);
    const std::uint64_t step = 1 + rng.below(10);
    const std::uint64_t target = far ? rng.below(kFirms) : (f + step) % kFirms;
    for (std::uint64_t t = 0; t < kYears; ++t) {
      if (mover && t == when) f = target;
      c[0].push_back(static_cast<std::uint32_t>(w));
      c[1].push_back(static_cast<std::uint32_t>(f));
      c[2].push_back(static_cast<std::uint32_t>(t));
    }
  }
  return c;
}

Codes make_d2() {
  Rng rng(702);
  constexpr std::uint64_t kRegions = 2000, kObs = 400;
  constexpr std::uint64_t kLevels[3] = {40, 8, 4};
  Codes c(3);
  for (auto& v : c) v.reserve(kRegions * kObs);
  for (std::uint64_t r = 0; r < kRegions; ++r) {
    for (std::uint64_t i = 0; i < kObs; ++i) {
      // Every level of the region is used; the two smaller factors are
      // drawn at random, which links each pair within the region.
      c[0].push_back(static_cast<std::uint32_t>(r * kLevels[0] + i % kLevels[0]));
      c[1].push_back(static_cast<std::uint32_t>(r * kLevels[1] + (i < kLevels[1] ? i : rng.below(kLevels[1]))));
      c[2].push_back(static_cast<std::uint32_t>(r * kLevels[2] + (i < kLevels[2] ? i : rng.below(kLevels[2]))));
    }
  }
  return c;
}

Design design_of(const Codes& codes) {
  auto store = FactorMajorStore::create(codes, std::nullopt, codes[0].size());
  if (!store) {
    std::fprintf(stderr, "schwarz_apply bench: %s\n", store.error().to_string().c_str());
    std::exit(1);
  }
  auto d = Design::create(std::move(*store));
  if (!d) {
    std::fprintf(stderr, "schwarz_apply bench: %s\n", d.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*d);
}

// The solver's default local solver: sampled Schur complement, split-merge.
tesmar::solver::LocalSolverConfig local_config() {
  tesmar::solver::LocalSolverConfig local;
  local.approx_schur = tesmar::solver::ApproxSchurSettings{0, 1};
  local.split_merge = 2;
  return local;
}

// An explicit-Gramian solver with the given preconditioner configuration.
Solver make_solver(const Codes& codes, const tesmar::solver::PreconditionerConfig& config) {
  tesmar::solver::SolverParams params;
  params.operator_ = tesmar::solver::OperatorRepr::Explicit;
  auto s = Solver::create(design_of(codes), params, config);
  if (!s) {
    std::fprintf(stderr, "schwarz_apply bench: %s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  if (!s->gramian() || !s->preconditioner()) {
    std::fprintf(stderr, "schwarz_apply bench: solver holds no Gramian or no preconditioner\n");
    std::exit(1);
  }
  return std::move(*s);
}

// Best mean seconds per call of each operation: seven rounds, each running
// every operation for a batch of about 50 ms in turn, so a disturbance of a
// shared machine spreads over all of them rather than one.
std::vector<double> time_per_call(std::span<const std::function<void()>> calls) {
  std::vector<std::uint64_t> reps(calls.size());
  for (std::size_t k = 0; k < calls.size(); ++k) {
    calls[k]();
    const auto t0 = platform::clock::now();
    calls[k]();
    const double once = std::max(platform::clock::seconds_since(t0), 1e-7);
    reps[k] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.05 / once));
  }
  std::vector<double> best(calls.size(), std::numeric_limits<double>::infinity());
  for (int round = 0; round < 7; ++round) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const auto s = platform::clock::now();
      for (std::uint64_t r = 0; r < reps[k]; ++r) calls[k]();
      best[k] = std::min(best[k], platform::clock::seconds_since(s) / static_cast<double>(reps[k]));
    }
  }
  return best;
}

void check(const std::expected<void, kelmora::error::ApplyError>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "schwarz_apply bench: %s application failed\n", what);
    std::exit(1);
  }
}

struct Times {
  double matvec = 0, autos = 0, atomic = 0, reduction = 0, sweep = 0;
  bool auto_reduction = false;
  bool inner = false;
};

Times measure(const Solver& add, const Solver& mul, int threads) {
  const auto guard = bench::limit(threads);
  const auto& g = *add.gramian();
  const auto& p = *add.preconditioner();
  const auto* a = p.additive();
  const auto& m = *mul.preconditioner();
  if (a == nullptr || m.multiplicative() == nullptr) {
    std::fprintf(stderr, "schwarz_apply bench: unexpected preconditioner kinds\n");
    std::exit(1);
  }
  const std::uint64_t n = g.nrows();
  std::vector<double> x(n), y(n);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = 1.0 + static_cast<double>(i % 17) / 16.0;
  // Auto resolves with the pool's thread count, which a ThreadLimit
  // lowers; the explicit strategies get the same inner flag.
  const pre::ResolvedStrategy r = pre::resolve_strategy(a->stats, a->reduction, pre::current_threads());
  Times t;
  t.auto_reduction = r.parallel_reduction();
  t.inner = r.inner_parallel;
  const std::function<void()> calls[] = {
      [&] { g.matrix().matvec(x, y); },
      [&] { check(p.try_apply(x, y), "Auto"); },
      [&] { check(a->executor.try_apply({pre::Reduction::AtomicScatter, r.inner_parallel}, x, y), "AtomicScatter"); },
      [&] { check(a->executor.try_apply({pre::Reduction::ParallelReduction, r.inner_parallel}, x, y), "ParallelReduction"); },
      [&] { check(m.try_apply(x, y), "multiplicative"); },
  };
  const std::vector<double> s = time_per_call(calls);
  t.matvec = s[0];
  t.autos = s[1];
  t.atomic = s[2];
  t.reduction = s[3];
  t.sweep = s[4];
  return t;
}

const char* met(bool ok) { return ok ? "MET" : "MISSED"; }

struct Verdicts {
  bool all = true;
  void target(bool ok) { all = all && ok; }
};

void report(const char* name, const Solver& add, const Solver& mul, Verdicts& v) {
  const std::uint64_t threads = platform::pool::num_threads();
  const double t_cap = static_cast<double>(std::min<std::uint64_t>(threads, 8));
  const auto& g = *add.gramian();
  std::printf("\n%s: %llu observations, %llu DOFs, %llu subdomains, Gramian %zu stored entries\n", name,
              static_cast<unsigned long long>(add.n_obs()), static_cast<unsigned long long>(add.n_dofs()),
              static_cast<unsigned long long>(add.preconditioner()->n_subdomains()), g.matrix().values().size());
  const Times one = measure(add, mul, 1);
  const Times all = measure(add, mul, 0);
  const bool d2 = std::string(name) == "D2";
  for (const auto* t : {&one, &all}) {
    const bool single = t == &one;
    std::printf("  %-11s matvec %9.3f ms | additive Auto %9.3f ms (%s%s), AtomicScatter %9.3f ms, "
                "ParallelReduction %9.3f ms | sweep %9.3f ms\n",
                single ? "1 thread" : "all threads", t->matvec * 1e3, t->autos * 1e3,
                t->auto_reduction ? "ParallelReduction" : "AtomicScatter", t->inner ? ", inner" : "",
                t->atomic * 1e3, t->reduction * 1e3, t->sweep * 1e3);
  }
  const double r1_one = one.autos / one.matvec;
  const double r1_all = all.autos / all.matvec;
  std::printf("  R1 additive / matvec, 1 thread:    %6.2f (<= 3): %s\n", r1_one, met(r1_one <= 3.0));
  v.target(r1_one <= 3.0);
  if (d2) {
    std::printf("  R1 additive / matvec, all threads: %6.2f (<= 4): %s\n", r1_all, met(r1_all <= 4.0));
    v.target(r1_all <= 4.0);
    const double r2 = one.autos / all.autos;
    std::printf("  R2 additive 1 thread / all threads: %5.2f (>= %.1f = 0.5 T, T = %.0f): %s\n", r2, 0.5 * t_cap,
                t_cap, met(r2 >= 0.5 * t_cap));
    v.target(r2 >= 0.5 * t_cap);
  } else {
    std::printf("  R1 additive / matvec, all threads: %6.2f (reported)\n", r1_all);
  }
  for (const auto* t : {&one, &all}) {
    const double r3 = t->autos / std::min(t->atomic, t->reduction);
    std::printf("  R3 Auto / faster explicit, %-11s %5.2f (<= 1.2): %s\n", t == &one ? "1 thread:" : "all threads:",
                r3, met(r3 <= 1.2));
    v.target(r3 <= 1.2);
  }
  std::printf("  sweep / 1-thread matvec: 1 thread %.2f, all threads %.2f (reported; ceiling 5)\n",
              one.sweep / one.matvec, all.sweep / one.matvec);
  std::fflush(stdout);
}


// For a profiler: TESMAR_BENCH_PROFILE="D2 sweep 1 2000" applies one
// preconditioner (auto, atomic, reduction or sweep) of one design at one
// thread (0: all CPUs) 2000 times, and stops.
int profile(const char* spec, const tesmar::solver::PreconditionerConfig& additive,
            const tesmar::solver::PreconditionerConfig& multiplicative) {
  char design[8] = {}, what[16] = {};
  int threads = 0, reps = 0;
  if (std::sscanf(spec, "%7s %15s %d %d", design, what, &threads, &reps) != 4) {
    std::fprintf(stderr, "TESMAR_BENCH_PROFILE: \"design what threads reps\"\n");
    return 1;
  }
  const Codes codes = std::string(design) == "D1" ? make_d1() : make_d2();
  const std::string w(what);
  const Solver s = make_solver(codes, w == "sweep" ? multiplicative : additive);
  const auto& p = *s.preconditioner();
  const std::uint64_t n = s.n_dofs();
  std::vector<double> x(n, 1.0), y(n);
  // threads -1: one thread after a first application on all CPUs.
  if (threads < 0) check(p.try_apply(x, y), what);
  const auto guard = bench::limit(threads < 0 ? 1 : threads);
  const auto t0 = platform::clock::now();
  for (int r = 0; r < reps; ++r) {
    if (w == "atomic" || w == "reduction") {
      const auto* a = p.additive();
      const auto rs = pre::resolve_strategy(a->stats, a->reduction, pre::current_threads());
      const auto how = w == "reduction" ? pre::Reduction::ParallelReduction : pre::Reduction::AtomicScatter;
      check(a->executor.try_apply({how, rs.inner_parallel}, x, y), what);
    } else {
      check(p.try_apply(x, y), what);
    }
  }
  std::printf("%s %s: %.3f ms per application\n", design, what, platform::clock::seconds_since(t0) * 1e3 / reps);
  return 0;
}

}  // namespace

int main() {
  std::printf("pool of %zu threads\n", platform::pool::num_threads());
  const tesmar::solver::PreconditionerConfig additive{
      tesmar::solver::PreconditionerConfig::Additive{local_config(), ReductionStrategy::Auto}};
  const tesmar::solver::PreconditionerConfig multiplicative{
      tesmar::solver::PreconditionerConfig::Multiplicative{local_config()}};
  if (const char* prof = std::getenv("TESMAR_BENCH_PROFILE")) return profile(prof, additive, multiplicative);
  Verdicts v;
  struct Case {
    const char* name;
    Codes (*make)();
  };
  for (const Case& c : {Case{"D1", make_d1}, Case{"D2", make_d2}}) {
    const char* name = c.name;
    const Codes codes = c.make();
    const auto t0 = platform::clock::now();
    const Solver add = make_solver(codes, additive);
    const Solver mul = make_solver(codes, multiplicative);
    std::printf("\n%s built in %.2f s (both solvers)\n", name, platform::clock::seconds_since(t0));
    report(name, add, mul, v);
  }
  std::printf("\nall targets: %s\n", met(v.all));
  return 0;
}
