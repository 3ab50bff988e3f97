"""solve / solve_batch / Solver: array intake, the layout warning, the order of
the argument checks, results against a dense reference, result shapes."""

import time
import warnings

import numpy as np
import pytest

from tesmar import _tesmar as m
from conftest import dense_design, make_design, reference_demeaned
import warn_site

PRECOND_TEXT = ("preconditioner must be Preconditioner.Additive, Preconditioner.Multiplicative, "
                "Preconditioner.Off, AdditiveSchwarz(...), MultiplicativeSchwarz(...), or None")
CG_RULE = "CG requires a symmetric preconditioner; use 'additive' or switch to GMRES"
WARN_TEXT = ("categories array is not F-contiguous (column-major). "
             "Use np.asfortranarray(categories) for faster solves.")


def tight(cls=None, **kw):
    return (cls or m.CG)(tol=1e-13, maxiter=2000, **kw)


# ---- intake ---------------------------------------------------------------------

def test_intake_refuses_wrong_kinds(design):
    y = np.ones(len(design))
    cases = [
        (lambda: m.solve(design.astype(np.uint64), y), "categories"),
        (lambda: m.solve(design.astype(">u4"), y), "categories"),
        (lambda: m.solve(design[:, 0], y), "categories"),
        (lambda: m.solve(design.tolist(), y), "categories"),
        (lambda: m.solve(design, y.astype(np.float32)), "y"),
        (lambda: m.solve(design, y.astype(">f8")), "y"),
        (lambda: m.solve(design, y[:, None]), "y"),
        (lambda: m.solve(design, y, weights=y.astype(np.float32)), "weights"),
        (lambda: m.solve_batch(design, y), "Y"),
        (lambda: m.Solver(design.astype(np.int32)), "categories"),
        (lambda: m.Solver(design).solve(y.tolist()), "y"),
        (lambda: m.Solver(design).solve_batch(y), "y_matrix"),
        (lambda: m.Solver(design).preconditioner().apply(y.astype(np.float32)), "x"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()


def structured_codes(codes):
    """The codes as a field of a packed structured array: strides 9 and 4*?"""
    n, k = codes.shape
    rec = np.zeros(n, dtype=[("pad", "u1"), ("c", "<u4", (k,))])
    rec["c"] = codes
    view = rec["c"]
    assert view.strides[0] % 4 != 0
    return view


def unaligned(a):
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_layouts_give_the_contiguous_result(design):
    rng = np.random.default_rng(1)
    y = rng.standard_normal(len(design))
    base = m.solve(design, y, tight()).demeaned
    y2 = np.repeat(y, 2)
    rev = y[::-1].copy()
    code_views = [
        np.ascontiguousarray(design),
        design[::-1][::-1],
        np.asfortranarray(np.repeat(design, 2, axis=0))[::2],
        structured_codes(design),
        unaligned(np.asfortranarray(design)),
    ]
    y_views = [rev[::-1], y2[::2], unaligned(y)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for c in code_views:
            np.testing.assert_allclose(m.solve(c, y, tight()).demeaned, base, atol=1e-9)
            b = m.solve_batch(c, np.stack([y, y], 1), tight())
            np.testing.assert_allclose(b.demeaned[:, 1], base, atol=1e-9)
            np.testing.assert_allclose(m.Solver(c, tight()).solve(y).demeaned, base, atol=1e-9)
    for v in y_views:
        np.testing.assert_allclose(m.solve(design, v, tight()).demeaned, base, atol=1e-9)
        np.testing.assert_allclose(m.Solver(design, tight()).solve(v).demeaned, base, atol=1e-9)
    # Reversed rows of codes and response together: the same model, rows reversed.
    with pytest.warns(UserWarning):
        r = m.solve(design[::-1], y[::-1], tight())
    np.testing.assert_allclose(r.demeaned[::-1], base, atol=1e-9)
    # Weights are gathered whatever their layout.
    w = rng.uniform(0.5, 2.0, len(y))
    ref = m.solve(design, y, tight(), weights=w).demeaned
    np.testing.assert_allclose(m.solve(design, y, tight(), weights=np.repeat(w, 2)[::2]).demeaned, ref, atol=1e-9)


def count_warnings(call):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        call()
    return [w for w in got if w.category is UserWarning]


def test_layout_warning(design):
    y = np.ones(len(design))
    c_order = np.ascontiguousarray(design)
    warned = count_warnings(lambda: m.solve(c_order, y))
    assert len(warned) == 1 and str(warned[0].message) == WARN_TEXT
    assert warned[0].filename == __file__  # attributed to the calling frame
    assert len(count_warnings(lambda: m.Solver(c_order))) == 1
    assert len(count_warnings(lambda: m.solve_batch(c_order, y[:, None]))) == 1
    assert count_warnings(lambda: m.solve(design, y)) == []
    assert count_warnings(lambda: m.solve(np.ascontiguousarray(design[:, :1]), y)) == []
    assert len(count_warnings(lambda: m.solve(design[::-1], y))) == 1  # negative step
    one_row = np.broadcast_to(design[:1], design.shape)  # row stride 0
    assert count_warnings(lambda: m.solve(one_row, y, preconditioner=m.Preconditioner.Off)) == []
    # Stack level 1: the frame that called the entry point, here one in another module.
    for f, args in ((m.solve, (c_order, y)), (m.solve_batch, (c_order, y[:, None])), (m.Solver, (c_order,))):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            _, line = warn_site.call(f, *args)
        assert [(w.filename, w.lineno) for w in got] == [(warn_site.__file__, line)], f
    # A filter that turns it into an error ends the call before any config check.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in (lambda: m.solve(c_order, y, 5), lambda: m.solve_batch(c_order, y[:, None], 5),
                     lambda: m.Solver(c_order, 5)):
            with pytest.raises(UserWarning, match="not F-contiguous"):
                call()


# ---- order of the checks ----------------------------------------------------------

def test_check_order_of_the_functions():
    empty = np.zeros((0, 2), dtype=np.uint32)
    y0 = np.zeros(0)
    w3 = np.ones(3)
    rows = [
        # (args, kwargs, exception, text)
        ((empty, y0), dict(config=5, weights=w3, preconditioner=5), TypeError, "config must be CG or GMRES"),
        ((empty, y0), dict(weights=w3, preconditioner=5), TypeError, PRECOND_TEXT),
        ((empty, y0), dict(weights=w3, preconditioner=m.Preconditioner.Multiplicative), ValueError, CG_RULE),
        ((empty, y0), dict(weights=w3), ValueError, "weights has length 3, expected 0"),
        ((empty, y0), dict(), ValueError, "no observations provided"),
        ((empty, np.ones(2)), dict(), ValueError, "no observations provided"),
    ]
    for args, kw, exc, text in rows:
        for f, a in ((m.solve, args), (m.solve_batch, (args[0], args[1][:, None]))):
            with pytest.raises(exc) as e:
                f(*a, **kw)
            assert str(e.value) == text, (f, kw)


def test_check_order_of_the_solver():
    empty = np.zeros((0, 2), dtype=np.uint32)
    w3 = np.ones(3)
    rows = [
        (dict(config=5, weights=w3, preconditioner=5), TypeError, "config must be CG or GMRES"),
        (dict(weights=w3, preconditioner=5), ValueError, "weights has length 3, expected 0"),
        (dict(preconditioner=5), ValueError, "no observations provided"),
        (dict(preconditioner=m.Preconditioner.Multiplicative), ValueError, "no observations provided"),
    ]
    for kw, exc, text in rows:
        with pytest.raises(exc) as e:
            m.Solver(empty, **kw)
        assert str(e.value) == text, kw
    codes = make_design(40, (5, 4))
    with pytest.raises(TypeError) as e:
        m.Solver(codes, preconditioner=5)
    assert str(e.value) == PRECOND_TEXT
    for pre in (m.Preconditioner.Multiplicative, m.MultiplicativeSchwarz()):
        with pytest.raises(ValueError) as e:
            m.Solver(codes, m.CG(), preconditioner=pre)
        assert str(e.value) == CG_RULE
        m.Solver(codes, m.GMRES(), preconditioner=pre)
    # A built preconditioner is not a configuration for the functions.
    p = m.Solver(codes).preconditioner()
    with pytest.raises(TypeError) as e:
        m.solve(codes, np.ones(40), preconditioner=p)
    assert str(e.value) == PRECOND_TEXT


def test_lengths_checked_before_the_core():
    codes = make_design(40, (5, 4))
    s = m.Solver(codes)
    cases = [
        (lambda: m.solve(codes, np.ones(39)), "y has length 39, expected 40"),
        (lambda: m.solve_batch(codes, np.ones((41, 2))), "y has length 41, expected 40"),
        (lambda: s.solve(np.ones(5)), "y has length 5, expected 40"),
        (lambda: s.solve_batch(np.ones((3, 0))), "y has length 3, expected 40"),
        (lambda: m.solve(codes, np.ones(40), weights=np.ones(2)), "weights has length 2, expected 40"),
        (lambda: m.Solver(codes, weights=np.ones(2)), "weights has length 2, expected 40"),
        (lambda: m.Solver(make_design(40, (6, 4)), preconditioner=s.preconditioner()),
         "preconditioner has 9 rows, expected 10"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text


# ---- results -------------------------------------------------------------------------

CONFIGS = [
    (tight(), None),
    (tight(m.GMRES), m.Preconditioner.Additive),
    (tight(m.GMRES), m.Preconditioner.Multiplicative),
    (tight(), m.Preconditioner.Off),
    (tight(operator=m.OperatorRepr.Explicit), m.AdditiveSchwarz(reduction=m.ReductionStrategy.ParallelReduction)),
    (tight(m.GMRES, operator=m.OperatorRepr.Explicit), m.MultiplicativeSchwarz(m.SchurComplement(dense_threshold=0))),
    (tight(), m.AdditiveSchwarz(m.SchurComplement(approx_schur=m.ApproxSchurConfig(seed=3)),
                                m.ReductionStrategy.AtomicScatter)),
    (tight(m.GMRES, restart=5), m.AdditiveSchwarz(m.SchurComplement(nimbra=m.NimbraConfig(split=3)))),
]


def test_dense_reference_every_configuration():
    codes = make_design(160, (20, 9, 3), seed=4)
    rng = np.random.default_rng(5)
    y = rng.standard_normal(len(codes))
    w = rng.uniform(0.2, 3.0, len(codes))
    d = dense_design(codes)
    for weights in (None, w):
        ref = reference_demeaned(codes, y, weights)
        for config, pre in CONFIGS:
            for r in (m.solve(codes, y, config, weights, pre),
                      m.Solver(codes, config, weights, pre).solve(y)):
                assert r.converged
                np.testing.assert_allclose(r.demeaned, ref, atol=1e-8)
                np.testing.assert_allclose(d @ r.x + r.demeaned, y, atol=1e-10)
                assert r.x.shape == (d.shape[1],) and r.demeaned.shape == y.shape
                assert r.time_total >= r.time_setup >= 0 and r.time_solve >= 0


def test_times_of_the_functions_cover_the_build():
    # The build (pairs, subdomains, factorisations) takes milliseconds here;
    # what a solve measures outside its setup and Krylov spans is a few
    # passes over the observations.
    codes = make_design(20_000, (2000, 300, 20), seed=3)
    y = np.random.default_rng(3).standard_normal(len(codes))
    r = m.solve(codes, y)
    assert r.time_total - r.time_solve - r.time_setup < r.time_setup
    # A zero column costs nearly nothing, so the batch's time_total is almost
    # all build, and almost all of the call.
    t0 = time.perf_counter()
    b = m.solve_batch(codes, np.zeros((len(codes), 1)))
    wall = time.perf_counter() - t0
    assert b.iterations == [0] and wall >= b.time_total >= 0.5 * wall


def test_solve_result_arrays_are_not_copies():
    codes = make_design(40, (5, 4))
    r = m.solve(codes, np.arange(40.0))
    assert r.x is r.x and r.demeaned is r.demeaned
    for a in (r.x, r.demeaned):
        assert not a.flags.owndata and type(a.base).__name__ == "PyCapsule"
        assert a.dtype == np.float64 and a.flags.c_contiguous


def test_batch_columns_equal_single_solves():
    codes = make_design(160, (20, 9, 3), seed=6)
    rng = np.random.default_rng(7)
    ys = rng.standard_normal((len(codes), 5))
    ys[:, 3] = 0.0
    for config, pre in CONFIGS[:3]:
        s = m.Solver(codes, config, None, pre)
        for b in (m.solve_batch(codes, ys, config, None, pre), s.solve_batch(ys)):
            assert b.x.flags.f_contiguous and b.demeaned.flags.f_contiguous
            assert b.x.shape == (s.n_dofs, 5) and b.demeaned.shape == ys.shape
            assert not hasattr(b, "time_setup")
            assert len(b.converged) == len(b.iterations) == len(b.residual) == len(b.time_solve) == 5
            assert b.converged is not b.converged and b.converged == b.converged
            for j in range(5):
                one = m.solve(codes, np.ascontiguousarray(ys[:, j]), config, None, pre)
                np.testing.assert_allclose(b.demeaned[:, j], one.demeaned, atol=1e-9)
                np.testing.assert_allclose(b.x[:, j], one.x, atol=1e-7)
            assert b.iterations[3] == 0 and b.residual[3] == 0.0


def test_batch_of_no_columns():
    codes = make_design(40, (5, 4))
    b = m.solve_batch(codes, np.zeros((40, 0)))
    assert b.x.shape == (0, 0) and b.demeaned.shape == (40, 0)
    assert b.converged == [] and b.iterations == [] and b.residual == [] and b.time_solve == []
    assert b.time_total >= 0
    b = m.Solver(codes).solve_batch(np.zeros((40, 0)))
    assert b.x.shape == (9, 0) and b.demeaned.shape == (40, 0)


def test_calls_keep_reference_counts_flat():
    import sys
    codes = make_design(60, (8, 5))
    y = np.arange(60.0)
    w = np.ones(60)
    ys = np.stack([y, y], 1)
    s = m.Solver(codes)
    p = s.preconditioner()
    x = np.ones(p.nrows)
    calls = [lambda: m.solve(codes, y, None, w), lambda: m.solve_batch(codes, ys, weights=w),
             lambda: m.Solver(codes, None, w, p), lambda: s.solve(y), lambda: s.solve_batch(ys),
             lambda: p.apply(x), lambda: m.solve(codes, y[:5])]
    for f in calls:
        try:
            f()
        except ValueError:
            pass
    before = [sys.getrefcount(o) for o in (codes, y, w, ys, p, x)]
    for _ in range(50):
        for f in calls:
            try:
                r = f()
                del r
            except ValueError:
                pass
    assert [sys.getrefcount(o) for o in (codes, y, w, ys, p, x)] == before
