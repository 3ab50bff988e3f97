/*
 * Encodes and decodes the byte record of a built preconditioner. A private Reader walks the input
 * with one cursor, keeps the first failure it sees and returns false from every read, so each
 * chain of reads stops at the first problem. The read_* functions fill the Record parts in the
 * order the Writer emits them, and each checks a part right after reading it, so later checks can
 * rely on the shapes already proven. decode picks the additive or multiplicative body from the
 * leading tag. Writing goes through the Writer and the views, and view_of turns decoded parts into
 * views so encode follows the same field order as a live preconditioner.
 */
#include "record.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace _tesmar::record {

// None maps to the empty string; Invalid, and any value outside the enum, falls through to the
// generic message.
const char* reason_text(Failure failure) noexcept {
  switch (failure) {
    case Failure::None: return "";
    case Failure::EndOfData: return "Hit the end of buffer, expected more data";
    case Failure::BadBool: return "Found a bool that wasn't 0 or 1";
    case Failure::BadVarint: return "Found a varint that did not terminate within its maximum length";
    case Failure::Invalid: break;
  }
  return "the data does not describe a valid preconditioner";
}

namespace {

// At most this many bytes are reserved ahead for one sequence.
constexpr std::size_t kReserveBytes = std::size_t(1) << 20;

// Chosen at compile time: on little-endian hosts a double sequence is copied byte for byte,
// because the wire order is little-endian; otherwise each value is rebuilt on its own.
constexpr bool kLittle = std::endian::native == std::endian::little;

// ---- Reading ---------------------------------------------------------------------

class Reader {
 public:
  // Every read checks the bytes left before it touches p_, so the cursor never passes end_.
  explicit Reader(std::span<const std::byte> data) : p_(data.data()), end_(data.data() + data.size()) {}

  Failure failure() const noexcept { return failure_; }
  bool ok() const noexcept { return failure_ == Failure::None; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // Only the first failure is kept, so a later Invalid cannot hide an earlier EndOfData. It always
  // returns false, which lets callers write `return r.fail(...)` or `check || r.fail(...)`.
  bool fail(Failure f) noexcept {
    if (failure_ == Failure::None) failure_ = f;
    return false;
  }

  // A varint of at most max_bytes bytes whose last byte holds at most
  // last_max (the bits left of the width).
  bool varint(std::uint64_t& out, int max_bytes, unsigned last_max) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) return fail(Failure::EndOfData);
      const unsigned b = std::to_integer<unsigned>(*p_++);
      // The last allowed byte must end the varint and fit the bits left. For u32 (5 bytes,
      // last_max 15), four bytes give 28 bits and the fifth may add at most 4; a fifth byte of 16,
      // or one with 0x80 set, is BadVarint.
      if (i + 1 == max_bytes && (b & 0x80u || b > last_max)) return fail(Failure::BadVarint);
      // i stays below max_bytes (at most 10), so the shift is at most 63 and stays within 64 bits.
      v |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * i);
      if ((b & 0x80u) == 0) {
        out = v;
        return true;
      }
    }
    return fail(Failure::BadVarint);  // not reached: the last byte returns above
  }

  bool u64(std::uint64_t& out) noexcept { return varint(out, 10, 1); }
  bool u32(std::uint32_t& out) noexcept {
    std::uint64_t v = 0;
    if (!varint(v, 5, 15)) return false;
    // varint already capped the value at 32 bits, so this cast drops nothing.
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool f64(double& out) noexcept {
    if (remaining() < 8) return fail(Failure::EndOfData);
    std::uint64_t bits = 0;
    // Bytes are assembled least significant first, whatever the host order.
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(std::to_integer<unsigned>(p_[i])) << (8 * i);
    p_ += 8;
    out = std::bit_cast<double>(bits);
    return true;
  }

  bool boolean(bool& out) noexcept {
    if (p_ == end_) return fail(Failure::EndOfData);
    const unsigned b = std::to_integer<unsigned>(*p_++);
    if (b > 1) return fail(Failure::BadBool);
    out = b == 1;
    return true;
  }

  // Reserve for a sequence of `len` elements of which each takes at least
  // `min_bytes` bytes: nothing when the data cannot hold them, else at most
  // 1 MiB worth.
  template <class T>
  void reserve_for(std::vector<T>& v, std::uint64_t len, std::size_t min_bytes) {
    // When the data cannot hold len elements, nothing is reserved. The read loop still runs and
    // stops with EndOfData once the bytes run out, so a huge claimed length never allocates ahead.
    if (len > remaining() / min_bytes) return;
    // The cap is 1 MiB of elements, for example 262144 uint32 values; beyond that the vector grows
    // as it is filled.
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, kReserveBytes / sizeof(T))));
  }

  bool seq(std::vector<std::uint32_t>& out) {
    std::uint64_t len = 0;
    if (!u64(len)) return false;
    out.clear();
    // Each uint32 varint takes at least one byte, hence the minimum of 1.
    reserve_for(out, len, 1);
    for (std::uint64_t i = 0; i < len; ++i) {
      std::uint32_t v = 0;
      if (!u32(v)) return false;
      out.push_back(v);
    }
    return true;
  }

  bool seq(std::vector<double>& out) {
    std::uint64_t len = 0;
    if (!u64(len)) return false;
    out.clear();
    // Eight bytes per element and no other way to fail: a length the data
    // cannot hold ends here, before anything is allocated.
    if (len > remaining() / 8) return fail(Failure::EndOfData);
    const std::size_t n = static_cast<std::size_t>(len);
    out.resize(n);
    if constexpr (kLittle) {
      // The guard keeps memcpy away from the data pointer of an empty vector.
      if (n != 0) std::memcpy(out.data(), p_, n * 8);
      p_ += n * 8;
    } else {
      // The length check above already proved all n*8 bytes are present, so these reads cannot
      // fail.
      for (std::size_t i = 0; i < n; ++i) f64(out[i]);
    }
    return true;
  }

 private:
  const std::byte* p_;
  const std::byte* end_;
  Failure failure_ = Failure::None;
};

