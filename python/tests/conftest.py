"""Shared designs and the dense least-squares reference."""

import numpy as np
import pytest


def make_design(n=240, levels=(30, 12, 4), seed=0, order="F"):
    """Codes of a small connected design, column per factor."""
    rng = np.random.default_rng(seed)
    cols = [rng.integers(0, lv, n) for lv in levels]
    # Every level used at least once (a few rows pinned), so DOFs are active.
    for c, lv in zip(cols, levels):
        c[:lv] = np.arange(lv)
    codes = np.stack(cols, 1).astype(np.uint32)
    return np.asfortranarray(codes) if order == "F" else np.ascontiguousarray(codes)


def dense_design(codes):
    n, k = codes.shape
    sizes = [int(codes[:, f].max()) + 1 for f in range(k)]
    d = np.zeros((n, sum(sizes)))
    off = 0
    for f in range(k):
        d[np.arange(n), off + codes[:, f].astype(np.int64)] = 1.0
        off += sizes[f]
    return d


def reference_demeaned(codes, y, weights=None):
    d = dense_design(codes)
    w = np.ones(len(y)) if weights is None else weights
    g = d.T @ (w[:, None] * d)
    x = np.linalg.pinv(g) @ (d.T @ (w * y))
    return y - d @ x


@pytest.fixture
def design():
    return make_design()
