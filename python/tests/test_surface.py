"""The module's surface: names, order, module names, text signatures,
docstrings, refused construction and the rules every class follows."""

import copy
import pickle

import pytest

from tesmar import _tesmar as m

ALL = [
    "SolveResult", "BatchSolveResult", "CG", "GMRES", "AdditiveSchwarz",
    "AdditiveSchwarzDiagnostics", "MultiplicativeSchwarz", "ReductionStrategy",
    "OperatorRepr", "Preconditioner", "NimbraConfig", "ApproxSchurConfig",
    "SchurComplement", "FePreconditioner", "Solver", "solve", "solve_batch",
]

PRECONDITIONER_DOC = (
    "Preconditioner selection for CG / GMRES solvers.\n\n"
    "- ``Preconditioner.Additive`` \u2014 additive Schwarz (default, symmetric)\n"
    "- ``Preconditioner.Multiplicative`` \u2014 multiplicative Schwarz (GMRES only)\n"
    "- ``Preconditioner.Off`` \u2014 no preconditioner"
)
FE_DOC = (
    "A pre-built preconditioner that can be pickled and reused.\n\n"
    "Obtained via ``Solver.preconditioner()``.  Pass it back to a new\n"
    "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation."
)
SOLVER_DOC = (
    "Persistent solver that reuses preconditioners across multiple solves.\n\n"
    "Build once with `Solver(categories, ...)`, then call `solve()` or\n"
    "`solve_batch()` repeatedly. The expensive preconditioner factorization\n"
    "happens only at construction time."
)

# name -> (__module__, __text_signature__, __doc__)
SURFACE = {
    "SolveResult": ("builtins", None, None),
    "BatchSolveResult": ("builtins", None, None),
    "CG": ("builtins", "(tol=1e-8, maxiter=1000, operator=..., max_refinements=2)", ""),
    "GMRES": ("builtins", "(tol=1e-8, maxiter=1000, restart=30, operator=..., max_refinements=2)", ""),
    "AdditiveSchwarz": ("builtins", "(local_solver=None, reduction=...)", ""),
    "AdditiveSchwarzDiagnostics": ("builtins", None, None),
    "MultiplicativeSchwarz": ("builtins", "(local_solver=None)", ""),
    "ReductionStrategy": ("builtins", None, None),
    "OperatorRepr": ("builtins", None, None),
    "Preconditioner": ("builtins", None, PRECONDITIONER_DOC),
    "NimbraConfig": ("builtins", "(seed=0, split=1)", ""),
    "ApproxSchurConfig": ("builtins", "(seed=0, split=1)", ""),
    "SchurComplement": ("builtins", "(nimbra=None, approx_schur=None, dense_threshold=None)", ""),
    "FePreconditioner": ("tesmar._tesmar", "(data)", FE_DOC),
    "Solver": ("builtins", "(categories, config=None, weights=None, preconditioner=None)", SOLVER_DOC),
    "solve": ("tesmar._tesmar", "(categories, y, config=None, weights=None, preconditioner=None)", None),
    "solve_batch": ("tesmar._tesmar", "(categories, Y, config=None, weights=None, preconditioner=None)", None),
}

CLASSES = ALL[:15]
NO_CONSTRUCTOR = ["SolveResult", "BatchSolveResult", "AdditiveSchwarzDiagnostics",
                  "ReductionStrategy", "OperatorRepr", "Preconditioner"]
# Classes whose constructor works now, with the arguments to build one.
CONSTRUCTIBLE = {
    "CG": {}, "GMRES": {}, "AdditiveSchwarz": {}, "MultiplicativeSchwarz": {},
    "NimbraConfig": {}, "ApproxSchurConfig": {}, "SchurComplement": {},
}


def test_module_identity():
    assert m.__name__ == "tesmar._tesmar"
    assert m.__doc__ == ""
    assert m.__all__ == ALL
    import tesmar
    assert tesmar.__all__ == ALL
    for name in ALL:
        assert getattr(tesmar, name) is getattr(m, name)


@pytest.mark.parametrize("name", ALL)
def test_surface_entry(name):
    obj = getattr(m, name)
    module, sig, doc = SURFACE[name]
    assert obj.__module__ == module
    assert obj.__text_signature__ == sig
    assert obj.__doc__ == doc
    assert obj.__name__ == name
    if name in CLASSES:
        assert obj.__qualname__ == name