// ---- Checks of the decoded parts -----------------------------------------------

// CSR structure: nrows + 1 pointers from 0, non-decreasing, ending at the
// entry count of both arrays; every column below ncols.
bool csr_ok(const std::vector<std::uint32_t>& indptr, const std::vector<std::uint32_t>& indices,
            std::size_t n_values, std::uint64_t nrows, std::uint64_t ncols) noexcept {
  // The max test keeps nrows + 1 from wrapping to 0. Once the size matches, indptr has at least
  // one element, so indptr[0] and back() are in range. Example: nrows 2, indptr {0,1,3}, 3
  // indices, 3 values.
  if (nrows == std::numeric_limits<std::uint64_t>::max() || indptr.size() != nrows + 1) return false;
  if (indptr[0] != 0 || indptr.back() != indices.size() || indices.size() != n_values) return false;
  // With the first pointer 0 and the last equal to the entry count, non-decreasing pointers keep
  // every row's range inside indices.
  for (std::size_t i = 0; i + 1 < indptr.size(); ++i) {
    if (indptr[i] > indptr[i + 1]) return false;
  }
  for (const std::uint32_t c : indices) {
    if (c >= ncols) return false;
  }
  return true;
}

bool block_ok(const Block& b) noexcept { return csr_ok(b.indptr, b.indices, b.values.size(), b.nrows, b.ncols); }

// ab is n_a by n_b and ba has the transposed shape with the same entry count. The diagonals match
// the two sides. Each block's own CSR structure was checked in read_block.
bool cross_ok(const Cross& c) noexcept {
  return c.ab.nrows == c.diag_a.size() && c.ab.ncols == c.diag_b.size() && c.ba.nrows == c.ab.ncols &&
         c.ba.ncols == c.ab.nrows && c.ba.indices.size() == c.ab.indices.size();
}

