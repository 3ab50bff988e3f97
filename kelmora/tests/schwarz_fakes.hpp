#pragma once
// Local solvers and residual updaters of the Schwarz executor tests, with a
// shared control block that records calls and injects failures.

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmora/domain.hpp"
#include "kelmora/error.hpp"
#include "kelmora/local_solve.hpp"
#include "kelmora/sparse_matrix.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace fakes {

struct Control {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<int> order;          // tags of the solves, in call order
  int fail_tag = -1;               // this solver fails ...
  std::atomic<int> fail_left{-1};  // ... this many times (-1: always)
  int throw_tag = -1;              // this solver raises an internal failure
  std::function<void(int)> hook;   // run inside every solve (re-entrancy tests)

  std::vector<int> take_order() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(order, {});
  }
};

// sol = M rhs with a dense n x n matrix (row-major), rows summed from 0.0 in
// column order; with inner parallelism allowed and `nested` set the rows are
// computed by a nested parallel loop (same bits). The buffers' tails and rhs
// are clobbered with NaN, so any caller reading them sees garbage.
struct DenseSolver {
  int tag = 0;
  std::uint64_t n = 0;
  std::uint64_t extra = 0;
  std::shared_ptr<const std::vector<double>> m;
  std::shared_ptr<Control> ctl;
  bool nested = false;

  std::uint64_t n_local() const { return n; }
  std::uint64_t scratch_size() const { return n + extra; }

  std::expected<void, kelmora::error::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> sol,
                                                                   bool allow_inner_parallel) const {
    if (rhs.size() < scratch_size() || sol.size() < scratch_size()) throw std::logic_error("short local buffers");
    if (ctl) {
      ctl->calls.fetch_add(1);
      {
        std::lock_guard<std::mutex> g(ctl->mutex);
        ctl->order.push_back(tag);
      }
      if (ctl->hook) ctl->hook(tag);
      if (tag == ctl->throw_tag) platform::internal_failure("fake solver raised");
      if (tag == ctl->fail_tag) {
        int left = ctl->fail_left.load();
        if (left != 0) {
          if (left > 0) ctl->fail_left.fetch_sub(1);
          return std::unexpected(kelmora::error::LocalSolveError{"fake failure " + std::to_string(tag), "test.fake"});
        }
      }
    }
    const double* a = m->data();
    auto row = [&](std::size_t i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * rhs[j];
      sol[i] = s;
    };
    if (allow_inner_parallel && nested) {
      platform::pool::for_each_index(n, row);
    } else {
      for (std::size_t i = 0; i < n; ++i) row(i);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = n; i < sol.size(); ++i) sol[i] = nan;
    for (double& v : rhs) v = nan;
    return {};
  }
};

// sol = inv .* rhs; pieces of 2048 rows on the pool when allowed and n > 10000.
struct DiagSolver {
  std::shared_ptr<const std::vector<double>> inv;
  std::uint64_t n_local() const { return inv->size(); }
  std::uint64_t scratch_size() const { return inv->size(); }
  std::expected<void, kelmora::error::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> sol,
                                                                   bool allow_inner_parallel) const {
    const std::size_t n = inv->size();
    if (rhs.size() < n || sol.size() < n) throw std::logic_error("short local buffers");
    const double* d = inv->data();
    auto piece = [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sol[i] = d[i] * rhs[i];
    };
    if (allow_inner_parallel && n > 10000) {
      platform::pool::for_each_piece(n, 2048, piece);
    } else {
      piece(0, 0, n);
    }
    return {};
  }
};

// residual[j] -= d * G[i][j] over the stored entries of row i, rows in order,
// zero corrections skipped.
struct CsrUpdater {
  std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> g;
  void update(std::span<double> residual, std::span<const std::uint32_t> indices,
              std::span<const double> correction) const {
    const auto ip = g->indptr();
    const auto ix = g->indices();
    const auto vv = g->values();
    if (residual.size() < g->nrows() || correction.size() < indices.size()) throw std::logic_error("bad update");
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const double d = correction[k];
      if (d == 0.0) continue;
      const std::uint32_t i = indices[k];
      for (std::uint32_t p = ip[i]; p < ip[i + 1]; ++p) residual[ix[p]] -= d * vv[p];
    }
  }
};

inline kelmora::domain::SubdomainCore make_core(std::vector<std::uint32_t> idx,
                                                std::optional<std::vector<double>> w = std::nullopt) {
  auto c = kelmora::domain::SubdomainCore::create(std::move(idx), std::move(w));
  if (!c) throw std::logic_error("bad core");
  return std::move(*c);
}

template <class S>
kelmora::local_solve::SubdomainEntry<S> make_entry(kelmora::domain::SubdomainCore core, S solver) {
  auto e = kelmora::local_solve::SubdomainEntry<S>::create(std::move(core), std::move(solver));
  if (!e) throw std::logic_error(e.error().to_string());
  return std::move(*e);
}

// A symmetric positive definite n x n matrix with a sparse pattern: a chain
// plus a few random couplings, strictly diagonally dominant.
inline Eigen::MatrixXd random_spd(std::size_t n, unsigned seed, double extra_diag = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  auto couple = [&](std::size_t i, std::size_t j) {
    if (i == j) return;
    const double v = -u(rng);
    g(i, j) += v;
    g(j, i) += v;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) couple(i, i + 1);
  for (std::size_t k = 0; k < n; ++k) couple(rng() % n, rng() % n);
  for (std::size_t i = 0; i < n; ++i) g(i, i) = -g.row(i).sum() + g(i, i) + extra_diag * u(rng);
  return g;
}

inline std::shared_ptr<const kelmora::sparse_matrix::SparseMatrix> to_csr(const Eigen::MatrixXd& g) {
  std::vector<std::uint32_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<double> values;
  for (Eigen::Index i = 0; i < g.rows(); ++i) {
    for (Eigen::Index j = 0; j < g.cols(); ++j) {
      if (g(i, j) != 0.0) {
        indices.push_back(static_cast<std::uint32_t>(j));
        values.push_back(g(i, j));
      }
    }
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  auto m = kelmora::sparse_matrix::SparseMatrix::create(std::move(indptr), std::move(indices), std::move(values),
                                                        static_cast<std::uint64_t>(g.rows()));
  if (!m) throw std::logic_error(m.error());
  return std::make_shared<const kelmora::sparse_matrix::SparseMatrix>(std::move(*m));
}

// Row-major copy of the inverse of G restricted to idx (exact local solve).
inline std::shared_ptr<const std::vector<double>> local_inverse(const Eigen::MatrixXd& g,
                                                                const std::vector<std::uint32_t>& idx) {
  const auto m = static_cast<Eigen::Index>(idx.size());
  Eigen::MatrixXd a(m, m);
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index j = 0; j < m; ++j) a(i, j) = g(idx[i], idx[j]);
  Eigen::MatrixXd inv = a.ldlt().solve(Eigen::MatrixXd::Identity(m, m));
  auto out = std::make_shared<std::vector<double>>(static_cast<std::size_t>(m * m));
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index j = 0; j < m; ++j) (*out)[i * m + j] = 0.5 * (inv(i, j) + inv(j, i));
  return out;
}

inline std::vector<double> random_vector(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

inline double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double scale = 0.0, diff = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, std::abs(b[i]));
    diff = std::max(diff, std::abs(a[i] - b[i]));
  }
  return diff / std::max(scale, 1e-300);
}

}  // namespace fakes
