/*
 * Tests the multiplicative Schwarz sweep over dense and diagonal fake local solvers. Each apply is
 * compared bit for bit with a serial reference built from the same formulas, and further tests
 * cover subdomain visiting order, failure reporting, lock poisoning, cloning, concurrent use under
 * the pool, symmetry of the symmetric sweep and length checks. A Problem builds one random
 * 40-unknown SPD matrix, its CSR form and overlapping index sets, and every solver made from it
 * shares one Control. Because of that, take_order must be called to clear earlier records before
 * the apply whose order is checked.
 */
#include "kelmora/schwarz/multiplicative.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "kelmora/lib.hpp"
#include "schwarz_fakes.hpp"

namespace {

using fakes::Control;
using fakes::CsrUpdater;
using fakes::DenseSolver;
using fakes::DiagSolver;
using kelmora::schwarz::multiplicative::MultiplicativeSchwarzPreconditioner;
using Sweep = MultiplicativeSchwarzPreconditioner<DenseSolver, CsrUpdater>;
using DenseEntry = kelmora::local_solve::SubdomainEntry<DenseSolver>;

// Compile-time check that the sweep satisfies the Operator concept.
static_assert(kelmora::Operator<Sweep>);

// Compares bit patterns rather than values, so -0.0 and 0.0 differ and identical NaNs match; the
// ASSERT only returns from this helper.
void expect_bitwise(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
}

// A serial sweep written out with the sweep's formulas; each solver is called
// without inner parallelism. With `recompute` the residual is x - G y formed
// afresh (dense) before every subdomain instead of being updated.
template <class S>
std::vector<double> reference_sweep(const std::vector<kelmora::local_solve::SubdomainEntry<S>>& entries,
                                    const kelmora::sparse_matrix::SparseMatrix& g, const std::vector<double>& x,
                                    bool symmetric, bool recompute = false) {
  const std::size_t n = x.size();
  // y starts at zero, so the first subdomain sees r = x - G·0 = x.
  std::vector<double> y(n, 0.0), r = x;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  // The backward pass revisits every entry in reverse, starting with the last again; for four
  // entries the order is 0,1,2,3,3,2,1,0.
  if (symmetric)
    for (std::size_t i = entries.size(); i-- > 0;) order.push_back(i);
  const auto ip = g.indptr();
  const auto ix = g.indices();
  const auto vv = g.values();
  for (std::size_t s : order) {
    const auto& core = entries[s].core();
    const auto idx = core.indices();
    const auto w = core.weight_values();
    const std::size_t m = idx.size();
    // Empty entries are skipped before any solve, so they never appear in the recorded order.
    if (m == 0) continue;
    // Rebuilds r = x - G y row by row from the CSR arrays.
    if (recompute) {
      r = x;
      for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t p = ip[i]; p < ip[i + 1]; ++p) r[i] -= vv[p] * y[ix[p]];
    }
    // Buffers take the solver's scratch size, which may exceed m; only the first m slots are
    // filled and the rest stay zero.
    const std::size_t scratch = entries[s].solver().scratch_size();
    std::vector<double> rhs(scratch, 0.0), sol(scratch, 0.0);
    // Weighted restriction: rhs_k = w_k · r[idx_k].
    for (std::size_t k = 0; k < m; ++k) rhs[k] = w ? (*w)[k] * r[idx[k]] : r[idx[k]];
    if (!entries[s].solver().solve_local(rhs, sol, false)) throw std::logic_error("reference solve failed");
    // d is this subdomain's weighted change in y, used below to update the residual.
    std::vector<double> d(m);
    for (std::size_t k = 0; k < m; ++k) {
      if (w) {
        y[idx[k]] += sol[k] * (*w)[k];
        d[k] = (*w)[k] * sol[k];
      } else {
        y[idx[k]] = sol[k] + y[idx[k]];
        d[k] = sol[k];
      }
    }
    // With recompute the residual is rebuilt before the next subdomain, so the incremental update
    // is skipped.
    if (recompute) continue;
    // Walks row idx[k] and scatters into r. This equals subtracting column idx[k] of G times d[k]
    // only because every matrix used here is symmetric.
    for (std::size_t k = 0; k < m; ++k) {
      if (d[k] == 0.0) continue;
      for (std::uint32_t p = ip[idx[k]]; p < ip[idx[k] + 1]; ++p) r[ix[p]] -= d[k] * vv[p];
    }
  }
  return y;
}

