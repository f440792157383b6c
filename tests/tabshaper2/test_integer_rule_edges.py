"""Integer rule edge cases: results past the float range, empty object columns."""
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C


@pytest.mark.parametrize("kind", ["int32", "int64", "Int64", "int64[pyarrow]", "object"])
@pytest.mark.parametrize("p", [40, 64])
def test_power_past_the_float_range_is_the_per_row_value(kind, p):
    values = [-2**31, 3, 2**31 - 1]
    got = C.qvn_power_fast("PANDAS", 3, pd.Series(values, dtype=kind, index=[5, 5, 1]), p)
    assert got.tolist() == [C.qvn_power(v, p) for v in values]
    assert list(got.index) == [5, 5, 1]


@pytest.mark.parametrize("call", [
    lambda s: C.qvn_square_fast("PANDAS", 0, s), lambda s: C.qvn_abs_fast("PANDAS", 0, s),
    lambda s: C.qvn_negative_fast("PANDAS", 0, s), lambda s: C.qvn_sign_fast("PANDAS", 0, s),
    lambda s: C.qvn_floor2_fast("PANDAS", 0, s), lambda s: C.qvn_mod_fast("PANDAS", 0, s, 7),
    lambda s: C.qvn_power_fast("PANDAS", 0, s, 3), lambda s: C.qvn_gcd_fast("PANDAS", 0, s, 6),
])
def test_empty_object_column_gives_an_empty_column(call):
    assert len(call(pd.Series([], dtype=object))) == 0
