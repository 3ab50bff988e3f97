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
