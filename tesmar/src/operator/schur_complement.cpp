#include "tesmar/operator/schur_complement.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include "kelmora/vector.hpp"
#include "nimbra/nimbra/clique_tree.hpp"
#include "nimbra/sampling.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"

namespace tesmar::operator_::schur_complement {

namespace {

// Eliminated vertices per piece of the sampled complement. The pieces are
// fixed (not left to the scheduler) so the merge tree, and with it every
// rounding of a summed edge, is the same at every thread count.
constexpr std::size_t kSampledPiece = 2048;

}  // namespace

error::Result<Elimination> Elimination::create(const gramian::cross_tab::CrossTab& cross) {
  // CrossTab proves its shapes when it is made: ab is n_a x n_b, ba n_b x n_a,
  // diag_a n_a and diag_b n_b entries.
  const std::uint64_t n_a = cross.n_a();
  const std::uint64_t n_b = cross.n_b();
  Elimination e;
  e.eliminate_first = n_a >= n_b;
  if (e.eliminate_first) {
    e.elim_diag = cross.diag_a();
    e.kept_diag = cross.diag_b();
    e.kept_to_elim = &cross.ba();
    e.elim_to_kept = &cross.ab();
  } else {
    e.elim_diag = cross.diag_b();
    e.kept_diag = cross.diag_a();
    e.kept_to_elim = &cross.ab();
    e.elim_to_kept = &cross.ba();
  }
  e.n_kept = e.kept_diag.size();
  e.n_elim = e.elim_diag.size();
  if (e.kept_to_elim->nrows() != e.n_kept || e.kept_to_elim->ncols() != e.n_elim ||
      e.elim_to_kept->nrows() != e.n_elim || e.elim_to_kept->ncols() != e.n_kept) {
    platform::internal_failure("cross table blocks do not match its diagonals");
  }
  e.inv_diag.resize(e.n_elim);
  for (std::size_t i = 0; i < e.n_elim; ++i) {
    const double d = e.elim_diag[i];
    if (!(d > 0.0)) {
      return std::unexpected(error::TesmarError(
          error::TesmarError::ZeroDiagonal{e.eliminate_first ? "q (elim)" : "r (elim)", static_cast<std::uint64_t>(i)}));
    }
    e.inv_diag[i] = 1.0 / d;
  }
  return e;
}

void exact_schur_row_task(const Elimination& elim, std::size_t i, std::span<double> scratch,
                          std::vector<std::uint32_t>& touched, std::vector<std::uint32_t>& cols,
                          std::vector<double>& vals) {
  // Block columns are below their ncols (proved by CsrBlock); the lengths
  // below are the only ranges left to check.
  if (i >= elim.n_kept || scratch.size() < elim.n_kept || elim.inv_diag.size() < elim.n_elim) {
    platform::internal_failure("exact Schur row: row or buffer out of range");
  }
  const auto ke_ptr = elim.kept_to_elim->indptr();
  const auto ke_idx = elim.kept_to_elim->indices();
  const auto ke_val = elim.kept_to_elim->values();
  const auto ek_ptr = elim.elim_to_kept->indptr();
  const auto ek_idx = elim.elim_to_kept->indices();
  const auto ek_val = elim.elim_to_kept->values();
  const double* const inv = elim.inv_diag.data();
  double* const s = scratch.data();

  touched.clear();
  s[i] = elim.kept_diag[i];
  touched.push_back(static_cast<std::uint32_t>(i));
  for (std::uint32_t p = ke_ptr[i]; p < ke_ptr[i + 1]; ++p) {
    const std::uint32_t e = ke_idx[p];
    const double wa = ke_val[p] * inv[e];
    for (std::uint32_t q = ek_ptr[e]; q < ek_ptr[e + 1]; ++q) {
      const std::uint32_t j = ek_idx[q];
      if (j != i && s[j] == 0.0) touched.push_back(j);
      s[j] = s[j] - wa * ek_val[q];
    }
  }
  std::sort(touched.begin(), touched.end());
  for (const std::uint32_t j : touched) {
    const double v = s[j];
    // NaN != 0 holds, so a NaN sum is kept.
    if (j == i || v != 0.0) {
      cols.push_back(j);
      vals.push_back(v);
    }
    s[j] = 0.0;
  }
}

SchurResult exact_schur_complement(Elimination elim) {
  const std::size_t n = elim.n_kept;

  struct Piece {
    std::size_t begin = 0;
    std::vector<std::uint64_t> row_len;
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
  };
  std::vector<Piece> pieces;
  std::mutex pieces_lock;
  // One row scratch per thread, made on the thread's first piece: every row
  // leaves the entries it touched at zero again, and a piece runs to its end
  // on one thread (it starts no parallel work), so the pieces a thread runs
  // one after another share it. The number of pieces grows with the thread
  // count; the zeroed scratch now does not.
  struct Scratch {
    std::vector<double> row;
    std::vector<std::uint32_t> touched;
  };
  platform::pool::PerThread<Scratch> scratch;

  platform::pool::for_ranges(n, 1, [&](std::size_t b, std::size_t e) {
    Piece piece;
    piece.begin = b;
    piece.row_len.reserve(e - b);
    Scratch& mine = scratch.local();
    if (mine.row.size() != n) mine.row.assign(n, 0.0);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t before = piece.cols.size();
      exact_schur_row_task(elim, i, mine.row, mine.touched, piece.cols, piece.vals);
      piece.row_len.push_back(piece.cols.size() - before);
    }
    std::lock_guard<std::mutex> guard(pieces_lock);
    pieces.push_back(std::move(piece));
  });
  std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.begin < y.begin; });

  SchurResult out;
  out.dim = n;
  out.indptr.assign(n + 1, 0);
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.cols.size();
  out.indices.reserve(total);
  out.values.reserve(total);
  std::size_t row = 0;
  for (Piece& p : pieces) {
    if (p.begin != row) platform::internal_failure("exact Schur complement: rows missing between pieces");
    for (const std::uint64_t len : p.row_len) {
      // Running totals in u32, wrapping: a complement of more than
      // 4294967295 entries is refused by the CSR validation that follows.
      out.indptr[row + 1] = out.indptr[row] + static_cast<std::uint32_t>(len);
      ++row;
    }
    out.indices.insert(out.indices.end(), p.cols.begin(), p.cols.end());
    out.values.insert(out.values.end(), p.vals.begin(), p.vals.end());
  }
  if (row != n) platform::internal_failure("exact Schur complement: rows missing at the end");
  out.inv_diag = std::move(elim.inv_diag);
  out.eliminate_first = elim.eliminate_first;
  return out;
}

