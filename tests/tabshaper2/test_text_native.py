"""The whole-column text forms over pandas object columns return exactly what
the pandas expression returns: values, dtype, index and name."""
import re

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as T

MIXED = ["abcdef", "Ärger über", "xbz", "ß straße", "", "  pad\t", "a.b.c", "aaaa", "-5", "+12", "𝔘nicode",
         "ǅungla", "ΣΑΣ", "İi", "€"]


class Sub(str):
    pass


COLUMNS = {
    "texts": pd.Series(MIXED, dtype=object),
    "missing": pd.Series(MIXED[:4] + [None] + MIXED[4:] + [np.nan], dtype=object),
    "named-index": pd.Series(["ab", None, "ßx"], index=[10, 5, 7], name="col", dtype=object),
    "one": pd.Series(["Ab"], dtype=object),
    "all-missing": pd.Series([None, np.nan], dtype=object),
    "empty": pd.Series([], dtype=object),
    "with-number": pd.Series(["ab", 5, None], dtype=object),
    "subclass": pd.Series(["ab", Sub("cd")], dtype=object),
    "string-dtype": pd.Series(["ab", None, "Ük"], dtype="string"),
    # equal texts held by different objects, with and without repeats
    "repeated": pd.Series(["".join(p) for p in [("a", "b"), ("Ä", "ß"), ("a", "b"), ("x",)] * 3000] + [None],
                          dtype=object),
    "surrogates": pd.Series(["\ud800x", "a\udfffb", "\ud83d", None, "abc"], dtype=object),
    "long": pd.Series(["ab€ß " * 40000, "x" * 300000 + "b", None, "𝔘" * 70000], dtype=object),
    "mostly-distinct": pd.Series([f"v{i % 15000}ü" if i % 3 else f"w{i}" for i in range(30000)], dtype=object),
}

CASES = {
    "len": (lambda c, n: T.qvn_len_fast("PANDAS", n, c), lambda c: c.str.len()),
    "upper": (lambda c, n: T.qvn_upper_fast("PANDAS", n, c), lambda c: c.str.upper()),
    "lower": (lambda c, n: T.qvn_lower_fast("PANDAS", n, c), lambda c: c.str.lower()),
    "proper": (lambda c, n: T.qvn_proper_fast("PANDAS", n, c), lambda c: c.str.capitalize()),
    "istitle": (lambda c, n: T.qvn_istitle_fast("PANDAS", n, c), lambda c: c.str.istitle()),
    "left": (lambda c, n: T.qvn_left_fast("PANDAS", n, c, 3), lambda c: c.str[:3]),
    "left-neg": (lambda c, n: T.qvn_left_fast("PANDAS", n, c, -2), lambda c: c.str[:-2]),
    "mid": (lambda c, n: T.qvn_mid_fast("PANDAS", n, c, 2, 3), lambda c: c.str[1:4]),
    "slice-step": (lambda c, n: T.qvn_slice_fast("PANDAS", n, c, None, None, -2),
                   lambda c: c.str.slice(None, None, -2)),
    "find": (lambda c, n: T.qvn_find_fast("PANDAS", n, "b", c, 2), lambda c: c.str.find("b", 1) + 1),
    "find2": (lambda c, n: T.qvn_find2_fast("PANDAS", n, "a", c, -4, -1), lambda c: c.str.find("a", -4, -1)),
    "find2-wide": (lambda c, n: T.qvn_find2_fast("PANDAS", n, "𝔘", c), lambda c: c.str.find("𝔘", 0)),
    "search": (lambda c, n: T.qvn_search_fast("PANDAS", n, "ss", c),
               lambda c: c.str.upper().str.find("SS", 0) + 1),
    "search2": (lambda c, n: T.qvn_search2_fast("PANDAS", n, "ü", c, 1, None),
                lambda c: c.str.upper().str.find("Ü", 1, None)),
    "startswith": (lambda c, n: T.qvn_startswith_fast("PANDAS", n, c, "a"), lambda c: c.str.startswith("a")),
    "endswith": (lambda c, n: T.qvn_endswith_fast("PANDAS", n, c, "ße"), lambda c: c.str.endswith("ße")),
    "rjust": (lambda c, n: T.qvn_rjust_fast("PANDAS", n, c, 7, "·"), lambda c: c.str.rjust(7, "·")),
    "ljust": (lambda c, n: T.qvn_ljust_fast("PANDAS", n, c, 6, "𝔘"), lambda c: c.str.ljust(6, "𝔘")),
    "center": (lambda c, n: T.qvn_pad_fast("PANDAS", n, c, 8, "both", "*"), lambda c: c.str.center(8, "*")),
    "zfill": (lambda c, n: T.qvn_zfill_fast("PANDAS", n, c, 5), lambda c: c.str.zfill(5)),
    "contains": (lambda c, n: T.qvn_contains_fast("PANDAS", n, c, "."),
                 lambda c: c.str.contains(".", regex=False)),
    "countt": (lambda c, n: T.qvn_countt_fast("PANDAS", n, c, "a."),
               lambda c: c.str.count(re.escape("a."))),
    "replace2": (lambda c, n: T.qvn_replace2_fast("PANDAS", n, c, "a", "€", 1),
                 lambda c: c.str.replace("a", "€", n=1, regex=False)),
    "slice_repl": (lambda c, n: T.qvn_slice_repl_fast("PANDAS", n, c, 1, 3, "X"),
                   lambda c: c.str.slice_replace(1, 3, "X")),
    "slice_repl-back": (lambda c, n: T.qvn_slice_repl_fast("PANDAS", n, c, 3, 1, "€"),
                        lambda c: c.str.slice_replace(3, 1, "€")),
    "rept": (lambda c, n: T.qvn_rept_fast("PANDAS", n, c, 2), lambda c: c.str.repeat(2)),
    "concat": (lambda c, n: T.qvn_concat_fast("PANDAS", n, c, "-", c),
               lambda c: c.astype(str) + "-" + c.astype(str)),
}


