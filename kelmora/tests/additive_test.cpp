/*
 * Tests the additive Schwarz executor with fake dense local solvers on a 40-unknown SPD problem.
 * Problem builds overlapping index sets, optional weights of 1/sqrt(coverage) and explicit local
 * inverses, and reference replays the executor's gather, solve and scatter serially in entry
 * order. Each test runs both reduction strategies, comparing bitwise on one thread and to 1e-12
 * relative otherwise. The tests check failure reporting, that y is left unchanged on a local
 * failure, buffer-pool reuse and clearing, poisoned-pool errors, concurrent use of one executor,
 * symmetry and semidefiniteness, and length checks.
 */
#include "kelmora/schwarz/additive/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "schwarz_fakes.hpp"

namespace {

using fakes::Control;
using fakes::DenseSolver;
using Executor = kelmora::schwarz::additive::executor::AdditiveExecutor<DenseSolver>;
using Entry = kelmora::local_solve::SubdomainEntry<DenseSolver>;
using kelmora::schwarz::additive::buffers::SchwarzBuffers;
using kelmora::schwarz::additive::executor::Reduction;

constexpr Reduction kAtomic = Reduction::AtomicScatter;
constexpr Reduction kReduction = Reduction::ParallelReduction;

// With one thread the summation order is fixed, which is what allows the bitwise comparison in
// expect_matches.
bool one_thread() { return platform::pool::num_threads() == 1; }

// Overlapping subdomains of a 40-unknown SPD matrix, one of them empty.
struct Problem {
  std::size_t n = 40;
  Eigen::MatrixXd g = fakes::random_spd(40, 7);
  std::vector<std::vector<std::uint32_t>> sets;
  std::vector<std::optional<std::vector<double>>> weights;
  std::vector<std::shared_ptr<const std::vector<double>>> inverses;
  std::shared_ptr<Control> ctl = std::make_shared<Control>();

  // The default sets are [0,15), [10,25), an empty set, 39 down to 20, and {5,30,35,2,17}, so many
  // indices are covered twice.
  explicit Problem(bool weighted, std::vector<std::vector<std::uint32_t>> s = {}) {
    if (s.empty()) {
      s.push_back({});
      for (std::uint32_t i = 0; i < 15; ++i) s.back().push_back(i);
      s.push_back({});
      for (std::uint32_t i = 10; i < 25; ++i) s.back().push_back(i);
      s.push_back({});  // empty
      s.push_back({});
      // Descending order exercises a local order that differs from global order. The loop stops
      // when i reaches 19, so the unsigned counter never wraps.
      for (std::uint32_t i = 39; i >= 20; --i) s.back().push_back(i);
      s.push_back({5, 30, 35, 2, 17});
    }
    sets = std::move(s);
    // cover[i] counts the sets containing i. For example, index 12 lies in sets 0 and 1, so cover
    // is 2 and its weight is 1/sqrt(2).
    std::vector<int> cover(n, 0);
    for (const auto& set : sets)
      for (auto i : set) ++cover[i];
    for (const auto& set : sets) {
      // An empty set gets an empty inverse, since it has nothing to solve.
      inverses.push_back(set.empty() ? std::make_shared<const std::vector<double>>() : fakes::local_inverse(g, set));
      if (weighted) {
        std::vector<double> w;
        // The weight is applied on both gather and scatter. Its squares over the sets covering i
        // sum to cover * (1/cover) = 1.
        for (auto i : set) w.push_back(1.0 / std::sqrt(static_cast<double>(cover[i])));
        weights.emplace_back(std::move(w));
      } else {
        weights.emplace_back(std::nullopt);
      }
    }
  }

  std::shared_ptr<const std::vector<Entry>> entries(std::uint64_t extra = 0, bool nested = false) const {
    auto list = std::make_shared<std::vector<Entry>>();
    for (std::size_t s = 0; s < sets.size(); ++s) {
      // The tag s identifies the entry in Control's recorded order and in its fail and throw tags.
      DenseSolver solver{static_cast<int>(s), sets[s].size(), extra, inverses[s], ctl, nested};
      list->push_back(fakes::make_entry(fakes::make_core(sets[s], weights[s]), solver));
    }
    return list;
  }

