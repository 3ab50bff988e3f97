#include "tesmar/operator/schwarz.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "kelmora/vector.hpp"
#include "nimbra/csr.hpp"
#include "nimbra/nimbra/builder.hpp"
#include "tesmar/operator/schur_complement.hpp"

namespace tesmar::operator_::schwarz {

namespace {

namespace sc = schur_complement;
namespace ls = local_solver;

// The leading (m - 1) x (m - 1) block of the exact complement, column-major;
// the last kept unknown is left out (anchored at zero). m >= 2.
std::vector<double> dense_minor(const sc::Elimination& elim) {
  const std::size_t n = elim.n_kept - 1;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = elim.kept_diag[i];
  const auto ke_ptr = elim.kept_to_elim->indptr();
  const auto ke_idx = elim.kept_to_elim->indices();
  const auto ke_val = elim.kept_to_elim->values();
  const auto ek_ptr = elim.elim_to_kept->indptr();
  const auto ek_idx = elim.elim_to_kept->indices();
  const auto ek_val = elim.elim_to_kept->values();
  for (std::size_t i = 0; i < n; ++i) {
    double* const col = a.data() + i * n;
    for (std::uint32_t p = ke_ptr[i]; p < ke_ptr[i + 1]; ++p) {
      const std::uint32_t e = ke_idx[p];
      const double wa = ke_val[p] * elim.inv_diag[e];
      for (std::uint32_t q = ek_ptr[e]; q < ek_ptr[e + 1]; ++q) {
        const std::uint32_t j = ek_idx[q];
        if (j < n) col[j] -= wa * ek_val[q];
      }
    }
  }
  return a;
}

// The exponent of the largest finite magnitude among `values` (0 when there
// is none): scaled by 2^-e, that magnitude lies in [1, 2).
int scale_exponent(std::span<const double> values) {
  double amax = 0.0;
  for (const double v : values) {
    const double a = std::fabs(v);
    if (a > amax && a <= std::numeric_limits<double>::max()) amax = a;  // NaN and infinity fail
  }
  return kelmora::vector::exponent_of(amax);
}

error::TesmarError build_failure(std::string text) {
  return error::TesmarError(error::TesmarError::LocalSolverBuild{std::move(text)});
}

}  // namespace

error::Result<ReducedSchurParts> build_reduced_schur_factor(const gramian::cross_tab::CrossTab& cross,
                                                            const solver::LocalSolverConfig& config) {
  auto elim_or = sc::Elimination::create(cross);
  if (!elim_or) return std::unexpected(std::move(elim_or.error()));
  sc::Elimination elim = std::move(*elim_or);

  const std::uint64_t t = config.dense_threshold;
  if (t != 0 && t >= std::min(cross.n_a(), cross.n_b())) {
    const std::uint64_t m = elim.n_kept;
    if (m < 2) {
      return ReducedSchurParts{std::move(elim.inv_diag), elim.eliminate_first,
                               ls::ReducedFactor{ls::AnchoredDenseCholesky{{}, m}}};
    }
    if (auto dense = ls::AnchoredDenseCholesky::factor_dense_minor(dense_minor(elim), m)) {
      return ReducedSchurParts{std::move(elim.inv_diag), elim.eliminate_first, ls::ReducedFactor{std::move(*dense)}};
    }
    // Not numerically positive definite: the approximate factor follows, as
    // if no dense attempt had been made (the elimination is the same).
  }

  sc::SchurResult schur = config.approx_schur
                              ? sc::sampled_schur_complement(std::move(elim), config.approx_schur->seed,
                                                             config.approx_schur->split)
                              : sc::exact_schur_complement(std::move(elim));

  // The factorisation's thresholds (ground vertex, dropped fill, zero pivots)
  // are absolute: it factorises the complement scaled by an exact power of
  // two, and its factor is scaled back to the complement's own units.
  const double down = kelmora::vector::pow2(-scale_exponent(schur.values));
  for (double& v : schur.values) v *= down;

  if (auto ok = nimbra::csr::validate_csr(schur.indptr, schur.indices, schur.values, schur.dim); !ok) {
    return std::unexpected(build_failure("invalid Schur complement CSR: " + nimbra::Error::csr(ok.error()).to_string()));
  }
  auto csr = nimbra::csr::OwnedCsr::from_vectors(std::move(schur.indptr), std::move(schur.indices),
                                                 std::move(schur.values), schur.dim);
  if (!csr) return std::unexpected(build_failure("failed Schur complement factorization: " + csr.error().to_string()));
  auto fac = nimbra::nimbra::builder::factorize(*csr, nimbra::FactorizationConfig{config.split_merge, config.seed});
  if (!fac) return std::unexpected(build_failure("failed Schur complement factorization: " + fac.error().to_string()));

  fac->sequence.rescale(down);

  ls::ReducedFactor::Approximate approx{fac->vertex_count, schur.dim, std::move(fac->sequence)};
  return ReducedSchurParts{std::move(schur.inv_diag), schur.eliminate_first, ls::ReducedFactor{std::move(approx)}};
}

}  // namespace tesmar::operator_::schwarz
