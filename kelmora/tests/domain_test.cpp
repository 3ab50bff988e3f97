/*
 * Tests for subdomain cores and entries. SubdomainCore is checked for three things: its
 * weight-count rules, its index bound, and how its weights scale gather, scatter_add and
 * atomic_scatter_add, where atomic cells are doubles held as 64-bit patterns. Indices past the
 * global vector must raise platform::InternalFailure before anything is written. SubdomainEntry
 * pairs a core with a solver and is checked for the order of its size checks and for the list
 * helpers. FakeSolver and FakeUpdater are the smallest types that meet the LocalSolver and
 * ResidualUpdater concepts, so only the reported sizes matter.
 */
#include "kelmora/domain.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kelmora/local_solve.hpp"
#include "platform/failure.hpp"

namespace {

using kelmora::domain::AbsentWeights;
using kelmora::domain::SubdomainCore;
using kelmora::error::SubdomainEntryBuildError;

// Meets kelmora::LocalSolver with no real work: n and scratch set what n_local and scratch_size
// report, and solve_local always succeeds, so entry tests control only the sizes.
struct FakeSolver {
  std::uint64_t n = 0;
  std::uint64_t scratch = 0;
  std::uint64_t n_local() const { return n; }
  std::uint64_t scratch_size() const { return scratch; }
  std::expected<void, kelmora::error::LocalSolveError> solve_local(std::span<double>, std::span<double>, bool) const {
    return {};
  }
};
static_assert(kelmora::LocalSolver<FakeSolver>);

struct FakeUpdater {
  void update(std::span<double>, std::span<const std::uint32_t>, std::span<const double>) {}
};
static_assert(kelmora::ResidualUpdater<FakeUpdater>);
// A type with only update meets ResidualUpdater but not LocalSolver, so the two concepts can be
// told apart.
static_assert(!kelmora::LocalSolver<FakeUpdater>);

// Builds a core for tests whose inputs are valid, and records a test failure through EXPECT_TRUE
// if creation is rejected.
SubdomainCore core(std::vector<std::uint32_t> idx, std::optional<std::vector<double>> w = std::nullopt) {
  auto c = SubdomainCore::create(std::move(idx), std::move(w));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SubdomainCore, WeightCountIsChecked) {
  auto bad = SubdomainCore::create({1, 2, 3, 4, 5}, std::vector<double>(4, 1.0));
  ASSERT_FALSE(bad.has_value());
  // std::get throws if the error holds another alternative, so this line also checks which kind of
  // error was returned.
  const auto& e = std::get<kelmora::error::SubdomainCoreBuildError::PartitionWeightLengthMismatch>(bad.error().kind);
  EXPECT_EQ(e.index_count, 5u);
  EXPECT_EQ(e.weight_count, 4u);
  EXPECT_EQ(bad.error().debug_string(), "PartitionWeightLengthMismatch { index_count: 5, weight_count: 4 }");

  EXPECT_TRUE(SubdomainCore::create({1, 2, 3, 4, 5}, std::vector<double>(5, 1.0)).has_value());
  auto none = SubdomainCore::create({1, 2, 3, 4, 5});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_weights());
  // With no weights, weight_count still reports the index count, 5, stored as AbsentWeights{5}.
  EXPECT_EQ(none->weight_count(), 5u);
  EXPECT_EQ(std::get<AbsentWeights>(none->weights()).count, 5u);

  // The stored form: an absent case must carry the index count.
  auto absent_bad = SubdomainCore::from_parts({7, 8}, AbsentWeights{3});
  // from_parts checks AbsentWeights against the index count just as create checks a weight vector:
  // 2 indices against 3 gives the same mismatch message.
  ASSERT_FALSE(absent_bad.has_value());
  EXPECT_EQ(absent_bad.error().debug_string(), "PartitionWeightLengthMismatch { index_count: 2, weight_count: 3 }");
  EXPECT_TRUE(SubdomainCore::from_parts({7, 8}, AbsentWeights{2}).has_value());
}