// The elimination sequence over `vertices` vertices.
bool sequence_ok(const Approximate& a) noexcept {
  const std::size_t k = a.pivots.size();
  // One colptr step and one dinv value for each pivot, and rowval and fval are parallel arrays.
  if (a.colptr.size() != k + 1 || a.dinv.size() != k || a.rowval.size() != a.fval.size()) return false;
  // The size check above makes colptr[0] and colptr[k] valid indices.
  if (a.colptr[0] != 0 || a.colptr[k] != a.rowval.size()) return false;
  for (std::size_t j = 0; j < k; ++j) {
    if (a.colptr[j] > a.colptr[j + 1]) return false;
  }
  // Pivots and row values are bounded by factor_dim, which entry_sizes_ok later ties to the kept
  // size.
  for (const std::uint32_t p : a.pivots) {
    if (p >= a.factor_dim) return false;
  }
  for (const std::uint32_t r : a.rowval) {
    if (r >= a.factor_dim) return false;
  }
  return true;
}

// The sizes of one entry's local solver, after all of it has been read.
bool entry_sizes_ok(const Entry& e) noexcept {
  if (e.n_local != e.indices.size()) return false;
  // The sum n_local + reduced_size must not wrap, because decode takes its maximum over entries
  // for max_scratch.
  if (e.n_local + e.reduced_size < e.n_local) return false;
  const std::uint64_t n_a = e.cross.ab.nrows;
  const std::uint64_t n_b = e.cross.ab.ncols;
  if (n_a + n_b < n_a || n_a + n_b != e.n_local) return false;
  // Example: n_a 3, n_b 5 and eliminate_first set gives eliminated 3 and kept 5, so inv_diag needs
  // 3 values.
  const std::uint64_t eliminated = e.eliminate_first ? n_a : n_b;
  const std::uint64_t kept = e.n_local - eliminated;
  if (e.inv_diag.size() != eliminated) return false;
  if (const auto* d = std::get_if<Dense>(&e.reduced)) {
    if (d->dim != kept || e.reduced_size != kept) return false;
    if (kept < 2) return d->factor.empty();
    // The dense factor is (kept-1) squared; kept 4 needs 9 values.
    const std::uint64_t m = kept - 1;
    if (m > std::numeric_limits<std::uint32_t>::max()) return false;  // (m)^2 could not be stored
    return d->factor.size() == m * m;
  }
  const auto& a = std::get<Approximate>(e.reduced);
  // The approximate factor has either the kept size or one more.
  if (a.schur_dim != kept || (a.factor_dim != kept && a.factor_dim != kept + 1)) return false;
  return e.reduced_size == a.factor_dim;
}

// Every local index of every entry must lie below the global dimension n.
bool indices_below(const std::vector<Entry>& entries, std::uint64_t n) noexcept {
  for (const Entry& e : entries) {
    for (const std::uint32_t i : e.indices) {
      if (i >= n) return false;
    }
  }
  return true;
}

// ---- Reading the parts -----------------------------------------------------------

bool read_block(Reader& r, Block& b) {
  // This read order must match Writer::block.
  if (!(r.seq(b.indptr) && r.seq(b.indices) && r.seq(b.values) && r.u64(b.nrows) && r.u64(b.ncols))) return false;
  // This yields true when the block passes, and otherwise records Invalid and yields false.
  return block_ok(b) || r.fail(Failure::Invalid);
}

