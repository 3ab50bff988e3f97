"""The shared borrow table: inputs are borrowed for reading, an array (or a
view of its buffer) borrowed for writing elsewhere is refused, and every call
gives its borrows back."""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import warnings
from contextlib import contextmanager

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided, sliding_window_view

from tesmar import _tesmar as m
from conftest import make_design

HOLDER = textwrap.dedent("""
    import ctypes
    import numpy as np

    NAME = b"_ARRAY_BORROW_TABLE"
    ARGS = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int)
    ACQUIRE = ctypes.CFUNCTYPE(ctypes.c_int, *ARGS)
    RELEASE = ctypes.CFUNCTYPE(None, *ARGS)
    COUNT = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_void_p)


    class Table(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint64), ("state", ctypes.c_void_p), ("acquire", ACQUIRE),
                    ("release", RELEASE), ("count", COUNT)]


    def api_module():
        if int(np.__version__.split(".")[0]) >= 2:
            import numpy._core.multiarray as mod
        else:
            import numpy.core.multiarray as mod
        return mod


    def span(a):
        owner = a
        while isinstance(owner, np.ndarray) and owner.base is not None:
            owner = owner.base
        lo = hi = 0
        for n, s in zip(a.shape, a.strides):
            if n == 0:
                return id(owner), 0, 0
            lo, hi = (lo + s * (n - 1), hi) if s < 0 else (lo, hi + s * (n - 1))
        data = a.__array_interface__["data"][0]
        return id(owner), data + lo, data + hi + a.itemsize
""")
exec(HOLDER)


def table():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return Table.from_address(get(getattr(api_module(), "_ARRAY_BORROW_TABLE"), NAME))


@pytest.fixture(scope="module")
def shared():
    codes = make_design(n=120, levels=(12, 6, 3), seed=3)
    m.solve(codes, np.ones(len(codes)))  # the first intake publishes the table
    t = table()
    assert t.version == 1
    return t


def count(t):
    return t.count(t.state)


@contextmanager
def held(t, a, write=True):
    owner, start, end = span(a)
    assert t.acquire(t.state, owner, start, end, int(write)) == 0
    try:
        yield
    finally:
        t.release(t.state, owner, start, end, int(write))


def arrays(order="F"):
    codes = make_design(n=120, levels=(12, 6, 3), seed=3, order=order)
    rng = np.random.default_rng(1)
    n = len(codes)
    return {"categories": codes, "y": rng.standard_normal(n), "Y": np.asfortranarray(rng.standard_normal((n, 2))),
            "weights": rng.uniform(0.5, 2.0, n)}


def entry_points():
    """(name, the argument names it borrows, call(arrays)) for every entry point."""
    a = arrays()
    gm = m.GMRES()
    s = m.Solver(a["categories"], gm, preconditioner=m.Preconditioner.Multiplicative)
    p = s.preconditioner()
    return [
        ("solve", ["categories", "y", "weights"],
         lambda v: m.solve(v["categories"], v["y"], weights=v["weights"])),
        ("solve_batch", ["categories", "Y", "weights"],
         lambda v: m.solve_batch(v["categories"], v["Y"], weights=v["weights"])),
        ("Solver", ["categories", "weights"], lambda v: m.Solver(v["categories"], weights=v["weights"])),
        ("Solver/reuse", ["categories", "weights"],
         lambda v: m.Solver(v["categories"], gm, v["weights"], preconditioner=p)),
        ("Solver.solve", ["y"], lambda v: s.solve(v["y"])),
        ("Solver.solve_batch", ["Y"], lambda v: s.solve_batch(v["Y"])),
        ("apply", ["x"], lambda v: p.apply(v["x"])),
    ], p.nrows


PARAM_NAME = {"Y": {"Solver.solve_batch": "y_matrix"}}


def route(how, target):
    """(the array the caller passes, the array the holder borrows for writing):
    two views of one memory, reached in the way `how` names."""
    if how == "same array":
        return target, target
    if how == "overlapping view":
        # The caller passes a view of a larger buffer; the holder has another
        # view of it that overlaps by one element.
        buf = np.zeros((target.shape[0] + 3,) + target.shape[1:], target.dtype, order="F")
        buf[:target.shape[0]] = target
        return buf[:target.shape[0]], buf[target.shape[0] - 1:]
    if how == "memoryview":
        return np.asarray(memoryview(target)), target
    if how == "as_strided":
        return as_strided(target, target.shape, target.strides), target
    if how == "sliding window":
        return sliding_window_view(target, 1, axis=0)[..., 0], target
    assert how == "frombuffer"  # two arrays over one bytearray, each with a memoryview of its own as base
    buf = bytearray(target.tobytes(order="F"))
    return np.frombuffer(buf, target.dtype).reshape(target.shape, order="F"), np.frombuffer(buf, target.dtype)


