"""Configuration classes: defaults, argument conversion and its failures,
check order; the enums: members, texts, conversions and comparisons."""

import math

import pytest

from tesmar import _tesmar as m

OR, RS, PC = m.OperatorRepr, m.ReductionStrategy, m.Preconditioner


def fields(obj, names):
    return {n: getattr(obj, n) for n in names}


CG_F = ["tol", "maxiter", "operator", "max_refinements"]
GM_F = ["tol", "maxiter", "restart", "operator", "max_refinements"]


def test_defaults():
    assert fields(m.CG(), CG_F) == {"tol": 1e-8, "maxiter": 1000, "operator": OR.Implicit, "max_refinements": 2}
    assert fields(m.GMRES(), GM_F) == {"tol": 1e-8, "maxiter": 1000, "restart": 30, "operator": OR.Implicit,
                                       "max_refinements": 2}
    a = m.AdditiveSchwarz()
    assert a.local_solver is None and a.reduction == RS.Auto
    assert m.MultiplicativeSchwarz().local_solver is None
    for cls in (m.NimbraConfig, m.ApproxSchurConfig):
        assert fields(cls(), ["seed", "split"]) == {"seed": 0, "split": 1}
    s = m.SchurComplement()
    assert (s.nimbra, s.approx_schur, s.dense_threshold) == (None, None, 24)


def test_given_values_and_references():
    cg = m.CG(1, True, OR.Explicit, 2**64 - 1)
    assert fields(cg, CG_F) == {"tol": 1.0, "maxiter": 1, "operator": OR.Explicit, "max_refinements": 2**64 - 1}
    assert type(cg.tol) is float and type(cg.maxiter) is int
    g = m.GMRES(tol=float("nan"), maxiter=0, restart=0, operator=OR.Explicit, max_refinements=0)
    assert math.isnan(g.tol) and (g.maxiter, g.restart, g.max_refinements) == (0, 0, 0)
    assert m.GMRES(restart=2**64 - 1).restart == 2**64 - 1
    assert m.CG(tol=-math.inf).tol == -math.inf

    class Idx:
        def __index__(self):
            return 7

    class Flt:
        def __float__(self):
            return 0.25

    assert m.CG(tol=Flt(), maxiter=Idx()).maxiter == 7
    assert m.CG(tol=Flt()).tol == 0.25
    assert m.CG(tol=Idx()).tol == 7.0
    assert m.NimbraConfig(seed=2**64 - 1, split=4294967295).split == 4294967295
    assert m.ApproxSchurConfig(seed=Idx(), split=Idx()).split == 7

    n, a, marker = m.NimbraConfig(split=3), m.ApproxSchurConfig(seed=5), object()
    s = m.SchurComplement(n, a, 0)
    assert s.nimbra is n and s.approx_schur is a and s.dense_threshold == 0
    assert m.SchurComplement(dense_threshold=None).dense_threshold == 24
    assert m.AdditiveSchwarz(marker, RS.ParallelReduction).local_solver is marker
    assert m.AdditiveSchwarz(local_solver=5).local_solver == 5
    assert m.AdditiveSchwarz(local_solver=None).local_solver is None
    assert m.MultiplicativeSchwarz(marker).local_solver is marker


def test_enum_attribute_reads_make_new_members():
    g = m.GMRES(operator=OR.Explicit)
    first, second = g.operator, g.operator
    assert first is not second and first == second == OR.Explicit
    assert first is not OR.Explicit
    a = m.AdditiveSchwarz(reduction=RS.AtomicScatter)
    assert a.reduction is not a.reduction and a.reduction == RS.AtomicScatter
    assert m.CG().operator is not OR.Implicit


TE, OE, VE = TypeError, OverflowError, ValueError
NAMED = "argument '{}': "

