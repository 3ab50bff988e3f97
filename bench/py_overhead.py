"""Overhead of the Python layer: `solve` against the core's Solver::create +
solve over an ArrayStore, and `Solver.solve` against the core's solve over a
FactorMajorStore, on one ~1M-observation design written to raw files. Medians
of 7 alternating runs (the C++ driver, bench_py_overhead, warms its pool
before each timed run). Target: Python / C++ <= 1.05 for both."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

from _designs import worker_firm
from tesmar import _tesmar as m

RUNS = 7


def driver_path():
    """The C++ driver in the bench tree whose staged package is imported."""
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(m.__file__))))
    return os.path.join(tree, "bench", "bench_py_overhead")


def main():
    exe = driver_path()
    if not os.path.exists(exe):
        print(f"skipped: {exe} not built")
        return
    codes, rng = worker_firm(n_workers=125_000, years=8, n_firms=12_500, steps=7, seed=9)
    y = rng.standard_normal(len(codes)) + 0.01 * codes[:, 0]
    n, k = codes.shape
    with tempfile.TemporaryDirectory() as tmp:
        cpath, ypath = os.path.join(tmp, "codes.u32"), os.path.join(tmp, "y.f64")
        codes.T.tofile(cpath)  # column after column
        y.tofile(ypath)
        solver = m.Solver(codes)
        m.solve(codes, y)  # warm the pool
        solver.solve(y)
        cpp_array, cpp_factor, py_solve, py_solver = [], [], [], []
        for _ in range(RUNS):
            out = subprocess.run([exe, cpath, ypath, str(n), str(k)], check=True, capture_output=True, text=True)
            vals = dict(line.split() for line in out.stdout.split("\n") if line)
            cpp_array.append(float(vals["array"]))
            cpp_factor.append(float(vals["factor_major"]))
            t = time.perf_counter()
            m.solve(codes, y)
            py_solve.append(time.perf_counter() - t)
            t = time.perf_counter()
            solver.solve(y)
            py_solver.append(time.perf_counter() - t)
    med = statistics.median
    print(f"design: {n} observations, {k} factors, {solver.n_dofs} DOFs")
    for name, py, cpp in (("solve vs Solver::create + solve (ArrayStore)", py_solve, cpp_array),
                          ("Solver.solve vs solve (FactorMajorStore)", py_solver, cpp_factor)):
        ratio = med(py) / med(cpp)
        print(f"  {name}: Python {med(py) * 1e3:.1f} ms, C++ {med(cpp) * 1e3:.1f} ms, ratio {ratio:.3f} "
              f"{'MET' if ratio <= 1.05 else 'MISSED'} (<= 1.05)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