  // Entries in order on one thread, with the executor's formulas.
  std::vector<double> reference(const std::vector<double>& x) const {
    std::vector<double> y(n, 0.0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
      const auto& set = sets[s];
      const std::size_t m = set.size();
      std::vector<double> local(m), sol(m);
      // Replays the executor's formulas: weighted gather, dense product with the stored inverse,
      // then weighted scatter.
      for (std::size_t k = 0; k < m; ++k) local[k] = weights[s] ? (*weights[s])[k] * x[set[k]] : x[set[k]];
      for (std::size_t i = 0; i < m; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) acc += (*inverses[s])[i * m + j] * local[j];
        sol[i] = acc;
      }
      // The addition is written as y + term, matching the executor's addition order so that a
      // one-thread run agrees bit for bit.
      for (std::size_t k = 0; k < m; ++k) y[set[k]] = y[set[k]] + (weights[s] ? (*weights[s])[k] * sol[k] : sol[k]);
    }
    return y;
  }
};

void expect_matches(const std::vector<double>& got, const std::vector<double>& want) {
  if (one_thread()) {
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
  } else {
    EXPECT_LT(fakes::max_rel_diff(got, want), 1e-12);
  }
}

std::size_t pooled(const Executor& ex) {
  auto g = ex.pool()->lock();
  // 99 marks a failed lock, distinct from any real pool size these tests reach.
  return g ? (*g)->size() : 99;
}

// Every pooled AtomicScatter vector and ParallelReduction accumulator is zero.
bool pool_is_clean(const Executor& ex) {
  // A lock that cannot be taken counts as not clean.
  auto g = ex.pool()->lock();
  if (!g) return false;
  // Each pooled set is either AtomicScatter cells or ParallelReduction accumulators. Any nonzero
  // bit pattern, including -0.0, counts as dirty.
  for (const SchwarzBuffers& set : **g) {
    if (const auto* a = std::get_if<SchwarzBuffers::AtomicScatter>(&set.kind)) {
      for (auto c : a->cells)
        if (c != 0) return false;
    } else {
      for (const auto& s : std::get<SchwarzBuffers::ParallelReduction>(set.kind).sets)
        for (double v : s.accumulator)
          if (std::bit_cast<std::uint64_t>(v) != 0) return false;
    }
  }
  return true;
}

TEST(AdditiveThreads, MatchesSerialReference) {
  for (bool weighted : {false, true}) {
    for (std::uint64_t extra : {0u, 3u}) {
      for (bool nested : {false, true}) {
        for (Reduction strategy : {kAtomic, kReduction}) {
          SCOPED_TRACE(testing::Message() << "weighted " << weighted << " extra " << extra << " nested " << nested
                                          << " reduction " << static_cast<int>(strategy));
          Problem p(weighted);
          Executor ex(p.entries(extra, nested), p.n);
          // The largest set, 39 down to 20, has 20 entries, so the scratch is 20 plus the solver's
          // extra.
          EXPECT_EQ(ex.max_scratch(), 20 + extra);
          // Applied twice with different x: the second run starts from the
          // pooled (dirty) buffers.
          for (unsigned seed : {1u, 2u}) {
            const auto x = fakes::random_vector(p.n, seed);
            // Prefilling with 123.0 shows that try_apply overwrites every entry of y.
            std::vector<double> y(p.n, 123.0);
            ASSERT_TRUE(ex.try_apply({strategy, nested}, x, y).has_value());
            expect_matches(y, p.reference(x));
          }
          // Sequential applications reuse one set, so exactly one remains pooled.
          EXPECT_EQ(pooled(ex), 1u);
          EXPECT_TRUE(pool_is_clean(ex));
          // The empty entry (tag 2) is never solved.
          for (int tag : p.ctl->take_order()) EXPECT_NE(tag, 2);
        }
      }
    }
  }
}

