/*
 * Implements the module functions solve and solve_batch, which differ in taking one response
 * vector or a two-dimensional response. Each binds its five arguments and takes the category codes
 * (2-D uint32), the response and optional weights. It warns unless the codes are column-major,
 * gets the response values, then runs prepare for the weights copy, configuration and length
 * checks. Solver creation and solving run with the interpreter lock released, reading through
 * spans into Args, Prepared and the response buffers, so those must stay alive and unchanged until
 * without_lock returns.
 */
#include "functions.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "convert.hpp"
#include "platform/clock.hpp"
#include "results.hpp"
#include "tesmar/solver.hpp"

namespace _tesmar {

namespace {

using tesmar::error::TesmarError;
using OneShot = tesmar::solver::Solver<tesmar::observation::ArrayStore>;

// The arguments of either function, taken in order: categories, the
// response, weights.
struct Args {
  // Held for the whole call: the solver may read the codes through the layout base pointer.
  ArrayArg codes;
  ArrayArg response;
  std::optional<ArrayArg> weights;
};

// Slots a[0], a[1] and a[3] are read here; config (a[2]) and preconditioner (a[4]) are handled
// later by prepare.
PyResult<Args> take_args(PyObject* const* a, const char* response_name, int response_ndim) {
  auto codes = take_array(a[0], "categories", 2, Dtype::U32);
  if (!codes) return py_err();
  auto response = take_array(a[1], response_name, response_ndim, Dtype::F64);
  if (!response) return py_err();
  Args out{std::move(*codes), std::move(*response), std::nullopt};
  // Weights are taken only when none_as_absent yields a non-null object.
  if (PyObject* w = none_as_absent(a[3])) {
    auto weights = take_array(w, "weights", 1, Dtype::F64);
    if (!weights) return py_err();
    out.weights = std::move(*weights);
  }
  return out;
}

// What the core gets, made with the lock held after the response: the
// weights copy, the configuration, the length checks the core would make
// (weights, then observations) and the response's own, and the codes' layout.
struct Prepared {
  // A private copy of the weights, so the core never reads the caller's array.
  std::optional<std::vector<double>> weights;
  SolverParams params;
  std::optional<PreconditionerConfig> config;
  CodeLayout layout;
  // Stays empty when the layout can point at the array itself.
  std::vector<std::uint32_t> gathered_codes;  // for arrays that element steps cannot describe

  std::optional<std::span<const double>> weight_span() const {
    if (!weights) return std::nullopt;
    return std::span<const double>(*weights);
  }
};

// Checks run in a fixed order: weights length, then empty input, then response length. For 3 code
// rows with 2 weights the error is WeightsLengthMismatch{3, 2}, even if the response length is
// also wrong.
PyResult<Prepared> prepare(Args& args, PyObject* config, PyObject* pre) {
  Prepared p;
  if (args.weights) {
    p.weights = f64_copy(*args.weights);
    args.weights->done_reading();
  }
  auto cfg = extract_and_validate_config(config, pre);
  if (!cfg) return py_err();
  p.params = cfg->first;
  p.config = std::move(cfg->second);
  const std::uint64_t n_obs = args.codes.len();
  if (p.weights && p.weights->size() != n_obs) {
    value_err(TesmarError{TesmarError::WeightsLengthMismatch{n_obs, p.weights->size()}});
    return py_err();
  }
  if (n_obs == 0) {
    value_err(TesmarError{TesmarError::NoObservations{}});
    return py_err();
  }
  if (args.response.len() != n_obs) {
    value_err(TesmarError{TesmarError::ResponseLengthMismatch{n_obs, args.response.len()}});
    return py_err();
  }
  p.layout = code_layout(args.codes, p.gathered_codes);
  // done_reading is signalled only when the codes were gathered; otherwise layout.base points into
  // the array, which the solver still reads.
  if (!p.gathered_codes.empty()) args.codes.done_reading();
  return p;
}

// Describes the codes as observations by factors: n_obs rows, shape[1] columns, with the layout's
// element steps.
tesmar::solver::CodeArray code_array(const Args& args, const Prepared& p) {
  return {p.layout.base, args.codes.len(), static_cast<std::uint64_t>(args.codes.shape[1]), p.layout.row_step,
          p.layout.col_step};
}

constexpr const char* solve_names[] = {"categories", "y", "config", "weights", "preconditioner"};
constexpr Params solve_params{"solve()", solve_names, 5, 2};

PyObject* solve_body(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_fast(solve_params, argv, nargsf, kwnames, a)) return nullptr;
  auto args = take_args(a, "y", 1);
  if (!args) return nullptr;
  if (!warn_unless_column_major(observation_step(args->codes))) return nullptr;
  std::vector<double> gathered_y;
  const std::span<const double> y = f64_values(args->response, gathered_y);
  // done_reading is signalled only for a gathered response, since otherwise `y` still views the
  // array.
  if (!gathered_y.empty()) args->response.done_reading();
  auto p = prepare(*args, none_as_absent(a[2]), none_as_absent(a[4]));
  if (!p) return nullptr;

