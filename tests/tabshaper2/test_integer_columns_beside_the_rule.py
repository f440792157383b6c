"""Integer columns one step beside the integer rule: text of integers,
choosers, parity, TRUNC and the float pair formulas give, over every kind
of integer column, what the per-row form gives (or the documented float),
and columns whose bytes are not in the machine's order read as their
values."""
import math

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C

BIG = 2 ** 53 + 1
VALUES = [12, -7, 0, BIG, None, 255, 2 ** 63 + 3]
KINDS = ["int64", ">i4", "<i2", ">u8", "uint8", "Int64", "UInt8", "UInt64", "int64[pyarrow]", "uint64[pyarrow]",
         "int8[pyarrow]", "object"]


def fits(kind, v):
    if v is None or kind == "object":
        return True
    base = np.dtype(kind.replace("[pyarrow]", "").lower()) if kind[0] not in "<>" else np.dtype(kind)
    info = np.iinfo(base)
    return info.min <= v <= info.max


def column(kind, values=VALUES):
    """A column of `kind` holding those of `values` it can hold (a numpy
    column no missing value)."""
    kept = [v for v in values if fits(kind, v) and (v is not None or not (kind[0] in "<>" or kind in
                                                                          ("int64", "uint8")))]
    if kind[0] in "<>":
        return pd.Series(np.array(kept, dtype=kind))
    return pd.Series(kept, dtype=kind)


def cells(series):
    """Each row as the per-row form reads it: Python's integers, and the
    column's own missing value."""
    return list(series.to_numpy(dtype=object)) if not isinstance(series.dtype, np.dtype) else series.tolist()


def missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v))


def per_row(fn, *args):
    try:
        return fn(*args)
    except (TypeError, ValueError):
        return "missing"  # a missing operand the per-row form refuses: a missing row


def rows(result, n):
    values = pd.Series(result).tolist() if not np.ndim(result) == 0 else [result] * n
    return [v.item() if isinstance(v, np.generic) else v for v in values]


def agree(got, want, floats=False):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, str) and w == "missing" or missing(w):
            assert missing(g), (got, want)
        elif floats:
            assert isinstance(g, float) and g == float(w), (got, want)
        else:
            assert type(g) is type(w) and g == w, (got, want)


TEXTS = {
    "STR": (lambda s: C.qvn_str_fast("PANDAS", len(s), s), lambda v: C.qvn_str(v)),
    "CONCAT": (lambda s: C.qvn_concat_fast("PANDAS", len(s), "ID-", s), lambda v: C.qvn_concat("ID-", v)),
    "CONCAT of two": (lambda s: C.qvn_concat_fast("PANDAS", len(s), s, s), lambda v: C.qvn_concat(v, v)),
    # TEXT per row takes texts only; its column form writes each value's text, as STR.
    "TEXT": (lambda s: C.qvn_text_fast("PANDAS", len(s), s), lambda v: C.qvn_str(v)),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(TEXTS))
def test_texts_of_integer_columns_are_the_per_row_texts(name, kind):
    form, row = TEXTS[name]
    s = column(kind)
    got = rows(form(s), len(s))
    assert got == [row(v) for v in cells(s)]
    assert "9007199254740993" in "".join(got) or not fits(kind, BIG)


INTEGERS = {
    "REPLACE_EMPTY_NUM": (lambda s: C.qvn_replace_empty_num_fast("PANDAS", len(s), s, 0),
                          lambda v: 0 if missing(v) else v),
    "REPLACE_EMPTY_NUM past the type": (lambda s: C.qvn_replace_empty_num_fast("PANDAS", len(s), s, -2 ** 64),
                                        lambda v: -2 ** 64 if missing(v) else v),
    "IF of TRUE": (lambda s: C.qvn_if_fast("PANDAS", len(s), True, s, 0), lambda v: C.qvn_if(True, v, 0)),
    "IF of a column": (lambda s: C.qvn_if_fast("PANDAS", len(s), condition(s), s, -1),
                       lambda v: per_row(C.qvn_if, pd.NA if missing(v) else v > 0, v, -1)),
    "IF of two columns": (lambda s: C.qvn_if_fast("PANDAS", len(s), condition(s), s, s.astype(object)),
                          lambda v: v),
    "IF of int64 and uint64": (lambda s: C.qvn_if_fast("PANDAS", len(s), condition(s), s,
                                                       pd.Series([2 ** 64 - 1] * len(s), dtype="uint64")),
                               lambda v: per_row(C.qvn_if, pd.NA if missing(v) else v > 0, v, 2 ** 64 - 1)),
}


