"""Batch scaling: G(k) = k * t1 / t_batch(k) of Solver.solve_batch against
single Solver.solve calls, for k = 1, 2, T, 2T and 4T columns (T = pool
threads). A single solve's Krylov sums run one after another, so the columns
of a batch fill the idle cores.

Targets: t_batch(1) <= 1.05 t1, G(T) >= 0.5 T, G(4T) >= 0.95 G(T)."""

import os
import statistics
import time

import numpy as np

from _designs import worker_firm
from tesmar import _tesmar as m

REPS = 5


def threads():
    env = os.environ.get("TESMAR_NUM_THREADS") or os.environ.get("TESMAR_THREADS")
    if env and env.isdigit() and int(env) > 0:
        return int(env)
    return max(1, len(os.sched_getaffinity(0)))


def median_time(call, reps=REPS):
    out = []
    for _ in range(reps):
        t = time.perf_counter()
        call()
        out.append(time.perf_counter() - t)
    return statistics.median(out)


def main():
    t_count = threads()
    codes, rng = worker_firm(n_workers=20_000, years=6, n_firms=2_000, steps=5, seed=5)
    solver = m.Solver(codes, m.CG(tol=1e-8))
    n = len(codes)
    ks = sorted({1, 2, t_count, 2 * t_count, 4 * t_count})
    ys = np.asfortranarray(rng.standard_normal((n, max(ks))))
    y1 = np.ascontiguousarray(ys[:, 0])
    solver.solve(y1)  # warm the pool
    t1 = median_time(lambda: solver.solve(y1))
    print(f"design: {n} observations, {solver.n_dofs} DOFs; T = {t_count}; t1 = {t1 * 1e3:.1f} ms")
    gain = {}
    for k in ks:
        block = np.asfortranarray(ys[:, :k])
        tb = median_time(lambda: solver.solve_batch(block))
        gain[k] = k * t1 / tb
        print(f"  k = {k:>3}: t_batch = {tb * 1e3:8.1f} ms  G(k) = {gain[k]:6.2f}")
    checks = [
        ("t_batch(1) <= 1.05 t1", 1.0 / gain[1] <= 1.05, f"{1.0 / gain[1]:.3f}"),
        (f"G(T) >= 0.5 T = {0.5 * t_count:.1f}", gain[t_count] >= 0.5 * t_count, f"{gain[t_count]:.2f}"),
        ("G(4T) >= 0.95 G(T)", gain[4 * t_count] >= 0.95 * gain[t_count],
         f"{gain[4 * t_count] / gain[t_count]:.3f}"),
    ]
    for name, ok, value in checks:
        print(f"  {'MET' if ok else 'MISSED':<6} {name}: {value}")


if __name__ == "__main__":
    main()
