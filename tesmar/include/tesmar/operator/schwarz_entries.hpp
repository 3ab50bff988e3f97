#pragma once
// The parallel build of the preconditioner's subdomain entries: one
// block-elimination local solver per (subdomain, cross table) couple, each
// wrapped with the subdomain's core into a Schwarz entry.

#include <vector>

#include "kelmora/local_solve.hpp"
#include "tesmar/domain/factor_pairs.hpp"
#include "tesmar/error.hpp"
#include "tesmar/operator/local_solver.hpp"
#include "tesmar/settings.hpp"

namespace tesmar::operator_::schwarz {

using BlockEntry = kelmora::local_solve::SubdomainEntry<local_solver::BlockElimSolver>;
using domain::factor_pairs::SubdomainCouple;

// One couple (consumed): the reduced Schur factor of its table, the table
// moved into a shared handle held by the solver, and the entry checks (index
// count == n_local, then scratch size >= n_local; a failure is
// LocalSolverBuild "invalid subdomain entry: {}"). Errors of the reduced
// factor are returned unchanged.
error::Result<BlockEntry> build_entry_task(SubdomainCouple couple, const solver::LocalSolverConfig& local);

// Every couple on the worker pool (platform::pool::try_for_each_index), the
// entries in couple order. With several threads the couples are taken
// costliest first (levels plus table entries), so the longest build starts
// at once; on one thread in list order. Any failure makes the whole result
// an error: the loop stops, the error of the failing couple taken first
// among those built is reported (the first failing couple in order on one
// thread), and every entry built so far is dropped.
error::Result<std::vector<BlockEntry>> build_entries_from_pairs(std::vector<SubdomainCouple> pairs,
                                                                const solver::LocalSolverConfig& local);

}  // namespace tesmar::operator_::schwarz
