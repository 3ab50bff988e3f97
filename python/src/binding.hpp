#pragma once
// The binding layer between CPython and the module's C++ code: owned
// references, raised-exception helpers, the call wrapper every entry point
// goes through, the release of the interpreter lock, the argument binder and the
// scalar argument conversions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/failure.hpp"
#include "tesmar/error.hpp"

namespace _tesmar {

// Marker of a failed step: a Python exception is pending.
struct PyErrSet {};

template <class T>
using PyResult = std::expected<T, PyErrSet>;

inline std::unexpected<PyErrSet> py_err() { return std::unexpected(PyErrSet{}); }

namespace detail {
// True while the calling thread has released the interpreter lock through
// without_lock(). It stays true when the thread is ended while taking the
// lock back (interpreter finalisation), so that the destructors which run
// then leave Python objects alone.
extern constinit thread_local bool lock_released;
}  // namespace detail

// An owned (strong) reference; null means none.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // Without the interpreter lock (a thread ended at finalisation) the
  // reference is left to the dying interpreter.
  ~Ref() {
    if (p_ != nullptr && !detail::lock_released) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new reference for returning to the interpreter (None when empty).
  PyObject* new_ref_or_none() const noexcept { return Py_NewRef(p_ ? p_ : Py_None); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// The pending exception as one object (taken out of the error indicator),
// and putting one back. Null when nothing is pending.
PyObject* take_raised_exception() noexcept;
void set_raised_exception(PyObject* exc) noexcept;  // steals exc

// The exception type for broken internal invariants: a BaseException
// subclass, so `except Exception` does not swallow it. Made once; it is not
// an attribute of the module. Null only when it cannot be made.
PyObject* internal_failure_type() noexcept;
void raise_internal_failure(const char* text) noexcept;

// Interpreter-lock holds of the calling thread, as counted by the call
// wrapper (and set aside by without_lock while the lock is released).
int lock_holds() noexcept;

namespace detail {
extern thread_local int lock_hold_count;
void raise_from_current_exception() noexcept;
}  // namespace detail

// The call wrapper: runs an entry point's body with the hold counted and
// turns every C++ exception into a Python one, so none reaches CPython.
// The body returns the entry point's result (null/-1 with a pending Python
// exception on failure); `fail` is what the entry point returns on a caught
// exception. The one exception let through is the forced unwind of a thread
// that the interpreter ends while it takes the lock back at finalisation:
// that unwind must reach the thread's start, so neither this wrapper nor the
// slot functions around it are noexcept. It is told by the lock still being
// released (every other exception is thrown with the lock held or carried
// past the re-take by without_lock), not by a handler for
// abi::__forced_unwind, which binds a reference to no object.
template <class R, class F>
R guarded_as(R fail, F&& body) {
  ++detail::lock_hold_count;
  struct Count {
    ~Count() { --detail::lock_hold_count; }
  } count;
  try {
    return std::forward<F>(body)();
  } catch (...) {
    if (detail::lock_released) throw;
    detail::raise_from_current_exception();
    return fail;
  }
}

template <class F>
PyObject* guarded(F&& body) {
  return guarded_as<PyObject*>(nullptr, std::forward<F>(body));
}

// ---- Releasing the interpreter lock ----------------------------------------

namespace detail {

struct Released {
  PyThreadState* state;
  int holds;
  // The interpreter was already finalising when the lock was released: this
  // thread is the one finalising it (no other thread holds the lock then), so
  // it may take the lock back.
  bool finalizer;
};

Released release_lock();
// Takes the lock back. A thread that finds the interpreter finalising (and is
// not the finalising thread) is parked for good instead: the interpreter
// would end it, and nothing of ours may run Python code then. When
// finalisation starts between that check and the re-take, the interpreter
// ends the thread by a forced unwind out of this call; it is ordinary code,
// not a destructor, so the unwind passes.
void retake_lock(const Released& saved);

}  // namespace detail

bool interpreter_finalizing() noexcept;

// Runs `body` with the interpreter lock released and takes the lock back in
// ordinary code afterwards, also when `body` throws (its exception is carried
// past the re-take and rethrown). `body` must not touch Python objects (nor
// can it be ended by the interpreter), and what it returns is destroyed
// under the lock.
template <class F>
auto without_lock(F&& body) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "without_lock: body returns a value");
  const detail::Released saved = detail::release_lock();
  std::optional<R> result;
  std::exception_ptr failure;
  try {
    result.emplace(body());
  } catch (...) {
    failure = std::current_exception();
  }
  detail::retake_lock(saved);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A core error as ValueError with its message. Returns null.
PyObject* value_err(const tesmar::error::TesmarError& error);

// ---- Argument binding ----------------------------------------------------

// A parameter list: every parameter positional-or-keyword; the first
// `required` ones must be given. `what` names the callable in messages.
struct Params {
  const char* what;
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// Binds tp_new-style arguments (tuple + optional dict) into out[0..count),
// borrowed; an omitted parameter is left null.
bool bind_args(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// Binds vectorcall-style arguments.
bool bind_fast(const Params& params, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               PyObject** out) noexcept;

// Null for None: the parameters whose default is None treat both alike.
inline PyObject* none_as_absent(PyObject* o) noexcept { return o == Py_None ? nullptr : o; }

// ---- Scalar conversions --------------------------------------------------
// Each fails with a pending exception; a TypeError from the conversion is
// re-raised as "argument '<name>': <reason>", every other error unchanged.

// Re-raises a pending TypeError with the parameter name in front.
void name_type_error(const char* name) noexcept;

bool arg_f64(PyObject* o, const char* name, double& out) noexcept;
bool arg_u64(PyObject* o, const char* name, std::uint64_t& out) noexcept;
bool arg_u32(PyObject* o, const char* name, std::uint32_t& out) noexcept;

// The type's name after its module part ("CG" for "builtins.CG").
const char* bare_type_name(PyTypeObject* type) noexcept;

// TypeError "argument '<name>': '<type>' object cannot be converted to '<target>'".
bool arg_kind_error(PyObject* o, const char* name, const char* target) noexcept;

}  // namespace _tesmar
