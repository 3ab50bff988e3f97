#pragma once
// A built preconditioner to its byte record and back (the layout and the
// decoder's checks are in record.hpp).

#include <optional>

#include "record.hpp"
#include "tesmar/operator/preconditioner.hpp"

namespace _tesmar {

using tesmar::operator_::preconditioner::FePreconditioner;

// The record of `p`. Nothing when the multiplicative updater lock is
// poisoned (the lock is held only while the Gramian's reference is taken).
std::optional<record::Bytes> write_preconditioner(const FePreconditioner& p);

// The preconditioner of a decoded record (its vectors are taken over).
// Nothing when a core constructor refuses a part; records accepted by the
// decoder pass.
std::optional<FePreconditioner> read_preconditioner(record::Record&& r);

}  // namespace _tesmar
