#include "nimbra/nimbra/star.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "platform/checked.hpp"
#include "platform/failure.hpp"
#include "sort_small.hpp"

namespace nimbra::nimbra::star {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

bool by_neighbor(const graph::LiveNeighbor& a, const graph::LiveNeighbor& b) { return a.neighbor < b.neighbor; }

// An unsigned key with weight_less's order: equal exactly for the values
// weight_less holds equal (NaN and NaN, -0.0 and +0.0).
std::uint64_t order_key(double x) {
  if (x != x) return std::numeric_limits<std::uint64_t>::max();
  if (x == 0.0) x = 0.0;
  const auto b = std::bit_cast<std::uint64_t>(x);
  return (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
}

}  // namespace

namespace {

using Record = SortRecords::Record;

// (key, neighbour) in one 128-bit compare instead of weight_less's branches.
bool record_less(const Record& a, const Record& b) {
  __extension__ using U128 = unsigned __int128;
  return ((U128{a.key} << 32) | a.neighbor) < ((U128{b.key} << 32) | b.neighbor);
}

// Runs up to this long are finished by insertion sort.
constexpr std::size_t kInsertionRun = 16;

void insertion_sort(Record* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const Record cur = a[i];
    std::size_t k = i;
    while (k > 0 && record_less(cur, a[k - 1])) {
      a[k] = a[k - 1];
      --k;
    }
    a[k] = cur;
  }
}

// Sorts a[0, n) by (key, neighbour): one counting pass over buckets that cut
// the range of the keys into at least n equal parts (so bucket order is key
// order), then every bucket on its own, by insertion sort when short and
// again by buckets otherwise; each level narrows the keys of a bucket by the
// number of its buckets, so the depth is a few levels at most. Keys that all
// agree leave the neighbours to order. `spare` holds n records; the bucket
// bounds of this level lie in counts[base, base + buckets], those of deeper
// levels above them.
void bucket_sort(Record* a, std::size_t n, Record* spare, std::vector<std::uint32_t>& counts, std::size_t base) {
  std::uint64_t lo = a[0].key;
  std::uint64_t hi = a[0].key;
  for (std::size_t i = 1; i < n; ++i) {
    lo = std::min(lo, a[i].key);
    hi = std::max(hi, a[i].key);
  }
  if (lo == hi) {
    std::sort(a, a + n, [](const Record& x, const Record& y) { return x.neighbor < y.neighbor; });
    return;
  }
  const unsigned bits = static_cast<unsigned>(std::bit_width(n - 1));
  const unsigned width = static_cast<unsigned>(std::bit_width(hi - lo));
  const unsigned shift = width > bits ? width - bits : 0;
  const std::size_t buckets = std::size_t{1} << bits;
  if (counts.size() < base + buckets + 1) counts.resize(base + buckets + 1);
  std::uint32_t* c = counts.data() + base;
  std::fill_n(c, buckets + 1, 0U);
  for (std::size_t i = 0; i < n; ++i) ++c[((a[i].key - lo) >> shift) + 1];
  for (std::size_t b = 0; b < buckets; ++b) c[b + 1] += c[b];
  // c[b] is where bucket b starts; the scatter moves it to where bucket
  // b + 1 starts, so that afterwards c[b] holds bucket b's end.
  for (std::size_t i = 0; i < n; ++i) spare[c[(a[i].key - lo) >> shift]++] = a[i];
  std::copy_n(spare, n, a);
  std::size_t begin = 0;
  std::size_t longest = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    longest = std::max<std::size_t>(longest, c[b] - begin);
    begin = c[b];
  }
  if (longest <= kInsertionRun) {
    // Every record sits in its bucket already: one pass finishes them all.
    insertion_sort(a, n);
    return;
  }
  begin = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    // Deeper levels may move `counts`: read the bound through it each time.
    const std::size_t end = counts[base + b];
    const std::size_t len = end - begin;
    if (len > kInsertionRun) {
      bucket_sort(a + begin, len, spare + begin, counts, base + buckets + 1);
    } else if (len > 1) {
      insertion_sort(a + begin, len);
    }
    begin = end;
  }
}