// This read order must match Writer::entry field for field.
bool read_entry(Reader& r, Entry& e) {
  if (!r.seq(e.indices)) return false;
  std::uint32_t tag = 0;
  if (!r.u32(tag)) return false;
  // Tag 0 carries only a count, which must equal the number of indices.
  if (tag == 0) {
    AbsentWeights absent;
    if (!r.u64(absent.count)) return false;
    if (absent.count != e.indices.size()) return r.fail(Failure::Invalid);
    e.weights = absent;
  } else if (tag == 1) {
    std::vector<double> w;
    if (!r.seq(w)) return false;
    if (w.size() != e.indices.size()) return r.fail(Failure::Invalid);
    e.weights = std::move(w);
  } else {
    return r.fail(Failure::Invalid);
  }
  if (!(read_block(r, e.cross.ab) && read_block(r, e.cross.ba) && r.seq(e.cross.diag_a) && r.seq(e.cross.diag_b))) {
    return false;
  }
  if (!cross_ok(e.cross)) return r.fail(Failure::Invalid);
  // The size of inv_diag is checked only in entry_sizes_ok, because it depends on eliminate_first,
  // which is read later.
  if (!r.seq(e.inv_diag)) return false;
  if (!r.u32(tag)) return false;
  if (tag == 0) {
    Approximate a;
    if (!(r.u64(a.factor_dim) && r.u64(a.schur_dim) && r.seq(a.pivots) && r.seq(a.colptr) && r.seq(a.rowval) &&
          r.seq(a.fval) && r.seq(a.dinv))) {
      return false;
    }
    if (!sequence_ok(a)) return r.fail(Failure::Invalid);
    e.reduced = std::move(a);
  } else if (tag == 1) {
    Dense d;
    // The dense shape also waits for entry_sizes_ok, which needs the kept size.
    if (!(r.seq(d.factor) && r.u64(d.dim))) return false;
    e.reduced = std::move(d);
  } else {
    return r.fail(Failure::Invalid);
  }
  if (!(r.boolean(e.eliminate_first) && r.u64(e.n_local) && r.u64(e.reduced_size))) return false;
  return entry_sizes_ok(e) || r.fail(Failure::Invalid);
}

bool read_entries(Reader& r, std::vector<Entry>& entries) {
  std::uint64_t count = 0;
  if (!r.u64(count)) return false;
  entries.clear();
  // An entry takes far more than 24 bytes; reserve only what the data can hold.
  r.reserve_for(entries, count, 24);
  for (std::uint64_t i = 0; i < count; ++i) {
    // On failure the half-read entry stays in the vector; decode reports the failure, and the
    // header leaves out unspecified.
    entries.emplace_back();
    if (!read_entry(r, entries.back())) return false;
  }
  return true;
}

}  // namespace

Failure decode(std::span<const std::byte> data, Record& out) {
  Reader r(data);
  if (!r.u32(out.tag)) return r.failure();
  if (out.tag == kAdditive) {
    if (!(read_entries(r, out.entries) && r.u64(out.n) && r.u64(out.max_scratch))) return r.failure();
    std::uint64_t need = 0;
    // need is the largest n_local + reduced_size over all entries. With no entries it stays 0.
    // Example: entries 4+3 and 2+5 give 7.
    for (const Entry& e : out.entries) need = std::max(need, e.n_local + e.reduced_size);
    if (out.max_scratch != need || !indices_below(out.entries, out.n)) return Failure::Invalid;
    return Failure::None;
  }
  if (out.tag == kMultiplicative) {
    Matrix& m = out.matrix;
    // This order must match multiplicative_tail: entries, matrix arrays, nrows, n, then symmetric.
    if (!(read_entries(r, out.entries) && r.seq(m.indptr) && r.seq(m.indices) && r.seq(m.values) && r.u64(m.nrows) &&
          r.u64(out.n) && r.boolean(out.symmetric))) {
      return r.failure();
    }
    // Before anything is sized by n: the matrix is n by n.
    if (m.nrows != out.n || !csr_ok(m.indptr, m.indices, m.values.size(), m.nrows, m.nrows)) return Failure::Invalid;
    if (!indices_below(out.entries, out.n)) return Failure::Invalid;
    return Failure::None;
  }
  return Failure::Invalid;
}

// ---- Writing -------------------------------------------------------------------------

void Writer::varint(std::uint64_t v) {
  // Shortest LEB128: 300 becomes 0xAC 0x02. The reader also accepts longer forms such as 0x80
  // 0x00, so re-encoding a decoded record can change its bytes.
  while (v >= 0x80) {
    out_.push_back(static_cast<std::byte>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::byte>(v));
}

void Writer::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
}

void Writer::boolean(bool v) { out_.push_back(static_cast<std::byte>(v ? 1 : 0)); }

void Writer::seq(std::span<const std::uint32_t> values) {
  // uint32 elements need at most 5 bytes each, which is within the reader's u32 limit.
  varint(values.size());
  for (const std::uint32_t v : values) varint(v);
}

