"""Repeated construction, failing construction, reads and comparisons keep
reference counts and traced memory flat."""

import gc
import sys
import tracemalloc

from tesmar import _tesmar as m

N = 10_000


def make_cases():
    nim, app = m.NimbraConfig(seed=1, split=2), m.ApproxSchurConfig(seed=2, split=3)
    sc = m.SchurComplement(nim, app, 5)
    marker = object()
    big = 2**64
    ok = [
        lambda: m.CG(0.5, 10, m.OperatorRepr.Explicit, 3),
        lambda: m.GMRES(tol=1, restart=0),
        lambda: m.AdditiveSchwarz(sc, m.ReductionStrategy.AtomicScatter),
        lambda: m.AdditiveSchwarz(marker),
        lambda: m.MultiplicativeSchwarz(local_solver=sc),
        lambda: m.NimbraConfig(seed=big - 1, split=7),
        lambda: m.ApproxSchurConfig(3, 4),
        lambda: m.SchurComplement(nimbra=nim, approx_schur=app, dense_threshold=None),
    ]
    bad = [
        lambda: m.CG(tol=None),
        lambda: m.CG(maxiter=big),
        lambda: m.CG(foo=1),
        lambda: m.GMRES(operator=1),
        lambda: m.AdditiveSchwarz(marker, reduction=marker),
        lambda: m.MultiplicativeSchwarz(marker, marker),
        lambda: m.NimbraConfig(split=0),
        lambda: m.ApproxSchurConfig(split=-1),
        lambda: m.SchurComplement(nimbra=app),
        lambda: m.SchurComplement(nim, app, -1),
        lambda: m.SolveResult(marker),
        lambda: m.OperatorRepr(),
        lambda: m.Solver(marker),
        lambda: m.FePreconditioner(marker),
        lambda: m.solve(marker, marker),
    ]
    reads = [
        lambda: m.CG().operator,
        lambda: m.AdditiveSchwarz(marker).local_solver,
        lambda: sc.nimbra,
        lambda: m.OperatorRepr.Explicit == 1,
        lambda: m.OperatorRepr.Explicit == marker,
        lambda: m.Preconditioner.Off != m.OperatorRepr.Explicit,
        lambda: repr(m.ReductionStrategy.ParallelReduction),
        lambda: int(m.Preconditioner.Off),
    ]
    watched = [marker, nim, app, sc, big, m.OperatorRepr.Explicit, m.ReductionStrategy.AtomicScatter,
               m.Preconditioner.Off] + [getattr(m, n) for n in m.__all__[:15]]
    return ok, bad, reads, watched


def run_all(cases, n):
    ok, bad, reads = cases
    for f in ok + reads:
        for _ in range(n):
            f()
    for f in bad:
        for _ in range(n):
            try:
                f()
            except (TypeError, ValueError, OverflowError, NotImplementedError):
                pass


def test_flat_refcounts_and_memory():
    ok, bad, reads, watched = make_cases()
    run_all((ok, bad, reads), 100)  # warm caches (interned strings, free lists)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        run_all((ok, bad, reads), N)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert grown < 64 * 1024, grown
