"""Formulas over frames of the pandas API on Spark, in local mode."""
import os

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

pytestmark = pytest.mark.spark
FRAME = pd.DataFrame({"A": [1.0, 2.0, 3.5, -4.0], "B": [10, 20, 30, 40], "Unit Price": [0.5, 1.5, 2.5, 3.5]})


@pytest.fixture(scope="module")
def ps(spark):
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    import pyspark.pandas as ps

    return ps


def formula(text, **more):
    params = {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: text}
    params.update({StepParam[k]: v for k, v in more.items()})
    return Step(StepType.RUN_FORMULA, params, False)


def test_spark_helpers_build_a_function_of_the_columns(ps):
    text = "col[A] + col[B] * col[A] - col[Unit Price]"
    names = TabshaperC._get_formula_col_args(text).split(", ")
    fn_name = TabshaperC._get_spark_final_formula_name("Price (EUR)")
    namespace = {}
    exec(f"def {fn_name}(*args):\n    return {TabshaperC._get_spark_eval(text)}", namespace)
    psdf = ps.from_pandas(FRAME)
    psdf["New"] = namespace[fn_name](*[psdf[n] for n in names])
    want = FRAME["A"] + FRAME["B"] * FRAME["A"] - FRAME["Unit Price"]
    pd.testing.assert_series_equal(psdf.to_pandas()["New"], want, check_names=False)


def test_whole_column_formula_on_spark(ps, ts):
    out = ts.run_step(ps.from_pandas(FRAME), formula("col[A] * 2 + col[B]"))
    pd.testing.assert_series_equal(out.to_pandas()["New"], FRAME["A"] * 2 + FRAME["B"], check_names=False)


def test_per_row_formula_on_spark(ps, ts):
    out = ts.run_step(ps.from_pandas(FRAME), formula("MAX(col[A], col[Unit Price]) * 2"))
    want = ts.run_step(FRAME.copy(), formula("MAX(col[A], col[Unit Price]) * 2"))["New"]
    assert out.to_pandas()["New"].tolist() == want.tolist() == [2.0, 4.0, 7.0, 7.0]
    with pytest.raises(AttributeError, match="^Wrong engine SPARK$"):
        ts.run_step(ps.from_pandas(FRAME), formula("MAX(col[A], 1)", FORMULA_RETURN_TYPE="Decimal"))


@pytest.mark.parametrize("text, more", [
    ("MAX(col[A], col[nope]) * 2", {}),
    ("UDF_X(col[nope])", {"UDF_DEF_CODE_LIST": ["def udf_x(v):\n    return v\n"]}),
])
def test_per_row_formula_naming_a_missing_column_fails_at_the_step_on_spark(ps, ts, text, more):
    with pytest.raises(KeyError) as e:
        FRAME["nope"]
    frame = ps.from_pandas(FRAME)
    with pytest.raises(KeyError) as got:
        ts.run_step(frame, formula(text, **more))
    assert str(got.value) == str(e.value)
    assert "New" not in frame.columns


def ulps_apart(got, want):
    """Units in the last place between two float64 columns, value by value
    (0 where both are missing, the most where one alone is)."""
    a = np.asarray(got, dtype=np.float64)
    b = np.asarray(want, dtype=np.float64)
    ia, ib = a.view(np.int64), b.view(np.int64)
    # Negative floats ordered below the positive ones, as integers.
    ia = np.where(ia < 0, np.int64(-2**63) - ia, ia)
    ib = np.where(ib < 0, np.int64(-2**63) - ib, ib)
    apart = np.abs(ia - ib).astype(np.float64)
    apart[np.isnan(a) & np.isnan(b)] = 0
    apart[np.isnan(a) != np.isnan(b)] = np.inf
    return apart


_RNG = np.random.default_rng(7)
DAY = pd.DataFrame({"price": np.round(_RNG.uniform(0.5, 200, 300), 2), "qty": _RNG.integers(1, 20, 300),
                    "unit": _RNG.uniform(-1, 1, 300)})
# Texts of computed decimals from 0.0001 to 1,000, as Python writes them.
DAY["text"] = (np.random.default_rng(11).uniform(1, 10, 300) * 10.0 ** (np.arange(300) % 7 - 4)).astype(str)
# docs/dask-and-spark.md, "Spark last digits": computed in the JVM,
# each within 2 ulps of the pandas engine's value (TANH 3, ACOT where small
# 1,024, MOD 3); the others bit for bit.
SPARK_ULPS = {
    **{f"{name}(col[price] / 10)": 2 for name in ("EXP", "SINH", "COSH")},
    **{f"{name}(col[price])": 2 for name in ("LN", "LOG", "LOG10", "SIN", "COS", "TAN", "COT", "ATAN", "ARCSINH",
                                              "ARCCOSH", "CBRT")},
    **{f"{name}(col[unit])": 2 for name in ("ASIN", "ACOS", "ARCTANH")},
    "TANH(col[unit])": 3, "POWER(col[price], 1.5)": 2, "col[price] ** 1.5": 2, "LOG(col[price], 10)": 2,
    "HYPOT(col[price], col[qty])": 2, "ACOT(col[price])": 1024, "MOD(col[price], 7)": 3, "col[price] % 7": 3,
    "col[price] // 7": 0,
    **{f"{name}(col[price])": 0 for name in ("SQRT", "SQRTPI", "DEGREES", "RADIANS", "ABS", "SIGN", "CEILING2",
                                              "FLOOR2", "SQUARE")},
    "col[price] ** 0.5": 0, "col[price] * col[qty] * 1.21 - col[unit]": 0, "col[price] / col[qty]": 0,
}
# "Decimal" of those texts: Spark reads the nearest double; pandas'
# to_numeric misses it by up to these ulps, by the value's decade.
TEXT_ULPS = {-4: 7378, -3: 461, -2: 57, -1: 7, 0: 2, 1: 2, 2: 2}