@pytest.mark.parametrize("column", COLUMNS)
@pytest.mark.parametrize("case", CASES)
def test_native_equals_pandas_expression(case, column):
    ours, reference = CASES[case]
    col = COLUMNS[column]
    if case == "concat" and column == "string-dtype":
        pytest.skip("a string column's text of a missing cell is pandas' own")
    expected = reference(col)
    got = ours(col, len(col))
    pd.testing.assert_series_equal(got, expected)
    pd.testing.assert_series_equal(col, COLUMNS[column])  # the input is untouched


def arrow_columns():
    pa = pytest.importorskip("pyarrow")
    chunks = pa.chunked_array([pa.array(MIXED[:6] + [None]), pa.array(["x"] + MIXED[6:] + [None]).slice(1),
                               pa.array([], pa.string())])
    return {
        "string[pyarrow]": pd.Series(MIXED[:4] + [None] + MIXED[4:], dtype="string[pyarrow]", name="t"),
        "arrow-string": pd.Series(MIXED + [None], dtype=pd.ArrowDtype(pa.string()), index=range(5, 5 + 16)),
        "arrow-large": pd.Series([None] + MIXED, dtype=pd.ArrowDtype(pa.large_string())),
        "chunked": pd.Series(pd.arrays.ArrowStringArray(chunks)),
        "sigma": pd.Series(["ΣΑΣ σ", "ΌΣΟΣ", "aΣ", "Σ", None, "x" * 40], dtype="string[pyarrow]"),
        "one-missing": pd.Series([None, "ab"], dtype=pd.ArrowDtype(pa.string())),
    }


@pytest.mark.parametrize("column", ["string[pyarrow]", "arrow-string", "arrow-large", "chunked", "sigma",
                                    "one-missing"])
@pytest.mark.parametrize("case", [c for c in CASES if c != "concat"])
def test_arrow_columns_follow_python_rules_in_their_own_dtype(case, column):
    """Arrow-held text gets the interpreter's text rules: the pandas expression
    on the same texts in pandas' Python-backed dtype, a text result given back
    in the column's own dtype."""
    col = arrow_columns()[column]
    ours, reference = CASES[case]
    expected = reference(col.astype("string[python]"))
    if expected.dtype == "string":
        expected = expected.astype(col.dtype)
    got = ours(col, len(col))
    pd.testing.assert_series_equal(got, expected)
    assert got.dtype == expected.dtype