ROUTES = ("same array", "overlapping view", "memoryview", "as_strided", "sliding window", "frombuffer")


def test_write_borrowed_arguments_are_refused(shared):
    points, n_dofs = entry_points()
    for name, borrowed, call in points:
        for arg in borrowed:
            for how in ROUTES:
                v = arrays()
                v["x"] = np.linspace(0.0, 1.0, n_dofs)
                v[arg], hold = route(how, v[arg])
                before, refs = count(shared), [sys.getrefcount(x) for x in v.values()]
                with held(shared, hold):
                    with pytest.raises(TypeError) as e:
                        call(v)
                    assert count(shared) == before + 1
                shown = PARAM_NAME.get(arg, {}).get(name, arg)
                assert str(e.value) == f"argument '{shown}': the array is borrowed for writing elsewhere", \
                    (name, arg, how)
                del e
                assert count(shared) == before
                assert [sys.getrefcount(x) for x in v.values()] == refs, (name, arg, how)
                call(v)  # released: the same call now works
                assert count(shared) == before


def test_disjoint_views_and_read_borrows_do_not_conflict(shared):
    v = arrays()
    n = len(v["y"])
    buf = np.zeros(2 * n + 1)
    buf[:n] = v["y"]
    y = buf[:n]
    expected = m.solve(v["categories"], v["y"]).demeaned
    with held(shared, buf[n:]):  # the rest of the buffer, for writing
        assert np.array_equal(m.solve(v["categories"], y).demeaned, expected)
    with held(shared, v["categories"], write=False), held(shared, v["y"], write=False):
        m.solve(v["categories"], v["y"])
        m.Solver(v["categories"]).solve(v["y"])
    # A strided view: its span runs from its first to its last element.
    with held(shared, buf[1:2 * n:2]):
        with pytest.raises(TypeError, match="argument 'y'"):
            m.solve(v["categories"], buf[0:2 * n:2])
    # Disjoint halves of one bytearray, each reached through a memoryview.
    raw = bytearray(v["y"].tobytes() * 2)
    with held(shared, np.frombuffer(raw, count=n)):
        second = np.frombuffer(raw, offset=8 * n)
        assert np.array_equal(m.solve(v["categories"], second).demeaned, expected)
        with pytest.raises(TypeError, match="argument 'y'"):
            m.solve(v["categories"], np.frombuffer(raw, count=n + 1, offset=0))
    # Readers by every route share the memory with a reader of the array.
    c = v["categories"]
    with held(shared, c, write=False), held(shared, v["y"], write=False):
        for how in ROUTES[2:]:
            codes, _ = route(how, c)
            y, _ = route(how, v["y"])
            assert np.array_equal(m.solve(codes, y).demeaned, expected), how
    # A writer by one route meets a reader by another.
    for how in ROUTES[2:]:
        reader, writer = route(how, v["y"])
        with held(shared, reader, write=False):
            owner, start, end = span(writer)
            rc = shared.acquire(shared.state, owner, start, end, 1)
            if rc == 0:
                shared.release(shared.state, owner, start, end, 1)
            assert rc == 1, how
    assert count(shared) == 0


def test_read_borrows_from_several_threads_at_once(shared):
    v = arrays()
    s = m.Solver(v["categories"])
    expected = s.solve(v["y"]).demeaned
    errors, barrier = [], threading.Barrier(6)

    def work():
        try:
            barrier.wait()
            for _ in range(5):
                np.testing.assert_allclose(m.solve(v["categories"], v["y"]).demeaned, expected, atol=1e-6)
                np.testing.assert_allclose(s.solve(v["y"]).demeaned, expected, atol=1e-6)
        except BaseException as exc:  # noqa: BLE001 (reported below)
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert count(shared) == 0