  auto r = without_lock([&]() -> tesmar::error::Result<tesmar::orchestrate::SolveResult> {
    const auto t0 = platform::clock::now();
    // Solver construction time is measured separately and added to the result's setup time, while
    // time_total spans construction and solve from the same start `t0`.
    auto solver = OneShot::create(code_array(*args, *p), p->weight_span(), p->params, p->config);
    const double build = platform::clock::seconds_since(t0);
    if (!solver) return std::unexpected(std::move(solver.error()));
    auto solved = solver->solve(y);
    if (solved) {
      solved->time_setup += build;
      solved->time_total = platform::clock::seconds_since(t0);
    }
    return solved;
    // The solver (and its preconditioner and Gramian) goes here, before the
    // lock is taken again.
  });
  if (!r) return value_err(r.error());
  return into_py_result(std::move(*r));
}

constexpr const char* batch_names[] = {"categories", "Y", "config", "weights", "preconditioner"};
constexpr Params batch_params{"solve_batch()", batch_names, 5, 2};

PyObject* solve_batch_body(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_fast(batch_params, argv, nargsf, kwnames, a)) return nullptr;
  auto args = take_args(a, "Y", 2);
  if (!args) return nullptr;
  if (!warn_unless_column_major(observation_step(args->codes))) return nullptr;
  // Each column is copied out, so the response array is finished with before the lock is released.
  const std::vector<std::vector<double>> columns = extract_columns(args->response);
  args->response.done_reading();
  auto p = prepare(*args, none_as_absent(a[2]), none_as_absent(a[4]));
  if (!p) return nullptr;
  // Spans over the copied columns, which outlive the call.
  const std::vector<std::span<const double>> spans(columns.begin(), columns.end());

  auto r = without_lock([&]() -> tesmar::error::Result<tesmar::orchestrate::BatchSolveResult> {
    const auto t0 = platform::clock::now();
    auto solver = OneShot::create(code_array(*args, *p), p->weight_span(), p->params, p->config);
    if (!solver) return std::unexpected(std::move(solver.error()));
    auto solved = solver->solve_batch(spans);
    if (solved) solved->time_total = platform::clock::seconds_since(t0);
    return solved;
  });
  if (!r) return value_err(r.error());
  const std::uint64_t k = r->converged.size();
  // Solutions are stored one after another, so rows per solution is x.size()/k, e.g. 30 values
  // over 3 columns give 10. k == 0 is guarded to avoid dividing by zero.
  const std::uint64_t x_rows = k == 0 ? 0 : r->x.size() / k;
  return into_py_batch_result(std::move(*r), x_rows, args->response.len());
}

// Fastcall bodies have a different signature from PyCFunction; the cast goes through a generic
// function pointer, as PyMethodDef's ml_meth requires.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// Docstrings end with "\n--\n\n", so Python reads the text before it as the signature and the body
// is empty.
PyMethodDef solve_def{"solve", as_cfunction(&fast_method<&solve_body>), METH_FASTCALL | METH_KEYWORDS,
                      "solve(categories, y, config=None, weights=None, preconditioner=None)\n--\n\n"};
PyMethodDef solve_batch_def{"solve_batch", as_cfunction(&fast_method<&solve_batch_body>),
                            METH_FASTCALL | METH_KEYWORDS,
                            "solve_batch(categories, Y, config=None, weights=None, preconditioner=None)\n--\n\n"};

}  // namespace _tesmar