void sort_schur_triplets(std::vector<SchurTriplet>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const SchurTriplet& x, const SchurTriplet& y) {
    return x.r != y.r ? x.r < y.r : x.c < y.c;
  });
}

namespace {

// The merge of merge_sampled_edges into `out`, which has room for both
// runs; returns the merged length.
std::size_t merge_runs(std::span<const SchurTriplet> left, std::span<const SchurTriplet> right, SchurTriplet* out) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t w = 0;
  while (i < left.size() && j < right.size()) {
    const SchurTriplet& x = left[i];
    const SchurTriplet& y = right[j];
    if (x.r == y.r && x.c == y.c) {
      out[w++] = SchurTriplet{x.r, x.c, x.w + y.w};
      ++i;
      ++j;
    } else if (x.r < y.r || (x.r == y.r && x.c < y.c)) {
      out[w++] = x;
      ++i;
    } else {
      out[w++] = y;
      ++j;
    }
  }
  for (; i < left.size(); ++i) out[w++] = left[i];
  for (; j < right.size(); ++j) out[w++] = right[j];
  return w;
}

}  // namespace

std::vector<SchurTriplet> merge_sampled_edges(std::vector<SchurTriplet> left, std::vector<SchurTriplet> right) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  std::vector<SchurTriplet> out(left.size() + right.size());
  out.resize(merge_runs(left, right, out.data()));
  return out;
}

std::vector<SchurTriplet> sampled_schur_task(const Elimination& elim, std::uint64_t seed, std::uint32_t split,
                                             std::size_t begin, std::size_t end) {
  namespace ct = nimbra::nimbra::clique_tree;
  if (begin > end || end > elim.n_elim || elim.elim_diag.size() < elim.n_elim) {
    platform::internal_failure("sampled Schur task: vertex range out of range");
  }
  const auto ek_ptr = elim.elim_to_kept->indptr();
  const auto ek_idx = elim.elim_to_kept->indices();
  const auto ek_val = elim.elim_to_kept->values();

  std::vector<ct::CliqueEntry> star;
  std::vector<double> prefix;
  std::vector<ct::FillEdge> fill;
  for (std::size_t e = begin; e < end; ++e) {
    const std::uint32_t b = ek_ptr[e];
    const std::uint32_t f = ek_ptr[e + 1];
    if (f - b < 2) continue;
    // The clique rule's thresholds are absolute: it gets the star in units
    // of the vertex's diagonal (an exact power of two apart), and the fill
    // weights are scaled back.
    const double d = elim.elim_diag[e];
    const int k = kelmora::vector::exponent_of(d);
    const double down = kelmora::vector::pow2(-k);
    star.clear();
    for (std::uint32_t q = b; q < f; ++q) star.push_back(ct::CliqueEntry{ek_idx[q], ek_val[q] * down});
    ct::sort_star_by_weight(star);
    auto rng = nimbra::sampling::Rng::from_seed(seed + static_cast<std::uint64_t>(e));
    const std::size_t before = fill.size();
    ct::sample_star_clique(star, d * down, split, rng, prefix, fill);
    const double up = kelmora::vector::pow2(k);
    for (std::size_t x = before; x < fill.size(); ++x) fill[x].weight *= up;
  }

  std::vector<SchurTriplet> edges;
  edges.reserve(fill.size());
  for (const ct::FillEdge& x : fill) edges.push_back(SchurTriplet{x.from, x.to, x.weight});
  sort_schur_triplets(edges);

  // Collapse runs of equal (r, c), summing along the run.
  std::size_t w = 0;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (w > 0 && edges[w - 1].r == edges[k].r && edges[w - 1].c == edges[k].c) {
      edges[w - 1].w = edges[w - 1].w + edges[k].w;
    } else {
      edges[w++] = edges[k];
    }
  }
  edges.resize(w);
  return edges;
}