TEST(AdditiveThreads, NoEntriesGivesZero) {
  for (Reduction strategy : {kAtomic, kReduction}) {
    // Zero entries on 9 unknowns must still turn y into all zeros.
    Executor ex(std::make_shared<const std::vector<Entry>>(), 9);
    EXPECT_EQ(ex.max_scratch(), 0u);
    std::vector<double> x(9, 1.0), y(9, 5.0);
    ASSERT_TRUE(ex.try_apply({strategy, false}, x, y).has_value());
    EXPECT_EQ(y, std::vector<double>(9, 0.0));
  }
}

TEST(AdditiveThreads, LocalFailureReportsLowestEntryAndLeavesY) {
  std::vector<std::vector<std::uint32_t>> five;
  // Five sets of four entries. The fourth index, (s * 8 + 9) % 40, overlaps the next set; for s =
  // 4 it wraps to 1, which lies in set 0.
  for (std::uint32_t s = 0; s < 5; ++s) five.push_back({s * 8, s * 8 + 1, s * 8 + 2, (s * 8 + 9) % 40});
  for (Reduction strategy : {kAtomic, kReduction}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    Problem p(true, five);
    // Entry 2 fails exactly once.
    p.ctl->fail_tag = 2;
    p.ctl->fail_left = 1;
    Executor ex(p.entries(), p.n);
    const auto x = fakes::random_vector(p.n, 3);
    std::vector<double> y(p.n, 7.0);
    auto r = ex.try_apply({strategy, false}, x, y);
    ASSERT_FALSE(r.has_value());
    const auto& e = std::get<kelmora::error::ApplyError::LocalSolve>(r.error().kind);
    EXPECT_EQ(e.subdomain, 2u);
    EXPECT_EQ(r.error().to_string(), "subdomain 2 local solve failed: test.fake: fake failure 2");
    // On a local failure y keeps its prior contents.
    EXPECT_EQ(y, std::vector<double>(p.n, 7.0));
    const auto order = p.ctl->take_order();
    if (one_thread()) {
      // On one thread the entries run in order and the loop stops at the failing entry.
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    }
    // Buffers went back to the pool, cleared.
    EXPECT_EQ(pooled(ex), 1u);
    EXPECT_TRUE(pool_is_clean(ex));
    // The failure was transient: the next result is exact.
    ASSERT_TRUE(ex.try_apply({strategy, false}, x, y).has_value());
    expect_matches(y, p.reference(x));
  }
}