# (class, kwargs, exception, exact message or NAMED prefix with the parameter)
FAILURES = [
    (m.CG, {"tol": None}, TE, NAMED.format("tol")),
    (m.CG, {"tol": "1"}, TE, NAMED.format("tol")),
    (m.CG, {"maxiter": 1.5}, TE, NAMED.format("maxiter")),
    (m.CG, {"maxiter": None}, TE, NAMED.format("maxiter")),
    (m.CG, {"maxiter": 1.0}, TE, NAMED.format("maxiter")),
    (m.CG, {"maxiter": -1}, OE, None),
    (m.CG, {"maxiter": 2**64}, OE, None),
    (m.CG, {"max_refinements": -1}, OE, None),
    (m.CG, {"operator": 1}, TE, NAMED.format("operator")),
    (m.CG, {"operator": None}, TE, NAMED.format("operator")),
    (m.CG, {"operator": RS.AtomicScatter}, TE, NAMED.format("operator")),
    (m.GMRES, {"restart": -1}, OE, None),
    (m.GMRES, {"restart": None}, TE, NAMED.format("restart")),
    (m.GMRES, {"operator": PC.Additive}, TE, NAMED.format("operator")),
    (m.AdditiveSchwarz, {"reduction": None}, TE, NAMED.format("reduction")),
    (m.AdditiveSchwarz, {"reduction": 0}, TE, NAMED.format("reduction")),
    (m.AdditiveSchwarz, {"reduction": OR.Implicit}, TE, NAMED.format("reduction")),
    (m.NimbraConfig, {"split": 0}, VE, "split must be >= 1"),
    (m.NimbraConfig, {"split": -1}, OE, "out of range integral type conversion attempted"),
    (m.NimbraConfig, {"split": 2**32}, OE, "out of range integral type conversion attempted"),
    (m.NimbraConfig, {"split": 2**63}, OE, None),
    (m.NimbraConfig, {"split": 1.0}, TE, NAMED.format("split")),
    (m.NimbraConfig, {"split": None}, TE, NAMED.format("split")),
    (m.NimbraConfig, {"seed": -1, "split": 0}, OE, None),
    (m.NimbraConfig, {"seed": None, "split": 0}, TE, NAMED.format("seed")),
    (m.ApproxSchurConfig, {"split": 0}, VE, "split must be >= 1"),
    (m.ApproxSchurConfig, {"split": -1}, OE, "out of range integral type conversion attempted"),
    (m.ApproxSchurConfig, {"seed": 2**64}, OE, None),
    (m.SchurComplement, {"nimbra": m.ApproxSchurConfig()}, TE, NAMED.format("nimbra")),
    (m.SchurComplement, {"approx_schur": m.NimbraConfig()}, TE, NAMED.format("approx_schur")),
    (m.SchurComplement, {"dense_threshold": -1}, OE, None),
    (m.SchurComplement, {"dense_threshold": 2.0}, TE, NAMED.format("dense_threshold")),
    # Check order: the earlier parameter wins.
    (m.SchurComplement, {"nimbra": 1, "approx_schur": 1, "dense_threshold": -1}, TE, NAMED.format("nimbra")),
    (m.SchurComplement, {"approx_schur": 1, "dense_threshold": -1}, TE, NAMED.format("approx_schur")),
    (m.CG, {"tol": None, "maxiter": -1}, TE, NAMED.format("tol")),
    (m.CG, {"maxiter": -1, "operator": 1}, OE, None),
    (m.GMRES, {"restart": 1.5, "operator": 1}, TE, NAMED.format("restart")),
    (m.NimbraConfig, {"seed": 1.5, "split": -1}, TE, NAMED.format("seed")),
]


@pytest.mark.parametrize("cls,kwargs,exc,text", FAILURES)
def test_conversion_failures(cls, kwargs, exc, text):
    with pytest.raises(exc) as e:
        cls(**kwargs)
    assert type(e.value) is exc
    msg = str(e.value)
    if exc is OE:
        assert "argument" not in msg
    if text is None:
        return
    if text.startswith("argument '"):
        assert msg.startswith(text) and len(msg) > len(text)
    else:
        assert msg == text


def test_bool_converts_as_int():
    assert m.CG(maxiter=False).maxiter == 0
    assert m.NimbraConfig(split=True).split == 1
    with pytest.raises(ValueError, match="^split must be >= 1$"):
        m.NimbraConfig(split=False)


# ---- enums -----------------------------------------------------------------

MEMBERS = [
    (OR, "Implicit", 0), (OR, "Explicit", 1),
    (PC, "Additive", 0), (PC, "Multiplicative", 1), (PC, "Off", 2),
    (RS, "Auto", 0), (RS, "AtomicScatter", 1), (RS, "ParallelReduction", 2),
]


@pytest.mark.parametrize("cls,name,value", MEMBERS)
def test_members(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert int(member) == value and type(int(member)) is int
    assert member == value and not (member != value)
    assert (member == value + 1) is False and member != value + 1
    assert (member == float(value)) is False
    assert member != str(value) and member != None  # noqa: E711
    assert member != 2**70 and not (member == -2**70)
    assert bool(member) is True
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        [0, 1, 2][member]
    assert not hasattr(member, "__index__") and not hasattr(member, "__bool__")
    for other in (member, 0, 1.0, "a", None):
        for op in ("<", "<=", ">", ">="):
            with pytest.raises(TypeError):
                eval(f"a {op} b", {"a": member, "b": other})


def test_member_comparisons_across_enums():
    assert OR.Explicit == 1 and OR.Explicit == True  # noqa: E712
    assert OR.Explicit != 1.0 and not (OR.Explicit == 1.0)
    assert not (OR.Implicit == PC.Additive) and OR.Implicit != PC.Additive
    assert not (RS.Auto == OR.Implicit)
    assert OR.Implicit == OR.Implicit and OR.Implicit != OR.Explicit
    assert 1 == OR.Explicit and True == OR.Explicit  # noqa: E712
    assert PC.Off == 2 and 2 == PC.Off

    class Idx:
        def __index__(self):
            return 2

    class Bad:
        def __index__(self):
            raise RuntimeError("not an index")

    assert PC.Off == Idx()
    assert PC.Off != Bad() and not (PC.Off == Bad())


def test_members_are_class_attributes():
    for cls, name, _ in MEMBERS:
        assert name in vars(cls)
        assert getattr(cls, name) is getattr(cls, name)
    assert [k for k in vars(PC) if k[0].isupper()] == ["Additive", "Multiplicative", "Off"]


def test_only_type_errors_are_named():
    class RaisesRuntime:
        def __index__(self):
            raise RuntimeError("index failed")

        def __float__(self):
            raise RuntimeError("float failed")

    class RaisesType:
        def __index__(self):
            raise TypeError("index refused")

    with pytest.raises(RuntimeError, match="^index failed$"):
        m.CG(maxiter=RaisesRuntime())
    with pytest.raises(RuntimeError, match="^float failed$"):
        m.CG(tol=RaisesRuntime())
    with pytest.raises(RuntimeError, match="^index failed$"):
        m.NimbraConfig(split=RaisesRuntime())
    with pytest.raises(TypeError) as e:
        m.ApproxSchurConfig(seed=RaisesType())
    assert str(e.value) == "argument 'seed': index refused"
    assert isinstance(e.value.__cause__, TypeError)
