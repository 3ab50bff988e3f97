// CSR checks, their order and the error messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "nimbra/csr.hpp"
#include "nimbra/lib.hpp"
#include "nimbra/nimbra/builder.hpp"

namespace {

using nimbra::CsrError;
using Kind = nimbra::CsrError::Kind;

// One input for both validate_csr and OwnedCsr::create, with the expected message.
struct CsrCase {
  const char* name;
  std::vector<std::uint32_t> row_ptrs;
  std::vector<std::uint32_t> cols;
  std::vector<double> vals;
  // n is given apart from row_ptrs, so that the length check against n + 1 can be exercised.
  std::uint64_t n;
  const char* message;  // nullptr: passes
};

// Most failing cases pair the reported defect with one that only a later check would catch. The
// checks run in this order: row_ptrs length, col/value lengths, row_ptrs[0], row_ptrs[n],
// monotonicity, column bounds.
TEST(NimbraCsrValidate, ChecksInOrderFirstFailureWins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In "n = 0 with entries", {2} has the right length and cols and values match, so the start
  // check is the first to fail.
  const std::vector<CsrCase> cases = {
      {"empty matrix", {0}, {}, {}, 0, nullptr},
      {"values never inspected", {0, 2, 3}, {0, 1, 1}, {nan, 5.0, -1e300}, 2, nullptr},
      {"row_ptrs length", {0, 1}, {0}, {1.0}, 2, "row_ptrs length != n + 1 (expected 3, got 2)"},
      {"row_ptrs length before everything else", {7, 1}, {9}, {}, 2,
       "row_ptrs length != n + 1 (expected 3, got 2)"},
      {"length mismatch", {0, 1, 2}, {0, 1}, {1.0}, 2, "col_indices and values have different lengths (2 != 1)"},
      {"length mismatch before start", {3, 1, 2}, {0, 1}, {1.0}, 2,
       "col_indices and values have different lengths (2 != 1)"},
      {"start", {1, 1, 2}, {0, 1}, {1.0, 1.0}, 2, "row_ptrs[0] must be 0 (got 1)"},
      {"start before end", {1, 1, 5}, {0, 1}, {1.0, 1.0}, 2, "row_ptrs[0] must be 0 (got 1)"},
      {"end", {0, 1, 3}, {0, 1}, {1.0, 1.0}, 2, "row_ptrs[n] must equal nnz (3 != 2)"},
      {"end before decreasing", {0, 5, 3}, {0, 1}, {1.0, 1.0}, 2, "row_ptrs[n] must equal nnz (3 != 2)"},
      {"decreasing", {0, 2, 1, 3}, {0, 1, 2}, {1.0, 1.0, 1.0}, 3, "row_ptrs is not non-decreasing at row 1: 2 > 1"},
      {"decreasing before column", {0, 2, 1, 3}, {0, 9, 2}, {1.0, 1.0, 1.0}, 3,
       "row_ptrs is not non-decreasing at row 1: 2 > 1"},
      {"column", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 5}, {1.0, 1.0, 1.0, 1.0, 1.0}, 5,
       "column index out of bounds at position 4: 5 >= 5"},
      {"first bad column", {0, 2}, {3, 1}, {1.0, 1.0}, 1, "column index out of bounds at position 0: 3 >= 1"},
      {"n = 0 with entries", {2}, {0, 0}, {1.0, 1.0}, 0, "row_ptrs[0] must be 0 (got 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points run on every case: create must accept exactly what validate_csr accepts.
    auto r = nimbra::csr::validate_csr(c.row_ptrs, c.cols, c.vals, c.n);
    auto owned = nimbra::csr::OwnedCsr::create(c.row_ptrs, c.cols, c.vals, c.n);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value());
      ASSERT_TRUE(owned.has_value());
      EXPECT_EQ(owned->n(), c.n);
      EXPECT_EQ(owned->row_ptrs(), c.row_ptrs);
      EXPECT_EQ(owned->col_indices(), c.cols);
      // Values are compared only by count, because a NaN never compares equal to itself.
      EXPECT_EQ(owned->values().size(), c.vals.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.message);
      ASSERT_FALSE(owned.has_value());
      // create reports the validator's message behind the "invalid CSR matrix: " prefix.
      EXPECT_EQ(owned.error().to_string(), std::string("invalid CSR matrix: ") + c.message);
    }
  }
}

// The largest n: n + 1 wraps to 0 in u64, so a naive length check accepts an
// empty row_ptrs and the start check reads past it.
TEST(NimbraCsrValidate, LengthCheckDoesNotWrap) {
  const std::uint64_t n = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint32_t> none;
  auto r = nimbra::csr::validate_csr(none, none, {}, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::RowPtrsLength);
  // The expected count is 2^64, so the message computes n + 1 without wrapping.
  EXPECT_EQ(r.error().to_string(), "row_ptrs length != n + 1 (expected 18446744073709551616, got 0)");
  std::vector<std::uint32_t> one{0};
  // A one-element row_ptrs is still refused when n is the largest u64.
  EXPECT_FALSE(nimbra::csr::validate_csr(one, none, {}, n).has_value());
  EXPECT_FALSE(nimbra::csr::OwnedCsr::create(none, none, {}, n).has_value());
}

