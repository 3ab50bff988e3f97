#include "tesmar/operator/gramian.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/memory.hpp"

namespace tesmar::operator_::gramian {
namespace {

using cross_tab::CrossTab;
using domain::factor_pairs::PairBlockData;

[[noreturn]] void bad_block(std::size_t k, const std::string& what) {
  platform::internal_failure("gramian from pair blocks: block " + std::to_string(k) + ": " + what);
}

// Where a factor's rows come from: its DOF list and diagonal (from the first
// block naming it) and the blocks naming it as first and as second factor.
struct FactorSource {
  const std::vector<std::uint32_t>* dofs = nullptr;
  std::span<const double> diag;
  std::vector<std::size_t> as_first;
  std::vector<std::size_t> as_second;
};

// Proves once what the copy loops rely on, so they run without checks:
// factor indices below n_factors, every DOF below n_dofs, tables shaped like
// the DOF lists they are read with, and every block naming a factor listing
// the same DOFs for it (so the row counts match the rows written).
std::vector<FactorSource> factor_sources(std::span<const PairBlockData> blocks, std::uint64_t n_factors,
                                         std::uint64_t n_dofs) {
  std::vector<FactorSource> src(n_factors);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto& b = blocks[k];
    if (b.fa >= n_factors || b.fb >= n_factors || b.fa >= b.fb) {
      bad_block(k, "factor pair (" + std::to_string(b.fa) + ", " + std::to_string(b.fb) + ") for " +
                       std::to_string(n_factors) + " factors");
    }
    if (!b.cross) bad_block(k, "no cross table");
    const CrossTab& t = *b.cross;
    if (t.ab().nrows() != b.dofs_a.size() || t.ab().ncols() != b.dofs_b.size() ||
        t.ba().nrows() != b.dofs_b.size() || t.ba().ncols() != b.dofs_a.size() ||
        t.diag_a().size() != b.dofs_a.size() || t.diag_b().size() != b.dofs_b.size()) {
      bad_block(k, "table shape does not match its DOF lists (" + std::to_string(b.dofs_a.size()) + " x " +
                       std::to_string(b.dofs_b.size()) + ")");
    }
    for (const auto* list : {&b.dofs_a, &b.dofs_b}) {
      for (const std::uint32_t d : *list) {
        if (d >= n_dofs) bad_block(k, "DOF " + std::to_string(d) + " is not below " + std::to_string(n_dofs));
      }
    }
    auto take = [&](std::uint64_t f, const std::vector<std::uint32_t>& dofs, std::span<const double> diag) {
      auto& s = src[f];
      if (s.dofs == nullptr) {
        s.dofs = &dofs;
        s.diag = diag;
      } else if (*s.dofs != dofs) {
        bad_block(k, "factor " + std::to_string(f) + " has other DOFs than in an earlier block");
      }
    };
    take(b.fa, b.dofs_a, t.diag_a());
    take(b.fb, b.dofs_b, t.diag_b());
    src[b.fa].as_first.push_back(k);
    src[b.fb].as_second.push_back(k);
  }
  return src;
}

}  // namespace

Gramian::Gramian(std::shared_ptr<const SparseMatrix> matrix) : matrix_(std::move(matrix)) {
  if (!matrix_) platform::internal_failure("gramian: no matrix");
}

Gramian::Gramian(SparseMatrix matrix) : matrix_(std::make_shared<const SparseMatrix>(std::move(matrix))) {}

error::Result<Gramian> Gramian::from_arrays(explicit_::CsrArrays csr, std::uint64_t n_dofs) {
  auto m = SparseMatrix::create(std::move(csr.indptr), std::move(csr.indices), std::move(csr.values), n_dofs);
  if (!m) platform::internal_failure("gramian: assembled matrix refused: " + m.error());
  return Gramian(std::move(*m));
}

error::Result<Gramian> Gramian::from_pair_blocks(std::span<const PairBlockData> blocks, std::uint64_t n_factors,
                                                 std::uint64_t n_dofs) {
  const std::vector<FactorSource> src = factor_sources(blocks, n_factors, n_dofs);

  // Row counts: the diagonal of every DOF of a named factor, plus the row
  // lengths of both tables of every block.
  std::vector<std::uint64_t> counts;
  platform::memory::assign_zeroed(counts, n_dofs);
  for (const auto& s : src) {
    if (s.dofs == nullptr) continue;
    for (const std::uint32_t d : *s.dofs) counts[d] += 1;
  }
  for (const auto& b : blocks) {
    const auto ab_ptr = b.cross->ab().indptr();
    const auto ba_ptr = b.cross->ba().indptr();
    for (std::size_t a = 0; a < b.dofs_a.size(); ++a) counts[b.dofs_a[a]] += ab_ptr[a + 1] - ab_ptr[a];
    for (std::size_t c = 0; c < b.dofs_b.size(); ++c) counts[b.dofs_b[c]] += ba_ptr[c + 1] - ba_ptr[c];
  }
  auto ptr = explicit_::row_pointers(counts, true);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  std::vector<std::uint64_t>().swap(counts);

  explicit_::CsrArrays csr;
  csr.indptr = std::move(*ptr);
  const std::size_t nnz = csr.indptr[n_dofs];
  platform::memory::assign_zeroed(csr.indices, nnz);
  platform::memory::assign_zeroed(csr.values, nnz);
  std::vector<std::uint32_t> cursor(csr.indptr.begin(), csr.indptr.end() - 1);
  std::uint32_t* out_c = csr.indices.data();
  double* out_v = csr.values.data();

  // Appends row j of `block` to row d, its columns mapped through `dofs`.
  auto append_row = [&](std::uint32_t d, const csr_block::CsrBlock& block, std::size_t j,
                        const std::vector<std::uint32_t>& dofs) {
    const auto bp = block.indptr();
    const auto bc = block.indices();
    const auto bv = block.values();
    const std::uint32_t begin = bp[j];
    const std::uint32_t end = bp[j + 1];
    std::uint32_t pos = cursor[d];
    if (static_cast<std::uint64_t>(pos) + (end - begin) > csr.indptr[d + 1]) {
      platform::internal_failure("gramian from pair blocks: row " + std::to_string(d) + " overruns its entries");
    }
    for (std::uint32_t p = begin; p < end; ++p, ++pos) {
      out_c[pos] = dofs[bc[p]];
      out_v[pos] = bv[p];
    }
    cursor[d] = pos;
  };

  for (const auto& s : src) {
    if (s.dofs == nullptr) continue;
    const auto& list = *s.dofs;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::uint32_t d = list[j];
      for (const std::size_t k : s.as_second) append_row(d, blocks[k].cross->ba(), j, blocks[k].dofs_a);
      const std::uint32_t pos = cursor[d];
      if (pos >= csr.indptr[d + 1]) {
        platform::internal_failure("gramian from pair blocks: row " + std::to_string(d) + " overruns its entries");
      }
      out_c[pos] = d;
      out_v[pos] = s.diag[j];
      cursor[d] = pos + 1;
      for (const std::size_t k : s.as_first) append_row(d, blocks[k].cross->ab(), j, blocks[k].dofs_b);
    }
  }
  return from_arrays(std::move(csr), n_dofs);
}

}  // namespace tesmar::operator_::gramian
