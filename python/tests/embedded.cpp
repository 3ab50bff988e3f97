// The binding layer and the configuration conversions, driven from C++
// with the interpreter embedded and the module registered as a built-in.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "binding.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "results.hpp"
#include "types.hpp"

namespace {

using namespace _tesmar;
using tesmar::solver::OperatorRepr;
using tesmar::solver::ReductionStrategy;

// The namespace every `eval` runs in; it is set once by the environment before any test runs.
PyObject* globals = nullptr;

// A test environment whose SetUp runs once, before all tests, and leaves the interpreter running
// for the whole executable.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The module must be registered as a built-in before the interpreter starts, or the import
    // below cannot find it.
    ASSERT_NE(PyImport_AppendInittab("_tesmar", &PyInit__tesmar), -1);
    // The argument 0 keeps the interpreter from installing its signal handlers in the test
    // process.
    Py_InitializeEx(0);
    PyObject* module = PyImport_ImportModule("_tesmar");
    ASSERT_NE(module, nullptr);
    // Copying the dictionary keeps test evaluations from adding names to the module itself; the
    // builtins entry lets expressions such as `2**64-1` and quoted strings use built-in names.
    globals = PyDict_Copy(PyModule_GetDict(module));
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // The copied dictionary holds its own references to the module's objects, so the module
    // reference can be dropped.
    Py_DECREF(module);
  }
};

// Registered during static initialisation; the test framework takes ownership of the environment.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates a Python expression over the module's names.
Ref eval(const char* expr) {
  // A failed evaluation prints and clears the error, then returns an empty Ref that the tests
  // assert on.
  PyObject* r = PyRun_String(expr, Py_eval_input, globals, globals);
  if (r == nullptr) PyErr_Print();
  return Ref::steal(r);
}

// The pending exception's type name and message; clears it.
std::pair<std::string, std::string> take_error() {
  PyObject* exc = take_raised_exception();
  // With no exception pending, both strings are empty.
  if (exc == nullptr) return {"", ""};
  std::string type = Py_TYPE(exc)->tp_name;
  PyObject* s = PyObject_Str(exc);
  // If converting the exception to a string fails, the message is left empty.
  std::string text = s ? PyUnicode_AsUTF8(s) : "";
  Py_XDECREF(s);
  Py_DECREF(exc);
  return {type, text};
}

// The tests compare exception messages with these texts exactly.
constexpr const char* precond_error =
    "preconditioner must be Preconditioner.Additive, Preconditioner.Multiplicative, Preconditioner.Off, "
    "AdditiveSchwarz(...), MultiplicativeSchwarz(...), or None";
constexpr const char* cg_rule = "CG requires a symmetric preconditioner; use 'additive' or switch to GMRES";

// The default local solver: approximate Schur seed 0 and split 1, split merge 2, seed 0 and dense
// threshold 24.
void expect_default_local(const LocalSolverConfig& c) {
  ASSERT_TRUE(c.approx_schur.has_value());
  EXPECT_EQ(c.approx_schur->seed, 0u);
  EXPECT_EQ(c.approx_schur->split, 1u);
  EXPECT_EQ(c.split_merge, std::optional<std::uint32_t>(2));
  EXPECT_EQ(c.seed, 0u);
  EXPECT_EQ(c.dense_threshold, 24u);
}

