"""Integer formulas over frames of the pandas API on Spark, against the
pandas engine's values and types, and the claims of bit-for-bit values in
docs/dask-and-spark.md (Spark integer formulas, Spark last digits)."""
import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType

pytestmark = pytest.mark.spark

I64_MIN = -(2 ** 63)
INTEGERS = pd.DataFrame({
    "b": pd.Series([-128, 0, 127, 5, -7, 3], dtype="int8"),
    "i": pd.Series([94906267, -3, 0, 7, 2 ** 31 - 1, -(2 ** 31)], dtype="int32"),
    "l": pd.Series([2 ** 62, -(2 ** 62), 2 ** 53 + 1, -12, 0, 9], dtype="int64"),
    "m": pd.Series([I64_MIN, 6, 2 ** 63 - 1, -4, 0, 15], dtype="int64"),
    "n": pd.Series([12, None, -18, 0, 3037000499, None], dtype="Int64"),
    "d": pd.Series([8, 4, None, -6, 0, 10], dtype="Int64"),
    "z": pd.Series([0, 1, -1, 0, 3, -2], dtype="int32"),
})
# Each formula's column on Spark against the pandas engine's: values and type.
SAME_AS_PANDAS = [
    "SQUARE(col[i])", "SQUARE(col[n])", "ABS(col[b])", "NEGATIVE(col[i])", "SIGN(col[m])", "SIGN(col[n])",
    "POWER(SIGN(col[z]), 201)", "POWER(col[n], 0)", "MOD(col[m], -7)", "MOD(col[l], 0)", "MOD(col[n], col[d])",
    "MOD(7, col[z])", "QUOTIENT(col[m], 7)", "QUOTIENT(col[l], col[z])", "GCD(col[l], col[m])",
    "GCD(col[n], col[d])", "LCM(col[n], col[d])", "LCM(col[i], 4)", "CEILING2(col[n])", "ROUND(col[m], -2)",
    "ROUND(col[n], -1)", "ROUND(col[l], -19)",
]
# Values past 64 bits, which the pandas engine holds as uint64 or Python
# integers: refused at the step in words.
PAST_64_BITS = {
    "ABS(col[m])": "ABS", "NEGATIVE(col[m])": "NEGATIVE", "SQUARE(col[l])": "SQUARE",
    "QUOTIENT(col[m], -1)": "QUOTIENT", "POWER(col[i], 3)": "POWER", "GCD(col[m], 0)": "GCD",
}


def formula(text, name="New"):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: text}, False)


def test_integer_formulas_give_the_pandas_engine_s_values_and_types_or_are_refused(ps, ts):
    """SQUARE, POWER and SIGN gave floats (94906267 squared 9007199515875288.0,
    exact ...289), MOD by 0 NaN, GCD failed in Spark's worker; ABS of -2**63
    failed when computed."""
    # A few formulas a frame: each step's plan holds the steps before it.
    for first in range(0, len(SAME_AS_PANDAS), 6):
        texts = SAME_AS_PANDAS[first:first + 6]
        want, got = INTEGERS.copy(), ps.from_pandas(INTEGERS)
        for k, text in enumerate(texts):
            want, got = ts.run_step(want, formula(text, f"c{k}")), ts.run_step(got, formula(text, f"c{k}"))
        assert {text: str(got[f"c{k}"].dtype) for k, text in enumerate(texts)} == \
               {text: str(want[f"c{k}"].dtype) for k, text in enumerate(texts)}
        # The values as Spark holds them: pyspark's own to_pandas() rounds a
        # nullable column with gaps past 2**53.
        rows = sorted(got.to_spark(index_col="_row").collect(), key=lambda r: r["_row"])
        assert {text: [r[f"c{k}"] for r in rows] for k, text in enumerate(texts)} == \
               {text: [None if v is pd.NA else v for v in want[f"c{k}"].tolist()] for k, text in enumerate(texts)}
        if first == 0:
            assert rows[0]["c0"] == 94906267 ** 2
    got = ps.from_pandas(INTEGERS)
    for text, name in PAST_64_BITS.items():
        with pytest.raises(OverflowError, match=f"^{name} of this Spark column gives values past 64-bit integers"):
            ts.run_step(got, formula(text, "past"))
        assert "past" not in got.columns
        assert isinstance(ts.run_step(INTEGERS.copy(), formula(text))["New"].dtype, (np.dtypes.UInt64DType,
                                                                                      np.dtypes.ObjectDType))
    for text in ("POWER(col[i], col[z])", "POWER(2, col[z])"):
        with pytest.raises(ValueError, match="^POWER with a column as its exponent is not computed on Spark"):
            ts.run_step(got, formula(text, "past"))