struct Problem {
  std::size_t n = 40;
  // Fixed seed 21, so every Problem gets the same matrix.
  Eigen::MatrixXd g = fakes::random_spd(40, 21);
  std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> csr = fakes::to_csr(g);
  std::shared_ptr<Control> ctl = std::make_shared<Control>();
  std::vector<std::vector<std::uint32_t>> sets;
  bool weighted;

  explicit Problem(bool w, std::vector<std::vector<std::uint32_t>> s = {}) : weighted(w) {
    if (s.empty()) {
      // Default sets: 0..14 and 10..24 overlap, set 2 is empty, set 3 runs downward, and set 4 is
      // unsorted.
      s = {{}, {}, {}, {}, {5, 30, 35, 2, 17}};
      for (std::uint32_t i = 0; i < 15; ++i) s[0].push_back(i);
      for (std::uint32_t i = 10; i < 25; ++i) s[1].push_back(i);
      // The unsigned countdown stops at 20, so it never wraps past zero.
      for (std::uint32_t i = 39; i >= 20; --i) s[3].push_back(i);
    }
    sets = std::move(s);
  }

  std::vector<DenseEntry> entries(bool nested, std::uint64_t extra = 0) const {
    // cover counts how many sets hold each index. The weight is 1/sqrt(cover); for example, index
    // 12 lies in sets 0 and 1, so its weight is 1/sqrt(2).
    std::vector<int> cover(n, 0);
    for (const auto& set : sets)
      for (auto i : set) ++cover[i];
    std::vector<DenseEntry> list;
    for (std::size_t s = 0; s < sets.size(); ++s) {
      std::optional<std::vector<double>> w;
      if (weighted) {
        w.emplace();
        for (auto i : sets[s]) w->push_back(1.0 / std::sqrt(static_cast<double>(cover[i])));
      }
      // Empty sets get an empty inverse instead of a local inverse.
      auto inv = sets[s].empty() ? std::make_shared<const std::vector<double>>() : fakes::local_inverse(g, sets[s]);
      // The solver tag is the entry's position, which is what the recorded order reports.
      list.push_back(fakes::make_entry(fakes::make_core(sets[s], w),
                                       DenseSolver{static_cast<int>(s), sets[s].size(), extra, inv, ctl, nested}));
    }
    return list;
  }

  Sweep sweep(bool nested, bool symmetric = false, std::uint64_t extra = 0) const {
    // Builds fresh entries on each call, so solvers share only the Control.
    return Sweep(entries(nested, extra), CsrUpdater{csr}, n, symmetric);
  }
};

// Runs every combination of weighting, symmetry and nesting. Nested solvers with extra scratch
// must reproduce the plain serial reference exactly.
TEST(MultiplicativeThreads, MatchesSerialSweep) {
  for (bool weighted : {false, true}) {
    for (bool symmetric : {false, true}) {
      for (bool nested : {false, true}) {
        SCOPED_TRACE(testing::Message() << "weighted " << weighted << " symmetric " << symmetric << " nested "
                                        << nested);
        Problem p(weighted);
        const Sweep sw = p.sweep(nested, symmetric, 2);
        const auto plain = p.entries(false, 2);
        for (unsigned seed : {1u, 2u}) {
          const auto x = fakes::random_vector(p.n, seed);
          // y is prefilled with 9.0 to show the apply overwrites y rather than adding to it.
          std::vector<double> y(p.n, 9.0);
          // Clears order records left by earlier applies.
          p.ctl->take_order();
          ASSERT_TRUE(sw.try_apply(x, y).has_value());
          const auto order = p.ctl->take_order();
          expect_bitwise(y, reference_sweep(plain, *p.csr, x, symmetric));
          // The recomputed residual differs from the incremental one only by rounding.
          EXPECT_LT(fakes::max_rel_diff(y, reference_sweep(plain, *p.csr, x, symmetric, true)), 1e-12);
          // Entry order, the empty entry 2 skipped; backward sweep repeats the last.
          EXPECT_EQ(order, symmetric ? (std::vector<int>{0, 1, 3, 4, 4, 3, 1, 0}) : (std::vector<int>{0, 1, 3, 4}));
        }
      }
    }
  }
}