// With neither argument given, the method is CG with tol 1e-8, maxiter 1000 and 2 refinements, and
// the preconditioner is additive with automatic reduction.
TEST(Conversion, DefaultsWithNothingGiven) {
  auto r = extract_and_validate_config(nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  const SolverParams& p = r->first;
  EXPECT_TRUE(p.method.is_cg());
  EXPECT_EQ(p.tol, 1e-8);
  EXPECT_EQ(p.maxiter, 1000u);
  EXPECT_EQ(p.max_refinements, 2u);
  EXPECT_EQ(p.operator_, OperatorRepr::Implicit);
  ASSERT_TRUE(r->second.has_value());
  ASSERT_TRUE(r->second->is_additive());
  EXPECT_EQ(std::get<PreconditionerConfig::Additive>(r->second->kind).reduction, ReductionStrategy::Auto);
  expect_default_local(r->second->local_solver());

  // The same records from CG() and Preconditioner.Additive, and from an
  // AdditiveSchwarz / MultiplicativeSchwarz built without arguments.
  for (const char* pre : {"Preconditioner.Additive", "AdditiveSchwarz()"}) {
    // `CG()` with the default additive preconditioner, written either as the enum member or as an
    // argument-less `AdditiveSchwarz`, must give the same records as nothing given.
    Ref cfg = eval("CG()");
    Ref pc = eval(pre);
    auto q = extract_and_validate_config(cfg.get(), pc.get());
    ASSERT_TRUE(q.has_value()) << pre;
    EXPECT_TRUE(q->first.method.is_cg());
    ASSERT_TRUE(q->second && q->second->is_additive());
    expect_default_local(q->second->local_solver());
  }
  for (const char* pre : {"Preconditioner.Multiplicative", "MultiplicativeSchwarz()"}) {
    Ref pc = eval(pre);
    auto q = extract_preconditioner_config(pc.get());
    ASSERT_TRUE(q.has_value()) << pre;
    ASSERT_TRUE(q->has_value() && !(*q)->is_additive());
    expect_default_local((*q)->local_solver());
  }
  // Off converts successfully, but to an empty configuration, which is different from a failure.
  Ref off = eval("Preconditioner.Off");
  auto none = extract_preconditioner_config(off.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Conversion, SolverParamsCopied) {
  // Edge values pass through unchanged: a GMRES restart of 0 and a Python int tol.
  Ref g = eval("GMRES(tol=0.5, maxiter=3, restart=0, operator=OperatorRepr.Explicit, max_refinements=4)");
  auto p = extract_solver_params(g.get());
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE(p->method.is_cg());
  EXPECT_EQ(std::get<tesmar::solver::KrylovMethod::GMRES>(p->method.kind).restart, 0u);
  EXPECT_EQ(p->tol, 0.5);
  EXPECT_EQ(p->maxiter, 3u);
  EXPECT_EQ(p->max_refinements, 4u);
  EXPECT_EQ(p->operator_, OperatorRepr::Explicit);

  // maxiter at 2**64-1 must arrive as UINT64_MAX without overflowing, and tol=2 arrives as 2.0.
  Ref c = eval("CG(tol=2, maxiter=2**64-1, operator=OperatorRepr.Explicit, max_refinements=0)");
  auto q = extract_solver_params(c.get());
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->method.is_cg());
  EXPECT_EQ(q->tol, 2.0);
  EXPECT_EQ(q->maxiter, UINT64_MAX);
  EXPECT_EQ(q->max_refinements, 0u);
  EXPECT_EQ(q->operator_, OperatorRepr::Explicit);
}

TEST(Conversion, LocalSolverFields) {
  struct Case {
    const char* local;
    bool approx;
    std::uint64_t approx_seed;
    std::uint32_t approx_split;
    std::optional<std::uint32_t> split_merge;
    std::uint64_t seed;
    std::uint64_t dense;
  };
  // NimbraConfig split 1 gives no split merge, while split 2 and the u32 maximum are kept.
  // ApproxSchurConfig with only a seed gets split 1. The third positional argument, 100, is the
  // dense threshold.
  const Case cases[] = {
      {"SchurComplement()", false, 0, 0, std::nullopt, 0, 24},
      {"SchurComplement(dense_threshold=0)", false, 0, 0, std::nullopt, 0, 0},
      {"SchurComplement(NimbraConfig(seed=7, split=1))", false, 0, 0, std::nullopt, 7, 24},
      {"SchurComplement(NimbraConfig(seed=7, split=2))", false, 0, 0, 2, 7, 24},
      {"SchurComplement(NimbraConfig(split=4294967295))", false, 0, 0, 4294967295u, 0, 24},
      {"SchurComplement(approx_schur=ApproxSchurConfig(seed=9, split=3))", true, 9, 3, std::nullopt, 0, 24},
      {"SchurComplement(NimbraConfig(seed=5, split=3), ApproxSchurConfig(seed=11), 100)", true, 11, 1, 3, 5, 100},
  };
  for (const Case& c : cases) {
    // Each local solver is checked under both wrappers by replacing `%s` in the text; the additive
    // wrapper must also keep ParallelReduction.
    for (const char* wrap : {"AdditiveSchwarz(%s, ReductionStrategy.ParallelReduction)", "MultiplicativeSchwarz(%s)"}) {
      std::string expr = wrap;
      expr.replace(expr.find("%s"), 2, c.local);
      Ref pc = eval(expr.c_str());
      ASSERT_TRUE(pc) << expr;
      auto r = extract_preconditioner_config(pc.get());
      ASSERT_TRUE(r.has_value() && r->has_value()) << expr;
      const LocalSolverConfig& l = (*r)->local_solver();
      EXPECT_EQ(l.approx_schur.has_value(), c.approx) << expr;
      if (l.approx_schur && c.approx) {
        EXPECT_EQ(l.approx_schur->seed, c.approx_seed) << expr;
        EXPECT_EQ(l.approx_schur->split, c.approx_split) << expr;
      }
      EXPECT_EQ(l.split_merge, c.split_merge) << expr;
      EXPECT_EQ(l.seed, c.seed) << expr;
      EXPECT_EQ(l.dense_threshold, c.dense) << expr;
      if ((*r)->is_additive()) {
        EXPECT_EQ(std::get<PreconditionerConfig::Additive>((*r)->kind).reduction,
                  ReductionStrategy::ParallelReduction);
      }
    }
  }
}

TEST(Conversion, ErrorsInOrder) {
  struct Case {
    const char* config;  // null: absent
    const char* pre;     // null: absent
    const char* type;
    const char* text;
  };
  // The configuration is checked before the preconditioner: with "5" for both, the config error is
  // the one raised. A missing config defaults to CG, so a multiplicative preconditioner then fails
  // the CG rule with a ValueError rather than a TypeError.
  const Case cases[] = {
      {"5", "5", "TypeError", "config must be CG or GMRES"},
      {"Preconditioner.Off", nullptr, "TypeError", "config must be CG or GMRES"},
      {"CG()", "5", "TypeError", precond_error},
      {nullptr, "0", "TypeError", precond_error},
      {nullptr, "'additive'", "TypeError", precond_error},
      {nullptr, "SchurComplement()", "TypeError", precond_error},
      {nullptr, "OperatorRepr.Implicit", "TypeError", precond_error},
      {nullptr, "MultiplicativeSchwarz(local_solver=5)", "TypeError", "local_solver must be SchurComplement or None"},
      {nullptr, "AdditiveSchwarz(local_solver=NimbraConfig())", "TypeError",
       "local_solver must be SchurComplement or None"},
      {nullptr, "Preconditioner.Multiplicative", "ValueError", cg_rule},
      {nullptr, "MultiplicativeSchwarz()", "ValueError", cg_rule},
      {"CG(maxiter=1)", "MultiplicativeSchwarz(SchurComplement())", "ValueError", cg_rule},
  };
  for (const Case& c : cases) {
    Ref cfg = c.config ? eval(c.config) : Ref();
    Ref pc = c.pre ? eval(c.pre) : Ref();
    auto r = extract_and_validate_config(cfg.get(), pc.get());
    ASSERT_FALSE(r.has_value()) << c.config << " / " << c.pre;
    auto [type, text] = take_error();
    EXPECT_EQ(type, c.type) << c.pre;
    EXPECT_EQ(text, c.text) << c.pre;
  }
  // GMRES takes either preconditioner; the preconditioner routine alone
  // applies no CG rule.
  Ref g = eval("GMRES()");
  Ref mult = eval("Preconditioner.Multiplicative");
  EXPECT_TRUE(extract_and_validate_config(g.get(), mult.get()).has_value());
  EXPECT_TRUE(extract_preconditioner_config(mult.get()).has_value());
  // A local solver of the wrong kind is stored, and refused only here.
  Ref five = eval("AdditiveSchwarz(local_solver=5)");
  ASSERT_TRUE(five);
  EXPECT_FALSE(extract_preconditioner_config(five.get()).has_value());
  EXPECT_EQ(take_error().second, "local_solver must be SchurComplement or None");
  // A wrong value is refused rather than replaced by the default; only a null argument yields the
  // default.
  Ref fallback_only = eval("5");
  EXPECT_FALSE(extract_local_solver_or_default(fallback_only.get(), default_local_solver()).has_value());
  take_error();
  auto dflt = extract_local_solver_or_default(nullptr, default_local_solver());
  ASSERT_TRUE(dflt.has_value());
  expect_default_local(*dflt);
}

TEST(Conversion, BuiltPreconditionerObjectRefused) {
  // The built preconditioner is not a configuration; a bare instance of its
  // class shows the refusal.
  PyTypeObject* fe = type_object(Cls::FePreconditioner);
  ASSERT_NE(fe, nullptr);
  // A bare allocation is enough here, because only the object's type is under test.
  Ref obj = Ref::steal(fe->tp_alloc(fe, 0));
  ASSERT_TRUE(obj);
  EXPECT_FALSE(extract_preconditioner_config(obj.get()).has_value());
  EXPECT_EQ(take_error().second, precond_error);
  EXPECT_FALSE(extract_and_validate_config(nullptr, obj.get()).has_value());
  EXPECT_EQ(take_error().second, precond_error);
}

// ---- the call wrapper ------------------------------------------------------

void expect_internal_failure(PyObject* r, const char* text) {
  // An internal failure is a BaseException but not an Exception, so a Python `except Exception`
  // does not catch it.
  EXPECT_EQ(r, nullptr);
  PyObject* exc = take_raised_exception();
  ASSERT_NE(exc, nullptr);
  EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exc)), internal_failure_type());
  EXPECT_TRUE(PyObject_IsInstance(exc, PyExc_BaseException) == 1);
  EXPECT_TRUE(PyObject_IsInstance(exc, PyExc_Exception) == 0);
  PyObject* s = PyObject_Str(exc);
  EXPECT_STREQ(PyUnicode_AsUTF8(s), text);
  Py_DECREF(s);
  Py_DECREF(exc);
}

