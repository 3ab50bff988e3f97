#pragma once
// The plain settings records that carry a solve's configuration into the
// core (filled by the Python layer, consumed by Solver::create).

#include <cstdint>
#include <optional>
#include <variant>

namespace tesmar::solver {

enum class OperatorRepr : std::uint8_t { Implicit = 0, Explicit = 1 };

enum class ReductionStrategy : std::uint8_t { Auto = 0, AtomicScatter = 1, ParallelReduction = 2 };

struct KrylovMethod {
  struct CG {};
  struct GMRES {
    std::uint64_t restart = 30;
  };
  std::variant<CG, GMRES> kind;

  bool is_cg() const noexcept { return std::holds_alternative<CG>(kind); }
};

struct SolverParams {
  KrylovMethod method;
  double tol = 1e-8;
  std::uint64_t maxiter = 1000;
  std::uint64_t max_refinements = 2;
  OperatorRepr operator_ = OperatorRepr::Implicit;
};

// Settings of the sampled Schur complement.
struct ApproxSchurSettings {
  std::uint64_t seed = 0;
  std::uint32_t split = 1;
};

// The field defaults are those of a SchurComplement given without
// arguments: the exact Schur complement, the single-edge variant, seed 0,
// dense threshold 24.
struct LocalSolverConfig {
  std::optional<ApproxSchurSettings> approx_schur;
  std::optional<std::uint32_t> split_merge;
  std::uint64_t seed = 0;
  std::uint64_t dense_threshold = 24;
};

// The local solver of a preconditioner configured without one: the sampled
// Schur complement (seed 0, split 1) and the split-merge variant with k = 2,
// the other fields at their defaults.
inline LocalSolverConfig default_local_solver() noexcept {
  LocalSolverConfig c;
  c.approx_schur = ApproxSchurSettings{};
  c.split_merge = 2;
  return c;
}

// Absent (std::nullopt at the use site) means no preconditioner.
struct PreconditionerConfig {
  struct Additive {
    LocalSolverConfig local_solver;
    ReductionStrategy reduction = ReductionStrategy::Auto;
  };
  struct Multiplicative {
    LocalSolverConfig local_solver;
  };
  std::variant<Additive, Multiplicative> kind;

  bool is_additive() const noexcept { return std::holds_alternative<Additive>(kind); }
  const LocalSolverConfig& local_solver() const noexcept {
    return is_additive() ? std::get<Additive>(kind).local_solver : std::get<Multiplicative>(kind).local_solver;
  }
};

// Conjugate gradients need a symmetric preconditioner, which the
// multiplicative sweep is not. The text refusing `method` with `config`, or
// null when they may run together (GMRES with any preconditioner, CG with
// the additive one or none).
inline const char* method_preconditioner_conflict(const KrylovMethod& method,
                                                  const std::optional<PreconditionerConfig>& config) noexcept {
  if (method.is_cg() && config && !config->is_additive()) {
    return "CG requires a symmetric preconditioner; use 'additive' or switch to GMRES";
  }
  return nullptr;
}

}  // namespace tesmar::solver
