"""Whole-column forms leave what they read alone: every form of the
catalogue, over every column kind it may be handed, leaves each column
argument (and the frame it came from) with the values, type and missing
values it had, whether the form succeeds or refuses the kind."""
import datetime

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C

from quorvanecore.pipecore import DataPipelineInternal

DAY = pd.Timestamp("2021-03-04 05:06:07")

# Four rows each; a gap wherever the kind can hold one.
KINDS = {
    "int64": lambda: pd.Series([5, -3, 300, 0], dtype="int64"),
    "int32 big-endian": lambda: pd.Series(np.array([5, -3, 300, 0], dtype=">i4")),
    "uint16 little-endian": lambda: pd.Series(np.array([5, 3, 300, 0], dtype="<u2")),
    "uint64": lambda: pd.Series([5, 2 ** 63 + 1, 300, 0], dtype="uint64"),
    "float64 big-endian": lambda: pd.Series(np.array([5.5, np.nan, -300.25, 0.0], dtype=">f8")),
    "float32": lambda: pd.Series([5.5, np.nan, -3.0, 0.0], dtype="float32"),
    "bool": lambda: pd.Series([True, False, True, False]),
    "object ints with gaps": lambda: pd.Series([5, None, 7, 2 ** 70], dtype=object),
    "object floats with gaps": lambda: pd.Series([5.5, None, np.nan, 2.0], dtype=object),
    "object text with gaps": lambda: pd.Series(["a", None, "c", ""], dtype=object),
    "object mixed": lambda: pd.Series(["a", 3, None, 2.5], dtype=object),
    "Int64": lambda: pd.Series([5, None, 7, -2 ** 53 - 1], dtype="Int64"),
    "UInt8": lambda: pd.Series([5, None, 7, 255], dtype="UInt8"),
    "Float64": lambda: pd.Series([5.5, None, 7.0, -1.0], dtype="Float64"),
    "boolean": lambda: pd.Series([True, None, False, True], dtype="boolean"),
    "string": lambda: pd.Series(["a", None, "c", ""], dtype="string"),
    "string[pyarrow]": lambda: pd.Series(["a", None, "c", ""], dtype="string[pyarrow]"),
    "int64[pyarrow]": lambda: pd.Series([5, None, 7, 2 ** 53 + 1], dtype="int64[pyarrow]"),
    "uint64[pyarrow]": lambda: pd.Series([5, None, 2 ** 63 + 1, 0], dtype="uint64[pyarrow]"),
    "arrow text": lambda: pd.Series(["a", None, "c", ""], dtype=pd.ArrowDtype(pa.string())),
    "dates": lambda: pd.Series([DAY, pd.NaT, DAY + pd.Timedelta(days=40), DAY]),
    "dates with a zone": lambda: pd.Series([DAY, pd.NaT, DAY, DAY]).dt.tz_localize("Europe/Paris"),
}

# A constant of each parameter type, for the arguments that are not the
# column under test.
CONSTANT = {"Text": "a", "Integer": 2, "Integer, Decimal": 2, "Integer, Decimal, Text": 2, "Boolean": True,
            "Any": 1, "DateTime": DAY.to_pydatetime()}

# (name, column form, [(parameter marker and name, type)]) of every row of
# the catalogue with a whole-column form taking values.
FORMS = [(row[1], f"qvn_{row[1].lower()}_fast", [(p[0], p[1]) for p in row[6]]) for row in C.arr_fn
         if hasattr(C, f"qvn_{row[1].lower()}_fast") and row[6]]


def arguments(params, make, slot):
    """The form's arguments: a fresh column of the kind in `slot` (every
    slot for None), a constant of its type in the others; a variable
    number of arguments takes two."""
    args = []
    for i, (marker, kind) in enumerate(params):
        column = slot is None or slot == i
        value = make if column else (lambda k=kind: CONSTANT[k])
        args += [value() for _ in range(2 if marker.startswith("*") else 1)]
    return args


def snapshot(value):
    if isinstance(value, pd.Series):
        return value.copy(deep=True), np.asarray(value.array, dtype=object).copy()
    return None


def check_left_alone(value, before):
    if before is None:
        return
    copy, cells = before
    pd.testing.assert_series_equal(value, copy, check_exact=True)
    assert value.dtype == copy.dtype
    # Cell by cell, the same objects where equality would let None become NaN.
    now = np.asarray(value.array, dtype=object)
    assert [type(v) for v in now] == [type(v) for v in cells]


def call_form(fn, args):
    try:
        getattr(C, fn)("PANDAS", 4, *args)
    except Exception:  # a refusal is fine; a changed input is not
        pass


@pytest.mark.parametrize("name, fn, params", FORMS, ids=[f[0] for f in FORMS])
def test_column_forms_leave_their_columns_alone(name, fn, params):
    # Every kind in one test: the sweep stays cheap.
    for kind in sorted(KINDS):
        for slot in [None] + list(range(len(params))):
            args = arguments(params, KINDS[kind], slot)
            before = [snapshot(v) for v in args]
            call_form(fn, args)
            for value, seen in zip(args, before):
                try:
                    check_left_alone(value, seen)
                except AssertionError as e:
                    raise AssertionError(f"{name} changed its {kind} column (argument slot {slot}): {e}") from None


CALLS = {
    "REPLACE_EMPTY_NUM": "REPLACE_EMPTY_NUM(col[x], 0)", "STR": "STR(col[x])", "CONCAT": "CONCAT('ID-', col[x])",
    "IF": "IF(TRUE, col[x], col[y])", "INT2": "INT2(col[x])", "ABS": "ABS(col[x])", "TRUNC": "TRUNC(col[x])",
    "ISBLANK": "ISBLANK(col[x])", "IFNA": "IFNA(col[x], 0)", "UPPER": "UPPER(col[x])",
    "ADD": "ADD(col[x], col[y])", "YEAR": "YEAR(col[x])",
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_formula_steps_leave_the_callers_frame_alone(kind):
    df = pd.DataFrame({"x": KINDS[kind](), "y": KINDS[kind]()})
    kept = df.copy(deep=True)
    p = DataPipelineInternal(df)
    for n, formula in enumerate(CALLS.values()):
        try:
            p.run_formula(f"f{n}", formula)
        except Exception:
            pass
    for column in "xy":
        pd.testing.assert_series_equal(df[column], kept[column], check_exact=True)
        assert [type(v) for v in df[column].array] == [type(v) for v in kept[column].array]


@pytest.mark.parametrize("kind", ["object ints with gaps", "object text with gaps", "Int64", "float64 big-endian",
                                  "int64[pyarrow]"])
def test_dask_partitions_are_left_alone(kind):
    source = pd.DataFrame({"x": KINDS[kind]()})
    kept = source.copy(deep=True)
    col = dd.from_pandas(source, npartitions=2)["x"]
    for call in (lambda c: C.qvn_replace_empty_num_fast("DASK", 4, c, 0), lambda c: C.qvn_abs_fast("DASK", 4, c),
                 lambda c: C.qvn_int2_fast("DASK", 4, c)):
        try:
            call(col).compute()
        except Exception:
            pass
    pd.testing.assert_frame_equal(source, kept, check_exact=True)
    assert [type(v) for v in source["x"].array] == [type(v) for v in kept["x"].array]
