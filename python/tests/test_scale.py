"""The scale of the data: y or the weights times s give demeaned times s (or
the same demeaned), the same convergence and about the same iterations, for
every configuration; non-finite data never reports convergence."""

import numpy as np
import pytest

from tesmar import _tesmar as m
from conftest import make_design, reference_demeaned

SCALES = (1e-30, 1e-12, 1e13, 1e30)
APPROX = m.SchurComplement(dense_threshold=0)
APPROX_SCHUR = m.SchurComplement(approx_schur=m.ApproxSchurConfig(seed=2), dense_threshold=0)
CONFIGS = {
    "cg-additive": (m.CG, m.Preconditioner.Additive),
    "cg-none": (m.CG, m.Preconditioner.Off),
    "gmres-additive": (m.GMRES, m.Preconditioner.Additive),
    "gmres-multiplicative": (m.GMRES, m.Preconditioner.Multiplicative),
    "gmres-none": (m.GMRES, m.Preconditioner.Off),
    "cg-approximate": (m.CG, m.AdditiveSchwarz(APPROX)),
    "gmres-approximate-schur": (m.GMRES, m.MultiplicativeSchwarz(APPROX_SCHUR)),
}


@pytest.fixture(scope="module")
def problem():
    codes = make_design(200, (25, 10, 4), seed=7)
    rng = np.random.default_rng(8)
    y = rng.standard_normal(len(codes))
    w = rng.uniform(0.5, 2.0, len(codes))
    return codes, y, w, reference_demeaned(codes, y, w)


@pytest.mark.parametrize("on", ["y", "weights"])
@pytest.mark.parametrize("name", CONFIGS)
def test_scaled_problem_gives_scaled_result(problem, name, on):
    codes, y, w, ref = problem
    cls, pre = CONFIGS[name]
    config = cls(tol=1e-10, maxiter=2000)
    base = m.solve(codes, y, config, w, pre)
    assert base.converged
    np.testing.assert_allclose(base.demeaned, ref, atol=1e-8)
    for s in SCALES:
        r = m.solve(codes, y * s, config, w, pre) if on == "y" else m.solve(codes, y, config, w * s, pre)
        f = s if on == "y" else 1.0
        assert r.converged, s
        assert abs(int(r.iterations) - int(base.iterations)) <= 2, (s, r.iterations, base.iterations)
        np.testing.assert_allclose(r.demeaned / f, ref, atol=1e-8, err_msg=str(s))
        assert r.residual < 1e-9, s


@pytest.mark.parametrize("cls", [m.CG, m.GMRES])
def test_non_finite_data_is_never_converged(problem, cls):
    codes, y, w, ref = problem
    config = cls(tol=1e-10, maxiter=500)
    inf_y = y.copy()
    inf_y[3] = np.inf
    for pre in (m.Preconditioner.Additive, m.Preconditioner.Off):
        for yy, ww in ((inf_y, w), (y, w * 1e300)):
            r = m.solve(codes, yy, config, ww, pre)
            assert np.isfinite(r.residual) or not r.converged
        r = m.solve(codes, inf_y, config, w, pre)
        assert not r.converged and r.iterations == 0
        # Squares of y overflow, the solve does not.
        r = m.solve(codes, y * 1e155, config, w, pre)
        assert r.converged and np.isfinite(r.residual)
        np.testing.assert_allclose(r.demeaned / 1e155, ref, atol=1e-8)