def condition(s):
    """v > 0 for each row, missing where the row is missing."""
    return pd.Series(pd.array([pd.NA if missing(v) else v > 0 for v in cells(s)], dtype="boolean"))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(INTEGERS))
def test_choosers_keep_integers_exact(name, kind):
    form, row = INTEGERS[name]
    s = column(kind)
    want = [row(v) for v in cells(s)]
    got = rows(form(s), len(s))
    agree(got, [w if missing(w) or isinstance(w, str) else int(w) for w in want])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["ISEVEN", "ISODD"])
def test_parity_of_integer_columns(name, kind):
    s = column(kind)
    got = rows(getattr(C, f"qvn_{name.lower()}_fast")("PANDAS", len(s), s), len(s))
    want = [per_row(getattr(C, f"qvn_{name.lower()}"), v) if not missing(v) else "missing" for v in cells(s)]
    agree(got, want)


SMALL = [12, -7, 0, 2 ** 40 + 1, None, 3]
PAIRS = ["add", "subtract", "multiply", "divide", "remainder", "heaviside"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fn", PAIRS + ["trunc"])
def test_float_formulas_of_integer_columns_are_the_documented_floats(fn, kind):
    s = column(kind, [v for v in SMALL if v is None or abs(v) < 2 ** 41])
    other = pd.Series([3] * len(s), dtype=object)
    if fn == "trunc":
        got = rows(C.qvn_trunc_fast("PANDAS", len(s), s, 0), len(s))
        want = [C.qvn_trunc(v, 0) if not missing(v) else "missing" for v in cells(s)]
    else:
        got = rows(getattr(C, f"qvn_{fn}_fast")("PANDAS", len(s), s, other), len(s))
        want = [getattr(C, f"qvn_{fn}")(v, 3) if not missing(v) else "missing" for v in cells(s)]
    agree(got, want, floats=True)


@pytest.mark.parametrize("fn", PAIRS)
def test_pair_formulas_take_columns_of_python_integers(fn):
    big = pd.Series([2 ** 60, 5, None], dtype=object)
    got = getattr(C, f"qvn_{fn}_fast")("PANDAS", 3, big, big)
    assert got.dtype == np.float64
    assert math.isnan(got[2])


@pytest.mark.parametrize("order", [">", "<"])
@pytest.mark.parametrize("code", ["i2", "i4", "i8", "u2", "u8", "f8"])
@pytest.mark.parametrize("fn, extra", [("abs", ()), ("square", ()), ("sign", ()), ("negative", ()), ("mod", (0,)),
                                       ("mod", (7,)), ("quotient", (3,)), ("power", (2,)), ("round", (-1,)),
                                       ("int2", ()), ("cbrt", ()), ("str", ())])
def test_either_byte_order_reads_as_its_values(fn, extra, order, code):
    values = [1, 2, 300, 0] if code[0] == "u" else [1, -2, 300, 0]
    if code == "f8":
        values = [1.5, -2.0, 300.0, 0.0]
    swapped = pd.Series(np.array(values, dtype=order + code))
    native = pd.Series(np.array(values, dtype=code))
    got = getattr(C, f"qvn_{fn}_fast")("PANDAS", 4, swapped, *extra)
    want = getattr(C, f"qvn_{fn}_fast")("PANDAS", 4, native, *extra)
    assert str(got.dtype) == str(want.dtype)
    pd.testing.assert_series_equal(pd.Series(got), pd.Series(want))
    assert swapped.dtype == np.dtype(order + code)  # the column itself is left as it was


@pytest.mark.parametrize("kind", ["int64[pyarrow]", "Int64", "uint64"])
def test_parity_of_dask_partitions(kind):
    import dask.dataframe as dd

    s = pd.Series([12, None, 7, BIG] if kind != "uint64" else [12, 1, 7, BIG], dtype=kind)
    d = dd.from_pandas(pd.DataFrame({"x": s}), npartitions=2)["x"]
    got = C.qvn_iseven_fast("DASK", 4, d).compute().tolist()
    assert [None if missing(v) else bool(v) for v in got] == [True, None if kind != "uint64" else False, False, False]


GAP = pd.Series([True, None, False], dtype="boolean")


@pytest.mark.parametrize("branch", [
    pd.Series(pd.to_datetime(["2020-01-02", "2021-03-04", "2022-05-06"])),
    pd.Series(pd.to_timedelta([1, 2, 3], unit="s")),
])
def test_if_with_a_missing_condition_keeps_dates_and_durations(branch):
    got = C.qvn_if_fast("PANDAS", 3, GAP, branch, branch)
    rows = pd.Series(got).tolist()
    assert rows[0] == C.qvn_if(True, branch[0], branch[0]) and pd.isna(rows[1])
    assert rows[2] == branch[2]


def test_if_with_a_missing_condition_keeps_integers_beside_a_float_branch():
    ids = pd.Series([BIG, None, 3], dtype="Int64")
    got = pd.Series(C.qvn_if_fast("PANDAS", 3, GAP, ids, 0.5)).tolist()
    assert got[0] == BIG == C.qvn_if(True, BIG, 0.5) and not isinstance(got[0], float)
    assert got[2] == 0.5


@pytest.mark.parametrize("col", [pd.Series([BIG, None, 3], dtype="Int64"),
                                 pd.Series([BIG, None, 3], dtype="int64[pyarrow]"),
                                 pd.Series([BIG, None, 3], dtype=object)])
@pytest.mark.parametrize("fill", [np.int64(20), pd.Series([10, 20, 30])])
def test_replace_empty_num_of_integers_is_per_row(col, fill):
    got = pd.Series(C.qvn_replace_empty_num_fast("PANDAS", 3, col, fill)).tolist()
    cells = fill.tolist() if isinstance(fill, pd.Series) else [fill] * 3
    want = [C.qvn_replace_empty_num(v, f) for v, f in zip(col.tolist(), cells)]
    assert got == want and not any(isinstance(v, float) for v in got)


@pytest.mark.parametrize("fn, extra", [("add", (1,)), ("divide", (2,)), ("heaviside", (1,)), ("trunc", (0,))])
def test_float_forms_take_an_object_column_whose_rows_are_all_missing(fn, extra):
    # Such a column (a JSON field missing everywhere, or one Dask partition of
    # a column of Python integers) is read as the others: missing as NaN.
    got = getattr(C, f"qvn_{fn}_fast")("PANDAS", 2, pd.Series([None, None], dtype=object), *extra)
    assert np.asarray(got, dtype=float).tolist() == pytest.approx([math.nan] * 2, nan_ok=True)
    assert np.asarray(got).dtype == np.float64


@pytest.mark.parametrize("formula", ["ADD(col[o], 1)", "TRUNC(col[o], 0)"])
def test_float_forms_of_python_integers_on_dask_with_a_partition_all_missing(formula):
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd
    from quorvanecore.pipecore import DataPipelineInternal

    df = pd.DataFrame({"o": pd.Series([None, None, 7, BIG], dtype=object)})
    eager = DataPipelineInternal(df.copy())
    eager.run_formula("out", formula)
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = DataPipelineInternal(dd.from_pandas(df, npartitions=2))
        lazy.run_formula("out", formula)
        got = lazy.get_df_copy().compute()["out"].tolist()
    assert got == pytest.approx(eager.get_df_copy()["out"].tolist(), nan_ok=True)


@pytest.mark.parametrize("form", [lambda s: C.qvn_str_fast("PANDAS", len(s), s),
                                  lambda s: C.qvn_text_fast("PANDAS", len(s), s),
                                  lambda s: C.qvn_concat_fast("PANDAS", len(s), "", s)])
def test_text_of_a_categorical_of_integers_with_a_gap_is_per_row(form):
    col = pd.Series([12, None, BIG], dtype="category")
    got = pd.Series(form(col)).tolist()
    assert [got[0], got[2]] == [C.qvn_str(col[0]), C.qvn_str(col[2])] == ["12", str(BIG)]