void Writer::seq(std::span<const double> values) {
  varint(values.size());
  if constexpr (kLittle) {
    const std::size_t at = out_.size();
    // Space is grown at the old end and then filled in place. The empty check keeps memcpy from a
    // null data pointer.
    out_.resize(at + values.size() * 8);
    if (!values.empty()) std::memcpy(out_.data() + at, values.data(), values.size() * 8);
  } else {
    for (const double v : values) f64(v);
  }
}

void Writer::block(const BlockView& b) {
  seq(b.indptr);
  seq(b.indices);
  seq(b.values);
  varint(b.nrows);
  varint(b.ncols);
}

// Weights are tag 1 with values or tag 0 with a count; the reduced part is tag 1 for Dense and tag
// 0 for Approximate.
void Writer::entry(const EntryView& e) {
  seq(e.indices);
  if (e.has_weights) {
    varint(1);
    seq(e.weights);
  } else {
    varint(0);
    varint(e.weight_count);
  }
  block(e.ab);
  block(e.ba);
  seq(e.diag_a);
  seq(e.diag_b);
  seq(e.inv_diag);
  if (e.dense) {
    varint(1);
    seq(e.factor);
    varint(e.dim);
  } else {
    varint(0);
    varint(e.factor_dim);
    varint(e.schur_dim);
    seq(e.pivots);
    seq(e.colptr);
    seq(e.rowval);
    seq(e.fval);
    seq(e.dinv);
  }
  boolean(e.eliminate_first);
  varint(e.n_local);
  varint(e.reduced_size);
}

void Writer::matrix(const MatrixView& m) {
  seq(m.indptr);
  seq(m.indices);
  seq(m.values);
  varint(m.nrows);
}

void Writer::additive_tail(std::uint64_t n, std::uint64_t max_scratch) {
  varint(n);
  varint(max_scratch);
}

void Writer::multiplicative_tail(const MatrixView& m, std::uint64_t n, bool symmetric) {
  matrix(m);
  varint(n);
  boolean(symmetric);
}

namespace {
BlockView view_of_block(const Block& b) noexcept { return {b.indptr, b.indices, b.values, b.nrows, b.ncols}; }
}  // namespace

// The spans point into e's vectors, so the view is usable only while e lives unchanged.
EntryView view_of(const Entry& e) noexcept {
  EntryView v;
  v.indices = e.indices;
  if (const auto* w = std::get_if<std::vector<double>>(&e.weights)) {
    v.has_weights = true;
    v.weights = *w;
  } else {
    v.weight_count = std::get<AbsentWeights>(e.weights).count;
  }
  v.ab = view_of_block(e.cross.ab);
  v.ba = view_of_block(e.cross.ba);
  v.diag_a = e.cross.diag_a;
  v.diag_b = e.cross.diag_b;
  v.inv_diag = e.inv_diag;
  if (const auto* d = std::get_if<Dense>(&e.reduced)) {
    v.dense = true;
    v.factor = d->factor;
    v.dim = d->dim;
  } else {
    const auto& a = std::get<Approximate>(e.reduced);
    v.factor_dim = a.factor_dim;
    v.schur_dim = a.schur_dim;
    v.pivots = a.pivots;
    v.colptr = a.colptr;
    v.rowval = a.rowval;
    v.fval = a.fval;
    v.dinv = a.dinv;
  }
  v.eliminate_first = e.eliminate_first;
  v.n_local = e.n_local;
  v.reduced_size = e.reduced_size;
  return v;
}

MatrixView view_of(const Matrix& m) noexcept { return {m.indptr, m.indices, m.values, m.nrows}; }

// Any tag other than kMultiplicative is written with the additive tail.
Bytes encode(const Record& r) {
  Writer w;
  w.head(r.tag, std::span<const Entry>(r.entries), [](const Entry& e) { return view_of(e); });
  if (r.tag == kMultiplicative) {
    w.multiplicative_tail(view_of(r.matrix), r.n, r.symmetric);
  } else {
    w.additive_tail(r.n, r.max_scratch);
  }
  return w.take();
}

}  // namespace _tesmar::record