_RNG = np.random.default_rng(11)
PRICES = pd.DataFrame({
    "price": np.concatenate([np.round(_RNG.uniform(-200, 200, 290), 2),
                             [np.nan, np.inf, -np.inf, -0.0, 0.0, -0.5, 0.5, 2.0 ** 60 + 0.0, -1.0, 1e300]]),
    "qty": _RNG.integers(1, 20, 300), "key": _RNG.integers(0, 5, 300),
})
PRICES.loc[_RNG.random(300) < 0.05, "qty"] = -1
# docs/dask-and-spark.md, Spark last digits: "SQRT, SQRTPI, DEGREES, RADIANS,
# ABS, SIGN, CEILING2, FLOOR2, SQUARE, ** 0.5, +, -, * and /, "minimum" and
# "maximum" fills and a group-by's min, max and count give pandas' values bit
# for bit".
BIT_FOR_BIT = ["SQRT(col[price])", "SQRTPI(col[price])", "DEGREES(col[price])", "RADIANS(col[price])",
               "ABS(col[price])", "SIGN(col[price])", "CEILING2(col[price])", "FLOOR2(col[price])",
               "SQUARE(col[price])", "col[price] ** 0.5", "col[price] + col[qty]", "col[price] - col[qty]",
               "col[price] * col[qty]", "col[price] / col[qty]"]


# The documented exceptions: Spark's value where the price is -0.0 or -inf.
SPARK_OWN = {"SIGN(col[price])": {"-0.0": -0.0}, "col[price] ** 0.5": {"-0.0": 0.0, "-inf": np.inf}}


def bits(series):
    """Each value's float64 bit pattern (NaN as one pattern), and the type."""
    values = np.asarray(series, dtype="float64")
    out = values.view(np.uint64).copy()
    out[np.isnan(values)] = 0x7FF8000000000000
    return str(series.dtype), out.tolist()


def test_the_documented_bit_for_bit_values_are_pandas_own_with_its_types(ps, ts):
    """CEILING2 and FLOOR2 gave int64 (the export wrote "2" against "2.0"),
    and the largest integer for infinity."""
    want, got = PRICES.copy(), ps.from_pandas(PRICES)
    for k, text in enumerate(BIT_FOR_BIT):
        want, got = ts.run_step(want, formula(text, f"c{k}")), ts.run_step(got, formula(text, f"c{k}"))
    frame = got.to_pandas()
    for text, spark_own in SPARK_OWN.items():
        column = want[f"c{BIT_FOR_BIT.index(text)}"]
        for price, value in spark_own.items():
            at = PRICES["price"].map(repr) == price
            assert at.sum() == 1 and not bits(column[at]) == bits(pd.Series([value]))
            column[at] = value
    assert {text: bits(frame[f"c{k}"]) for k, text in enumerate(BIT_FOR_BIT)} == \
           {text: bits(want[f"c{k}"]) for k, text in enumerate(BIT_FOR_BIT)}
    gappy = PRICES[["price", "key"]].assign(price=PRICES["price"].where(_RNG.random(300) > 0.1))
    gappy = gappy.replace([np.inf, -np.inf], np.nan)
    for technique in ("minimum", "maximum"):
        fill = Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: technique,
                                              StepParam.COLUMN_LIST: ["price"]}, False)
        assert bits(ts.run_step(ps.from_pandas(gappy), fill).to_pandas()["price"]) == \
               bits(ts.run_step(gappy.copy(), fill)["price"])
    group = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["key"],
                                     StepParam.GROUP_BY_AGG_DICT: {"price": ["min", "max", "count"]}}, False)
    spark_groups = ts.run_step(ps.from_pandas(gappy), group).to_pandas()
    pandas_groups = ts.run_step(gappy.copy(), group)
    spark_groups = spark_groups.sort_values(list(spark_groups.columns[:1])).reset_index(drop=True)
    pandas_groups = pandas_groups.sort_values(list(pandas_groups.columns[:1])).reset_index(drop=True)
    assert list(spark_groups.columns) == list(pandas_groups.columns)
    for name in pandas_groups.columns:
        assert bits(spark_groups[name]) == bits(pandas_groups[name]), name


@pytest.mark.parametrize("text", ["MOD(col[m], 9223372036854775808)", "GCD(col[m], 18446744073709551615)"])
def test_a_plain_number_past_64_bits_gives_pandas_values_or_is_refused_in_words(ps, ts, text):
    """Spark's literal of 2**63 failed with the JVM's NumberFormatException."""
    want = ts.run_step(INTEGERS.copy(), formula(text))["New"]
    try:
        got = ts.run_step(ps.from_pandas(INTEGERS), formula(text))
    except (OverflowError, ValueError) as refused:
        assert str(refused).startswith(text.split("(")[0])
        return
    rows = sorted(got.to_spark(index_col="_row").collect(), key=lambda r: r["_row"])
    assert (str(got["New"].dtype), [r["New"] for r in rows]) == (str(want.dtype), want.tolist())