TEST(MultiplicativeThreads, LargeSubdomainWithInnerParallelism) {
  // A chain matrix of 12000 unknowns; a Jacobi local solver whose subdomain of
  // 11000 unknowns runs its own parallel loop.
  const std::size_t n = 12000;
  // Tridiagonal chain matrix: -1 off the diagonal and 2.5 + 0.1·(i mod 7) on it.
  std::vector<std::uint32_t> indptr{0}, indices;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) indices.push_back(static_cast<std::uint32_t>(i - 1)), values.push_back(-1.0);
    indices.push_back(static_cast<std::uint32_t>(i)), values.push_back(2.5 + static_cast<double>(i % 7) * 0.1);
    if (i + 1 < n) indices.push_back(static_cast<std::uint32_t>(i + 1)), values.push_back(-1.0);
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  auto g = std::make_shared<const kelmora::sparse_matrix::SparseMatrix>(
      *kelmora::sparse_matrix::SparseMatrix::create(indptr, indices, values, n));
  using Entry = kelmora::local_solve::SubdomainEntry<DiagSolver>;
  // Builds a Jacobi entry for [b, e) whose solver holds the inverse diagonal, optionally with a
  // constant weight of 0.75.
  auto entry = [&](std::size_t b, std::size_t e, bool weighted) {
    std::vector<std::uint32_t> idx;
    auto inv = std::make_shared<std::vector<double>>();
    for (std::size_t i = b; i < e; ++i) {
      idx.push_back(static_cast<std::uint32_t>(i));
      inv->push_back(1.0 / (2.5 + static_cast<double>(i % 7) * 0.1));
    }
    std::optional<std::vector<double>> w;
    if (weighted) w.emplace(idx.size(), 0.75);
    return fakes::make_entry(fakes::make_core(idx, w), DiagSolver{inv});
  };
  std::vector<Entry> list;
  // The first two entries overlap on 5000..10999, and the third lies inside the first.
  list.push_back(entry(0, 11000, false));
  list.push_back(entry(5000, 12000, true));
  list.push_back(entry(100, 140, false));
  // The copy is kept for the reference because the list is moved into the preconditioner.
  const auto copy = list;
  MultiplicativeSchwarzPreconditioner<DiagSolver, CsrUpdater> sw(std::move(list), CsrUpdater{g}, n);
  const auto x = fakes::random_vector(n, 3);
  std::vector<double> y(n);
  ASSERT_TRUE(sw.try_apply(x, y).has_value());
  expect_bitwise(y, reference_sweep(copy, *g, x, false));
}

TEST(MultiplicativeThreads, LocalFailureKeepsTheObjectUsable) {
  std::vector<std::vector<std::uint32_t>> five;
  // Five sets of four indices each; for s = 4 the last index wraps to (41 mod 40) = 1.
  for (std::uint32_t s = 0; s < 5; ++s) five.push_back({s * 8, s * 8 + 1, s * 8 + 2, (s * 8 + 9) % 40});
  Problem p(false, five);
  // Makes the solve of subdomain 2 fail exactly once.
  p.ctl->fail_tag = 2;
  p.ctl->fail_left = 1;
  const Sweep sw = p.sweep(false);
  const auto x = fakes::random_vector(p.n, 4);
  std::vector<double> y(p.n);
  auto r = sw.try_apply(x, y);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<kelmora::error::ApplyError::LocalSolve>(r.error().kind).subdomain, 2u);
  EXPECT_EQ(r.error().to_string(), "subdomain 2 local solve failed: test.fake: fake failure 2");
  // The sweep stops at the failing subdomain: no later solve is called.
  EXPECT_EQ(p.ctl->take_order(), (std::vector<int>{0, 1, 2}));
  // A second apply succeeds and matches a fresh reference, so the failure left no stale state.
  ASSERT_TRUE(sw.try_apply(x, y).has_value());
  expect_bitwise(y, reference_sweep(p.entries(false), *p.csr, x, false));
}

