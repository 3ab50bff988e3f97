// The factorisation loop and the application of its sequence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/nimbra/builder.hpp"
#include "nimbra/nimbra/decomposition.hpp"
#include "nimbra/graph.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/nimbra/star.hpp"
#include "nimbra/ordering.hpp"
#include "nimbra/sampling.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace {

using nimbra::FactorizationConfig;
using nimbra::csr::OwnedCsr;
using nimbra::nimbra::builder::factorize;
using nimbra::nimbra::builder::Factorization;
using nimbra::nimbra::decomposition::EliminationSequence;

// Symmetric matrix from triplets (both triangles given by the caller).
struct Triplets {
  std::uint32_t n = 0;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows;
  explicit Triplets(std::uint32_t n_) : n(n_), rows(n_) {}
  void add(std::uint32_t i, std::uint32_t j, double v) { rows[i].push_back({j, v}); }
  // Laplacian edge of weight w between i and j.
  void edge(std::uint32_t i, std::uint32_t j, double w) {
    add(i, j, -w);
    add(j, i, -w);
    add(i, i, w);
    add(j, j, w);
  }
  OwnedCsr csr() const {
    std::vector<std::uint32_t> rp{0}, ci;
    std::vector<double> v;
    for (const auto& r : rows) {
      for (const auto& [j, x] : r) {
        ci.push_back(j);
        v.push_back(x);
      }
      rp.push_back(static_cast<std::uint32_t>(ci.size()));
    }
    return *OwnedCsr::create(rp, ci, v, n);
  }
  std::vector<double> apply(const std::vector<double>& x) const {
    std::vector<double> y(n, 0.0);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (const auto& [j, v] : rows[i]) y[i] += v * x[j];
    }
    return y;
  }
};

FactorizationConfig config(std::optional<std::uint32_t> split, std::uint64_t seed = 0) {
  FactorizationConfig c;
  c.split_merge = split;
  c.seed = seed;
  return c;
}

