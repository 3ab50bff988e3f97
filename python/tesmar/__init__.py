"""Absorption of categorical fixed effects by Schwarz-preconditioned Krylov solvers."""

from tesmar import _tesmar
from tesmar._tesmar import *  # noqa: F401,F403

__all__ = list(_tesmar.__all__)