// Entries 1 and 6 of 8 both fail. On several threads each waits inside its
// solve until the other has entered its own (at most 10 s), so both failures
// are recorded in different pieces and the combine of the partial results
// must keep entry 1's. On one thread entry 1 stops the loop before entry 6.
TEST(AdditiveThreads, TwoFailuresReportTheLowerEntry) {
  std::vector<std::vector<std::uint32_t>> eight;
  // Eight disjoint sets of three entries.
  for (std::uint32_t s = 0; s < 8; ++s) eight.push_back({s * 5, s * 5 + 1, s * 5 + 2});
  Problem p(false, eight);
  const bool many = !one_thread();
  std::atomic<bool> entered[2] = {false, false};
  // meet marks this entry as arrived. On several threads it then yields until the other entry
  // arrives or 10 s pass.
  auto meet = [&](int me) {
    entered[me].store(true);
    if (!many) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered[1 - me].load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  auto low = std::make_shared<Control>();
  auto high = std::make_shared<Control>();
  low->fail_tag = 1;
  high->fail_tag = 6;
  low->hook = [&](int) { meet(0); };
  high->hook = [&](int) { meet(1); };
  auto list = std::make_shared<std::vector<Entry>>();
  for (std::size_t s = 0; s < eight.size(); ++s) {
    // Entries 1 and 6 get their own controls so that they can fail independently.
    const auto& ctl = s == 1 ? low : s == 6 ? high : p.ctl;
    list->push_back(fakes::make_entry(fakes::make_core(p.sets[s]),
                                      DenseSolver{static_cast<int>(s), 3, 0, p.inverses[s], ctl, false}));
  }
  Executor ex(list, p.n);
  const auto x = fakes::random_vector(p.n, 9);
  for (Reduction strategy : {kAtomic, kReduction}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    // The arrival flags are reset before each strategy.
    entered[0] = entered[1] = false;
    std::vector<double> y(p.n, 3.0);
    auto r = ex.try_apply({strategy, false}, x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "subdomain 1 local solve failed: test.fake: fake failure 1");
    EXPECT_TRUE(entered[0].load());
    EXPECT_EQ(entered[1].load(), many);  // on several threads the combine saw both failures
    EXPECT_EQ(y, std::vector<double>(p.n, 3.0));
  }
}

TEST(AdditiveThreads, InternalFailureDropsTheSet) {
  for (Reduction strategy : {kAtomic, kReduction}) {
    Problem p(false);
    Executor ex(p.entries(), p.n);
    const auto x = fakes::random_vector(p.n, 4);
    std::vector<double> y(p.n);
    ASSERT_TRUE(ex.try_apply({strategy, false}, x, y).has_value());
    ASSERT_EQ(pooled(ex), 1u);
    // Entry 3 now throws platform::InternalFailure. The set in use is not returned, so the pool
    // goes from 1 to 0, and the next call builds a fresh set.
    p.ctl->throw_tag = 3;
    EXPECT_THROW((void)ex.try_apply({strategy, false}, x, y), platform::InternalFailure);
    EXPECT_EQ(pooled(ex), 0u);
    p.ctl->throw_tag = -1;
    ASSERT_TRUE(ex.try_apply({strategy, false}, x, y).has_value());
    expect_matches(y, p.reference(x));
  }
}

TEST(AdditiveThreads, PoolDepthAndReuse) {
  for (Reduction strategy : {kAtomic, kReduction}) {
    // Re-entrant applications to depth 5 from inside a local solve.
    Problem p(false, {{0, 1, 2, 3}});
    Executor ex(p.entries(), p.n);
    const auto x = fakes::random_vector(p.n, 5);
    std::atomic<int> depth{0};
    p.ctl->hook = [&](int) {
      // The first four hook calls recurse and the fifth does not, so the solve is called 5 times
      // in all.
      if (depth.fetch_add(1) < 4) {
        std::vector<double> inner(p.n);
        EXPECT_TRUE(ex.try_apply({strategy, true}, x, inner).has_value());
        // With one subdomain the result must equal the reference exactly.
        EXPECT_EQ(inner, p.reference(x));
      }
    };
    std::vector<double> y(p.n);
    ASSERT_TRUE(ex.try_apply({strategy, true}, x, y).has_value());
    EXPECT_EQ(p.ctl->calls.load(), 5);
    EXPECT_EQ(pooled(ex), 4u);
    EXPECT_TRUE(pool_is_clean(ex));
  }

  // Each strategy takes and keeps a set of its own kind.
  Problem p(true);
  Executor ex(p.entries(), p.n);
  const auto x = fakes::random_vector(p.n, 6);
  std::vector<double> y(p.n);
  ASSERT_TRUE(ex.try_apply({kAtomic, false}, x, y).has_value());
  // Records the atomic cells' address to check later that the same allocation is reused.
  const void* cells = nullptr;
  {
    auto g = ex.pool()->lock();
    cells = std::get<SchwarzBuffers::AtomicScatter>((**g).at(0).kind).cells.data();
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(ex.try_apply({kReduction, false}, x, y).has_value());
    expect_matches(y, p.reference(x));
    ASSERT_TRUE(ex.try_apply({kAtomic, false}, x, y).has_value());
    expect_matches(y, p.reference(x));
  }
  auto g = ex.pool()->lock();
  // After alternating strategies the pool holds two sets, one of each kind.
  ASSERT_EQ((**g).size(), 2u);
  int atomic_sets = 0;
  for (const auto& set : **g) {
    if (const auto* a = std::get_if<SchwarzBuffers::AtomicScatter>(&set.kind)) {
      ++atomic_sets;
      EXPECT_EQ(static_cast<const void*>(a->cells.data()), cells);
    }
  }
  EXPECT_EQ(atomic_sets, 1);
}

TEST(AdditiveThreads, PoisonedPool) {
  for (Reduction strategy : {kAtomic, kReduction}) {
    Problem p(false);
    const auto x = fakes::random_vector(p.n, 8);
    // Throwing while the pool lock is held poisons it, according to what the later expectations
    // test.
    auto poison = [](const Executor& ex) {
      try {
        auto g = ex.pool()->lock();
        throw std::runtime_error("holder failed");
      } catch (const std::runtime_error&) {
      }
    };
    {
      Executor ex(p.entries(), p.n);
      poison(ex);
      std::vector<double> y(p.n, 1.0);
      auto r = ex.try_apply({strategy, false}, x, y);
      ASSERT_FALSE(r.has_value());
      // Poisoned before the call, so taking a set fails at pop and y is left unchanged.
      EXPECT_EQ(r.error().to_string(), "synchronization failure at additive.buf_pool.lock.pop");
      EXPECT_EQ(y, std::vector<double>(p.n, 1.0));
    }
    {
      // Poisoned while the application runs: y is written, the set dropped.
      Executor ex(p.entries(), p.n);
      std::atomic<bool> once{false};
      p.ctl->hook = [&](int) {
        // Poisons once, during the first solve. The pop has already succeeded, so only returning
        // the set fails, at push.
        if (!once.exchange(true)) poison(ex);
      };
      std::vector<double> y(p.n, 1.0);
      auto r = ex.try_apply({strategy, false}, x, y);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "synchronization failure at additive.buf_pool.lock.push");
      // The result was still written before the push failed.
      expect_matches(y, p.reference(x));
      // With a failing solve as well, the solve's error wins.
      Executor ex2(p.entries(), p.n);
      once = false;
      p.ctl->hook = [&](int) {
        if (!once.exchange(true)) poison(ex2);
      };
      p.ctl->fail_tag = 4;
      auto r2 = ex2.try_apply({strategy, false}, x, y);
      ASSERT_FALSE(r2.has_value());
      // When a local solve also fails, its error is reported instead of the synchronization
      // failure.
      EXPECT_EQ(r2.error().to_string(), "subdomain 4 local solve failed: test.fake: fake failure 4");
      p.ctl->fail_tag = -1;
      p.ctl->hook = nullptr;
    }
  }
}