Factorization run(const OwnedCsr& csr, const FactorizationConfig& c) {
  auto f = factorize(csr, c);
  if (!f) ADD_FAILURE() << f.error().to_string();
  return std::move(*f);
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Bitwise equality (NaN entries included).
bool same_sequence(const EliminationSequence& a, const EliminationSequence& b) {
  return same_bits(a.pivots(), b.pivots()) && same_bits(a.colptr(), b.colptr()) &&
         same_bits(a.rowval(), b.rowval()) && same_bits(a.fval(), b.fval()) && same_bits(a.dinv(), b.dinv()) &&
         a.vertex_count() == b.vertex_count();
}

// Rebuilding from the five arrays re-proves every invariant.
void expect_valid(const Factorization& f) {
  const auto& s = f.sequence;
  auto again = EliminationSequence::create(s.pivots(), s.colptr(), s.rowval(), s.fval(), s.dinv(), f.vertex_count);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(same_sequence(*again, s));
  EXPECT_EQ(s.pivots().size(), f.vertex_count >= 2 ? f.vertex_count - 1 : 0);
  EXPECT_EQ(std::set<std::uint32_t>(s.pivots().begin(), s.pivots().end()).size(), s.pivots().size());
}

TEST(NimbraFactorize, VariantsDiffer) {
  // Row 2 has excess -0.5: a ground vertex without edges (diagonal -0.5),
  // popped first; then vertex 2 (ties pop the highest index).
  Triplets t(3);
  t.add(0, 0, 2), t.add(0, 1, -1), t.add(0, 2, -1);
  t.add(1, 0, -1), t.add(1, 1, 2), t.add(1, 2, -1);
  t.add(2, 0, -1), t.add(2, 1, -1), t.add(2, 2, 1.5);
  struct Case {
    std::optional<std::uint32_t> split;
    double f0;
    double dinv;
  };
  for (const Case c : {Case{std::nullopt, 2.0 / 3.0, 3.0}, Case{1U, 0.5, 2.0}}) {
    SCOPED_TRACE(c.split ? "split-merge k=1" : "single-edge");
    const auto f = run(t.csr(), config(c.split));
    EXPECT_EQ(f.vertex_count, 4U);
    const auto& s = f.sequence;
    ASSERT_EQ(s.pivots().size(), 3U);
    EXPECT_EQ(s.pivots()[0], 3U);
    EXPECT_EQ(s.pivots()[1], 2U);
    EXPECT_EQ(s.dinv()[0], -2.0);
    EXPECT_EQ(s.colptr()[1], 0U);
    ASSERT_EQ(s.colptr()[2], 2U);
    EXPECT_EQ(s.rowval()[0], 0U);
    EXPECT_EQ(s.rowval()[1], 1U);
    EXPECT_NEAR(s.fval()[0], c.f0, 1e-15);
    EXPECT_EQ(s.fval()[1], 1.0);
    EXPECT_NEAR(s.dinv()[1], c.dinv, 1e-12);
    expect_valid(f);
  }
}

TEST(NimbraFactorize, TwoByTwoAndTrivialCases) {
  Triplets t(2);
  t.edge(0, 1, 1.0);
  for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1U}, std::optional<std::uint32_t>{2U}}) {
    const auto f = run(t.csr(), config(split));
    EXPECT_EQ(f.vertex_count, 2U);
    EXPECT_EQ(f.sequence.pivots(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(f.sequence.rowval(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(f.sequence.fval(), std::vector<double>{1.0});
    EXPECT_EQ(f.sequence.dinv(), std::vector<double>{1.0});
    std::vector<double> x{3.0, 5.0};
    f.sequence.solve_in_place(x);
    EXPECT_EQ(x, (std::vector<double>{8.0, 13.0}));  // (a + b, a + 2b)
  }
  // One vertex: no column, x unchanged. No rows: nothing at all.
  Triplets one(1);
  one.add(0, 0, 0.0);
  auto f1 = run(one.csr(), config(std::nullopt));
  EXPECT_EQ(f1.vertex_count, 1U);
  EXPECT_TRUE(f1.sequence.pivots().empty());
  std::vector<double> x{4.0};
  f1.sequence.solve_in_place(x);
  EXPECT_EQ(x[0], 4.0);
  auto f0 = run(Triplets(0).csr(), config(2U));
  EXPECT_EQ(f0.vertex_count, 0U);
  EXPECT_EQ(f0.sequence.colptr(), std::vector<std::uint32_t>{0});
}

// Two parallel edges 3-0 and a triangle 0-1-2, all of weight 1. Degrees
// (edge counts) 4, 2, 2, 2; ties pop the highest index.
//   pivot 3: star {0: 2.0} with one duplicate, so key(0) drops by 1 for the
//     duplicate and by 1 for the star entry: 4 -> 2; diag(0) = 4 - 2 = 2;
//     column (0, 1.0), dinv = 1 / diag(3) = 0.5.
//   pivot 0 (the last moved into bucket 2; without the duplicate decrement
//     its key would be 3 and vertex 2 would go next): star {1: 1, 2: 1},
//     f = 1/2, fill 1-2 of weight 2 * (0.5 * 0.5) = 0.5 (one candidate),
//     remaining 0.5 * 1 = 0.5, dinv 2; diag(1) = diag(2) = 2 - 1 + 0.5 = 1.5.
//   pivot 2 (keys of 1 and 2 are back at 2; 2 moved last): star {1: 1 + 0.5},
//     one entry, dinv = 1 / 1.5.
// Split-merge with k = 1 and k = 2 gives the same columns: the excess above
// the cap plays the duplicate's part.
TEST(NimbraFactorize, DuplicateEdgesLowerTheNeighbourKey) {
  Triplets t(4);
  t.edge(3, 0, 1.0);
  t.edge(3, 0, 1.0);
  t.edge(0, 1, 1.0);
  t.edge(1, 2, 1.0);
  t.edge(2, 0, 1.0);
  for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1U}, std::optional<std::uint32_t>{2U}}) {
    SCOPED_TRACE(split ? *split : 0);
    const auto f = run(t.csr(), config(split, 7));
    EXPECT_EQ(f.vertex_count, 4U);
    const auto& s = f.sequence;
    EXPECT_EQ(s.pivots(), (std::vector<std::uint32_t>{3, 0, 2}));
    EXPECT_EQ(s.colptr(), (std::vector<std::uint32_t>{0, 1, 3, 4}));
    EXPECT_EQ(s.rowval(), (std::vector<std::uint32_t>{0, 1, 2, 1}));
    EXPECT_EQ(s.fval(), (std::vector<double>{1.0, 0.5, 1.0, 1.0}));
    EXPECT_EQ(s.dinv(), (std::vector<double>{0.5, 2.0, 1.0 / 1.5}));
  }
}

