/*
 * Holds the per-thread interpreter-lock state that guarded_as and without_lock use, plus the
 * conversions between pending Python errors, exception objects and C++ exceptions. release_lock
 * zeroes the hold count and marks the lock released before saving the thread state. retake_lock
 * restores both only once the lock is back, so a thread ended during the re-take stays marked as
 * released. raise_from_current_exception maps the active C++ exception to MemoryError or
 * InternalFailure. The binders fill a caller's slot array from tuple/dict or vectorcall arguments,
 * and the scalar converters prefix TypeErrors with the parameter name.
 */
#include "binding.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

namespace _tesmar {

namespace detail {
// Nonzero while a guarded entry point runs on this thread; release_lock sets it aside while the
// lock is released.
thread_local int lock_hold_count = 0;
constinit thread_local bool lock_released = false;
}

int lock_holds() noexcept { return detail::lock_hold_count; }

PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  // Before 3.12 the indicator holds type, value and traceback separately. They are normalised so
  // that value is an exception instance, the traceback is attached to it, and only value's
  // reference is returned.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void set_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // Null clears the indicator, as PyErr_SetRaisedException(NULL) does.
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  // PyErr_Restore steals all three references, so the type gets its own new reference and
  // PyException_GetTraceback supplies another; exc's reference passes straight through.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(type, exc, tb);
#endif
}

PyObject* internal_failure_type() noexcept {
  static PyObject* type = nullptr;  // once-cell, filled under the interpreter lock
  // If creating the type fails, the cell stays null with the error pending, and a later call tries
  // again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("tesmar._tesmar.InternalFailure",
                                     "A broken internal invariant of tesmar. Not an Exception: "
                                     "it is not meant to be caught and handled.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_failure(const char* text) noexcept {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the failure to make the type is pending
  PyErr_SetString(type, text);
}

namespace detail {

void raise_from_current_exception() noexcept {
  try {
    // Must run inside a catch handler: the bare throw rethrows the exception being handled so the
    // handlers below can sort it.
    throw;
  } catch (const platform::InternalFailure& e) {
    raise_internal_failure(e.what());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown C++ exception");
  }
}

}  // namespace detail

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace detail {

namespace {

[[noreturn]] void park_for_good() noexcept {
  // pause() returns after each handled signal, hence the endless loop.
  for (;;) ::pause();
}

}  // namespace

Released release_lock() {
  const int holds = lock_hold_count;
  // Releasing the lock outside a guarded entry point is an internal failure.
  if (holds <= 0) platform::internal_failure("interpreter lock released without being held");
  // Read before the release: a thread that already sees finalisation is the finalising one and may
  // take the lock back later.
  const bool finalizer = interpreter_finalizing();
  // Zeroed so that lock_holds() reads 0 while the lock is released; retake_lock puts the saved
  // count back.
  lock_hold_count = 0;
  lock_released = true;
  return Released{PyEval_SaveThread(), holds, finalizer};
}

void retake_lock(const Released& saved) {
  if (!saved.finalizer && interpreter_finalizing()) park_for_good();
  // lock_released is cleared only after the lock is back. If the re-take ends the thread, the flag
  // stays set and Ref destructors skip their decrefs.
  PyEval_RestoreThread(saved.state);
  lock_released = false;
  lock_hold_count = saved.holds;
}

}  // namespace detail

PyObject* value_err(const tesmar::error::TesmarError& error) {
  // The text is kept in a local string while PyErr_SetString copies it.
  const std::string text = error.to_string();
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// ---- Argument binding ----------------------------------------------------

namespace {

bool too_many(const Params& p, Py_ssize_t given) {
  // given counts positional and keyword arguments together; for example, count 2 with 3 positional
  // and 1 keyword argument reports "takes at most 2 arguments (4 given)".
  PyErr_Format(PyExc_TypeError, "%s takes at most %zu argument%s (%zd given)", p.what, p.count,
               p.count == 1 ? "" : "s", given);
  return false;
}

// Puts one keyword argument into its slot.
bool bind_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", p.what);
    return false;
  }
  for (std::size_t i = 0; i < p.count; ++i) {
    // A slot already filled by a positional argument or an earlier keyword counts as a duplicate.
    if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) {
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.what, p.names[i]);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  // There is no catch-all for extra keywords, so any unmatched name is rejected.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", p.what, key);
  return false;
}

