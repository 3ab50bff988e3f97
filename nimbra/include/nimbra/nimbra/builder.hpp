#pragma once
// The factorisation entry point.

#include <cstdint>
#include <expected>

#include "nimbra/csr.hpp"
#include "nimbra/lib.hpp"
#include "nimbra/nimbra/decomposition.hpp"

namespace nimbra::nimbra::builder {

struct Factorization {
  decomposition::EliminationSequence sequence;
  std::uint64_t vertex_count = 0;  // n, or n + 1 with a ground vertex
};

// Approximate Cholesky factorisation of a Laplacian-like CSR matrix. Fails
// with Error::Config for split_merge = 0 (before anything else), Error::Csr
// for GraphTooLarge / DimensionExceedsU32. Sequential; shares nothing.
std::expected<Factorization, Error> factorize(const csr::OwnedCsr& csr, const FactorizationConfig& config);

}  // namespace nimbra::nimbra::builder