TEST(NimbraFactorize, IsolatedVertexGetsEmptyColumn) {
  // Rows 0-1 are a Laplacian; vertex 2 has diagonal 2 and only a lower
  // entry, which cancels its excess and makes no edge: no ground vertex.
  Triplets t(3);
  t.edge(0, 1, 1.0);
  t.rows[2] = {{2, 2.0}, {0, -2.0}};
  const auto f = run(t.csr(), config(std::nullopt));
  EXPECT_EQ(f.vertex_count, 3U);
  const auto& s = f.sequence;
  ASSERT_EQ(s.pivots().size(), 2U);
  EXPECT_EQ(s.pivots()[0], 2U);
  EXPECT_EQ(s.colptr()[1], 0U);
  EXPECT_EQ(s.dinv()[0], 0.5);
  std::vector<double> x{1.0, 2.0, 6.0};
  s.solve_in_place(x);
  EXPECT_EQ(x[2], 3.0);  // halved by the forward pass, skipped by the backward pass
  expect_valid(f);
}

TEST(NimbraDecomposition, DinvThresholdAndEmptyColumns) {
  auto s = EliminationSequence::with_capacity(4, 0);
  s.record_empty_column(0, 1e-14);
  s.record_empty_column(1, 1.1e-14);
  s.record_empty_column(2, std::numeric_limits<double>::quiet_NaN());
  s.record_empty_column(3, -4.0);
  EXPECT_EQ(s.dinv()[0], 0.0);
  EXPECT_EQ(s.dinv()[1], 1.0 / 1.1e-14);
  EXPECT_EQ(s.dinv()[2], 0.0);
  EXPECT_EQ(s.dinv()[3], -0.25);
  EXPECT_EQ(s.colptr(), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  std::vector<double> x{2.0, 1.1e-14, 5.0, 8.0};
  s.solve_in_place(x);
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(x[1], 1.0);
  EXPECT_EQ(x[2], 5.0);
  EXPECT_EQ(x[3], -2.0);
  // Recording checks the bound where the column is made.
  nimbra::nimbra::clique_tree::SampledColumn col;
  col.indices = {4};
  col.fractions = {1.0};
  EXPECT_THROW(s.record_column(0, col), platform::InternalFailure);
  EXPECT_THROW(s.record_empty_column(4, 1.0), platform::InternalFailure);
  col.indices = {1};
  col.fractions = {};
  EXPECT_THROW(s.record_column(0, col), platform::InternalFailure);
}

// Random tree: every pivot is a leaf, its star has one entry, no draws; the
// factor is exact and solves L z = b for zero-sum b.
TEST(NimbraFactorize, TreeIsExact) {
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(42);
  const std::uint32_t n = 300;
  Triplets t(n);
  for (std::uint32_t i = 1; i < n; ++i) {
    t.edge(i, static_cast<std::uint32_t>(r.next_u64() % i), 0.1 + 10.0 * r.next_f64());
  }
  std::vector<double> b(n);
  double sum = 0.0;
  for (auto& v : b) sum += (v = r.next_f64() - 0.5);
  for (auto& v : b) v -= sum / n;
  for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1U}, std::optional<std::uint32_t>{2U}}) {
    const auto f = run(t.csr(), config(split, 3));
    ASSERT_EQ(f.vertex_count, n);
    for (std::uint32_t j = 0; j < f.sequence.pivots().size(); ++j) {
      EXPECT_EQ(f.sequence.colptr()[j + 1] - f.sequence.colptr()[j], 1U);
    }
    std::vector<double> z = b;
    f.sequence.solve_in_place(z);
    const auto lz = t.apply(z);
    double err = 0.0, nb = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      err = std::max(err, std::fabs(lz[i] - b[i]));
      nb = std::max(nb, std::fabs(b[i]));
    }
    EXPECT_LE(err, 1e-12 * nb) << (split ? *split : 0);
  }
}