TEST(Wrapper, InternalFailureIsABaseExceptionOnly) {
  // `guarded` must leave the lock-hold count as it found it, including on failure.
  const int outside = lock_holds();
  PyObject* r = guarded([]() -> PyObject* { platform::internal_failure("broken invariant 42"); });
  expect_internal_failure(r, "broken invariant 42");
  EXPECT_EQ(lock_holds(), outside);
  // One type, made once, not reachable from the module.
  EXPECT_EQ(internal_failure_type(), internal_failure_type());
  EXPECT_EQ(PyDict_GetItemString(globals, "InternalFailure"), nullptr);
}

TEST(Wrapper, LockTakenBackWhileUnwinding) {
  const int outside = lock_holds();
  int inside = -1;
  int released = -1;
  // The failure is raised while the lock is released. The wrapper must take the lock back during
  // unwinding: one hold inside, none while released, and the outer count after.
  PyObject* r = guarded([&]() -> PyObject* {
    inside = lock_holds();
    return without_lock([&]() -> PyObject* {
      released = lock_holds();
      EXPECT_EQ(PyGILState_Check(), 0);
      platform::internal_failure("failed without the lock");
    });
  });
  EXPECT_EQ(PyGILState_Check(), 1);
  expect_internal_failure(r, "failed without the lock");
  EXPECT_EQ(inside, outside + 1);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(lock_holds(), outside);
}

