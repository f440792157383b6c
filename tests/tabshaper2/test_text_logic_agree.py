"""Every text and logic formula with both forms: the whole-column result
equals the per-row result row by row, on object columns, pandas string
columns and broadcast constants, on pandas and Dask, except where the two
forms differ on purpose: those rows are listed in a table of expected
differences, each with its rule, and there the per-row result must be what
the rule says."""
import math

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
import dask  # noqa: E402

from quorvanecore.tabshaper2 import TabshaperC2 as T  # noqa: E402

C = object()  # the column under test
D = object()  # a second column of the same length

TEXTS = [
    "abcdef", "Ärger über", "xbz", "ß straße", "", "  pad me\t", "a.b.c", "aaaa",
    "Hello World 42!", "ǅungla", "-5", "+12", "123", "٣٤", "ﬁne", "€uro", "𝔘nicode 𝔘", "İstanbul",
    "hello WORLD", "MiXeD", "a?b*c", "   ", "ΣΑΣ",
]
SECOND = (TEXTS[3:] + TEXTS[:3])

# name, arguments (C marks the text), for the text formulas.
TEXT_CASES = [
    ("left", (C, 2)), ("left", (C, -2)), ("left", (C, None)), ("left", (C, 0)),
    ("mid", (C, 2, 3)), ("mid", (C, 0, 3)), ("mid", (C, 5, 10)),
    ("len", (C,)), ("trim", (C,)),
    ("proper", (C,)), ("title", (C,)), ("casefold", (C,)), ("swapcase", (C,)),
    ("upper", (C,)), ("lower", (C,)),
    ("isalnum", (C,)), ("isalpha", (C,)), ("isdigit", (C,)), ("isspace", (C,)), ("islower", (C,)),
    ("isupper", (C,)), ("istitle", (C,)), ("isnumeric", (C,)), ("isdecimal", (C,)),
    ("find", ("b", C)), ("find", ("b", C, 3)), ("find", ("a", C, 0)), ("find", ("", C, 2)), ("find", ("ü", C)),
    ("find2", ("b", C)), ("find2", ("a", C, -3, -1)), ("find2", ("", C, 9)), ("find2", ("𝔘", C, 1, None)),
    ("search", ("B", C)), ("search", ("ss", C)), ("search", ("?", C)),
    ("search2", ("SS", C)), ("search2", ("ü", C, 1, 8)),
    ("exact", (C, "xbz")), ("exact", (C, D)),
    ("slice", (C, 1, None, 2)), ("slice", (C, None, None, -1)), ("slice", (C, -3, None, None)),
    ("slice", (C, 1, 4, None)),
    ("slice_repl", (C, 1, 3, "X")), ("slice_repl", (C, None, None, "X")), ("slice_repl", (C, 4, 1, "X")),
    ("slice_repl", (C, -2, None, "!")), ("slice_repl", (C, None, 2, "€")), ("slice_repl", (C, 2, 2, "")),
    ("slice_repl", (C, 20, -20, "𝔘")),
    ("rept", (C, 2)), ("rept", (C, 0)), ("rept", (C, -1)),
    ("rjust", (C, 8, "*")), ("ljust", (C, 8, "·")), ("zfill", (C, 6)),
    ("pad", (C, 9, "both", "*")), ("pad", (C, 8, "left", "0")), ("pad", (C, 8, "right", "€")),
    ("pad", (C, 10, "both", "𝔘")),
    ("contains", (C, ".")), ("contains", (C, "b")), ("contains", (C, "")),
    ("countt", (C, ".")), ("countt", (C, "aa")), ("countt", (C, "")),
    ("startswith", (C, "ab")), ("startswith", (C, "")), ("startswith", (C, ("x", "a"))),
    ("endswith", (C, "z")), ("endswith", (C, "ße")),
    ("ltrim", (C, " \ta")), ("ltrim", (C, None)), ("rtrim", (C, None)), ("rtrim", (C, "!2 4")),
    ("replace2", (C, ".", "-")), ("replace2", (C, "a", "b", 2)), ("replace2", (C, "a", "b", -1)),
    ("replace2", (C, "a", "", 0)), ("replace2", (C, "", "_")),
    ("substitute2", (C, ".", "")), ("substitute2", (C, "ß", "ss")),
    ("text", (C,)), ("str", (C,)),
    ("concat", (C, "-", C)), ("concat", ("<", C)), ("textjoin2", (C, "|", D)), ("textconcat", (C,)),
    ("concatenate", (C, D)),
]

