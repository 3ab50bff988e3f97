/*
 * Converts a core FePreconditioner to and from the record form used for pickling. Writing builds
 * views over each entry's subdomain core, cross tabulation blocks and reduced factor, which is
 * either dense or an approximate elimination sequence. The writer then emits a head shared by both
 * kinds and a tail specific to additive or multiplicative. Reading moves each record entry into
 * core objects through their checked create or from_parts calls; the first failed check returns
 * nullopt, and fe_new reports that as an invalid record.
 */
#include "precond_record.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace _tesmar {

namespace {

namespace pc = tesmar::operator_::preconditioner;
namespace ls = tesmar::operator_::local_solver;
using tesmar::operator_::csr_block::CsrBlock;
using tesmar::operator_::gramian::cross_tab::CrossTab;

record::BlockView block_view(const CsrBlock& b) noexcept {
  return {b.indptr(), b.indices(), b.values(), b.nrows(), b.ncols()};
}

// Views only, so the entry must outlive the writer's use of them. Weights are written either as
// values or as a count alone, matching whether the core holds explicit weights.
record::EntryView entry_view(const pc::Entry& e) {
  record::EntryView v;
  const auto& core = e.core();
  v.indices = core.indices();
  if (const auto w = core.weight_values()) {
    v.has_weights = true;
    v.weights = *w;
  } else {
    v.weight_count = core.weight_count();
  }
  const ls::BlockElimSolver& s = e.solver();
  const CrossTab& cross = *s.cross();
  v.ab = block_view(cross.ab());
  v.ba = block_view(cross.ba());
  v.diag_a = cross.diag_a();
  v.diag_b = cross.diag_b();
  v.inv_diag = s.inv_diag();
  // The reduced factor is a variant: dense holds a factor and its dimension, while approximate
  // holds the elimination sequence arrays plus factor and Schur dimensions.
  if (const auto* d = std::get_if<ls::ReducedFactor::Dense>(&s.reduced().kind)) {
    v.dense = true;
    v.factor = d->factor;
    v.dim = d->dim;
  } else {
    const auto& a = std::get<ls::ReducedFactor::Approximate>(s.reduced().kind);
    v.factor_dim = a.factor_dim;
    v.schur_dim = a.schur_dim;
    v.pivots = a.sequence.pivots();
    v.colptr = a.sequence.colptr();
    v.rowval = a.sequence.rowval();
    v.fval = a.sequence.fval();
    v.dinv = a.sequence.dinv();
  }
  v.eliminate_first = s.eliminate_first();
  v.n_local = s.n_local();
  v.reduced_size = s.reduced_size();
  return v;
}

std::optional<CsrBlock> block_of(record::Block&& b) {
  auto r = CsrBlock::create(std::move(b.indptr), std::move(b.indices), std::move(b.values), b.nrows, b.ncols);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Rebuilt in dependency order: subdomain core, both cross blocks, cross tabulation, reduced
// factor, solver, entry. Any step's failed validation ends with nullopt.
std::optional<pc::Entry> entry_of(record::Entry&& e) {
  kelmora::domain::PartitionWeights weights;
  if (auto* w = std::get_if<std::vector<double>>(&e.weights)) {
    weights = std::move(*w);
  } else {
    weights = kelmora::domain::AbsentWeights{std::get<record::AbsentWeights>(e.weights).count};
  }
  auto core = kelmora::domain::SubdomainCore::from_parts(std::move(e.indices), std::move(weights));
  if (!core) return std::nullopt;

  auto ab = block_of(std::move(e.cross.ab));
  auto ba = block_of(std::move(e.cross.ba));
  if (!ab || !ba) return std::nullopt;
  auto cross = CrossTab::create(std::move(*ab), std::move(*ba), std::move(e.cross.diag_a), std::move(e.cross.diag_b));
  if (!cross) return std::nullopt;

  auto reduced = [&]() -> std::optional<ls::ReducedFactor> {
    if (auto* d = std::get_if<record::Dense>(&e.reduced)) {
      return ls::ReducedFactor{ls::ReducedFactor::Dense{std::move(d->factor), d->dim}};
    }
    auto& a = std::get<record::Approximate>(e.reduced);
    auto seq = nimbra::nimbra::decomposition::EliminationSequence::create(
        std::move(a.pivots), std::move(a.colptr), std::move(a.rowval), std::move(a.fval), std::move(a.dinv),
        a.factor_dim);
    if (!seq) return std::nullopt;
    return ls::ReducedFactor{ls::ReducedFactor::Approximate{a.factor_dim, a.schur_dim, std::move(*seq)}};
  }();
  if (!reduced) return std::nullopt;
  // The cross tabulation is placed in shared, const ownership for the solver.
  auto solver = ls::BlockElimSolver::from_parts(std::make_shared<const CrossTab>(std::move(*cross)),
                                                std::move(e.inv_diag), std::move(*reduced), e.eliminate_first,
                                                e.n_local, e.reduced_size);
  if (!solver) return std::nullopt;
  auto entry = pc::Entry::create(std::move(*core), std::move(*solver));
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

std::optional<record::Bytes> write_preconditioner(const FePreconditioner& p) {
  record::Writer w;
  if (const auto* a = p.additive()) {
    // The additive tail records the executor's size and scratch bound, which additive_from_parts
    // takes back on reading.
    w.head(record::kAdditive, std::span<const pc::Entry>(*a->executor.entries()), entry_view);
    w.additive_tail(a->executor.n(), a->executor.max_scratch());
    return w.take();
  }
  const auto& m = *p.multiplicative();
  // Only a new reference to the (immutable, shared) Gramian is taken under
  // the updater lock; the encoding runs outside it, so a failure there (out
  // of memory on a large Gramian) cannot poison the lock that every later
  // application takes.
  auto gramian = m.with_updater(
      [](const tesmar::operator_::residual_update::GramianResidualUpdater& u) noexcept { return u.matrix(); });
  // An empty result from with_updater ends encoding with nullopt, which fe_reduce turns into a
  // RuntimeError.
  if (!gramian) return std::nullopt;
  w.head(record::kMultiplicative, m.entries(), entry_view);
  const auto& g = **gramian;
  // The Gramian is written as CSR arrays with its row count, next to the operator size and
  // symmetry flag.
  w.multiplicative_tail({g.indptr(), g.indices(), g.values(), g.nrows()}, m.n(), m.symmetric());
  return w.take();
}

std::optional<FePreconditioner> read_preconditioner(record::Record&& r) {
  pc::EntryList entries;
  entries.reserve(r.entries.size());
  for (record::Entry& e : r.entries) {
    auto entry = entry_of(std::move(e));
    // A single bad entry discards every entry already rebuilt.
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  // Drops the moved-from record entries before the final object is assembled.
  r.entries.clear();
  // Any tag other than kAdditive is read as multiplicative, which needs the Gramian matrix to pass
  // its own create checks.
  if (r.tag == record::kAdditive) return FePreconditioner::additive_from_parts(std::move(entries), r.n, r.max_scratch);
  auto matrix = kelmora::sparse_matrix::SparseMatrix::create(std::move(r.matrix.indptr), std::move(r.matrix.indices),
                                                             std::move(r.matrix.values), r.matrix.nrows);
  if (!matrix) return std::nullopt;
  return FePreconditioner::multiplicative_from_parts(
      std::move(entries), std::make_shared<const kelmora::sparse_matrix::SparseMatrix>(std::move(*matrix)), r.n,
      r.symmetric);
}

}  // namespace _tesmar