TEST(Wrapper, ExceptionKinds) {
  // std::bad_alloc and std::length_error both become MemoryError, the latter keeping its message.
  // Any other std::exception becomes an internal failure with its message, and a non-standard
  // throw such as an int becomes "unknown C++ exception".
  PyObject* r = guarded([]() -> PyObject* { throw std::bad_alloc(); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error().first, "MemoryError");
  r = guarded([]() -> PyObject* {
    return without_lock([]() -> PyObject* { throw std::length_error("vector::reserve"); });
  });
  EXPECT_EQ(r, nullptr);
  auto [type, text] = take_error();
  EXPECT_EQ(type, "MemoryError");
  EXPECT_EQ(text, "vector::reserve");
  r = guarded([]() -> PyObject* { throw std::runtime_error("stray"); });
  expect_internal_failure(r, "stray");
  r = guarded([]() -> PyObject* { throw 17; });
  expect_internal_failure(r, "unknown C++ exception");
  // A pending Python error from the body passes unchanged; success has none.
  r = guarded([]() -> PyObject* {
    PyErr_SetString(PyExc_KeyError, "k");
    return nullptr;
  });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error().first, "KeyError");
  r = guarded([] { return PyLong_FromLong(3); });
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(r);
}

TEST(Wrapper, ValueErrorCarriesTheCoreMessage) {
  tesmar::error::TesmarError e{tesmar::error::TesmarError::NoObservations{}};
  EXPECT_EQ(value_err(e), nullptr);
  auto [type, text] = take_error();
  EXPECT_EQ(type, "ValueError");
  EXPECT_EQ(text, e.to_string());
}