LOGIC_VALUES = ["x", "", None, 0, 1, 2.5, float("nan"), True, False, "False", 0.0, -1]
BOOLS = [True, False, True, True, False, False, True, False, False, True, True, False]
NUMS = [0, 1, 2, 3, 4, 5, -1, -6, 9, 12, 7, 8]

# name, arguments, with C the column; the logic formulas see missing values too.
# Further differences the formulas keep on purpose (IFNA's and ISBLANK's
# missing cells, REPT's count, PAD's unknown side) make the whole-column call
# fail or change its kind, and are tested with the forms' own rules.
LOGIC_CASES = [
    ("if", (C, "yes", 0)), ("if", (C, 1.5, D)), ("if", (C, D, "no")),
    ("and", (C, True)), ("and", (C, D)), ("and", (C, 1, D)),
    ("or", (C, 0)), ("or", (C, D, False)),
    ("xor", (C, True)), ("xor", (C, D)), ("xor", (C, True, D)), ("xor", (True, C, True)),
    ("not", (C,)), ("and", (C,)), ("or", (C,)), ("islogical", (C,)),
    ("is_equal", (C, "x")), ("is_equal", (C, D)), ("is_unequal", (C, 0)),
    ("true", ()), ("false", ()), ("na", ()),
]

NUMERIC_CASES = [
    ("is_nth_element", (C, 3)), ("is_nth_element", (C, -4)), ("is_nth_element", (C, 2.5)),
    ("is_lt_or_eq", (C, 3)), ("is_gt_or_eq", (C, D)), ("is_greater_than", (C, 4)),
    ("is_less_than", (D, C)), ("is_equal", (C, 3)), ("is_unequal", (C, D)),
    ("char", (C,)), ("unichar", (C,)),
]
CODES = [65, 126, 0, 127, 8364, 1114111, 32, 97, 0x1D518, 10, 255, 256]


# formula: (rule, rows it covers, the per-row result it gives there); the
# rows are told by the per-row arguments.
STATED = {
    "slice_repl": ("per row the text before start, then repl, then the text from stop on, so an open bound keeps "
                   "the whole text on its side and an empty slice keeps the text from stop on; per column pandas "
                   "replaces the slice itself",
                   lambda t, start, stop, repl: start is None or stop is None or not t[start:stop],
                   lambda t, start, stop, repl: t[:start] + repl + t[stop:]),
    "and": ("AND of a single argument gives its truth per row, while the whole-column form hands the argument "
            "back unchanged", lambda *v: len(v) == 1, lambda v: bool(v)),
    "or": ("OR of a single argument gives its truth per row, while the whole-column form hands the argument "
           "back unchanged", lambda *v: len(v) == 1, lambda v: bool(v)),
    "islogical": ("per row only True and False themselves are logical; per column the answer is one Boolean for "
                  "the whole column, from its dtype", lambda v: True, lambda v: type(v) is bool),
}


def stated_row(name, row_args):
    """Whether a rule of STATED covers this row, and the per-row result it gives."""
    if name not in STATED:
        return False, None
    _, covers, want = STATED[name]
    return (True, want(*row_args)) if covers(*row_args) else (False, None)


def is_missing(v):
    if v is None or v is pd.NA:
        return True
    return isinstance(v, float) and math.isnan(v)


def same(expected, got):
    if is_missing(expected) or is_missing(got):
        return is_missing(expected) and is_missing(got)
    if isinstance(expected, bool) and not isinstance(got, (bool, np.bool_)):
        return False
    if isinstance(expected, str) and not isinstance(got, str):
        return False
    return expected == got


