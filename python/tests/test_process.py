"""Import rules, each checked in a fresh interpreter process."""

import os
import subprocess
import sys
import textwrap


def run(code):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_reimport_and_init_call_give_the_same_module():
    out = run("""
        import ctypes, sys, importlib
        import tesmar._tesmar as first
        del sys.modules["tesmar._tesmar"]
        second = importlib.import_module("tesmar._tesmar")
        assert second is first
        lib = ctypes.PyDLL(first.__file__)
        init = lib.PyInit__tesmar
        init.restype = ctypes.py_object
        third = init()
        assert third is first
        assert first.CG is second.CG and first.__all__.count("CG") == 1
        print("ok")
    """)
    assert out.strip() == "ok"


def test_sub_interpreter_import_fails():
    out = run("""
        import _xxsubinterpreters as sub
        import tesmar._tesmar
        interp = sub.create()
        try:
            sub.run_string(interp, "import tesmar._tesmar")
        except Exception as e:
            text = str(e)
            assert "ImportError" in text and "sub-interpreters" in text, text
            print("refused")
        else:
            print("imported")
        # The main interpreter still has its module.
        import importlib
        assert importlib.import_module("tesmar._tesmar") is tesmar._tesmar
    """)
    assert out.strip() == "refused"


def test_import_starts_no_thread_and_adds_no_base_exception():
    out = run("""
        def threads():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
        import sys
        before = threads()
        import tesmar
        after = threads()
        assert before == after, (before, after)
        assert "numpy" not in sys.modules
        m = tesmar._tesmar
        for name in dir(m):
            v = getattr(m, name)
            assert not (isinstance(v, type) and issubclass(v, BaseException)), name
        print("ok")
    """)
    assert out.strip() == "ok"


# Daemon threads looping on one entry point while the main thread returns:
# at finalisation the interpreter ends threads that take its lock back, and
# the calls must let it happen (or park the thread) without aborting.
EXIT_CHILD = """
import sys, threading
import numpy as np
from tesmar import _tesmar as m

entry = sys.argv[1]
rng = np.random.default_rng(int(sys.argv[2]))
n = 4000
codes = np.asfortranarray(np.stack([rng.integers(0, 200, n), rng.integers(0, 60, n),
                                    rng.integers(0, 15, n)], 1).astype(np.uint32))
y = rng.standard_normal(n)
Y = np.asfortranarray(rng.standard_normal((n, 3)))
gmres = m.GMRES(operator=m.OperatorRepr.Explicit)
if entry.startswith("Solver/") or entry.startswith("Solver."):
    s = m.Solver(codes, gmres, preconditioner=m.Preconditioner.Multiplicative)
    p = s.preconditioner()
call = {
    "solve": lambda: m.solve(codes, y),
    "solve_batch": lambda: m.solve_batch(codes, Y),
    "Solver": lambda: m.Solver(codes),
    "Solver/reuse": lambda: m.Solver(codes, gmres, preconditioner=p),
    "Solver.solve": lambda: s.solve(y),
    "Solver.solve_batch": lambda: s.solve_batch(Y),
}[entry]
done = [0] * 4

def loop(i):
    while True:
        call()
        done[i] += 1

for i in range(4):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
while min(done) == 0:
    threading.Event().wait(0.001)
# Return now: every thread is inside its next call.
"""


def test_exit_with_daemon_threads_inside_calls():
    entries = ["solve", "solve_batch", "Solver", "Solver/reuse", "Solver.solve", "Solver.solve_batch"]
    rounds = [(e, seed) for seed in range(2) for e in entries]
    env = dict(os.environ, TESMAR_NUM_THREADS="2")
    # Six children at a time, each with a small worker pool.
    for start in range(0, len(rounds), 6):
        procs = [(e, seed, subprocess.Popen([sys.executable, "-c", EXIT_CHILD, e, str(seed)], env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
                 for e, seed in rounds[start:start + 6]]
        for e, seed, proc in procs:
            out, _ = proc.communicate(timeout=120)
            assert proc.returncode == 0, (e, seed, proc.returncode, out)