TEST(Results, BatchShapeMismatchIsAnInternalFailure) {
  struct Case {
    std::size_t x_len, demeaned_len;
    std::uint64_t x_rows, demeaned_rows;
    const char* prefix;
  };
  // With two columns and 3 rows, x needs 6 values, so the 5 in the first case fail on x, and in
  // the second the 5 in demeaned fail on demeaned. The third case has no columns, so the single
  // value in x fails even though x_rows is 1.
  const Case cases[] = {{5, 6, 3, 3, "x shape mismatch"}, {6, 5, 3, 3, "demeaned shape mismatch"},
                        {0, 0, 1, 0, "x shape mismatch"}};
  for (const Case& c : cases) {
    tesmar::orchestrate::BatchSolveResult r;
    r.x.assign(c.x_len, 0.0);
    r.demeaned.assign(c.demeaned_len, 0.0);
    r.converged.assign(2, true);
    r.iterations.assign(2, 0);
    r.residual.assign(2, 0.0);
    r.time_solve.assign(2, 0.0);
    if (c.x_len == 0) {  // no columns: rows x 0 buffers are empty whatever the rows
      r.converged.clear();
      r.x.assign(1, 0.0);
    }
    // A shape mismatch is raised as an internal failure, which the wrapper turns into a pending
    // exception.
    PyObject* out = guarded([&] { return into_py_batch_result(std::move(r), c.x_rows, c.demeaned_rows); });
    EXPECT_EQ(out, nullptr);
    PyObject* exc = take_raised_exception();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exc)), internal_failure_type());
    PyObject* s = PyObject_Str(exc);
    // `rfind` with position 0 checks that the message starts with the expected text.
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(s)).rfind(c.prefix, 0), 0u) << PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    Py_DECREF(exc);
  }
}

TEST(Module, InitReturnsTheSameModule) {
  // Calling the init function again, and importing the module, must all give the one module object
  // made at startup.
  Ref a = Ref::steal(PyInit__tesmar());
  Ref b = Ref::steal(PyInit__tesmar());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  Ref imported = Ref::steal(PyImport_ImportModule("_tesmar"));
  EXPECT_EQ(imported.get(), a.get());
}

}  // namespace
