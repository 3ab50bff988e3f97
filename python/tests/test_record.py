"""The pickled preconditioner record: golden bytes, varint limits, the layout
as an independent reader sees it, round trips, one crafted record per
decoder check, and seeded random mutations."""

import copy
import pickle
import struct

import numpy as np
import pytest

from tesmar import _tesmar as m
from conftest import make_design
import layout

PREFIX = "failed to deserialize preconditioner: "
END = PREFIX + "Hit the end of buffer, expected more data"
BOOL = PREFIX + "Found a bool that wasn't 0 or 1"
EMPTY_ADDITIVE = b"\x00\x00\xac\x02\x00"


def generic_reason():
    with pytest.raises(ValueError) as e:
        m.FePreconditioner(b"\x02")
    return str(e.value)


def refused(data):
    with pytest.raises(ValueError) as e:
        m.FePreconditioner(data)
    return str(e.value)


def record_of(p):
    cls, (data,) = p.__reduce__()
    assert cls is m.FePreconditioner and type(data) is bytes
    return data


def built(kind="add", local=None, reduction=m.ReductionStrategy.Auto, levels=(8, 6, 3), n=60, seed=0, weights=None):
    codes = make_design(n, levels, seed=seed)
    if kind == "add":
        return m.Solver(codes, None, weights, m.AdditiveSchwarz(local, reduction)).preconditioner()
    return m.Solver(codes, m.GMRES(), weights, m.MultiplicativeSchwarz(local)).preconditioner()


DENSE = m.SchurComplement(dense_threshold=100)
APPROX = m.SchurComplement(dense_threshold=0)


def all_kinds():
    w = np.random.default_rng(2).uniform(0.5, 2.0, 60)
    return [built("add"), built("add", DENSE), built("add", APPROX, weights=w), built("mul"), built("mul", APPROX),
            built("mul", DENSE, levels=(9, 7)), built("add", APPROX, levels=(12,) * 3, n=200, seed=3)]


def test_golden_bytes_and_basic_reasons():
    p = m.FePreconditioner(EMPTY_ADDITIVE)
    assert repr(p) == "FePreconditioner(Additive, n=300)" and p.nrows == p.ncols == 300
    assert p.n_subdomains == 0 and p.subdomain_inner_parallel_work == []
    d = p.additive_schwarz_diagnostics()
    assert (d.total_inner_parallel_work, d.max_inner_parallel_work, d.total_scatter_dofs) == (0, 0, 0)
    assert d.outer_parallel_capacity == 0.0 and repr(d).endswith("outer_parallel_capacity=0.000, scatter_overlap=0.000)")
    assert record_of(p) == EMPTY_ADDITIVE
    assert record_of(m.FePreconditioner(EMPTY_ADDITIVE + b"\xff\x07junk")) == EMPTY_ADDITIVE
    assert record_of(m.FePreconditioner(data=b"\x80\x00" + EMPTY_ADDITIVE[1:])) == EMPTY_ADDITIVE
    assert refused(b"") == END
    assert refused(EMPTY_ADDITIVE[:3]) == END
    generic = generic_reason()
    assert generic.startswith(PREFIX) and len(generic) > len(PREFIX)
    for bad in (bytearray(EMPTY_ADDITIVE), memoryview(EMPTY_ADDITIVE), "x", None):
        with pytest.raises(TypeError, match="argument 'data'"):
            m.FePreconditioner(bad)

    class Sub(bytes):
        pass

    assert m.FePreconditioner(Sub(EMPTY_ADDITIVE)).nrows == 300