TEST(MultiplicativeThreads, InternalFailurePoisonsTheLocks) {
  Problem p(true);
  // The solve of subdomain 3 throws, and the exception escapes try_apply as InternalFailure.
  p.ctl->throw_tag = 3;
  const Sweep sw = p.sweep(true);
  const auto x = fakes::random_vector(p.n, 5);
  std::vector<double> y(p.n);
  EXPECT_THROW((void)sw.try_apply(x, y), platform::InternalFailure);
  p.ctl->throw_tag = -1;
  // Even after the throw is switched off, each later apply reports the poisoned scratch lock, and
  // the loop shows the failure persists.
  for (int i = 0; i < 2; ++i) {
    auto r = sw.try_apply(x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "synchronization failure at multiplicative.scratch.lock");
  }
  try {
    (void)sw.clone();
    ADD_FAILURE() << "clone of a poisoned object";
  } catch (const platform::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "updater lock poisoned");
  }
  // The infallible form reports the failure as NaN.
  sw.apply(x, y);
  // Every entry must carry this exact NaN bit pattern.
  for (double v : y) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0x7FF8000000000000ull);
}

TEST(MultiplicativeThreads, PoisonedUpdaterLock) {
  Problem p(false);
  const Sweep sw = p.sweep(false);
  // with_updater hands the updater to the reader and returns the reader's result.
  auto seen = sw.with_updater([](const CsrUpdater& u) { return u.g->nrows(); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 40u);
  try {
    (void)sw.with_updater([](const CsrUpdater&) -> int { throw std::runtime_error("reader failed"); });
  } catch (const std::runtime_error&) {
  }
  const auto x = fakes::random_vector(p.n, 6);
  std::vector<double> y(p.n);
  auto r = sw.try_apply(x, y);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "synchronization failure at multiplicative.updater.lock");
  // Once the updater lock is poisoned, applies fail, with_updater returns no value and clone
  // throws.
  EXPECT_FALSE(sw.with_updater([](const CsrUpdater&) {}).has_value());
  EXPECT_THROW((void)sw.clone(), platform::InternalFailure);
}

