#pragma once
// Test fixture: a cross table built from a list of (a, b, weight) cells.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tesmar/operator/csr_block.hpp"
#include "tesmar/operator/gramian/cross_tab.hpp"

namespace cross_fixture {

struct Cell {
  std::uint32_t a;
  std::uint32_t b;
  double w;
};

// A table from its cells (summed per (a, b)); diagonals are the row and
// column sums unless given. With `drop_zero_sums`, a cell whose sum is 0.0
// is not stored, as the table builder does.
inline tesmar::operator_::gramian::cross_tab::CrossTab make_cross(
    std::uint64_t n_a, std::uint64_t n_b, const std::vector<Cell>& cells,
    std::optional<std::vector<double>> da = std::nullopt, std::optional<std::vector<double>> db = std::nullopt,
    bool drop_zero_sums = false) {
  using tesmar::operator_::csr_block::CsrBlock;
  using tesmar::operator_::gramian::cross_tab::CrossTab;
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> sum;
  for (const Cell& c : cells) sum[{c.a, c.b}] += c.w;
  std::vector<std::uint32_t> indptr(n_a + 1, 0), indices;
  std::vector<double> values, row(n_a, 0.0), col(n_b, 0.0);
  for (const auto& [key, w] : sum) {
    if (drop_zero_sums && w == 0.0) continue;
    ++indptr[key.first + 1];
    indices.push_back(key.second);
    values.push_back(w);
    row[key.first] += w;
    col[key.second] += w;
  }
  for (std::uint64_t i = 0; i < n_a; ++i) indptr[i + 1] += indptr[i];
  auto ab = CsrBlock::create(indptr, indices, values, n_a, n_b);
  EXPECT_TRUE(ab.has_value());
  auto ba = ab->transpose();
  auto t = CrossTab::create(std::move(*ab), std::move(ba), da.value_or(row), db.value_or(col));
  EXPECT_TRUE(t.has_value()) << t.error();
  return std::move(*t);
}

}  // namespace cross_fixture
