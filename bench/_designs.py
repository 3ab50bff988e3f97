"""The worker-firm design of the Python benchmarks: every worker stays at one
firm for all years, except a share of movers who go, half way through, to a
firm 1 to `steps` places on along a ring of firms."""

import numpy as np


def worker_firm(n_workers, years, n_firms, steps, seed, move_share=0.05):
    """Codes (worker, firm, year) as a Fortran-order uint32 array, and the
    generator, which the caller goes on drawing from."""
    rng = np.random.default_rng(seed)
    home = rng.integers(0, n_firms, n_workers)
    movers = rng.random(n_workers) < move_share
    target = (home + rng.integers(1, steps + 1, n_workers)) % n_firms
    worker = np.repeat(np.arange(n_workers), years)
    year = np.tile(np.arange(years), n_workers)
    firm = np.where(movers[worker] & (year >= years // 2), target[worker], home[worker])
    codes = np.asfortranarray(np.stack([worker, firm, year], 1).astype(np.uint32))
    return codes, rng