// n x n grid Laplacian plus shift * I.
Triplets grid(std::uint32_t side, double shift) {
  Triplets t(side * side);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t i = y * side + x;
      if (x + 1 < side) t.edge(i, i + 1, 1.0);
      if (y + 1 < side) t.edge(i, i + side, 1.0);
      t.add(i, i, shift);
    }
  }
  return t;
}

// CG iterations to a relative residual of tol; precondition may be empty.
template <class P>
int pcg(const Triplets& a, const std::vector<double>& b, double tol, P&& precondition) {
  const std::size_t n = b.size();
  std::vector<double> x(n, 0.0), r = b, z = r, p, ap;
  precondition(z);
  p = z;
  auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
    return s;
  };
  const double nb = std::sqrt(dot(b, b));
  double rz = dot(r, z);
  for (int it = 1; it <= 5000; ++it) {
    ap = a.apply(p);
    const double alpha = rz / dot(p, ap);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * ap[i];
    }
    if (std::sqrt(dot(r, r)) <= tol * nb) return it;
    z = r;
    precondition(z);
    const double rz_new = dot(r, z);
    const double beta = rz_new / rz;
    rz = rz_new;
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
  }
  return 5000;
}

TEST(NimbraFactorize, PreconditionsGridCg) {
  const std::uint32_t side = 60;
  const Triplets a = grid(side, 1e-3);
  const std::uint32_t n = side * side;
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(8);
  std::vector<double> b(n);
  for (auto& v : b) v = r.next_f64() - 0.5;
  const int plain = pcg(a, b, 1e-8, [](std::vector<double>&) {});
  EXPECT_GT(plain, 150);
  for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2U}}) {
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      const auto f = run(a.csr(), config(split, seed));
      ASSERT_EQ(f.vertex_count, n + 1);  // ground for the shift
      expect_valid(f);
      std::vector<double> work(n + 1);
      // Symmetric application: (b, -sum b) through the factor, then remove
      // the ground's value.
      const int iters = pcg(a, b, 1e-8, [&](std::vector<double>& z) {
        double s = 0.0;
        for (std::uint32_t i = 0; i < n; ++i) s += (work[i] = z[i]);
        work[n] = -s;
        f.sequence.solve_in_place(work);
        for (std::uint32_t i = 0; i < n; ++i) z[i] = work[i] - work[n];
      });
      if (std::getenv("NIMBRA_VERBOSE")) std::printf("pcg split %u seed %llu: %d vs %d\n", split ? *split : 0,
                                                       static_cast<unsigned long long>(seed), iters, plain);
      EXPECT_LE(4 * iters, plain) << "split " << (split ? *split : 0) << " seed " << seed << ": " << iters
                                  << " vs " << plain;
    }
  }
}

// Random sparse matrices with unusual values: NaN, infinities, zeros and
// positive off-diagonals all factorise.
TEST(NimbraFactorize, ValuesNeverFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {nan, inf, -inf, 0.0, -0.0, 3.0, -1e-300, -2.0};
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(77);
  for (int trial = 0; trial < 20; ++trial) {
    const std::uint32_t n = 40;
    Triplets t(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (int k = 0; k < 4; ++k) t.add(i, static_cast<std::uint32_t>(r.next_u64() % n), odd[r.next_u64() % 8]);
    }
    for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3U}}) {
      const auto f = run(t.csr(), config(split, static_cast<std::uint64_t>(trial)));
      expect_valid(f);
      std::vector<double> x(f.vertex_count, 1.0);
      f.sequence.solve_in_place(x);
    }
  }
}

// Random graph with heavy parallel edges: exercises the scatter path, fill
// and key updates.
Triplets random_graph(std::uint32_t n, std::uint64_t seed) {
  nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(seed);
  Triplets t(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 6; ++k) {
      const auto j = static_cast<std::uint32_t>(r.next_u64() % n);
      if (j != i) t.edge(i, j, 0.5 + r.next_f64());
    }
    if (i % 50 == 0) {
      for (std::uint32_t k = 0; k < 40; ++k) t.edge(i, (i + 1 + k % 3) % n, 1.0);
    }
  }
  t.add(0, 0, 1.0);
  return t;
}