// An OwnedCsr exists only through the checks: no public way around them.
static_assert(!std::is_default_constructible_v<nimbra::csr::OwnedCsr>);
static_assert(!std::is_constructible_v<nimbra::csr::OwnedCsr, std::vector<std::uint32_t>, std::vector<std::uint32_t>,
                                       std::vector<double>, std::uint64_t>);

TEST(NimbraCsrValidate, CastSliceCopies) {
  const auto failure = CsrError::make(Kind::RowPtrExceedsU32);
  // Empty input yields an empty vector rather than the given failure.
  auto empty = nimbra::csr::cast_slice({}, failure);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::vector<std::uint32_t> src{4, 0, 4294967295U};
  auto copy = nimbra::csr::cast_slice(src, failure);
  ASSERT_TRUE(copy.has_value());
  // Values up to u32 max come through unchanged.
  EXPECT_EQ(*copy, src);
}

TEST(NimbraErrors, MessageTable) {
  struct Row {
    CsrError e;
    const char* text;
  };
  // Each row's arguments are the numbers its message shows; RowPtrsLength takes n and prints n + 1
  // (4 becomes 5).
  const Row rows[] = {
      {CsrError::make(Kind::RowPtrsLength, 4, 2), "row_ptrs length != n + 1 (expected 5, got 2)"},
      {CsrError::make(Kind::LengthMismatch, 3, 4), "col_indices and values have different lengths (3 != 4)"},
      {CsrError::make(Kind::RowPtrUnrepresentable, 7), "row_ptr value at position 7 cannot be represented as usize"},
      {CsrError::make(Kind::ColIndexUnrepresentable, 8), "column index at position 8 cannot be represented as usize"},
      {CsrError::make(Kind::RowPtrsStart, 1), "row_ptrs[0] must be 0 (got 1)"},
      {CsrError::make(Kind::RowPtrsEnd, 5, 6), "row_ptrs[n] must equal nnz (5 != 6)"},
      {CsrError::make(Kind::RowPtrsDecreasing, 1, 2, 1), "row_ptrs is not non-decreasing at row 1: 2 > 1"},
      {CsrError::make(Kind::ColumnOutOfBounds, 4, 5, 5), "column index out of bounds at position 4: 5 >= 5"},
      {CsrError::make(Kind::RowOutOfBounds, 9, 3), "row index out of bounds: 9 >= 3"},
      {CsrError::make(Kind::RowPtrExceedsU32), "row_ptr exceeds u32::MAX"},
      {CsrError::make(Kind::ColIndexExceedsU32), "col_index exceeds u32::MAX"},
      {CsrError::make(Kind::DimensionExceedsTarget, 11), "n exceeds target index type (n=11)"},
      {CsrError::make(Kind::DimensionExceedsU32, 4294967296ULL), "n exceeds u32::MAX (n=4294967296)"},
      {CsrError::make(Kind::RowPtrExceedsTarget), "row_ptr exceeds target index type"},
      {CsrError::make(Kind::ColIndexExceedsTarget), "col_index exceeds target index type"},
      {CsrError::make(Kind::NotCsr), "expected CSR matrix, got CSC"},
      {CsrError::make(Kind::NotSquare, 2, 3), "expected square matrix (got 2x3)"},
      {CsrError::make(Kind::GraphTooLarge, 4294967296ULL), "matrix dimension exceeds u32::MAX (n=4294967296)"},
      {CsrError::make(Kind::InputConversionFailed), "input conversion panicked"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.to_string(), r.text);
  // This pins the numeric value of the enumerator, so adding or reordering kinds before it fails
  // the test.
  EXPECT_EQ(static_cast<int>(Kind::InputConversionFailed), 18);
  // Error::csr and Error::config prefix the inner message with the kind of failure.
  EXPECT_EQ(nimbra::Error::csr(CsrError::make(Kind::NotCsr)).to_string(),
            "invalid CSR matrix: expected CSR matrix, got CSC");
  EXPECT_EQ(nimbra::Error::config(nimbra::ConfigError{0}).to_string(),
            "invalid factorization config: split_merge must be >= 1 (got 0)");
}

// Split 0 is rejected by the configuration check, the first step; 1 selects
// the split-merge variant and absent the single-edge one (both succeed).
TEST(NimbraFactorizeConfig, ZeroSplitRejectedFirst) {
  // A symmetric 2x2 matrix whose rows sum to zero, the smallest input factorize accepts.
  auto csr = nimbra::csr::OwnedCsr::create(std::vector<std::uint32_t>{0, 2, 4},
                                           std::vector<std::uint32_t>{0, 1, 0, 1},
                                           std::vector<double>{1.0, -1.0, -1.0, 1.0}, 2);
  ASSERT_TRUE(csr.has_value());
  nimbra::FactorizationConfig cfg;
  cfg.split_merge = 0;
  auto f = nimbra::nimbra::builder::factorize(*csr, cfg);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is_config());
  EXPECT_EQ(f.error().to_string(), "invalid factorization config: split_merge must be >= 1 (got 0)");
  // Any split_merge of at least 1 passes the configuration check.
  for (std::uint32_t k : {1U, 2U}) {
    cfg.split_merge = k;
    EXPECT_TRUE(nimbra::nimbra::builder::factorize(*csr, cfg).has_value());
  }
  // An unset split_merge is valid too.
  cfg.split_merge.reset();
  EXPECT_TRUE(nimbra::nimbra::builder::factorize(*csr, cfg).has_value());
}

}  // namespace