bool check_required(const Params& p, PyObject** out) {
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) {
      // Only the first `required` slots are checked; the position is reported 1-based.
      PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", p.what, p.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  // Slots are cleared first, so omitted parameters read as null and duplicates can be detected.
  for (std::size_t i = 0; i < p.count; ++i) out[i] = nullptr;
  // args may be null, and the count then starts at 0.
  const Py_ssize_t npos = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(npos) > p.count) {
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    return too_many(p, npos + nkw);
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(p, key, value, out)) return false;
    }
  }
  return check_required(p, out);
}

bool bind_fast(const Params& p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               PyObject** out) noexcept {
  for (std::size_t i = 0; i < p.count; ++i) out[i] = nullptr;
  // PyVectorcall_NARGS masks off the offset flag in nargsf. Keyword values follow the positional
  // ones in args, in the order of kwnames.
  const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (static_cast<std::size_t>(npos) > p.count) return too_many(p, npos + nkw);
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[npos + i], out)) return false;
  }
  return check_required(p, out);
}

// ---- Scalar conversions --------------------------------------------------

void name_type_error(const char* name) noexcept {
  // Only a TypeError is renamed; any other pending error, such as OverflowError, stays as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* cause = take_raised_exception();
  PyObject* reason = PyObject_Str(cause);
  if (reason == nullptr) {
    Py_DECREF(cause);
    return;  // the failure of str() is pending instead
  }
  // The original exception becomes the cause of the named one, so its message and traceback are
  // kept.
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, reason);
  Py_DECREF(reason);
  PyObject* named = take_raised_exception();
  if (named != nullptr) PyException_SetCause(named, cause);  // steals cause
  else Py_DECREF(cause);
  set_raised_exception(named);
}

bool arg_f64(PyObject* o, const char* name, double& out) noexcept {
  // Exact floats skip the conversion call; subclasses and other numbers go through
  // PyFloat_AsDouble.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so only a pending error means failure.
  if (v == -1.0 && PyErr_Occurred()) {
    name_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool arg_u64(PyObject* o, const char* name, std::uint64_t& out) noexcept {
  PyObject* as_int = nullptr;
  // Non-ints go through __index__, so a float raises TypeError instead of being truncated.
  if (PyLong_Check(o)) {
    as_int = Py_NewRef(o);
  } else {
    as_int = PyNumber_Index(o);
    if (as_int == nullptr) {
      name_type_error(name);
      return false;
    }
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(as_int);
  Py_DECREF(as_int);
  // All ones is also the valid value 2^64-1, so only a pending error counts. A negative int raises
  // OverflowError, which passes through unchanged.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    name_type_error(name);
    return false;
  }
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool arg_u32(PyObject* o, const char* name, std::uint32_t& out) noexcept {
  const long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) {
    name_type_error(name);
    return false;
  }
  // Example: -1 and 4294967296 both fail here with OverflowError, while 4294967295 passes.
  if (v < 0 || static_cast<unsigned long>(v) > 4294967295UL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

const char* bare_type_name(PyTypeObject* type) noexcept {
  // Without a dot the whole tp_name is returned; "numpy.ndarray" gives "ndarray".
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot == nullptr ? type->tp_name : dot + 1;
}

bool arg_kind_error(PyObject* o, const char* name, const char* target) noexcept {
  // name_type_error then renames this bare TypeError, which becomes the cause of the named one.
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", bare_type_name(Py_TYPE(o)), target);
  name_type_error(name);
  return false;
}

}  // namespace _tesmar