SchurResult sampled_schur_complement(Elimination elim, std::uint64_t seed, std::uint32_t split) {
  const std::size_t n_elim = elim.n_elim;
  const std::size_t n = elim.n_kept;

  const std::size_t n_pieces = platform::pool::ceil_div(n_elim, kSampledPiece);
  std::vector<std::vector<SchurTriplet>> lists(n_pieces);
  platform::pool::for_each_piece(n_elim, kSampledPiece, [&](std::size_t k, std::size_t b, std::size_t e) {
    lists[k] = sampled_schur_task(elim, seed, split, b, e);
  });

  // Pairwise merge in piece order: (0, 1), (2, 3), ... then again, between
  // two buffers laid out like the pieces: run k always lies inside the span
  // the pieces it came from held, so a merged pair fits where its left run
  // began, and no level allocates.
  struct Run {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<Run> runs(n_pieces);
  std::size_t total = 0;
  for (std::size_t k = 0; k < n_pieces; ++k) {
    runs[k] = Run{total, lists[k].size()};
    total += lists[k].size();
  }
  std::vector<SchurTriplet> from_buf;
  std::vector<SchurTriplet> to_buf;
  for (auto* buf : {&from_buf, &to_buf}) {
    buf->reserve(total);
    platform::memory::advise_huge_pages(buf->data(), total * sizeof(SchurTriplet));
    buf->resize(total);
  }
  SchurTriplet* from = from_buf.data();
  SchurTriplet* to = to_buf.data();
  platform::pool::for_each_index(n_pieces, [&](std::size_t k) {
    std::copy(lists[k].begin(), lists[k].end(), from + runs[k].offset);
    std::vector<SchurTriplet>().swap(lists[k]);
  });
  while (runs.size() > 1) {
    const std::size_t half = runs.size() / 2;
    std::vector<Run> next(platform::pool::ceil_div(runs.size(), 2));
    platform::pool::for_each_index(half, [&](std::size_t k) {
      const Run& l = runs[2 * k];
      const Run& r = runs[2 * k + 1];
      next[k] = Run{l.offset, merge_runs({from + l.offset, l.length}, {from + r.offset, r.length}, to + l.offset)};
    });
    if (runs.size() % 2 != 0) {
      const Run& last = runs.back();
      std::copy_n(from + last.offset, last.length, to + last.offset);
      next.back() = last;
    }
    runs = std::move(next);
    std::swap(from, to);
  }
  const std::span<const SchurTriplet> edges =
      runs.empty() ? std::span<const SchurTriplet>{} : std::span<const SchurTriplet>(from + runs[0].offset, runs[0].length);

  // Laplacian assembly. Placement uses 64-bit starts; the stored row
  // pointers are u32 running totals like those of the exact complement.
  std::vector<std::uint64_t> lower(n, 0);
  std::vector<std::uint64_t> upper(n, 0);
  std::vector<double> diag(n, 0.0);
  for (const SchurTriplet& t : edges) {
    if (t.r >= t.c || t.c >= n) platform::internal_failure("sampled Schur complement: edge out of range");
    ++upper[t.r];
    ++lower[t.c];
    diag[t.r] = diag[t.r] + t.w;
    diag[t.c] = diag[t.c] + t.w;
  }
  SchurResult out;
  out.dim = n;
  out.indptr.assign(n + 1, 0);
  std::vector<std::uint64_t> low_cur(n);
  std::vector<std::uint64_t> up_cur(n);
  std::uint64_t start = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t len = lower[r] + upper[r] + 1;
    out.indptr[r + 1] = out.indptr[r] + static_cast<std::uint32_t>(len);
    low_cur[r] = start;
    up_cur[r] = start + lower[r] + 1;
    start += len;
  }
  out.indices.assign(start, 0);
  out.values.assign(start, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t d = low_cur[r] + lower[r];
    out.indices[d] = static_cast<std::uint32_t>(r);
    out.values[d] = diag[r];
  }
  for (const SchurTriplet& t : edges) {
    out.indices[up_cur[t.r]] = t.c;
    out.values[up_cur[t.r]++] = -t.w;
    out.indices[low_cur[t.c]] = t.r;
    out.values[low_cur[t.c]++] = -t.w;
  }
  out.inv_diag = std::move(elim.inv_diag);
  out.eliminate_first = elim.eliminate_first;
  return out;
}

}  // namespace tesmar::operator_::schur_complement