def test_varint_limits():
    generic = generic_reason()
    bad = refused(b"\x80\x80\x80\x80\x80\x00")
    assert bad.startswith(PREFIX) and bad not in (generic, END)
    body = EMPTY_ADDITIVE[1:]
    rows = [
        (b"\x80\x80\x80\x80\x00" + body, None),   # 5-byte u32 tag, value 0
        (b"\x80\x80\x80\x80\x0f", generic),       # 5-byte u32 = 0xF0000000: a tag out of range
        (b"\x80\x80\x80\x80\x10", bad),           # 5th byte above 15
        (b"\x80\x80\x80\x80\x80\x00", bad),       # 6 bytes for a u32
        (b"\x00" + b"\x80" * 9 + b"\x00" + body[1:], None),   # 10-byte u64 entry count 0
        (b"\x00" + b"\x80" * 9 + b"\x02" + body[1:], bad),    # 10th byte above 1
        (b"\x00" + b"\x80" * 10 + b"\x00" + body[1:], bad),   # 11 bytes
        (b"\x00\x00" + b"\xff" * 9 + b"\x01\x00", None),      # n = 2^64 - 1
        (b"\x80", END),
    ]
    for data, want in rows:
        if want is None:
            m.FePreconditioner(data)
        else:
            assert refused(data) == want, data
    assert m.FePreconditioner(b"\x00\x00" + b"\xff" * 9 + b"\x01\x00").nrows == 2**64 - 1


def test_layout_read_independently_and_reencoded():
    for p in all_kinds():
        data = record_of(p)
        rec = layout.parse(data)
        assert rec["_end"] == len(data)
        del rec["_end"]
        assert layout.encode(rec) == data
        assert len(rec["entries"]) == p.n_subdomains and rec["n"] == p.nrows
        n_local_max = 0
        for e in rec["entries"]:
            assert e["n_local"] == len(e["indices"]) == e["ab"]["nrows"] + e["ab"]["ncols"]
            assert max(e["indices"]) < p.nrows
            red = e["reduced"]
            assert e["reduced_size"] == (red["dim"] if red["tag"] == 1 else red["factor_dim"])
            n_local_max = max(n_local_max, e["n_local"] + e["reduced_size"])
        if rec["tag"] == 0:
            assert rec["max_scratch"] == n_local_max
        else:
            assert rec["matrix"]["nrows"] == rec["n"] and rec["symmetric"] is False
        # Unpickling gives the same record again, byte for byte.
        q = pickle.loads(pickle.dumps(p))
        assert record_of(q) == data and repr(q) == repr(p)
        assert q.subdomain_inner_parallel_work == p.subdomain_inner_parallel_work
        x = np.random.default_rng(1).standard_normal(p.nrows)
        if rec["tag"] == 1:
            assert np.array_equal(q.apply(x), p.apply(x))  # the sweep is sequential: same bits
        else:
            np.testing.assert_allclose(q.apply(x), p.apply(x), rtol=1e-12, atol=1e-12)
    kinds = {(layout.parse(record_of(p))["tag"], e["reduced"]["tag"], e["weights"][0])
             for p in all_kinds() for e in layout.parse(record_of(p))["entries"]}
    assert {(0, 0, 1), (0, 1, 1), (1, 0, 1), (1, 1, 0)} <= kinds  # every tag case is exercised


def test_additive_statistics_and_strategy_after_reading():
    p = built("add", reduction=m.ReductionStrategy.ParallelReduction)
    q = m.FePreconditioner(record_of(p))
    a, b = p.additive_schwarz_diagnostics(), q.additive_schwarz_diagnostics()
    assert a.reduction_strategy == m.ReductionStrategy.ParallelReduction
    assert b.reduction_strategy == m.ReductionStrategy.Auto
    for f in ("total_inner_parallel_work", "max_inner_parallel_work", "total_scatter_dofs", "scatter_overlap"):
        assert getattr(a, f) == getattr(b, f)
    assert built("add", reduction=m.ReductionStrategy.AtomicScatter).additive_schwarz_diagnostics() \
        .resolved_reduction_strategy == m.ReductionStrategy.AtomicScatter
    assert built("mul").additive_schwarz_diagnostics() is None


