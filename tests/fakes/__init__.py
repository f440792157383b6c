"""Fake packages carrying the module names of the GPU engines (cuDF,
Dask-cuDF, CuPy), which cannot be installed here, and the fixture that makes
them importable. Test folders take the fixture with `from fakes import gpu`
in their conftest."""
import pathlib
import sys

import pytest

PACKAGES = pathlib.Path(__file__).parent / "packages"
NAMES = ("cudf", "cupy", "dask_cudf")


@pytest.fixture
def gpu(monkeypatch):
    """The fake cudf, dask_cudf and cupy packages, freshly imported for one
    test (so a class a test patches goes with it); yields (cudf, dask_cudf)."""
    for name in NAMES:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.syspath_prepend(str(PACKAGES))
    import cudf
    import dask_cudf

    yield cudf, dask_cudf
    for name in NAMES:
        sys.modules.pop(name, None)