def as_values(result, n):
    """The values of a whole-column result, one per row."""
    if hasattr(result, "compute"):
        result = result.compute()
    if isinstance(result, (pd.Series, pd.Index)):
        return result.tolist()
    if isinstance(result, np.ndarray) and result.ndim == 1:
        assert len(result) == n
        return result.tolist()
    if isinstance(result, np.ndarray):
        result = result[()]
    if isinstance(result, np.generic):
        result = result.item()
    return [result] * n


def call_fast(name, args, row_count):
    return getattr(T, f"qvn_{name}_fast")("PANDAS", row_count, *args)


def check_row(name, per_row, row_args, got):
    """One row: the per-row function agrees with the stated value where one is
    stated, else with the per-column result."""
    expected = per_row(*row_args)
    covered, want = stated_row(name, row_args)
    if covered:
        assert same(want, expected), f"{name}{tuple(row_args)}: per row {expected!r}, stated {want!r}"
        return
    assert same(expected, got), f"{name}{tuple(row_args)}: per row {expected!r}, per column {got!r}"


def check(name, args, cells, second, make_col, skip_missing):
    n = len(cells)
    col, col2 = make_col(cells), make_col(second)
    fast_args = [col if a is C else col2 if a is D else a for a in args]
    got = as_values(call_fast(name, fast_args, n), n)
    assert len(got) == n
    per_row = getattr(T, f"qvn_{name}")
    for i, (cell, other) in enumerate(zip(cells, second)):
        if skip_missing and (is_missing(cell) or is_missing(other)):
            continue
        row_args = [cell if a is C else other if a is D else a for a in args]
        check_row(name, per_row, row_args, got[i])


def check_constant(name, args, value, other_cells):
    """The column argument given as one constant broadcast over the rows."""
    n = len(other_cells)
    col2 = pd.Series(other_cells, dtype=object)
    fast_args = [value if a is C else col2 if a is D else a for a in args]
    got = as_values(call_fast(name, fast_args, n), n)
    per_row = getattr(T, f"qvn_{name}")
    for i, other in enumerate(other_cells):
        row_args = [value if a is C else other if a is D else a for a in args]
        check_row(name, per_row, row_args, got[i])


def pandas_object(cells):
    return pd.Series(cells, dtype=object)


def pandas_string(cells):
    return pd.Series(cells, dtype="string")


def dask_object(cells):
    return dd.from_pandas(pd.Series(cells, dtype=object), npartitions=3)


def dask_string(cells):
    return dd.from_pandas(pd.Series(cells, dtype="string"), npartitions=3)


def pandas_arrow(cells):
    return pd.Series(cells, dtype="string[pyarrow]")


def arrow_dtype(cells):
    pa = pytest.importorskip("pyarrow")
    return pd.Series(cells, dtype=pd.ArrowDtype(pa.string()))


TEXT_KINDS = {
    "object": pandas_object, "string": pandas_string, "arrow": pandas_arrow, "arrow-dtype": arrow_dtype,
    "dask-object": dask_object, "dask-string": dask_string,
}


def case_id(case):
    name, args = case
    shown = ["C" if a is C else "D" if a is D else repr(a) for a in args]
    return f"{name}({', '.join(shown)})"


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("case", TEXT_CASES, ids=case_id)
def test_text_forms_agree(case, kind):
    name, args = case
    make = TEXT_KINDS[kind]
    with_missing = TEXTS[:5] + [None] + TEXTS[5:] + [np.nan if "object" in kind else None]
    second = SECOND[:5] + ["k"] + SECOND[5:] + ["m"]
    check(name, args, TEXTS, SECOND, make, skip_missing=True)
    check(name, args, with_missing, second, make, skip_missing=True)


@pytest.mark.parametrize("value", ["abcdef", "", "Ärger über", "  x  "])
@pytest.mark.parametrize("case", TEXT_CASES, ids=case_id)
def test_text_forms_agree_on_constants(case, value):
    name, args = case
    check_constant(name, args, value, SECOND[:7])