def test_exact_reprs():
    assert repr(built("mul", levels=(20, 12, 5))) == "FePreconditioner(Multiplicative, n=37)"
    # A first factor of 12000 levels: both of its pairs are single subdomains
    # whose first block has more than 10000 rows, so each counts
    # n_local + 2 * nnz of inner work; the pair of the two small factors
    # counts 0.
    rng = np.random.default_rng(31)
    n, levels = 24_000, (12_000, 40, 6)
    codes = np.asfortranarray(np.stack([rng.permutation(np.arange(n) % levels[0]), rng.integers(0, levels[1], n),
                                        rng.integers(0, levels[2], n)], 1).astype(np.uint32))
    p = m.Solver(codes, preconditioner=m.AdditiveSchwarz(reduction=m.ReductionStrategy.AtomicScatter)).preconditioner()
    assert p.n_subdomains == 3

    def work(i, j):
        nnz = len(np.unique(codes[:, i].astype(np.uint64) << 32 | codes[:, j]))
        return levels[i] + levels[j] + 2 * nnz

    w01, w02 = work(0, 1), work(0, 2)
    assert p.subdomain_inner_parallel_work == [w01, w02, 0]
    total, top = w01 + w02, max(w01, w02)
    d = p.additive_schwarz_diagnostics()
    assert (d.total_inner_parallel_work, d.max_inner_parallel_work, d.total_scatter_dofs) == (total, top, 2 * sum(levels))
    assert d.outer_parallel_capacity == total / top and 1.0 < total / top < 2.0
    assert repr(d) == ("AdditiveSchwarzDiagnostics(reduction_strategy=AtomicScatter, "
                       f"resolved_reduction_strategy=AtomicScatter, total_inner_parallel_work={total}, "
                       f"max_inner_parallel_work={top}, total_scatter_dofs={2 * sum(levels)}, "
                       f"outer_parallel_capacity={total / top:.3f}, scatter_overlap=2.000)")


def test_apply_checks():
    p = built("add")
    n = p.nrows
    with pytest.raises(ValueError, match="^x must be contiguous$"):
        p.apply(np.zeros(2 * n)[::2])
    with pytest.raises(ValueError) as e:
        p.apply(np.zeros(n - 1))
    assert str(e.value) == f"x has length {n - 1} but preconditioner expects {n}"
    with pytest.raises(TypeError, match="argument 'x'"):
        p.apply(np.zeros((n, 1)))
    y = p.apply(x=np.full(n, np.nan))  # no error from the application itself
    assert y.shape == (n,)


def first_entry_with(rec, dense):
    """An entry with the wanted factor kind (a dense one with blocks of
    different sizes, so that the eliminated side matters)."""
    for e in rec["entries"]:
        if (e["reduced"]["tag"] == 1) == dense and (not dense or e["ab"]["nrows"] != e["ab"]["ncols"]):
            return e
    raise AssertionError("no such entry")


def mutations():
    """(name, record kind, change) for one check each; change edits the parsed
    record in place."""
    f1 = struct.pack("<d", 1.0)

    def approx(rec):
        return first_entry_with(rec, dense=False)["reduced"]

    def dense(rec):
        return first_entry_with(rec, dense=True)

    rows = [
        ("absent weight count", "mul", lambda r: r["entries"][0].update(weights=(0, len(r["entries"][0]["indices"]) + 1))),
        ("weight vector length", "add", lambda r: r["entries"][0].update(weights=(1, [f1]))),
        ("weight tag", "add", lambda r: r["entries"][0].update(weights=(2, 0))),
        ("indptr length", "add", lambda r: r["entries"][0]["ab"]["indptr"].append(r["entries"][0]["ab"]["indptr"][-1])),
        ("indptr start", "add", lambda r: r["entries"][0]["ab"]["indptr"].__setitem__(0, 1)),
        ("indptr decreasing", "add", lambda r: r["entries"][0]["ab"]["indptr"].__setitem__(1, 10**6)),
        ("indptr end", "add", lambda r: r["entries"][0]["ba"]["indices"].append(0)),
        ("values length", "add", lambda r: r["entries"][0]["ab"]["values"].append(f1)),
        ("column bound", "add", lambda r: r["entries"][0]["ab"]["indices"].__setitem__(0, r["entries"][0]["ab"]["ncols"])),
        ("ba not transposed", "add", lambda r: r["entries"][0]["ba"].update(ncols=r["entries"][0]["ba"]["ncols"] + 1)),
        ("diag size", "add", lambda r: r["entries"][0]["diag_a"].append(f1)),
        ("n_local", "add", lambda r: r["entries"][0].update(n_local=r["entries"][0]["n_local"] + 1)),
        ("inv_diag size", "add", lambda r: dense(r).update(eliminate_first=not dense(r)["eliminate_first"])),
        ("dense dim", "add", lambda r: dense(r)["reduced"].update(dim=dense(r)["reduced"]["dim"] + 1)),
        ("dense factor length", "add", lambda r: dense(r)["reduced"]["factor"].append(f1)),
        ("reduced size", "add", lambda r: dense(r).update(reduced_size=dense(r)["reduced_size"] + 1)),
        ("reduced tag", "add", lambda r: dense(r)["reduced"].update(tag=2)),
        ("schur dim", "appr", lambda r: approx(r).update(schur_dim=approx(r)["schur_dim"] + 1)),
        ("factor dim", "appr", lambda r: approx(r).update(factor_dim=approx(r)["factor_dim"] + 2)),
        ("colptr", "appr", lambda r: approx(r)["colptr"].__setitem__(-1, approx(r)["colptr"][-1] + 1)),
        ("dinv per pivot", "appr", lambda r: approx(r)["dinv"].append(f1)),
        ("pivot bound", "appr", lambda r: approx(r)["pivots"].__setitem__(0, approx(r)["factor_dim"])),
        ("row bound", "appr", lambda r: approx(r)["rowval"].__setitem__(0, approx(r)["factor_dim"])),
        ("index below n", "add", lambda r: r.update(n=max(r["entries"][0]["indices"]))),
        ("max scratch", "add", lambda r: r.update(max_scratch=r["max_scratch"] + 1)),
        ("matrix rows", "mul", lambda r: r.update(n=r["n"] + 1)),
        ("matrix column", "mul", lambda r: r["matrix"]["indices"].__setitem__(0, r["matrix"]["nrows"])),
        ("matrix indptr", "mul", lambda r: r["matrix"]["indptr"].pop()),
        ("index below n (mul)", "mul", lambda r: r["entries"][-1]["indices"].__setitem__(0, r["n"])),
    ]
    return rows