TEST(SubdomainCore, IndexBound) {
  EXPECT_EQ(core({}).index_bound(), 0u);
  // The bound is the largest index plus one: {3, 9, 0} gives 10, and an empty core gives 0.
  EXPECT_EQ(core({3, 9, 0}).index_bound(), 10u);
  // 4294967295 + 1 is computed in 64 bits, so the bound is 2^32 rather than wrapping to 0.
  EXPECT_EQ(core({4294967295u}).index_bound(), 4294967296ull);
  EXPECT_TRUE(core({3, 9, 0}).indices_below(10));
  // Index 9 is present, so a bound of 9 fails.
  EXPECT_FALSE(core({3, 9, 0}).indices_below(9));
}

TEST(SubdomainCore, GatherAndScatter) {
  const std::vector<double> global = {10, 11, 12, 13, 14, 15};
  struct Case {
    std::optional<std::vector<double>> weights;
    double scale;
  };
  // The first case has no weights (scale 1). The second has every weight at 0.5, which halves each
  // gathered and each scattered value, so weights must be applied in both directions.
  for (const Case& c : {Case{std::nullopt, 1.0}, Case{std::vector<double>(3, 0.5), 0.5}}) {
    const SubdomainCore sc = core({4, 0, 2}, c.weights);
    std::vector<double> local(3, -1.0);
    sc.gather(global, local);
    // local[k] = weight * global[idx[k]]: the indices {4, 0, 2} pick 14, 10 and 12.
    EXPECT_EQ(local, (std::vector<double>{14 * c.scale, 10 * c.scale, 12 * c.scale}));

    // A shorter local slice fills only the slice.
    std::vector<double> shorter(2, -1.0);
    sc.gather(global, shorter);
    EXPECT_EQ(shorter, (std::vector<double>{14 * c.scale, 10 * c.scale}));

    std::vector<double> y = {1, 1, 1, 1, 1, 1};
    sc.scatter_add(std::vector<double>{2, 4, 8}, y);
    // Each local[k] times its weight is added into y[idx[k]]: 2 lands in slot 4, 4 in slot 0 and 8
    // in slot 2.
    EXPECT_EQ(y, (std::vector<double>{1 + 4 * c.scale, 1, 1 + 8 * c.scale, 1, 1 + 2 * c.scale, 1}));

    // Atomic cells give the same bits as the plain scatter.
    std::vector<std::uint64_t> cells(6);
    // Each cell starts as the bit pattern of 1.0, the same starting value as y.
    for (std::size_t i = 0; i < 6; ++i) cells[i] = std::bit_cast<std::uint64_t>(1.0);
    sc.atomic_scatter_add(std::vector<double>{2, 4, 8}, cells);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<double>(cells[i]), y[i]) << i;
  }
}

TEST(SubdomainCore, AtomicScatterMatchesPlainOnAwkwardValues) {
  // A weight of 1/sqrt(2) makes every product inexact, so both scatters must round the same way.
  // Index 0 appears twice, so cell 0 takes two additions. The -0.0 and 1e300 entries probe the
  // sign of zero and large magnitudes.
  const double w = 1.0 / std::sqrt(2.0);
  const SubdomainCore sc = core({0, 1, 2, 0}, std::vector<double>{w, w, w, w});
  const std::vector<double> local = {0.1, -0.0, 1e300, 0.3};
  std::vector<double> y = {-0.0, 3.0, 1e300, 0.0};
  std::vector<std::uint64_t> cells(4);
  for (std::size_t i = 0; i < 4; ++i) cells[i] = std::bit_cast<std::uint64_t>(y[i]);
  sc.scatter_add(local, y);
  sc.atomic_scatter_add(local, cells);
  // The bit patterns are compared, so a +0.0 against -0.0 difference would also fail here.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cells[i], std::bit_cast<std::uint64_t>(y[i])) << i;

  // A NaN cell does not stall the loop.
  std::vector<std::uint64_t> nan_cells(4, 0x7FF8000000000000ull);
  // NaN plus any value stays NaN, so cell 0 must still hold a NaN after its two additions.
  sc.atomic_scatter_add(local, nan_cells);
  EXPECT_TRUE(std::isnan(std::bit_cast<double>(nan_cells[0])));
}

