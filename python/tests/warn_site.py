"""Calls an entry point from a frame of its own, so that a warning's stack
level picks a file and line that differ from the test's."""

import inspect


def call(f, *args):
    """Returns f(*args) and the line number of that call."""
    line = inspect.currentframe().f_lineno + 1
    return f(*args), line