@pytest.mark.parametrize("column", ["string[pyarrow]", "arrow-string", "arrow-large", "chunked", "one-missing"])
def test_concat_of_arrow_columns_joins_their_texts(column):
    col = arrow_columns()[column]
    other = pd.Series(MIXED[::-1][:len(col)] + [None] * (len(col) - len(MIXED)), dtype="string[pyarrow]",
                      index=col.index, name="other")
    expected = col.astype(str) + "-" + col.astype(str) + "|" + other.astype(str) + "7"
    got = T.qvn_concat_fast("PANDAS", len(col), col, "-", col, "|", other, 7)
    pd.testing.assert_series_equal(got, expected)
    moved = other.set_axis(range(100, 100 + len(other)))
    pd.testing.assert_series_equal(T.qvn_concat_fast("PANDAS", len(col), "<", col, moved),
                                   "<" + col.astype(str) + moved.astype(str))


def test_concat_keeps_common_name_and_drops_differing_ones():
    a = pd.Series(["x", "y"], name="a", dtype=object)
    b = pd.Series(["1", None], name="b", dtype=object)
    assert T.qvn_concat_fast("PANDAS", 2, a, a).name == "a"
    r = T.qvn_concat_fast("PANDAS", 2, a, b)
    assert r.name is None and r.tolist() == ["x1", "yNone"]


def test_concat_of_columns_with_other_index_aligns_as_pandas_does():
    a = pd.Series(["x", "y"], index=[0, 1], dtype=object)
    b = pd.Series(["1", "2"], index=[1, 2], dtype=object)
    pd.testing.assert_series_equal(T.qvn_concat_fast("PANDAS", 2, a, b), a.astype(str) + b.astype(str))


class Loud:
    """A cell whose text conversion replaces other cells of its column."""

    def __init__(self, col):
        self.col = col

    def __str__(self):
        self.col.values[0] = "changed"
        return "loud"


def test_concat_leaves_cells_with_their_own_text_to_pandas():
    col = pd.Series(["ab" * 50, None, "ab" * 50], dtype=object)
    col.values[1] = Loud(col)
    got = T.qvn_concat_fast("PANDAS", 3, col, "-")
    assert got.tolist() == ["ab" * 50 + "-", "loud-", "ab" * 50 + "-"]


@pytest.mark.parametrize("dtype", ["string[pyarrow]", object])
@pytest.mark.parametrize("case", ["len", "upper", "find", "search", "rjust", "startswith", "replace2", "istitle"])
def test_dask_columns_are_worked_per_partition(case, dtype):
    dd = pytest.importorskip("dask.dataframe")
    import dask

    whole = pd.Series(MIXED * 3 + [None], dtype=dtype, name="t")
    with dask.config.set({"dataframe.convert-string": False}):
        col = dd.from_pandas(whole, npartitions=3)
    ours, _ = CASES[case]
    got = ours(col, len(whole))
    assert got.name == ours(col, len(whole)).name  # task names do not change between calls
    computed = got.compute()
    if dtype != object:  # an object column's result dtype depends on each partition's missing cells, as in pandas
        assert got.dtype == computed.dtype
    pd.testing.assert_series_equal(computed, ours(whole, len(whole)))


CLASS_SAMPLES = [chr(i) for i in range(128)] + [
    "", "Ab", "AB", "ab", "A b", "Ab Cd", "AbC", "a1", "12", "1A", " \t\x1c\x1f", "Hello World", "hello World",
    "A1b", "A-b", "'Tis", "X.Y", "Ab1c", "ǅungla", "Ⅻ", "٣٤", "ß", "ΣΑΣ", "Ab Ǆ",
]


@pytest.mark.parametrize("dtype", [object, "string[pyarrow]"])
@pytest.mark.parametrize("method", ["isalnum", "isalpha", "isdigit", "isspace", "islower", "isupper", "istitle",
                                    "isnumeric", "isdecimal"])
def test_character_tests_follow_the_interpreter(method, dtype):
    col = pd.Series(CLASS_SAMPLES, dtype=dtype)
    got = getattr(T, f"qvn_{method}_fast")("PANDAS", len(col), col)
    assert got.tolist() == [getattr(s, method)() for s in CLASS_SAMPLES]