def test_functions_spark_computes_lie_within_the_documented_ulps_of_pandas(ps, ts):
    steps = [formula(text, NEW_COLUMN_NAME=f"c{i}") for i, text in enumerate(SPARK_ULPS)]
    steps.append(Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "text", StepParam.COLUMN_TYPE: "Decimal"},
                      False))
    want, got = DAY.copy(), ps.from_pandas(DAY)
    for one in steps:
        want, got = ts.run_step(want, one), ts.run_step(got, one)
    got = got.to_pandas()
    far = {text: ulps_apart(got[f"c{i}"], want[f"c{i}"]).max() for i, text in enumerate(SPARK_ULPS)}
    assert {text: n for text, n in far.items() if n > SPARK_ULPS[text]} == {}
    nearest = DAY["text"].map(float)
    assert ulps_apart(got["text"], nearest).max() == 0
    decade = np.floor(np.log10(nearest)).astype(int)
    assert set(decade) == set(TEXT_ULPS)
    assert (ulps_apart(want["text"], nearest) <= decade.map(TEXT_ULPS)).all()


def test_an_average_fill_on_spark_lies_within_a_sum_s_rounding_of_pandas(ps, ts):
    v = np.round(_RNG.uniform(0, 200, 300), 2)
    v[_RNG.random(300) < 0.1] = np.nan
    frame = pd.DataFrame({"v": v})
    fill = Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "average",
                                          StepParam.COLUMN_LIST: ["v"]}, False)
    want = ts.run_step(frame.copy(), fill)["v"]
    got = ts.run_step(ps.from_pandas(frame), fill).to_pandas()["v"]
    gaps = np.isnan(v)
    assert np.array_equal(got[~gaps], want[~gaps])
    # The count of values times 2**-52 of the mean of their sizes.
    bound = (~gaps).sum() * 2.0 ** -52 * np.nanmean(np.abs(v))
    assert np.abs(got[gaps] - want[gaps]).max() <= bound
    assert len(set(got[gaps])) == 1


def test_a_group_by_on_spark_lies_within_the_documented_ulps_of_pandas(ps, ts):
    # 5 groups of about 60 prices: `std` within 2 ulps, `min`, `max` and
    # `count` bit for bit.
    frame = DAY[["price"]].assign(k=DAY["qty"] % 5)
    group = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["k"],
                                     StepParam.GROUP_BY_AGG_DICT: {"price": ["std", "min", "max", "count"]}}, False)
    want = ts.run_step(frame.copy(), group).sort_values("k", ignore_index=True)
    got = ts.run_step(ps.from_pandas(frame), group).to_pandas().sort_values("k", ignore_index=True)
    assert list(got.columns) == list(want.columns) and len(want) == 5
    assert ulps_apart(got["price_std"], want["price_std"]).max() <= 2
    for name in ("price_min", "price_max", "price_count"):
        assert got[name].tolist() == want[name].tolist()


# ACOT is pi/2 less ATAN on both sides: where its value is small one ulp of
# ATAN near pi/2 is many of the result's. The documented bound where it is
# small, checked beyond prices (ACOT of 1381.44: 2,048 ulps measured).
@pytest.mark.parametrize("x", [730.9675435074315, 1381.4409866938652])
def test_acot_where_small_on_spark_lies_within_the_documented_ulps_of_pandas(ps, ts, x):
    frame = pd.DataFrame({"x": [x]})
    step = formula("ACOT(col[x])", NEW_COLUMN_NAME="y")
    want = ts.run_step(frame.copy(), step)
    got = ts.run_step(ps.from_pandas(frame), step).to_pandas()
    assert ulps_apart(got["y"], want["y"]).max() <= 2048


# The same table: texts Python writes with an exponent (below 0.0001),
# which the pandas engine's "Decimal" misses by up to 3 ulps of the nearest
# double (2 from 1e-8 to 1e-6).
@pytest.mark.parametrize("text", ["1.8498154601095292e-09", "9.419481190703975e-08", "1.8798965115676331e-06"])
def test_decimal_of_an_exponent_text_lies_within_the_documented_ulps_of_the_nearest(ts, text):
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "text", StepParam.COLUMN_TYPE: "Decimal"}, False)
    got = ts.run_step(pd.DataFrame({"text": [text]}), step)["text"]
    assert ulps_apart(got, pd.Series([float(text)])).max() <= (3 if float(text) < 1e-8 else 2)