@pytest.mark.parametrize("name", sorted(STATED))
def test_every_stated_difference_shows_in_the_table(name):
    # Each rule covers rows of the cases where the forms really differ.
    hits = []
    for case_name, args in TEXT_CASES + LOGIC_CASES:
        if case_name != name:
            continue
        cells = TEXTS if (case_name, args) in TEXT_CASES else LOGIC_VALUES
        got = as_values(call_fast(name, [pandas_object(cells) if a is C else a for a in args], len(cells)), len(cells))
        for cell, g in zip(cells, got):
            covered, want = stated_row(name, [cell if a is C else a for a in args])
            if covered and not same(want, g):
                hits.append(cell)
    assert hits


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("start,stop,repl", [(1, 3, "X"), (None, None, "X"), (4, 1, "X"), (-2, None, "!"),
                                             (None, 2, "€"), (2, 2, ""), (20, -20, "𝔘")])
def test_slice_repl_column_is_pandas_slice_replacement(kind, start, stop, repl):
    cells = TEXTS[:5] + [None] + TEXTS[5:]
    got = as_values(call_fast("slice_repl", (TEXT_KINDS[kind](cells), start, stop, repl), len(cells)), len(cells))
    want = pd.Series(cells, dtype=object).str.slice_replace(start, stop, repl).tolist()
    assert all(same(w, g) for w, g in zip(want, got)), (want, got)


def test_text_missing_cells_stay_missing():
    col = pd.Series(["ab", None, np.nan], dtype=object)
    for name, args in TEXT_CASES:
        if name in ("concat", "textjoin2", "textconcat", "concatenate", "text", "str", "isblank", "exact"):
            continue
        fast_args = [col if a is C else col if a is D else a for a in args]
        got = as_values(call_fast(name, fast_args, 3), 3)
        assert is_missing(got[1]) and is_missing(got[2]), (name, args, got)


def dask_objects(values):
    # Dask turns mixed object columns into pyarrow text unless told not to.
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(pd.Series(values, dtype=object), npartitions=3)


LOGIC_KINDS = {
    "object": lambda v: pd.Series(v, dtype=object),
    "dask-object": dask_objects,
    "bool": lambda v: pd.Series([bool(x) for x in v]),
    "dask-bool": lambda v: dd.from_pandas(pd.Series([bool(x) for x in v]), npartitions=3),
    "float": lambda v: pd.Series([float(x) if isinstance(x, (int, float)) else np.nan for x in v]),
    "string": lambda v: pd.Series([x if isinstance(x, str) else "t" for x in v], dtype="string"),
}


def values_of(col):
    if hasattr(col, "compute"):
        col = col.compute()
    return col.tolist()


@pytest.mark.parametrize("kind", LOGIC_KINDS)
@pytest.mark.parametrize("case", LOGIC_CASES, ids=case_id)
def test_logic_forms_agree(case, kind):
    name, args = case
    maker = LOGIC_KINDS[kind]
    raw, raw2 = LOGIC_VALUES, LOGIC_VALUES[3:] + LOGIC_VALUES[:3]
    cells, second = values_of(maker(raw)), values_of(maker(raw2))

    def make(values):
        return maker(raw) if values is cells else maker(raw2)

    check(name, args, cells, second, make, skip_missing=False)


@pytest.mark.parametrize("value", ["x", "", 0, 3, 2.5, True, False, None])
@pytest.mark.parametrize("case", LOGIC_CASES, ids=case_id)
def test_logic_forms_agree_on_constants(case, value):
    name, args = case
    if value is None and name.startswith("is_"):
        pytest.skip("a missing value is never equal to anything per column")
    check_constant(name, args, value, LOGIC_VALUES)


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("case", NUMERIC_CASES, ids=case_id)
def test_numeric_forms_agree(case, engine):
    name, args = case
    values = CODES if name in ("char", "unichar") else NUMS

    def make(v):
        s = pd.Series(v)
        return dd.from_pandas(s, npartitions=3) if engine == "dask" else s

    check(name, args, values, values[::-1], make, skip_missing=False)
    for value in (values[0], values[5]):
        check_constant(name, args, value, values[::-1])