TEST(MultiplicativeThreads, ConcurrentApplicationsDoNotDeadlock) {
  // Pool tasks applying one object whose local solves fork nested loops: a
  // task waiting inside a locked sweep must not pick up another task that
  // blocks on the same locks.
  Problem p(true);
  // Nested work slow enough that waiting threads go looking for other tasks.
  p.ctl->hook = [](int) {
    // Each local solve forks six pool tasks of 200 microseconds each.
    platform::pool::for_each_index(6, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  };
  const Sweep sw = p.sweep(true);
  // Every third task applies the clone, so two objects with separate locks are in use at once.
  const Sweep twin = sw.clone();
  const auto x = fakes::random_vector(p.n, 7);
  // Built with non-nested solvers; symmetric defaults to false, as for sw.
  const auto want = reference_sweep(p.entries(false), *p.csr, x, false);
  constexpr int kTasks = 48;
  // Two extra outputs for the plain threads, which take indices 48 and 49.
  std::vector<std::vector<double>> ys(kTasks + 2, std::vector<double>(p.n));
  auto work = [&](std::size_t t) {
    for (int rep = 0; rep < 2; ++rep) {
      // Lock-free work first, so some threads are free to take nested tasks.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (t % 5)));
      // A failed ASSERT here returns only from the lambda, not from the test.
      ASSERT_TRUE(((t % 3 == 2) ? twin : sw).try_apply(x, ys[t]).has_value());
      expect_bitwise(ys[t], want);
    }
  };
  // Two threads outside the pool apply the same objects alongside the pool tasks.
  std::thread a(work, kTasks), b(work, kTasks + 1);
  platform::pool::for_each_index(kTasks, work);
  a.join();
  b.join();
}

TEST(Multiplicative, CloneIsIndependentAndSharesTheOperator) {
  Problem p(true);
  const Sweep sw = p.sweep(false, true);
  const Sweep copy = sw.clone();
  EXPECT_EQ(copy.n(), sw.n());
  EXPECT_TRUE(copy.symmetric());
  // The clone shares the same CSR matrix object.
  EXPECT_EQ(*copy.with_updater([](const CsrUpdater& u) { return u.g.get(); }), p.csr.get());
  ASSERT_EQ(copy.entries().size(), sw.entries().size());
  // Entry index data lives at a different address, so the clone holds its own entries.
  EXPECT_NE(copy.entries()[0].core().indices().data(), sw.entries()[0].core().indices().data());
  const auto x = fakes::random_vector(p.n, 8);
  std::vector<double> y1(p.n), y2(p.n);
  ASSERT_TRUE(sw.try_apply(x, y1).has_value());
  ASSERT_TRUE(copy.try_apply(x, y2).has_value());
  expect_bitwise(y2, y1);
}

TEST(Multiplicative, SymmetricSweepWithExactSolvesIsSpd) {
  Problem p(false);
  const Sweep sw = p.sweep(false, true);
  const auto n = static_cast<Eigen::Index>(p.n);
  Eigen::MatrixXd m(n, n);
  std::vector<double> e(p.n, 0.0), y(p.n);
  // Builds the operator matrix column by column by applying it to unit vectors.
  for (Eigen::Index j = 0; j < n; ++j) {
    e[j] = 1.0;
    ASSERT_TRUE(sw.try_apply(e, y).has_value());
    e[j] = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) m(i, j) = y[i];
  }
  const double scale = m.cwiseAbs().maxCoeff();
  // Symmetry is checked to 1e-12 relative to the largest entry.
  EXPECT_LE((m - m.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
  // Positive definiteness is checked on the symmetric part.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (m + m.transpose()));
  EXPECT_GT(eig.eigenvalues().minCoeff(), 0.0);
}

TEST(Multiplicative, SingleSubdomainGivesItsSolve) {
  Problem p(false, {{}});
  // One set covering all 40 unknowns in reverse order.
  for (std::uint32_t i = 0; i < p.n; ++i) p.sets[0].push_back(static_cast<std::uint32_t>(p.n - 1 - i));
  const Sweep sw = p.sweep(false);
  const auto x = fakes::random_vector(p.n, 9);
  std::vector<double> y(p.n);
  ASSERT_TRUE(sw.try_apply(x, y).has_value());
  // With a single exact subdomain solve, the sweep must equal G⁻¹x.
  Eigen::VectorXd want = p.g.ldlt().solve(Eigen::Map<const Eigen::VectorXd>(x.data(), p.n));
  for (std::size_t i = 0; i < p.n; ++i) EXPECT_NEAR(y[i], want(i), 1e-12 * want.cwiseAbs().maxCoeff());
}

TEST(Multiplicative, LengthChecksAndDecodedRecords) {
  Problem p(false);
  const Sweep sw = p.sweep(false);
  const auto x = fakes::random_vector(p.n, 10);
  std::vector<double> shorter_x(p.n - 1), y(p.n), shorter_y(p.n - 1), longer_y(p.n + 3, 5.0);
  // Inputs shorter than n are refused with an exception rather than an error value.
  EXPECT_THROW((void)sw.try_apply(shorter_x, y), platform::InternalFailure);
  EXPECT_THROW((void)sw.try_apply(x, shorter_y), platform::InternalFailure);
  // A longer y is cleared past n.
  ASSERT_TRUE(sw.try_apply(x, longer_y).has_value());
  ASSERT_TRUE(sw.try_apply(x, y).has_value());
  for (std::size_t i = 0; i < p.n; ++i) EXPECT_EQ(longer_y[i], y[i]);
  for (std::size_t i = p.n; i < longer_y.size(); ++i) EXPECT_EQ(longer_y[i], 0.0);

  // Buffers too short for an entry are refused, not overrun.
  const auto entries = p.entries(false, 1);
  kelmora::schwarz::multiplicative::SweepBuffers small(p.n, 15, 15);
  CsrUpdater u{p.csr};
  std::vector<double> yy(p.n);
  EXPECT_THROW((void)kelmora::schwarz::multiplicative::apply_subdomain(entries[0], small, yy, u),
               platform::InternalFailure);
  kelmora::schwarz::multiplicative::SweepBuffers fits(p.n, 16, 15);
  EXPECT_TRUE(kelmora::schwarz::multiplicative::apply_subdomain(entries[0], fits, yy, u).has_value());

  using kelmora::schwarz::multiplicative::check_decoded;
  // Both sizes equal to n pass. A mismatched second size fails, and so do both sizes at n - 1.
  EXPECT_TRUE(check_decoded<DenseSolver>(entries, p.n, p.n));
  EXPECT_FALSE(check_decoded<DenseSolver>(entries, p.n, p.n + 1));
  EXPECT_FALSE(check_decoded<DenseSolver>(entries, p.n - 1, p.n - 1));
  // An empty entry list with both sizes zero passes.
  EXPECT_TRUE(check_decoded<DenseSolver>({}, 0, 0));
}

}  // namespace