TEST(SubdomainCore, IndexBeyondGlobalIsInternalFailure) {
  // Index 5 is one past the end of a five-entry global vector.
  const SubdomainCore sc = core({0, 5});
  std::vector<double> global(5, 1.0);
  std::vector<double> local(2);
  std::vector<std::uint64_t> cells(5);
  EXPECT_THROW(sc.gather(global, local), platform::InternalFailure);
  EXPECT_THROW(sc.scatter_add(local, global), platform::InternalFailure);
  EXPECT_THROW(sc.atomic_scatter_add(local, cells), platform::InternalFailure);
  // The first index, 0, is in range, yet global is unchanged after the throw, so the bound is
  // checked before anything is written.
  EXPECT_EQ(global, std::vector<double>(5, 1.0));
  // An empty core touches nothing, even an empty global vector.
  core({}).gather(std::vector<double>{}, local);
}

TEST(SubdomainEntry, ChecksInOrder) {
  using Entry = kelmora::local_solve::SubdomainEntry<FakeSolver>;
  auto six = [] { return core({0, 1, 2, 3, 4, 5}); };

  // n_local 7 for 6 indices: the index count is checked before the scratch.
  auto a = Entry::create(six(), FakeSolver{7, 0});
  // The core has 6 indices and the solver reports n_local 7; the scratch of 0 would also fail, but
  // the index mismatch is what gets reported.
  ASSERT_FALSE(a.has_value());
  const auto& m = std::get<SubdomainEntryBuildError::IndexCountMismatch>(a.error().kind);
  EXPECT_EQ(m.index_count, 6u);
  EXPECT_EQ(m.n_local, 7u);
  EXPECT_EQ(a.error().to_string(), "index count (6) does not match solver n_local (7)");

  // A scratch size that wrapped around.
  auto b = Entry::create(six(), FakeSolver{6, 6 + UINT64_MAX});
  ASSERT_FALSE(b.has_value());
  const auto& s = std::get<SubdomainEntryBuildError::ScratchTooSmall>(b.error().kind);
  EXPECT_EQ(s.scratch_size, 5u);
  EXPECT_EQ(s.required, 6u);
  EXPECT_EQ(b.error().to_string(), "scratch size (5) is smaller than required minimum (6)");

  // A scratch exactly equal to the requirement is accepted, so the minimum is inclusive.
  auto ok = Entry::create(six(), FakeSolver{6, 6});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->core().index_count(), 6u);
  EXPECT_EQ(ok->solver().scratch_size(), 6u);
}

TEST(SubdomainEntry, ListHelpers) {
  using Entry = kelmora::local_solve::SubdomainEntry<FakeSolver>;
  std::vector<Entry> list;
  // For an empty list the largest scratch is 0, and indices_below(0) holds because no index
  // exists.
  EXPECT_EQ(kelmora::local_solve::max_scratch_size<FakeSolver>(list), 0u);
  EXPECT_TRUE(kelmora::local_solve::indices_below<FakeSolver>(list, 0));
  list.push_back(*Entry::create(core({0, 9}), FakeSolver{2, 5}));
  list.push_back(*Entry::create(core({3, 4, 1}), FakeSolver{3, 3}));
  // The result is the maximum over entries: scratch 5 and 3 give 5, and index counts 2 and 3 give
  // 3. The largest index is 9, so a bound of 10 passes and 9 fails.
  EXPECT_EQ(kelmora::local_solve::max_scratch_size<FakeSolver>(list), 5u);
  EXPECT_EQ(kelmora::local_solve::max_index_count<FakeSolver>(list), 3u);
  EXPECT_TRUE(kelmora::local_solve::indices_below<FakeSolver>(list, 10));
  EXPECT_FALSE(kelmora::local_solve::indices_below<FakeSolver>(list, 9));
}

}  // namespace
