#pragma once
// The byte record of a built preconditioner: a plain copy of its fields, the
// encoder and the validating decoder.
//
// Encoding: unsigned LEB128 varints for integers, lengths and tags (shortest
// form written), f64 as 8 little-endian bytes, bool as one byte 0/1, a
// sequence as its length then its elements. No header, version or checksum.
//
// The decoder proves, while it reads, everything an application relies on
// (CSR structure, block and factor shapes, sizes and index bounds), so a
// record it accepts can be turned into a preconditioner and applied without
// further checks. It refuses nothing a built preconditioner can write.
//
// This file and record.cpp depend on nothing but the standard library (and
// on no C++23 library type), so the fuzz target builds them with any C++20
// compiler.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace _tesmar::record {

using Bytes = std::vector<std::byte>;

// Why decoding stopped.
enum class Failure : std::uint8_t {
  None,
  EndOfData,  // a needed byte is missing (also for empty data)
  BadBool,    // a bool byte other than 0 or 1
  BadVarint,  // a varint longer than its width allows, or overflowing it
  Invalid,    // a tag out of range or a field that breaks the record's rules
};

// The message of a failed read is kDecodePrefix + reason_text(failure).
inline constexpr const char* kDecodePrefix = "failed to deserialize preconditioner: ";
const char* reason_text(Failure failure) noexcept;
// The message of a failed write.
inline constexpr const char* kEncodeFailure = "failed to serialize preconditioner: its state is unavailable";

// Variant tags of the record.
inline constexpr std::uint32_t kAdditive = 0;
inline constexpr std::uint32_t kMultiplicative = 1;

// ---- The decoded fields ------------------------------------------------------

struct Block {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
};

struct Cross {
  Block ab;
  Block ba;
  std::vector<double> diag_a;
  std::vector<double> diag_b;
};

struct Approximate {
  std::uint64_t factor_dim = 0;
  std::uint64_t schur_dim = 0;
  std::vector<std::uint32_t> pivots;
  std::vector<std::uint32_t> colptr;
  std::vector<std::uint32_t> rowval;
  std::vector<double> fval;
  std::vector<double> dinv;
};

struct Dense {
  std::vector<double> factor;
  std::uint64_t dim = 0;
};

struct AbsentWeights {
  std::uint64_t count = 0;
};

struct Entry {
  std::vector<std::uint32_t> indices;
  std::variant<AbsentWeights, std::vector<double>> weights;  // tags 0, 1
  Cross cross;
  std::vector<double> inv_diag;
  std::variant<Approximate, Dense> reduced;  // tags 0, 1
  bool eliminate_first = false;
  std::uint64_t n_local = 0;
  std::uint64_t reduced_size = 0;
};

struct Matrix {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  std::uint64_t nrows = 0;
};

struct Record {
  std::uint32_t tag = kAdditive;
  std::vector<Entry> entries;
  std::uint64_t n = 0;
  std::uint64_t max_scratch = 0;  // additive only
  Matrix matrix;                  // multiplicative only
  bool symmetric = false;         // multiplicative only
};

// Reads one record from the front of `data` (bytes after it are ignored).
// On failure `out` is left in an unspecified but valid state.
Failure decode(std::span<const std::byte> data, Record& out);

// ---- Writing -------------------------------------------------------------------
// The field order lives in the writer alone: the decoded record and a live
// preconditioner are both written through these views.

struct BlockView {
  std::span<const std::uint32_t> indptr;
  std::span<const std::uint32_t> indices;
  std::span<const double> values;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
};

struct EntryView {
  std::span<const std::uint32_t> indices;
  bool has_weights = false;
  std::uint64_t weight_count = 0;  // when absent
  std::span<const double> weights;  // when present
  BlockView ab;
  BlockView ba;
  std::span<const double> diag_a;
  std::span<const double> diag_b;
  std::span<const double> inv_diag;
  bool dense = false;
  // Approximate
  std::uint64_t factor_dim = 0;
  std::uint64_t schur_dim = 0;
  std::span<const std::uint32_t> pivots;
  std::span<const std::uint32_t> colptr;
  std::span<const std::uint32_t> rowval;
  std::span<const double> fval;
  std::span<const double> dinv;
  // Dense
  std::span<const double> factor;
  std::uint64_t dim = 0;
  bool eliminate_first = false;
  std::uint64_t n_local = 0;
  std::uint64_t reduced_size = 0;
};

struct MatrixView {
  std::span<const std::uint32_t> indptr;
  std::span<const std::uint32_t> indices;
  std::span<const double> values;
  std::uint64_t nrows = 0;
};

class Writer {
 public:
  void varint(std::uint64_t v);
  void f64(double v);
  void boolean(bool v);
  void seq(std::span<const std::uint32_t> values);
  void seq(std::span<const double> values);

  void block(const BlockView& b);
  void entry(const EntryView& e);
  void matrix(const MatrixView& m);

  // The additive body after the tag and the entry list.
  void additive_tail(std::uint64_t n, std::uint64_t max_scratch);
  // The multiplicative body after the tag and the entry list.
  void multiplicative_tail(const MatrixView& m, std::uint64_t n, bool symmetric);

  // The tag and the entry list: count, then view_of(entry) for each.
  template <class E, class ViewOf>
  void head(std::uint32_t tag, std::span<const E> entries, ViewOf&& view_of) {
    varint(tag);
    varint(entries.size());
    for (const E& e : entries) entry(view_of(e));
  }

  Bytes& bytes() noexcept { return out_; }
  Bytes take() noexcept { return static_cast<Bytes&&>(out_); }

 private:
  Bytes out_;
};

EntryView view_of(const Entry& e) noexcept;
MatrixView view_of(const Matrix& m) noexcept;

// The bytes of a decoded record.
Bytes encode(const Record& r);

}  // namespace _tesmar::record