def test_method_and_attribute_docstrings():
    S, F = m.Solver, m.FePreconditioner
    methods = [
        (S.solve, "($self, y)", "Solve for a single response vector."),
        (S.solve_batch, "($self, y_matrix)",
         "Solve for multiple response vectors in parallel.\n\n`Y` is a 2-D array of shape `(n_obs, k)` "
         "where each column is a\nseparate response vector."),
        (S.preconditioner, "($self)",
         "Return the built preconditioner, or ``None`` if unconfigured.\n\nThe returned object is picklable "
         "and can be passed to a new\n``Solver(\u2026, preconditioner=p)`` to skip the expensive build step."),
        (F.apply, "($self, x)", "Apply the preconditioner: ``y = M\u207b\u00b9 x``."),
        (F.additive_schwarz_diagnostics, "($self)",
         "Additive Schwarz diagnostics, if this is an additive preconditioner."),
        (F.__reduce__, "($self)", "Pickle support: serialize to ``(bytes,)`` constructor arg."),
    ]
    for meth, sig, doc in methods:
        assert meth.__text_signature__ == sig
        assert meth.__doc__ == doc
    attrs = [
        (S.n_dofs, "Number of DOFs (coefficients) in the model."),
        (S.n_obs, "Number of observations."),
        (F.nrows, "Number of rows (DOFs)."),
        (F.ncols, "Number of columns (DOFs)."),
        (F.n_subdomains, "Number of Schwarz subdomains in the built preconditioner."),
        (F.subdomain_inner_parallel_work, "Estimated nested-parallel work per subdomain."),
    ]
    for attr, doc in attrs:
        assert attr.__doc__ == doc


ATTRIBUTES = {
    "SolveResult": ["x", "demeaned", "converged", "iterations", "residual", "time_total", "time_setup",
                    "time_solve"],
    "BatchSolveResult": ["x", "demeaned", "converged", "iterations", "residual", "time_solve", "time_total"],
    "CG": ["tol", "maxiter", "operator", "max_refinements"],
    "GMRES": ["tol", "maxiter", "restart", "operator", "max_refinements"],
    "AdditiveSchwarz": ["local_solver", "reduction"],
    "AdditiveSchwarzDiagnostics": ["reduction_strategy", "resolved_reduction_strategy",
                                   "total_inner_parallel_work", "max_inner_parallel_work",
                                   "total_scatter_dofs", "outer_parallel_capacity", "scatter_overlap"],
    "MultiplicativeSchwarz": ["local_solver"],
    "NimbraConfig": ["seed", "split"],
    "ApproxSchurConfig": ["seed", "split"],
    "SchurComplement": ["nimbra", "approx_schur", "dense_threshold"],
    "Solver": ["n_dofs", "n_obs"],
    "FePreconditioner": ["nrows", "ncols", "n_subdomains", "subdomain_inner_parallel_work"],
}


def test_attributes_in_declaration_order():
    for name, attrs in ATTRIBUTES.items():
        cls = getattr(m, name)
        declared = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
        assert declared == attrs, name


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((), {"x": 1})])
def test_no_constructor(name, args, kwargs):
    with pytest.raises(TypeError) as e:
        getattr(m, name)(*args, **kwargs)
    assert str(e.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", CLASSES)
def test_class_rules(name):
    cls = getattr(m, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert not cls.__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC
    assert not cls.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name", list(CONSTRUCTIBLE))
def test_instance_rules(name):
    cls = getattr(m, name)
    obj = cls(**CONSTRUCTIBLE[name])
    assert not hasattr(obj, "__dict__")
    for attr in ATTRIBUTES[name]:
        before = getattr(obj, attr)
        with pytest.raises(AttributeError):
            setattr(obj, attr, before)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    with pytest.raises(AttributeError):
        obj.new_name = 1
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(obj, protocol=proto)
    with pytest.raises(TypeError):
        copy.copy(obj)
    with pytest.raises(TypeError):
        copy.deepcopy(obj)
    # Identity semantics: no equality or hash of their own.
    assert obj == obj and obj != cls(**CONSTRUCTIBLE[name])
    assert hash(obj) == object.__hash__(obj)


def test_init_recall_is_inert():
    cg = m.CG(tol=0.5, maxiter=7)
    cg.__init__(tol=1.0, maxiter=9)
    cg.__init__(1, 2, 3, 4, 5, 6)
    assert (cg.tol, cg.maxiter) == (0.5, 7)
    ns = m.NimbraConfig(seed=3, split=4)
    ns.__init__(split=0)
    assert (ns.seed, ns.split) == (3, 4)


def test_enum_members_are_fixed_class_attributes():
    for cls in (m.OperatorRepr, m.Preconditioner, m.ReductionStrategy):
        with pytest.raises(TypeError):
            cls.Implicit = None
    assert m.OperatorRepr.Implicit is m.OperatorRepr.Implicit
    for member in (m.OperatorRepr.Explicit, m.Preconditioner.Off, m.ReductionStrategy.Auto):
        with pytest.raises(TypeError):
            pickle.dumps(member, protocol=pickle.HIGHEST_PROTOCOL)
        with pytest.raises(TypeError):
            copy.copy(member)


def test_declared_entry_points_bind_arguments():
    # The binder runs before the body; binding errors are TypeErrors.
    with pytest.raises(TypeError):
        m.solve()
    with pytest.raises(TypeError):
        m.solve(1)
    with pytest.raises(TypeError):
        m.solve(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError):
        m.solve_batch(1, Y=2, y=3)
    with pytest.raises(TypeError):
        m.Solver(config=None)
    with pytest.raises(TypeError):
        m.FePreconditioner()
    with pytest.raises(TypeError):
        m.FePreconditioner(b"", data=b"")