TEST(AdditiveThreads, ConcurrentApplicationsShareOneExecutor) {
  Problem p(true);
  const Executor ex(p.entries(0, true), p.n);
  // The copy shares entries and pool, so both executors draw sets from one pool.
  const Executor copy = ex;  // shares entries and pool
  EXPECT_EQ(copy.pool(), ex.pool());
  constexpr int kTasks = 12;
  std::vector<std::vector<double>> ys(kTasks, std::vector<double>(p.n));
  auto work = [&](int t) {
    const auto x = fakes::random_vector(p.n, 100 + t);
    for (int rep = 0; rep < 4; ++rep) {
      const Executor& which = (t % 2) ? copy : ex;
      // Strategies alternate per repetition, so sets of both kinds move through the shared pool at
      // the same time.
      ASSERT_TRUE(which.try_apply({(t + rep) % 2 == 1 ? kReduction : kAtomic, true}, x, ys[t]).has_value());
      EXPECT_LT(fakes::max_rel_diff(ys[t], p.reference(x)), 1e-12);
    }
  };
  std::thread a(work, 0), b(work, 1);
  // Ten tasks run on the worker pool while two run on plain threads.
  platform::pool::for_each_index(kTasks - 2, [&](std::size_t t) { work(static_cast<int>(t) + 2); });
  a.join();
  b.join();
  // Concurrency may leave several sets pooled, but no more than 4, and all of them cleared.
  EXPECT_LE(pooled(ex), 4u);
  EXPECT_TRUE(pool_is_clean(ex));
}

