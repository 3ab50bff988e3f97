/*
 * Turns a star into sampled fill edges: running weight sums let each entry but the last draw
 * partners through sampling::pick_next from j, and every draw that joins two distinct indices
 * becomes an edge with the lower index first.
 */
#include "nimbra/nimbra/clique_tree.hpp"

#include <algorithm>

#include "nimbra/nimbra/star.hpp"
#include "sort_small.hpp"

namespace nimbra::nimbra::clique_tree {

void sort_star_by_weight(std::span<CliqueEntry> star) {
  detail::sort_small(star, [](const CliqueEntry& a, const CliqueEntry& b) { return star::weight_less(a.weight, b.weight); });
}

void sample_star_clique(std::span<const CliqueEntry> star, double diag, std::uint32_t split, sampling::Rng& rng,
                        std::vector<double>& prefix, std::vector<FillEdge>& out) {
  const std::size_t len = star.size();
  if (len < 2) return;
  prefix.resize(len);
  double run = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    run += star[i].weight;
    prefix[i] = run;
  }
  const double span_end = prefix[len - 1];
  auto emit = [&](std::size_t j, double w) {
    const std::size_t k = sampling::pick_next(prefix, j, rng);
    const std::uint32_t cj = star[j].index;
    const std::uint32_t ck = star[k].index;
    if (ck != cj) out.push_back(FillEdge{std::min(cj, ck), std::max(cj, ck), w});
  };
  // With split > 1 each entry makes split draws of equal weight wj·r/(total·split), r being the
  // weight after it; e.g. weights 1 and 3, split 2: r = 3 and two edges of 0.375.
  if (split > 1) {
    double total = 0.0;
    for (const auto& e : star) total += e.weight;
    if (total <= 1e-14) return;
    double r = total;
    for (std::size_t j = 0; j + 1 < len; ++j) {
      const double wj = star[j].weight;
      r = r - wj;
      const double p = (wj * r) / (total * static_cast<double>(split));
      if (!(p > 1e-14)) continue;
      if (span_end - prefix[j] <= 1e-14) continue;  // no draw; a NaN span is sampled
      for (std::uint32_t c = 0; c < split; ++c) emit(j, p);
    }
    return;
  }
  // Otherwise a and x carry the remaining scale and diagonal: weights 1 and 3 with diag 4 give f =
  // 0.25, one edge of 4·0.25·0.75 = 0.75, then x = 2.25.
  double a = 1.0;
  double x = diag;
  for (std::size_t j = 0; j + 1 < len; ++j) {
    const double f = (a * star[j].weight) / x;
    const double e = x * (f * (1.0 - f));
    if (e > 1e-14 && !(span_end - prefix[j] <= 1e-14)) emit(j, e);
    x = (1.0 - f) * (x * (1.0 - f));
    a = a * (1.0 - f);
  }
}

}  // namespace nimbra::nimbra::clique_tree