def test_table_is_empty_after_failed_calls(shared):
    v = arrays()
    n = len(v["y"])
    c, y = v["categories"], v["y"]
    f32 = y.astype(np.float32)
    cases = [
        (TypeError, lambda: m.solve(c, y, weights=f32)),              # a later argument's dtype
        (TypeError, lambda: m.solve_batch(c, v["Y"], weights=f32)),
        (TypeError, lambda: m.Solver(c, weights=f32)),
        (TypeError, lambda: m.solve(c, y, config=object())),
        (ValueError, lambda: m.solve(c, y, weights=np.ones(n - 1))),   # core errors
        (ValueError, lambda: m.Solver(c, weights=np.ones(n + 1))),
        (ValueError, lambda: m.solve(c, y, preconditioner=m.Preconditioner.Multiplicative)),
        (ValueError, lambda: m.solve(c, np.ones(n + 2))),             # length mismatches
        (ValueError, lambda: m.solve_batch(c, np.ones((n - 1, 2)))),
        (ValueError, lambda: m.Solver(c).solve(np.ones(3))),
        (ValueError, lambda: m.Solver(c).preconditioner().apply(np.ones(2))),
        (ValueError, lambda: m.Solver(c).preconditioner().apply(np.ones(8)[::2])),
    ]
    for i, (kind, call) in enumerate(cases):
        with pytest.raises(kind):
            call()
        assert count(shared) == 0, i
    # A layout warning turned into an error, after categories and y were taken.
    cc = np.ascontiguousarray(c)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            m.solve(cc, y)
    assert count(shared) == 0
    # An error in the argument order: categories, then the response, then weights.
    with held(shared, y):
        with pytest.raises(TypeError, match="argument 'categories'"):
            m.solve(c.astype(np.int64), y)
        with pytest.raises(TypeError, match="argument 'y': the array is borrowed"):
            m.solve(c, y, weights=f32)
    with held(shared, v["weights"]):
        with pytest.raises(TypeError, match="argument 'y': expected"):
            m.solve(c, f32, weights=v["weights"])
    assert count(shared) == 0


def run_child(code):
    proc = subprocess.run([sys.executable, "-c", HOLDER + textwrap.dedent(code)], env=dict(os.environ),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip()


def test_a_published_table_of_version_one_is_used():
    # A table written in Python, published before the module's first intake.
    out = run_child("""
        calls = []

        def acquire(state, owner, start, end, write):
            calls.append(("acquire", owner, start, end, write))
            return 1 if refuse and (owner, start, end) == span(refuse[0]) else 0

        def release(state, owner, start, end, write):
            calls.append(("release", owner, start, end, write))

        refuse = []
        fns = (ACQUIRE(acquire), RELEASE(release), COUNT(lambda s: 0))
        t = Table(1, None, *fns)
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        mod = api_module()
        mod._ARRAY_BORROW_TABLE = capsule = new(ctypes.addressof(t), NAME, None)

        from tesmar import _tesmar as m
        codes = np.asfortranarray(np.array([[0, 0], [1, 0], [1, 1], [2, 1]], np.uint32))
        y = np.arange(4.0)
        m.solve(codes, y)
        assert mod._ARRAY_BORROW_TABLE is capsule
        taken = [c[1:] for c in calls if c[0] == "acquire"]
        given = [c[1:] for c in calls if c[0] == "release"]
        assert taken == [span(codes) + (0,), span(y) + (0,)], taken
        assert sorted(given) == sorted(taken), given
        refuse.append(y)
        try:
            m.solve(codes, y)
        except TypeError as e:
            print(e)
    """)
    assert out == "argument 'y': the array is borrowed for writing elsewhere"


def test_the_first_call_publishes_the_table_on_numpys_multiarray_module():
    # The module that names NumPy's C API, where other extension modules look.
    out = run_child("""
        mod = api_module()
        assert not hasattr(mod, "_ARRAY_BORROW_TABLE")
        from tesmar import _tesmar as m
        codes = np.asfortranarray(np.array([[0, 0], [1, 0], [1, 1], [2, 1]], np.uint32))
        m.solve(codes, np.arange(4.0))
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        t = Table.from_address(get(mod._ARRAY_BORROW_TABLE, NAME))
        core = np._core if int(np.__version__.split(".")[0]) >= 2 else np.core
        print(t.version, t.count(t.state), hasattr(core._multiarray_umath, "_ARRAY_BORROW_TABLE"))
    """)
    assert out == "1 0 False"


@pytest.mark.parametrize("foreign", ["version 99", "another object"])
def test_a_table_of_unknown_version_is_left_alone(foreign):
    out = run_child(f"""
        mod = api_module()
        if {foreign!r} == "version 99":
            t = Table(99, None, ACQUIRE(), RELEASE(), COUNT())
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            mod._ARRAY_BORROW_TABLE = there = new(ctypes.addressof(t), NAME, None)
        else:
            mod._ARRAY_BORROW_TABLE = there = object()

        from tesmar import _tesmar as m
        codes = np.asfortranarray(np.array([[0, 0], [1, 0], [1, 1], [2, 1]], np.uint32))
        r = m.solve(codes, np.arange(4.0))
        assert mod._ARRAY_BORROW_TABLE is there
        print(r.converged)
    """)
    assert out == "True"
