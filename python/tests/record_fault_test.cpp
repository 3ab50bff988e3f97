// The record writer under memory exhaustion: every allocation of an encode is
// made to fail in turn, and after each failed encode the multiplicative
// preconditioner still applies (its locks are not poisoned) and still writes
// the same record. (No interpreter: the writer runs on the C++ side alone.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "precond_record.hpp"
#include "tesmar/solver.hpp"

namespace {

// Allocations of this thread left before one fails; negative: none fails.
thread_local long allocations_left = -1;

void* allocate(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The replaceable global allocation functions of this test executable.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace _tesmar;
using tesmar::observation::FactorMajorStore;
using tesmar::solver::PreconditionerConfig;
using CoreSolver = tesmar::solver::Solver<FactorMajorStore>;

FePreconditioner multiplicative(std::vector<std::uint32_t> levels, std::uint64_t n) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint32_t>> factors;
  for (const std::uint32_t l : levels) {
    std::vector<std::uint32_t> codes(n);
    for (std::uint64_t i = 0; i < n; ++i) codes[i] = i < l ? static_cast<std::uint32_t>(i) : rng() % l;
    factors.push_back(std::move(codes));
  }
  auto design = CoreSolver::Design::create(std::move(*FactorMajorStore::create(std::move(factors), std::nullopt, n)));
  tesmar::solver::SolverParams params;
  params.method = tesmar::solver::KrylovMethod{tesmar::solver::KrylovMethod::GMRES{30}};
  const PreconditionerConfig config{PreconditionerConfig::Multiplicative{tesmar::solver::LocalSolverConfig{}}};
  auto solver = CoreSolver::create(std::move(*design), params, config);
  EXPECT_TRUE(solver.has_value());
  return solver->preconditioner()->clone();
}

std::vector<double> applied(const FePreconditioner& p) {
  std::vector<double> x(p.nrows()), y(p.nrows(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + static_cast<double>(i % 7);
  p.apply(x, y);
  return y;
}

TEST(RecordFault, FailedEncodeLeavesThePreconditionerUsable) {
  const FePreconditioner p = multiplicative({40, 25, 6}, 400);
  ASSERT_FALSE(p.is_additive());
  const auto reference = write_preconditioner(p);
  ASSERT_TRUE(reference.has_value());
  const std::vector<double> y = applied(p);
  for (const double v : y) ASSERT_FALSE(std::isnan(v));

  int failures = 0;
  for (long k = 0;; ++k) {
    allocations_left = k;
    bool failed = false;
    try {
      auto bytes = write_preconditioner(p);
      allocations_left = -1;
      ASSERT_TRUE(bytes.has_value()) << "allocation " << k;
      EXPECT_EQ(*bytes, *reference);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocations_left = -1;
    if (!failed) break;
    ++failures;
    // Same bits as before the failure: a sequential sweep, nothing poisoned.
    EXPECT_EQ(applied(p), y) << "after a failure at allocation " << k;
    auto again = write_preconditioner(p);
    ASSERT_TRUE(again.has_value()) << "after a failure at allocation " << k;
    EXPECT_EQ(*again, *reference);
  }
  EXPECT_GT(failures, 2);
}

}  // namespace