TEST(NimbraFactorizeThreads, DeterministicAndShareNothing) {
  const Triplets t = random_graph(2000, 5);
  const OwnedCsr csr = t.csr();
  for (auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2U}}) {
    const auto a = run(csr, config(split, 0));
    const auto b = run(csr, config(split, 0));
    const auto c = run(csr, config(split, 1));
    expect_valid(a);
    EXPECT_TRUE(same_sequence(a.sequence, b.sequence));
    EXPECT_FALSE(same_sequence(a.sequence, c.sequence));
    // Eight factorisations at once, then eight concurrent applications.
    std::vector<std::optional<Factorization>> par(8);
    platform::pool::for_each_index(8, [&](std::size_t i) {
      auto f = factorize(csr, config(split, i % 2));
      if (f) par[i].emplace(std::move(*f));
    });
    std::vector<double> rhs(a.vertex_count);
    for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] = std::sin(static_cast<double>(i));
    std::vector<double> serial = rhs;
    a.sequence.solve_in_place(serial);
    std::vector<std::vector<double>> outs(8, rhs);
    platform::pool::for_each_index(8, [&](std::size_t i) { a.sequence.solve_in_place(outs[i]); });
    for (std::size_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(par[i].has_value());
      EXPECT_TRUE(same_sequence(par[i]->sequence, i % 2 == 0 ? a.sequence : c.sequence));
      EXPECT_EQ(outs[i], serial);
    }
  }
}

// The elimination loop written out step by step over AdjListGraph, the
// plain vector lists with swap-removal: factorize, whatever storage and key
// shortcuts it runs on, must record the same columns bit for bit.
template <nimbra::graph::GraphEdge E>
EliminationSequence reference_factorize(const OwnedCsr& csr, std::uint32_t k, std::uint64_t seed) {
  namespace star = nimbra::nimbra::star;
  constexpr bool kSplit = std::is_same_v<E, nimbra::graph::MultiEdge>;
  auto built = nimbra::graph::AdjListGraph<E>::from_csr(csr, k);
  if (!built) std::abort();
  auto& g = built->graph;
  auto& diag = built->diag;
  const std::uint64_t count = g.vertex_count();
  std::uint64_t total = 0;
  for (const auto d : built->degrees) total += d;
  auto order = *nimbra::ordering::DynamicOrdering::new_with_scale(count, built->degrees, kSplit ? k : 1);
  auto seq = EliminationSequence::with_capacity(count, total);
  std::conditional_t<kSplit, star::Nimbra2DedupWorkspace, star::NimbraDedupWorkspace> ws(count);
  std::conditional_t<kSplit, star::Nimbra2StarBuilder, star::NimbraStarBuilder> sampler(
      nimbra::sampling::Rng::from_seed(seed));
  std::vector<nimbra::graph::LiveNeighbor> raw;
  std::vector<star::DedupStar> merged;
  std::vector<std::uint32_t> mults;
  nimbra::nimbra::clique_tree::SampledColumn column;
  for (std::uint64_t taken = 0; count >= 2 && taken + 1 < count; ++taken) {
    const std::uint32_t v = *order.pop();
    if (g.lists[v].empty()) {
      seq.record_empty_column(v, diag[v]);
      continue;
    }
    g.live_neighbors(v, raw);
    if constexpr (kSplit) {
      ws.dedup(raw, merged, mults, k);
    } else {
      ws.dedup(raw, merged);
    }
    for (const auto& dc : ws.duplicates()) order.dec_n(dc.neighbor, dc.count);
    if (merged.empty()) {
      seq.record_empty_column(v, diag[v]);
      g.eliminate_vertex(v);
      continue;
    }
    if constexpr (kSplit) {
      sampler.sample_column(merged, mults, diag[v], column);
    } else {
      sampler.sample_column(merged, diag[v], column);
    }
    seq.record_column(v, column);
    g.eliminate_vertex(v);
    for (const auto& e : merged) diag[e.neighbor] -= e.weight;
    column.apply_fill_in(g, diag, order);
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if constexpr (kSplit) {
        order.dec_n(merged[i].neighbor, mults[i]);
      } else {
        order.dec(merged[i].neighbor);
      }
    }
  }
  return seq;
}

