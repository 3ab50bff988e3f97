"""A caller's thread that rewrites the code array during a call.

`solve` and `solve_batch` read the caller's code array in place with the
interpreter lock released, so another Python thread can rewrite it meanwhile.
That breaks the call's contract, but it must never make the module read or
write out of range: every call has to end in a result or in the module's
InternalFailure. Each path runs in a child process, so that a crash or a
sanitizer report shows up as a failure with its output.
"""

import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, sys, threading, time, warnings
import numpy as np
import tesmar._tesmar as m

path, budget = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(7)
warnings.simplefilter("ignore")


def column(levels, n):
    # Every level used, the rest drawn at random.
    c = np.concatenate([np.arange(levels), rng.integers(0, levels, n - levels)])
    rng.shuffle(c)
    return c


def codes_of(levels, n, order):
    c = np.stack([column(lv, n) for lv in levels], 1).astype(np.uint32)
    return np.asfortranarray(c) if order == "F" else np.ascontiguousarray(c)


quick = dict(tol=1e-6, maxiter=40, max_refinements=1)
if path == "sparse-table":
    # 3000 x 2000 levels: the pair's cross table takes the sparse path.
    codes = codes_of((3000, 2000), 30000, "F")
    flip = 0
    y = rng.standard_normal(len(codes))
    call = lambda: m.solve(codes, y, m.CG(**quick))
elif path == "rare-levels":
    # Levels used about twice each: a rewrite leaves some of them unused
    # between the scan of the active levels and the pair's (dense) table.
    codes = codes_of((3000, 50), 6000, "F")
    flip = 0
    y = rng.standard_normal(len(codes))
    call = lambda: m.solve(codes, y, m.CG(**quick))
elif path == "explicit-gramian":
    # The Gramian assembled from the observations, in its parallel pass.
    codes = codes_of((400, 300, 50), 120000, "F")
    flip = 1
    y = rng.standard_normal(len(codes))
    cfg = m.CG(operator=m.OperatorRepr.Explicit, **quick)
    call = lambda: m.solve(codes, y, cfg, None, m.Preconditioner.Off)
elif path == "batch-strided":
    # Row-major codes read element by element, weights, the pair-block
    # path of the multiplicative preconditioner, and a batch.
    codes = codes_of((300, 200, 40), 20000, "C")
    flip = 0
    ys = rng.standard_normal((len(codes), 2))
    w = rng.uniform(0.5, 2.0, len(codes))
    cfg = m.GMRES(**quick)
    call = lambda: m.solve_batch(codes, ys, cfg, w, m.Preconditioner.Multiplicative)
else:
    raise SystemExit("unknown path " + path)

# Two valid codings of one column with the same levels.
first = codes[:, flip].copy()
second = first[::-1].copy()
stop = threading.Event()


def writer():
    k = 0
    while not stop.is_set():
        codes[:, flip] = second if k % 2 == 0 else first
        k += 1


outcomes = {}
thread = threading.Thread(target=writer)
thread.start()
try:
    start = time.monotonic()
    rounds = 0
    while rounds < 3 or time.monotonic() - start < budget:
        rounds += 1
        try:
            call()
            kind = "result"
        except BaseException as e:
            t = type(e)
            internal = t.__name__ == "InternalFailure" and t.__module__ == "tesmar._tesmar"
            kind = "InternalFailure" if internal and not issubclass(t, Exception) else "other: " + repr(e)
        outcomes[kind] = outcomes.get(kind, 0) + 1
finally:
    stop.set()
    thread.join()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("path", ["sparse-table", "rare-levels", "explicit-gramian", "batch-strided"])
def test_every_call_ends_in_a_result_or_internal_failure(path):
    proc = subprocess.run([sys.executable, "-c", CHILD, path, "1.5"], env=dict(os.environ), capture_output=True,
                          text=True, timeout=300)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output[-4000:]
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    assert set(outcomes) <= {"result", "InternalFailure"}, outcomes
    assert sum(outcomes.values()) >= 3, outcomes
