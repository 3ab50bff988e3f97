import pytest

from tesmar import _tesmar


@pytest.fixture(scope="session")
def m():
    return _tesmar
