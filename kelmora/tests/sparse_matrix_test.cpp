#include "kelmora/sparse_matrix.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "kelmora/lib.hpp"
#include "platform/failure.hpp"

namespace {

using kelmora::sparse_matrix::SparseMatrix;

static_assert(kelmora::Operator<SparseMatrix>);

struct Csr {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
};

// Random rows of 0..6 entries in no particular column order, with repeated
// columns and explicit zeros; every 7th row is empty. Columns below `cols`.
Csr random_csr(std::uint64_t n, std::uint64_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Csr c;
  c.indptr.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = i % 7 == 3 ? 0 : rng() % 7;
    for (std::uint64_t k = 0; k < len; ++k) {
      c.indices.push_back(static_cast<std::uint32_t>(rng() % cols));
      const double v = k == 2 ? 0.0 : std::ldexp(static_cast<double>(rng() % 2000001) - 1e6, -17);
      c.values.push_back(v);
    }
    c.indptr.push_back(static_cast<std::uint32_t>(c.indices.size()));
  }
  return c;
}

std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> x(n);
  for (double& v : x) v = std::ldexp(static_cast<double>(rng() % 4000001) - 2e6, -13) / 3.0;
  return x;
}

// The plain serial product the matrix must match bit for bit.
std::vector<double> reference(const Csr& c, std::uint64_t n, const std::vector<double>& x, std::size_t ylen) {
  std::vector<double> y(ylen, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::uint32_t k = c.indptr[i]; k < c.indptr[i + 1]; ++k) s += c.values[k] * x[c.indices[k]];
    y[i] = s + y[i];
  }
  return y;
}

void expect_bitwise(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "entry " << i;
  }
}

SparseMatrix make(const Csr& c, std::uint64_t n) {
  auto m = SparseMatrix::create(c.indptr, c.indices, c.values, n);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return std::move(*m);
}

struct ProductCase {
  const char* name;
  std::uint64_t n;
  std::size_t extra_y;  // y entries past n, pre-filled with garbage
};

TEST(SparseMatrix, ProductMatchesSerialLoopBitwise) {
  const ProductCase cases[] = {
      {"empty matrix", 0, 3},  {"one row", 1, 0},          {"y longer", 50, 5},
      {"serial limit", 10000, 0}, {"first parallel size", 10001, 2}, {"several pieces", 3 * 4096 + 17, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Csr c = random_csr(tc.n, tc.n == 0 ? 1 : tc.n, tc.n + 11);
    const SparseMatrix a = make(c, tc.n);
    EXPECT_EQ(a.nrows(), tc.n);
    EXPECT_EQ(a.indptr().size(), tc.n + 1);
    const std::vector<double> x = random_vector(tc.n, 7);
    std::vector<double> y(tc.n + tc.extra_y, std::numeric_limits<double>::quiet_NaN());
    a.matvec(x, y);
    expect_bitwise(y, reference(c, tc.n, x, y.size()));
    // Applying twice to the same y gives the same bits (y is cleared first).
    a.apply(x, y);
    expect_bitwise(y, reference(c, tc.n, x, y.size()));
  }
}

TEST(SparseMatrix, SpecialValuesMatchSerialLoopBitwise) {
  // Signed zeros, infinities and NaN in x and in the values: short and long
  // rows must keep the bits of the plain loop.
  const std::uint64_t n = 2000;
  Csr c = random_csr(n, n, 13);
  for (std::size_t k = 0; k < c.values.size(); k += 9) c.values[k] = -0.0;
  std::vector<double> x = random_vector(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 5 == 0) x[i] = -0.0;
    if (i % 37 == 0) x[i] = -std::numeric_limits<double>::infinity();
    if (i % 101 == 0) x[i] = std::numeric_limits<double>::quiet_NaN();
  }
  const SparseMatrix a = make(c, n);
  std::vector<double> y(n);
  a.matvec(x, y);
  expect_bitwise(y, reference(c, n, x, n));
  for (std::size_t i = 0; i < n; ++i) {
    if (c.indptr[i] == c.indptr[i + 1]) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(y[i]), 0u) << i;
    }
  }
}

TEST(SparseMatrix, EmptyRowsAndExplicitZerosGiveZero) {
  // Row 0 empty, row 1 holds only explicit zeros, row 2 repeats a column.
  auto a = SparseMatrix::create({0, 0, 2, 4}, {2, 0, 1, 1}, {0.0, 0.0, 1.5, 2.0}, 3);
  ASSERT_TRUE(a.has_value());
  std::vector<double> y(3, 9.0);
  a->matvec(std::vector<double>{1.0, 2.0, 3.0}, y);
  EXPECT_EQ(y, (std::vector<double>{0.0, 0.0, 7.0}));
}

