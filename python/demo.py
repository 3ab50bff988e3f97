"""Demonstration: absorb worker and firm (and year) fixed effects from a seeded
worker-firm panel in which firms are linked only through a few movers, with
each solver configuration, then reuse a pickled preconditioner and solve a
batch of responses.

Run by `make demo`: it imports the package staged in build/python, with -P
so that the package sources in this script's folder do not shadow it."""

import pickle
import time

import numpy as np

import tesmar

N_WORKERS = 40_000
YEARS = 8
N_FIRMS = 4_000
MOVE_SHARE = 0.03


def panel(seed=2024):
    """Workers stay at one firm except a few who move once to a firm nearby on
    a ring of firms: the firm graph is a long, weakly linked chain."""
    rng = np.random.default_rng(seed)
    home = rng.integers(0, N_FIRMS, N_WORKERS)
    movers = rng.random(N_WORKERS) < MOVE_SHARE
    target = (home + rng.integers(1, 6, N_WORKERS)) % N_FIRMS
    move_year = rng.integers(1, YEARS, N_WORKERS)
    worker = np.repeat(np.arange(N_WORKERS), YEARS)
    year = np.tile(np.arange(YEARS), N_WORKERS)
    firm = np.where(movers[worker] & (year >= move_year[worker]), target[worker], home[worker])
    codes = np.asfortranarray(np.stack([worker, firm, year], 1).astype(np.uint32))
    effect_w = rng.standard_normal(N_WORKERS)
    effect_f = rng.standard_normal(N_FIRMS)
    y = effect_w[worker] + effect_f[firm] + 0.1 * year + rng.standard_normal(len(worker))
    return codes, y


def show(name, r):
    print(f"  {name:<44} iters {r.iterations:>5}  residual {r.residual:9.2e}  "
          f"converged {str(r.converged):<5}  setup {r.time_setup:7.3f}s  solve {r.time_solve:7.3f}s  "
          f"total {r.time_total:7.3f}s")


def main():
    t0 = time.perf_counter()
    codes, y = panel()
    print(f"worker-firm panel: {codes.shape[0]} observations, {N_WORKERS} workers, {N_FIRMS} firms, "
          f"{YEARS} years, {MOVE_SHARE:.0%} movers")

    sampled = tesmar.SchurComplement(approx_schur=tesmar.ApproxSchurConfig(seed=1))
    runs = [
        ("CG, additive Schwarz (defaults)", tesmar.CG(), None),
        ("GMRES, additive Schwarz", tesmar.GMRES(), tesmar.Preconditioner.Additive),
        ("GMRES, multiplicative Schwarz", tesmar.GMRES(), tesmar.Preconditioner.Multiplicative),
        ("CG, explicit Gramian, additive", tesmar.CG(operator=tesmar.OperatorRepr.Explicit), None),
        ("CG, additive, sampled Schur complement", tesmar.CG(), tesmar.AdditiveSchwarz(sampled)),
        ("CG, no preconditioner (maxiter 2000)", tesmar.CG(maxiter=2000, max_refinements=0),
         tesmar.Preconditioner.Off),
    ]
    print("solve(categories, y, ...):")
    for name, config, pre in runs:
        show(name, tesmar.solve(codes, y, config, preconditioner=pre))

    print("Solver with a pickled preconditioner:")
    config = tesmar.GMRES()
    built = tesmar.Solver(codes, config, preconditioner=tesmar.Preconditioner.Multiplicative)
    p = built.preconditioner()
    data = pickle.dumps(p)
    print(f"  {p!r}: {p.n_subdomains} subdomains, pickled to {len(data)} bytes")
    t = time.perf_counter()
    reused = tesmar.Solver(codes, config, preconditioner=pickle.loads(data))
    print(f"  rebuilt solver in {time.perf_counter() - t:.3f}s (no subdomain build)")
    show("GMRES, unpickled multiplicative", reused.solve(y))
    additive = tesmar.Solver(codes).preconditioner()
    print(f"  {additive.additive_schwarz_diagnostics()!r}")

    print("solve_batch with 4 responses:")
    rng = np.random.default_rng(7)
    ys = np.asfortranarray(np.stack([y, y + rng.standard_normal(len(y)), 2 * y, rng.standard_normal(len(y))], 1))
    b = tesmar.solve_batch(codes, ys)
    print(f"  iterations {b.iterations}  converged {b.converged}  total {b.time_total:.3f}s")
    print(f"  max residual {max(b.residual):.2e}; x {b.x.shape}, demeaned {b.demeaned.shape}")
    print(f"demo finished in {time.perf_counter() - t0:.1f}s")


if __name__ == "__main__":
    main()
