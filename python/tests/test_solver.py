"""Solver: reuse of built preconditioners, handed-out copies, the interpreter
lock around the expensive work, concurrent solves and multiplicative
batches."""

import os
import sys
import threading
import time

import numpy as np
import pytest

from tesmar import _tesmar as m
from conftest import make_design, reference_demeaned
import layout


def test_reuse_matches_the_original():
    codes = make_design(300, (40, 15, 5), seed=11)
    rng = np.random.default_rng(12)
    y = rng.standard_normal(len(codes))
    w = rng.uniform(0.5, 1.5, len(codes))
    ref = reference_demeaned(codes, y, w)
    for op in (m.OperatorRepr.Implicit, m.OperatorRepr.Explicit):
        cfg = m.GMRES(tol=1e-12, operator=op)
        for pre in (m.Preconditioner.Additive, m.Preconditioner.Multiplicative):
            s = m.Solver(codes, cfg, w, pre)
            p = s.preconditioner()
            r = m.Solver(codes, cfg, w, p)
            a, b = s.solve(y), r.solve(y)
            assert a.converged and b.converged
            np.testing.assert_allclose(b.demeaned, a.demeaned, atol=1e-9)
            np.testing.assert_allclose(b.demeaned, ref, atol=1e-9)
            assert r.preconditioner().nrows == s.n_dofs
            np.testing.assert_allclose(r.solve_batch(np.stack([y, y], 1)).demeaned[:, 1], ref, atol=1e-9)
    # CG runs with a reused multiplicative preconditioner (no configuration rule).
    p = m.Solver(codes, m.GMRES(), w, m.Preconditioner.Multiplicative).preconditioner()
    r = m.Solver(codes, m.CG(tol=1e-12), w, p).solve(y)
    assert r.converged
    np.testing.assert_allclose(r.demeaned, ref, atol=1e-8)


def test_handed_out_copies():
    codes = make_design(60, (8, 5, 3))
    s = m.Solver(codes)
    p, q = s.preconditioner(), s.preconditioner()
    assert p is not q and p.nrows == q.ncols == s.n_dofs
    assert m.Solver(codes, preconditioner=m.Preconditioner.Off).preconditioner() is None
    assert m.Solver(codes[:, :1].copy()).preconditioner() is None  # one factor: no pairs
    x = np.random.default_rng(0).standard_normal(s.n_dofs)
    before = p.apply(x)
    del s
    np.testing.assert_allclose(p.apply(x), before, atol=1e-12)
    assert p.n_subdomains == len(p.subdomain_inner_parallel_work)


def test_counts_and_copied_codes():
    codes = make_design(50, (6, 4))
    codes[:, 0][codes[:, 0] == 3] = 0  # level 3 unused below the largest code
    y = np.random.default_rng(1).standard_normal(50)
    s = m.Solver(codes)
    assert s.n_obs == 50 and s.n_dofs == int(codes[:, 0].max()) + 1 + int(codes[:, 1].max()) + 1
    before = s.solve(y).demeaned.copy()
    codes[:] = 0
    np.testing.assert_array_equal(s.solve(y).demeaned, before)


def big_design(n=200_000, seed=3):
    rng = np.random.default_rng(seed)
    workers = rng.integers(0, n // 8, n)
    firms = (workers // 40 + rng.integers(0, 3, n)) % 2000
    years = rng.integers(0, 10, n)
    return np.asfortranarray(np.stack([workers, firms, years], 1).astype(np.uint32))


def stamps_during(call):
    """Runs call() while another Python thread records timestamps; returns
    the stamps inside the call and the call's duration."""
    stop = threading.Event()
    stamps = []

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.01)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    stop.set()
    t.join()
    return [s for s in stamps if t0 < s < t1], t1 - t0


def test_lock_released_around_the_work():
    codes = big_design()
    y = np.random.default_rng(4).standard_normal(len(codes))
    cfg = m.CG(tol=1e-10)
    s = m.Solver(codes, cfg)
    for call in (lambda: m.solve(codes, y, cfg), lambda: m.solve_batch(codes, np.stack([y, y], 1), cfg),
                 lambda: m.Solver(codes, cfg), lambda: s.solve(y), lambda: s.solve_batch(np.stack([y, y], 1))):
        inside, took = stamps_during(call)
        # With the lock held the spinner could not stamp at all during the call.
        assert len(inside) >= 5, (len(inside), took)


def test_reuse_builds_the_gramian_without_the_lock():
    # With a switch interval far longer than the test, a waiting Python
    # thread gets the interpreter lock only when this thread gives it up. The
    # waiter wakes as soon as `go` is set, so the first moment it can run
    # tells whether the constructor released the lock: inside the call it
    # reads "inside", otherwise it runs at join() and reads "after".
    codes = big_design(300_000)
    empty = layout.Writer()
    for v in (0, 0, int(codes[:, 0].max()) + int(codes[:, 1].max()) + int(codes[:, 2].max()) + 3, 0):
        empty.varint(v)  # an additive record without entries, n = n_dofs
    p = m.FePreconditioner(bytes(empty.out))
    cfg = m.CG(operator=m.OperatorRepr.Explicit)
    state = ["before"]
    seen = []
    go = threading.Event()

    def waiter():
        go.wait()
        seen.append(state[0])

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t = threading.Thread(target=waiter)
        t.start()
        state[0] = "inside"
        go.set()
        s = m.Solver(codes, cfg, preconditioner=p)
        state[0] = "after"
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert seen == ["inside"]
    assert s.n_dofs == p.nrows


def test_two_threads_on_one_solver_match_sequential():
    codes = make_design(3000, (400, 60, 8), seed=8)
    rng = np.random.default_rng(9)
    ys = [rng.standard_normal(len(codes)) for _ in range(2)]
    for pre, cfg in ((m.Preconditioner.Additive, m.CG(tol=1e-11)),
                     (m.Preconditioner.Multiplicative, m.GMRES(tol=1e-11))):
        s = m.Solver(codes, cfg, preconditioner=pre)
        seq = [s.solve(y).demeaned for y in ys]
        out = [None, None]

        def run(i):
            for _ in range(3):
                out[i] = s.solve(ys[i]).demeaned

        ts = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        for a, b in zip(out, seq):
            np.testing.assert_allclose(a, b, atol=1e-9)


def test_multiplicative_batch_with_nested_loops_finishes():
    # A first-factor block above 10000 rows makes the local solves fork nested
    # loops while the sweep holds its locks; 2T columns compete for them.
    threads = int(os.environ.get("TESMAR_NUM_THREADS", "0") or 0) or os.cpu_count() or 2
    rng = np.random.default_rng(10)
    n = 40_000
    workers = rng.integers(0, 12_000, n)
    firms = (workers // 50 + rng.integers(0, 2, n)) % 200
    codes = np.asfortranarray(np.stack([workers, firms], 1).astype(np.uint32))
    ys = rng.standard_normal((n, 2 * threads))
    cfg = m.GMRES(tol=1e-6, maxiter=50, max_refinements=0)
    s = m.Solver(codes, cfg, preconditioner=m.Preconditioner.Multiplicative)
    assert max(s.preconditioner().subdomain_inner_parallel_work) > 0
    b = s.solve_batch(ys)
    assert len(b.converged) == 2 * threads
    one = s.solve(np.ascontiguousarray(ys[:, 1]))
    np.testing.assert_allclose(b.demeaned[:, 1], one.demeaned, atol=1e-6)