TEST(Additive, SymmetricPositiveSemidefinite) {
  for (bool weighted : {false, true}) {
    for (Reduction strategy : {kAtomic, kReduction}) {
      Problem p(weighted);
      Executor ex(p.entries(), p.n);
      const auto n = static_cast<Eigen::Index>(p.n);
      Eigen::MatrixXd m(n, n);
      std::vector<double> e(p.n, 0.0), y(p.n);
      // Builds the operator's matrix one column at a time by applying it to unit vectors.
      for (Eigen::Index j = 0; j < n; ++j) {
        e[j] = 1.0;
        ASSERT_TRUE(ex.try_apply({strategy, false}, e, y).has_value());
        e[j] = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) m(i, j) = y[i];
      }
      const double scale = m.cwiseAbs().maxCoeff();
      // Checks symmetry and eigenvalues no lower than -1e-12, both relative to the largest entry.
      EXPECT_LE((m - m.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (m + m.transpose()));
      EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-12 * scale);
    }
  }
}

TEST(Additive, SingleSubdomainGivesItsSolve) {
  // A singular Laplacian covered by one subdomain whose solver is its
  // pseudo-inverse: the preconditioner is the pseudo-inverse.
  const std::size_t n = 12;
  Eigen::MatrixXd g = fakes::random_spd(n, 11, 0.0);
  Eigen::MatrixXd pinv = g.completeOrthogonalDecomposition().pseudoInverse();
  auto dense = std::make_shared<std::vector<double>>(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) (*dense)[i * n + j] = pinv(i, j);
  std::vector<std::uint32_t> all;
  // The local order is the reverse of global order, 11 down to 0.
  for (std::uint32_t i = 0; i < n; ++i) all.push_back(11 - i);
  // The solver works in local order: permute the pseudo-inverse to it.
  auto local = std::make_shared<std::vector<double>>(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) (*local)[i * n + j] = pinv(all[i], all[j]);
  auto list = std::make_shared<std::vector<Entry>>();
  list->push_back(fakes::make_entry(fakes::make_core(all), DenseSolver{0, n, 0, local, nullptr, false}));
  Executor ex(list, n);
  const auto x = fakes::random_vector(n, 12);
  Eigen::VectorXd want = pinv * Eigen::Map<const Eigen::VectorXd>(x.data(), n);
  for (Reduction strategy : {kAtomic, kReduction}) {
    std::vector<double> y(n);
    ASSERT_TRUE(ex.try_apply({strategy, false}, x, y).has_value());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], want(i), 1e-12 * want.cwiseAbs().maxCoeff());
  }
}

TEST(Additive, LengthChecksAndDecodedRecords) {
  Problem p(false);
  auto entries = p.entries(2);
  Executor ex(entries, p.n);
  std::vector<double> x(p.n), y(p.n), shorter(p.n - 1), longer(p.n + 1);
  for (Reduction strategy : {kAtomic, kReduction}) {
    // A short x, a short y and a long y are each rejected.
    EXPECT_THROW((void)ex.try_apply({strategy, false}, shorter, y), platform::InternalFailure);
    EXPECT_THROW((void)ex.try_apply({strategy, false}, x, shorter), platform::InternalFailure);
    EXPECT_THROW((void)ex.try_apply({strategy, false}, x, longer), platform::InternalFailure);
  }
  // A recorded max_scratch too small for the entries is refused.
  EXPECT_THROW(Executor(entries, p.n, 21), platform::InternalFailure);
  EXPECT_EQ(Executor(entries, p.n, 22).max_scratch(), 22u);

  using kelmora::schwarz::additive::executor::check_decoded;
  // check_decoded passes only for the exact scratch 22 and a matching n, and also for an empty
  // list with 0 and 0.
  EXPECT_TRUE(check_decoded<DenseSolver>(*entries, p.n, 22));
  EXPECT_FALSE(check_decoded<DenseSolver>(*entries, p.n, 23));
  EXPECT_FALSE(check_decoded<DenseSolver>(*entries, p.n, 21));
  EXPECT_FALSE(check_decoded<DenseSolver>(*entries, p.n - 1, 22));
  EXPECT_TRUE(check_decoded<DenseSolver>({}, 0, 0));
}

}  // namespace
