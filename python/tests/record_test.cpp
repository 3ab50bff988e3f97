// The preconditioner record between the decoder and the core: records of
// built preconditioners round-trip through the core unchanged, and every
// mutated record the decoder accepts is rebuilt by the core and applied.
// (No interpreter: these run on the C++ side alone.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "precond_record.hpp"
#include "record.hpp"
#include "tesmar/solver.hpp"

namespace {

using namespace _tesmar;
using tesmar::observation::FactorMajorStore;
using tesmar::solver::PreconditionerConfig;
using tesmar::solver::SolverParams;
using CoreSolver = tesmar::solver::Solver<FactorMajorStore>;

// Builds a solver over random factor codes and returns a clone of its preconditioner. For a factor
// with l levels, observations below l get codes 0 to l-1, so every level appears when n >= l; the
// rest get rng() % l. For example, levels {6, 5, 3} with n 30 give three columns of 30 codes.
// Multiplicative selects GMRES(30) with a multiplicative config; otherwise the config is additive
// with Auto reduction.
FePreconditioner build(std::vector<std::uint32_t> levels, std::uint64_t n, bool multiplicative,
                       std::uint64_t dense_threshold, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint32_t>> factors;
  for (const std::uint32_t l : levels) {
    std::vector<std::uint32_t> codes(n);
    for (std::uint64_t i = 0; i < n; ++i) codes[i] = i < l ? static_cast<std::uint32_t>(i) : rng() % l;
    factors.push_back(std::move(codes));
  }
  auto store = FactorMajorStore::create(std::move(factors), std::nullopt, n);
  auto design = CoreSolver::Design::create(std::move(*store));
  SolverParams params;
  if (multiplicative) params.method = tesmar::solver::KrylovMethod{tesmar::solver::KrylovMethod::GMRES{30}};
  tesmar::solver::LocalSolverConfig local;
  local.dense_threshold = dense_threshold;
  local.split_merge = 2;
  PreconditionerConfig config = multiplicative ? PreconditionerConfig{PreconditionerConfig::Multiplicative{local}}
                                               : PreconditionerConfig{PreconditionerConfig::Additive{
                                                     local, tesmar::solver::ReductionStrategy::Auto}};
  auto solver = CoreSolver::create(std::move(*design), params, config);
  EXPECT_TRUE(solver.has_value());
  return solver->preconditioner()->clone();
}

// There are two additive and two multiplicative sources, each pair with dense_threshold 100 and 0,
// and with distinct seeds so their codes differ.
std::vector<FePreconditioner> sources() {
  std::vector<FePreconditioner> out;
  out.push_back(build({6, 5, 3}, 30, false, 100, 1));
  out.push_back(build({7, 6}, 40, false, 0, 2));
  out.push_back(build({5, 4, 3}, 24, true, 100, 3));
  out.push_back(build({6, 6}, 36, true, 0, 4));
  return out;
}

// Applies p to the fixed input x[i] = sin(i + 0.5) with y starting at zero, so two preconditioners
// can be compared entry by entry.
std::vector<double> apply(const FePreconditioner& p) {
  std::vector<double> x(p.nrows()), y(p.nrows(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i) + 0.5);
  p.apply(x, y);
  return y;
}

TEST(Record, BuiltPreconditionersRoundTripThroughTheCore) {
  for (const FePreconditioner& p : sources()) {
    auto bytes = write_preconditioner(p);
    ASSERT_TRUE(bytes.has_value());
    record::Record rec;
    ASSERT_EQ(record::decode(*bytes, rec), record::Failure::None);
    // Re-encoding the decoded record must give back the writer's bytes exactly.
    EXPECT_EQ(record::encode(rec), *bytes);
    auto back = read_preconditioner(std::move(rec));
    ASSERT_TRUE(back.has_value());
    // The rebuilt preconditioner must also write the same bytes as the original.
    EXPECT_EQ(write_preconditioner(*back), bytes);
    EXPECT_EQ(back->n_subdomains(), p.n_subdomains());
    const auto a = apply(p);
    const auto b = apply(*back);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Additive results may differ by up to 1e-12; multiplicative ones must match exactly.
      if (p.is_additive()) {
        EXPECT_NEAR(a[i], b[i], 1e-12);
      } else {
        EXPECT_EQ(a[i], b[i]);  // sequential sweep: the same bits
      }
    }
  }
}

// Each of the 4000 rounds takes seed round % 4 and applies 1 to 3 random edits.
TEST(Record, AcceptedMutationsAreRebuiltAndApplied) {
  std::vector<record::Bytes> seeds;
  for (const FePreconditioner& p : sources()) seeds.push_back(*write_preconditioner(p));
  std::mt19937_64 rng(77);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    record::Bytes data = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !data.empty(); ++k) {
      const std::size_t at = rng() % data.size();
      // The edits either replace a byte, flip one bit, erase 1 to 8 bytes clamped at the end, or
      // insert a random byte. For example, at = size - 2 with rng() % 8 == 5 erases up to
      // min(size, at + 6) = size, which is 2 bytes.
      switch (rng() % 4) {
        case 0: data[at] = static_cast<std::byte>(rng()); break;
        case 1: data[at] ^= static_cast<std::byte>(1u << (rng() % 8)); break;
        case 2: data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 1 + rng() % 8)));
                break;
        default: data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::byte>(rng())); break;
      }
    }
    record::Record rec;
    // Rejected inputs are skipped; only records the decoder accepts must rebuild.
    if (record::decode(data, rec) != record::Failure::None) continue;
    ++accepted;
    // The re-encoding is taken before rec is moved away. The rebuilt preconditioner must write it,
    // not the mutated input, which may differ from it.
    const record::Bytes canonical = record::encode(rec);
    auto p = read_preconditioner(std::move(rec));
    // The decoder proves what the core's constructors check: they agree.
    ASSERT_TRUE(p.has_value()) << "round " << round;
    EXPECT_EQ(write_preconditioner(*p), canonical);
    // Applying is limited to a million rows to bound the work for records that decode to large
    // sizes.
    if (p->nrows() <= 1000000) {
      const auto y = apply(*p);
      EXPECT_EQ(y.size(), p->nrows());
    }
  }
  // At least one mutation must be accepted, so the checks above ran.
  EXPECT_GT(accepted, 0);
}

}  // namespace