def test_one_crafted_record_per_check():
    generic = generic_reason()
    bases = {"add": record_of(built("add", DENSE)), "mul": record_of(built("mul")),
             "appr": record_of(built("add", APPROX, levels=(12,) * 3, n=200, seed=3))}
    for kind, data in bases.items():
        rec = layout.parse(data)
        del rec["_end"]
        m.FePreconditioner(layout.encode(rec))
        bases[kind] = rec
    for name, kind, change in mutations():
        rec = copy.deepcopy(bases[kind])
        change(rec)
        assert refused(layout.encode(rec)) == generic, name
    # A symmetric flag of 2 is a bool error; n = 2^62 with an empty matrix
    # is refused before any buffer of n values is made.
    rec = copy.deepcopy(bases["mul"])
    data = layout.encode(rec)
    assert refused(data[:-1] + b"\x02") == BOOL
    w = layout.Writer()
    for v in (1, 0, 0, 0, 0, 2**62, 2**62):
        w.varint(v)
    w.flag(False)
    assert len(w.out) == 24
    assert refused(bytes(w.out)) == generic


def test_random_mutations_fail_cleanly_or_work():
    generic = generic_reason()
    sources = [record_of(built("add", DENSE, levels=(5, 4, 3), n=24)), record_of(built("mul", levels=(5, 4), n=20)),
               record_of(built("add", APPROX, levels=(7, 6), n=40, seed=5))]
    rng = np.random.default_rng(20240601)
    accepted = 0
    for i in range(3000):
        data = bytearray(sources[i % len(sources)])
        for _ in range(int(rng.integers(1, 4))):
            op = int(rng.integers(0, 4))
            at = int(rng.integers(0, len(data)))
            if op == 0:
                data[at] = int(rng.integers(0, 256))
            elif op == 1:
                data[at] ^= 1 << int(rng.integers(0, 8))
            elif op == 2:
                del data[at:at + int(rng.integers(1, 9))]
            else:
                data[at:at] = bytes(rng.integers(0, 256, int(rng.integers(1, 5))).astype(np.uint8))
        try:
            p = m.FePreconditioner(bytes(data))
        except ValueError as e:
            assert str(e).startswith(PREFIX)
            continue
        accepted += 1
        assert p.nrows == p.ncols
        p.additive_schwarz_diagnostics()
        repr(p)
        p.subdomain_inner_parallel_work
        again = record_of(p)
        assert record_of(m.FePreconditioner(again)) == again
        if p.nrows <= 10**6:
            y = p.apply(np.linspace(-1.0, 1.0, p.nrows))
            assert y.shape == (p.nrows,)
    assert accepted > 0