TEST(NimbraFactorize, MatchesTheLoopOnVectorLists) {
  // Sparse and dense graphs (stars past the scatter and bucket-sort sizes),
  // parallel edges, excess (a ground vertex) and odd values.
  struct Case {
    std::uint32_t n;
    std::uint32_t per_row;
    std::uint64_t seed;
    bool odd;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {Case{2000, 3, 1, false}, Case{300, 60, 2, false}, Case{120, 100, 3, true}}) {
    nimbra::sampling::Rng r = nimbra::sampling::Rng::from_seed(c.seed);
    Triplets t(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) {
      for (std::uint32_t e = 0; e < c.per_row; ++e) {
        const auto j = static_cast<std::uint32_t>(r.next_u64() % c.n);
        const double w = c.odd && e % 17 == 0 ? nan : 1.0 + static_cast<double>(r.next_u64() % 4) * 0.25;
        if (j != i) t.edge(i, j, w);
      }
      if (i % 7 == 0) t.add(i, i, 0.5);
    }
    const OwnedCsr csr = t.csr();
    for (const auto split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1U},
                             std::optional<std::uint32_t>{2U}, std::optional<std::uint32_t>{3U}}) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " split " << (split ? static_cast<int>(*split) : -1));
      const auto f = run(csr, config(split, 9));
      const EliminationSequence want =
          split ? reference_factorize<nimbra::graph::MultiEdge>(csr, *split, 9)
                : reference_factorize<nimbra::graph::Edge>(csr, 1, 9);
      EXPECT_TRUE(same_sequence(f.sequence, want));
      EXPECT_GT(f.sequence.rowval().size(), c.n);
    }
  }
}

TEST(NimbraDecomposition, CorruptSequencesRejected) {
  // A valid base: 3 vertices, two columns.
  const std::vector<std::uint32_t> pivots{0, 1}, colptr{0, 2, 3}, rowval{1, 2, 2};
  const std::vector<double> fval{0.5, 1.0, 1.0}, dinv{1.0, 0.5};
  ASSERT_TRUE(EliminationSequence::create(pivots, colptr, rowval, fval, dinv, 3).has_value());
  struct Case {
    const char* name;
    std::vector<std::uint32_t> p, c, r;
    std::vector<double> f, d;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"colptr too short", pivots, {0, 2}, rowval, fval, dinv, 3},
      {"colptr too long", pivots, {0, 2, 3, 3}, rowval, fval, dinv, 3},
      {"dinv too short", pivots, colptr, rowval, fval, {1.0}, 3},
      {"fval shorter than rowval", pivots, colptr, rowval, {0.5, 1.0}, dinv, 3},
      {"colptr not from 0", pivots, {1, 2, 3}, rowval, fval, dinv, 3},
      {"colptr decreasing", pivots, {0, 3, 2}, rowval, fval, dinv, 3},
      {"colptr past the entries", pivots, {0, 2, 4}, rowval, fval, dinv, 3},
      {"colptr short of the entries", pivots, {0, 1, 2}, rowval, fval, dinv, 3},
      {"pivot out of range", {0, 3}, colptr, rowval, fval, dinv, 3},
      {"row out of range", pivots, colptr, {1, 7, 2}, fval, dinv, 3},
      {"empty colptr", {}, {}, {}, {}, {}, 3},
  };
  for (const auto& c : cases) {
    auto s = EliminationSequence::create(c.p, c.c, c.r, c.f, c.d, c.count);
    EXPECT_FALSE(s.has_value()) << c.name;
  }
  // A last fraction other than 1.0 (uniform fractions) is legitimate.
  auto uniform = EliminationSequence::create({0}, {0, 2}, {1, 2}, {0.5, 0.5}, {0.0}, 3);
  ASSERT_TRUE(uniform.has_value());
  // The one check of the application: x must cover every vertex.
  std::vector<double> shortx(2, 1.0);
  EXPECT_THROW(uniform->solve_in_place(shortx), platform::InternalFailure);
  std::vector<double> x(3, 1.0);
  uniform->solve_in_place(x);
  EXPECT_EQ(x, (std::vector<double>{1.75, 1.5, 1.5}));
  std::vector<double> longer(5, 1.0);
  uniform->solve_in_place(longer);
  EXPECT_EQ(longer[4], 1.0);
}

}  // namespace