// Stars at least this long are sorted by buckets.
constexpr std::size_t kBucketSortFrom = 48;

}  // namespace

void SortRecords::sort() {
  const std::size_t n = records.size();
  if (n < kBucketSortFrom) {
    detail::sort_small(std::span<Record>(records), record_less);
    return;
  }
  if (spare_.size() < n) spare_.resize(n);
  bucket_sort(records.data(), n, spare_.data(), counts_, 0);
}

void SortRecords::add(double weight, std::uint32_t neighbor) {
  records.push_back(Record{order_key(weight), neighbor, static_cast<std::uint32_t>(records.size())});
}

namespace {

template <class T>
void grow_zeros(std::vector<T>& v, std::uint64_t n) {
  if (v.size() < n) v.resize(n, T{});
}

}  // namespace

void DedupScratch::ensure_scatter_buffers() {
  grow_zeros(sums, vertex_count);
  grow_zeros(seen, vertex_count);
}

void NimbraDedupWorkspace::dedup(std::span<graph::LiveNeighbor> star, std::vector<DedupStar>& out) {
  const std::size_t len = star.size();
  duplicates_.clear();
  out.clear();
  if (len > 32) {
    scratch_.ensure_scatter_buffers();
    grow_zeros(dup_counts_, scratch_.vertex_count);
    auto& touched = scratch_.touched;
    touched.clear();
    for (const auto& e : star) {
      const std::uint32_t nb = e.neighbor;
      if (scratch_.seen[nb] != 0) {
        dup_counts_[nb] = sat_add(dup_counts_[nb], 1);
      } else {
        scratch_.seen[nb] = 1;
        touched.push_back(nb);
      }
      scratch_.sums[nb] += e.weight;
    }
    for (const std::uint32_t nb : touched) {
      out.push_back(DedupStar{nb, scratch_.sums[nb]});
      if (dup_counts_[nb] != 0) duplicates_.push_back(DuplicateCount{nb, dup_counts_[nb]});
      scratch_.sums[nb] = 0.0;
      dup_counts_[nb] = 0;
      scratch_.seen[nb] = 0;
    }
  } else {
    if (len == 0) return;
    if (len == 1) {
      out.push_back(DedupStar{star[0].neighbor, star[0].weight});
      return;
    }
    detail::sort_small(star, by_neighbor);
    std::size_t i = 0;
    while (i < len) {
      const std::uint32_t nb = star[i].neighbor;
      double w = star[i].weight;
      std::size_t k = i + 1;
      while (k < len && star[k].neighbor == nb) w += star[k++].weight;
      out.push_back(DedupStar{nb, w});
      if (k - i > 1) {
        const std::size_t extra = k - i - 1;
        duplicates_.push_back(DuplicateCount{nb, extra > kU32Max ? kU32Max : static_cast<std::uint32_t>(extra)});
      }
      i = k;
    }
  }
  if (out.size() < 2) return;
  // Neighbours are distinct, so (weight, neighbour) orders the star totally
  // and any sort gives this order.
  order_.records.clear();
  for (const DedupStar& e : out) order_.add(e.weight, e.neighbor);
  order_.sort();
  unsorted_.assign(out.begin(), out.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = unsorted_[order_.records[i].index];
}

void Nimbra2DedupWorkspace::dedup(std::span<graph::LiveNeighbor> star, std::vector<DedupStar>& out,
                                  std::vector<std::uint32_t>& multiplicities, std::uint32_t k) {
  const std::size_t len = star.size();
  excess_.clear();
  out.clear();
  multiplicities.clear();
  if (len > 32) {
    scratch_.ensure_scatter_buffers();
    grow_zeros(mult_counts_, scratch_.vertex_count);
    auto& touched = scratch_.touched;
    touched.clear();
    for (const auto& e : star) {
      const std::uint32_t nb = e.neighbor;
      // Multiplicities are at least 1, so the seen flag and a zero counter
      // mark new neighbours alike.
      if (scratch_.seen[nb] == 0) {
        scratch_.seen[nb] = 1;
        touched.push_back(nb);
      }
      mult_counts_[nb] = sat_add(mult_counts_[nb], e.multiplicity);
      scratch_.sums[nb] += e.weight;
    }
    for (const std::uint32_t nb : touched) {
      out.push_back(DedupStar{nb, scratch_.sums[nb]});
      multiplicities.push_back(mult_counts_[nb]);
      scratch_.sums[nb] = 0.0;
      mult_counts_[nb] = 0;
      scratch_.seen[nb] = 0;
    }
  } else if (len == 1) {
    out.push_back(DedupStar{star[0].neighbor, star[0].weight});
    multiplicities.push_back(star[0].multiplicity);
  } else if (len > 1) {
    detail::sort_small(star, by_neighbor);
    std::size_t i = 0;
    while (i < len) {
      const std::uint32_t nb = star[i].neighbor;
      double w = star[i].weight;
      std::uint32_t m = star[i].multiplicity;
      std::size_t j = i + 1;
      while (j < len && star[j].neighbor == nb) {
        w += star[j].weight;
        m = sat_add(m, star[j].multiplicity);
        ++j;
      }
      out.push_back(DedupStar{nb, w});
      multiplicities.push_back(m);
      i = j;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (multiplicities[i] > k) {
      excess_.push_back(DuplicateCount{out[i].neighbor, multiplicities[i] - k});
      multiplicities[i] = k;
    }
  }
  sort_by_avg_weight(out, multiplicities);
}

void Nimbra2DedupWorkspace::sort_by_avg_weight(std::vector<DedupStar>& out, std::vector<std::uint32_t>& multiplicities) {
  platform::check_size("nimbra dedup: multiplicities", multiplicities.size(), out.size());
  if (out.size() < 2) return;
  // Neighbours are distinct, so (weight per copy, neighbour) orders the star
  // totally and any sort gives this order.
  order_.records.clear();
  for (std::size_t i = 0; i < out.size(); ++i) {
    order_.add(out[i].weight / static_cast<double>(multiplicities[i]), out[i].neighbor);
  }
  order_.sort();
  unsorted_.assign(out.begin(), out.end());
  unsorted_mults_.assign(multiplicities.begin(), multiplicities.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t from = order_.records[i].index;
    out[i] = unsorted_[from];
    multiplicities[i] = unsorted_mults_[from];
  }
}

namespace {

// Stars with more candidates than the pick's linear scan takes get a table.
constexpr std::size_t kTableFrom = 34;

void fill_prefix(std::span<const DedupStar> star, std::vector<double>& prefix) {
  prefix.resize(star.size());
  double run = 0.0;
  for (std::size_t i = 0; i < star.size(); ++i) {
    run += star[i].weight;
    prefix[i] = run;
  }
}

}  // namespace

void StarPicker::reset(std::span<const double> prefix) {
  const std::size_t len = prefix.size();
  const double top = len == 0 ? 0.0 : prefix[len - 1];
  // A prefix that is not positive and finite at its end keeps the search.
  table_ = len >= kTableFrom && top > 0.0 && top <= std::numeric_limits<double>::max();
  if (!table_) return;
  // One bucket per entry: value x lies in bucket min(x * scale, len - 1),
  // which never decreases as x grows.
  scale_ = static_cast<double>(len) / top;
  first_.assign(len + 1, static_cast<std::uint32_t>(len));
  std::size_t b = 0;
  for (std::size_t k = 0; k < len; ++k) {
    const double x = prefix[k] * scale_;
    const std::size_t bk = x < static_cast<double>(len - 1) ? static_cast<std::size_t>(x) : len - 1;
    while (b <= bk) first_[b++] = static_cast<std::uint32_t>(k);
  }
}

std::size_t StarPicker::pick(std::span<const double> prefix, std::size_t j, sampling::Rng& rng) const {
  if (!table_) return sampling::pick_next(prefix, j, rng);
  const std::size_t len = prefix.size();
  if (j + 1 >= len) sampling::pick_by_cumulative_weight(prefix, j, 0.0);  // reports the failure
  const double base = prefix[j];
  const double t = base + (prefix[len - 1] - base) * rng.next_f64();
  const std::size_t from = j + 1;
  if (!(t == t)) return from;  // no entry lies below NaN
  // Every entry before first_[b] lies in a lower bucket than t, hence below
  // t; the scan from there ends at the first entry not below t.
  const double x = t * scale_;
  const std::size_t b = x <= 0.0 ? 0 : x < static_cast<double>(len - 1) ? static_cast<std::size_t>(x) : len - 1;
  std::size_t k = std::max<std::size_t>(from, first_[b]);
  while (k < len && prefix[k] < t) ++k;
  return k == len ? len - 1 : k;
}

void NimbraStarBuilder::sample_column(std::span<const DedupStar> star, double x, clique_tree::SampledColumn& out) {
  out.clear();
  const std::size_t len = star.size();
  if (len == 0) platform::internal_failure("nimbra sampling: empty star");
  if (len == 1) {
    out.indices.push_back(star[0].neighbor);
    out.fractions.push_back(1.0);
    out.remaining_diag = x;
    return;
  }
  fill_prefix(star, prefix_);
  picker_.reset(prefix_);
  const double total = prefix_[len - 1];
  double a = 1.0;
  for (std::size_t j = 0; j + 1 < len; ++j) {
    const std::uint32_t nj = star[j].neighbor;
    const double f = (a * star[j].weight) / x;
    out.indices.push_back(nj);
    out.fractions.push_back(f);
    const double e = x * (f * (1.0 - f));
    if (!(e <= 1e-14) && !(total - prefix_[j] <= 1e-14)) {
      const std::size_t k = picker_.pick(prefix_, j, rng_);
      const std::uint32_t nk = star[k].neighbor;
      if (nk != nj) out.fill_edges.push_back(clique_tree::FillEdge{nj, nk, e});
    }
    a = a * (1.0 - f);
    x = (1.0 - f) * (x * (1.0 - f));
  }
  out.indices.push_back(star[len - 1].neighbor);
  out.fractions.push_back(1.0);
  out.remaining_diag = a * star[len - 1].weight;
}

void Nimbra2StarBuilder::sample_column(std::span<const DedupStar> star, std::span<const std::uint32_t> multiplicities,
                                       double d, clique_tree::SampledColumn& out) {
  out.clear();
  const std::size_t len = star.size();
  if (len == 0) {
    out.remaining_diag = d;
    return;
  }
  if (len == 1) {
    out.indices.push_back(star[0].neighbor);
    out.fractions.push_back(1.0);
    out.remaining_diag = d;
    return;
  }
  double total = 0.0;
  for (const auto& e : star) total += e.weight;
  if (total <= 1e-14) {
    const double share = 1.0 / static_cast<double>(len);
    for (const auto& e : star) {
      out.indices.push_back(e.neighbor);
      out.fractions.push_back(share);
    }
    out.remaining_diag = d;
    return;
  }
  fill_prefix(star, prefix_);
  picker_.reset(prefix_);
  const double span_end = prefix_[len - 1];
  double b = 1.0;
  double l = total;
  double h = total;
  const std::size_t steps = std::min(len - 1, multiplicities.size());
  for (std::size_t j = 0; j < steps; ++j) {
    const std::uint32_t nj = star[j].neighbor;
    const double wj = star[j].weight;
    const double f = (b * wj) / l;
    out.indices.push_back(nj);
    out.fractions.push_back(f);
    h = h - wj;
    const std::uint32_t m = multiplicities[j];
    if (m != 0) {
      const double u = (wj * h) / (total * static_cast<double>(m));
      if (!(u <= 1e-14) && !(span_end - prefix_[j] <= 1e-14)) {
        for (std::uint32_t c = 0; c < m; ++c) {
          const std::size_t k = picker_.pick(prefix_, j, rng_);
          const std::uint32_t nk = star[k].neighbor;
          if (nk != nj) out.fill_edges.push_back(clique_tree::FillEdge{nj, nk, u});
        }
      }
    }
    const double o = 1.0 - (b * wj) / l;
    b = b * o;
    l = o * (l * o);
  }
  out.indices.push_back(star[len - 1].neighbor);
  out.fractions.push_back(1.0);
  out.remaining_diag = b * star[len - 1].weight;
}

}  // namespace nimbra::nimbra::star