TEST(SparseMatrix, ShortYIsClearedThenFails) {
  const Csr c = random_csr(20000, 20000, 3);
  const SparseMatrix a = make(c, 20000);
  const std::vector<double> x(20000, 1.0);
  std::vector<double> y(19999, 5.0);
  EXPECT_THROW(a.matvec(x, y), platform::InternalFailure);
  for (double v : y) ASSERT_EQ(v, 0.0);
}

TEST(SparseMatrix, ShortXIsAcceptedWhileEveryColumnIsCovered) {
  // 6 rows whose columns never exceed 3: an x of 4 entries suffices.
  const Csr c = random_csr(6, 4, 5);
  const SparseMatrix a = make(c, 6);
  const std::vector<double> x = random_vector(4, 1);
  std::vector<double> y(6);
  a.matvec(x, y);
  std::vector<double> padded = x;
  padded.resize(6, 0.0);
  expect_bitwise(y, reference(c, 6, padded, 6));

  auto b = SparseMatrix::create({0, 1, 2}, {0, 1}, {1.0, 1.0}, 2);
  ASSERT_TRUE(b.has_value());
  std::vector<double> y2(2);
  EXPECT_THROW(b->matvec(std::vector<double>{1.0}, y2), platform::InternalFailure);
  EXPECT_THROW(b->matvec(std::vector<double>{}, y2), platform::InternalFailure);
}

TEST(SparseMatrix, RefusesBrokenStructures) {
  struct Bad {
    const char* name;
    std::vector<std::uint32_t> indptr, indices;
    std::vector<double> values;
    std::uint64_t n;
  };
  const Bad cases[] = {
      {"no pointers", {}, {}, {}, 0},
      {"too few pointers", {0, 1}, {0}, {1.0}, 2},
      {"too many pointers", {0, 1, 1, 1}, {0}, {1.0}, 2},
      {"pointer count wraps", {0}, {}, {}, std::numeric_limits<std::uint64_t>::max()},
      {"first pointer not 0", {1, 1, 2}, {0, 1}, {1.0, 1.0}, 2},
      {"decreasing", {0, 2, 1, 2}, {0, 1}, {1.0, 1.0}, 3},
      {"last pointer past indices", {0, 1, 3}, {0, 1}, {1.0, 1.0, 1.0}, 2},
      {"last pointer short of indices", {0, 1, 1}, {0, 1}, {1.0, 1.0}, 2},
      {"values count differs", {0, 1, 2}, {0, 1}, {1.0}, 2},
      {"column equal to n", {0, 1, 2}, {0, 2}, {1.0, 1.0}, 2},
      {"column far out", {0, 1}, {0xffffffffu}, {1.0}, 1},
  };
  for (const auto& tc : cases) {
    auto m = SparseMatrix::create(tc.indptr, tc.indices, tc.values, tc.n);
    EXPECT_FALSE(m.has_value()) << tc.name;
    if (!m) {
      EXPECT_FALSE(m.error().empty()) << tc.name;
    }
  }
  // n = 0 with the one pointer 0 is a valid empty matrix.
  auto empty = SparseMatrix::create({0}, {}, {}, 0);
  ASSERT_TRUE(empty.has_value());
  std::vector<double> y(2, 1.0);
  empty->matvec(std::vector<double>{}, y);
  EXPECT_EQ(y, (std::vector<double>{0.0, 0.0}));
}

TEST(IdentityOperator, CopiesAndRefusesUnequalLengths) {
  const kelmora::IdentityOperator id(3);
  std::vector<double> y(3, 0.0);
  id.apply(std::vector<double>{1.5, -0.0, 2.0}, y);
  EXPECT_EQ(y, (std::vector<double>{1.5, -0.0, 2.0}));
  EXPECT_TRUE(std::signbit(y[1]));
  // y is a window on a larger buffer, so a copy that ignored the lengths
  // would land in owned memory and show here instead of corrupting the heap.
  std::vector<double> buf(8, 7.0);
  const std::span<double> y3(buf.data(), 3);
  EXPECT_THROW(id.apply(std::vector<double>(5, 1.0), y3), platform::InternalFailure);
  EXPECT_THROW(id.apply(std::vector<double>(2, 1.0), y3), platform::InternalFailure);
  EXPECT_EQ(buf, std::vector<double>(8, 7.0));
}

// Runs again with the pool at one and at four threads.
TEST(SparseMatrixThreads, PooledProductMatchesSerialLoop) {
  const std::uint64_t n = 50000;
  const Csr c = random_csr(n, n, 21);
  const SparseMatrix a = make(c, n);
  const std::vector<double> x = random_vector(n, 8);
  std::vector<double> y(n);
  for (int rep = 0; rep < 3; ++rep) {
    a.matvec(x, y);
    expect_bitwise(y, reference(c, n, x, n));
  }
}

}  // namespace
