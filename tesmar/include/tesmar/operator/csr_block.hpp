#pragma once
// A rectangular sparse block in compressed sparse row form: u32 row
// pointers, u32 columns, f64 values. The structure is proven when the block
// is made (create() or the builders below), so the products check only the
// lengths of their arguments on entry. Read-only once made; copies are deep.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tesmar::operator_::csr_block {

namespace detail {
struct Builder;
}

class CsrBlock {
 public:
  // The empty block: 0 x 0, indptr = {0}.
  CsrBlock() : indptr_{0} {}

  // The structural check: indptr has nrows + 1 entries, starts at 0, never
  // decreases and ends at indices.size() == values.size(); every column is
  // below ncols. The text names the first violation.
  static std::expected<void, std::string> check(std::span<const std::uint32_t> indptr,
                                                std::span<const std::uint32_t> indices,
                                                std::span<const double> values, std::uint64_t nrows,
                                                std::uint64_t ncols);

  // A block from its parts after check().
  static std::expected<CsrBlock, std::string> create(std::vector<std::uint32_t> indptr,
                                                     std::vector<std::uint32_t> indices, std::vector<double> values,
                                                     std::uint64_t nrows, std::uint64_t ncols);

  // The entries != 0.0 of a row-major table of at least nrows * ncols cells
  // (NaN is kept; 0.0 and -0.0 are not).
  static CsrBlock from_dense_table(std::span<const double> table, std::uint64_t nrows, std::uint64_t ncols);

  // The transpose; each result row lists its columns ascending.
  CsrBlock transpose() const;

  // out[i] = base[i] + (row i) . x for i < nrows; out past nrows untouched.
  // out is checked first, then base, then x (>= ncols entries). Runs in
  // pieces of clamp(32768 / max(nnz / nrows, 1), 256, 8192) rows when
  // `parallel` is set and nrows > platform::pool::kSerialLimit; both modes
  // give identical bits.
  void spmv_assign_add(std::span<const double> x, std::span<const double> base, std::span<double> out,
                       bool parallel) const;

  std::span<const std::uint32_t> indptr() const noexcept { return indptr_; }
  std::span<const std::uint32_t> indices() const noexcept { return indices_; }
  std::span<const double> values() const noexcept { return values_; }
  std::uint64_t nrows() const noexcept { return nrows_; }
  std::uint64_t ncols() const noexcept { return ncols_; }
  std::uint64_t nnz() const noexcept { return indices_.size(); }

  // Field-wise; a NaN value compares unequal, as in IEEE arithmetic.
  friend bool operator==(const CsrBlock&, const CsrBlock&) = default;

 private:
  // Parts already proven by the caller.
  CsrBlock(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<double> values,
           std::uint64_t nrows, std::uint64_t ncols) noexcept
      : indptr_(std::move(indptr)),
        indices_(std::move(indices)),
        values_(std::move(values)),
        nrows_(nrows),
        ncols_(ncols) {}

  friend struct detail::Builder;

  std::vector<std::uint32_t> indptr_;
  std::vector<std::uint32_t> indices_;
  std::vector<double> values_;
  std::uint64_t nrows_ = 0;
  std::uint64_t ncols_ = 0;
};

namespace detail {
// For the library's own builders whose loops prove the structure as they go
// (cross tables, component extraction): wraps parts without a second pass.
struct Builder {
  static CsrBlock trusted(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices,
                          std::vector<double> values, std::uint64_t nrows, std::uint64_t ncols) noexcept {
    return CsrBlock(std::move(indptr), std::move(indices), std::move(values), nrows, ncols);
  }
};
}  // namespace detail

}  // namespace tesmar::operator_::csr_block
