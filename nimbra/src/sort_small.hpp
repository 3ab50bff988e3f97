#pragma once
// The unstable sort of every star: insertion sort up to 20 elements,
// std::sort above. `less` must be a strict weak order (the f64 keys go
// through weight_less, which places NaN above every number).

#include <algorithm>
#include <span>
#include <utility>

namespace nimbra::detail {

template <class T, class Less>
void sort_small(std::span<T> items, Less less) {
  const std::size_t n = items.size();
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      T cur = std::move(items[i]);
      std::size_t k = i;
      while (k > 0 && less(cur, items[k - 1])) {
        items[k] = std::move(items[k - 1]);
        --k;
      }
      items[k] = std::move(cur);
    }
    return;
  }
  std::sort(items.begin(), items.end(), less);
}

}  // namespace nimbra::detail
