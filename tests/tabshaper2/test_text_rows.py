"""Text formulas: per-row results and errors, and the whole-column forms'
own rules (broadcast constants, literal patterns, counts, codes)."""
import math
import unicodedata

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as T

NAN = float("nan")

ROWS = [
    ("left", ("abcdef", 2), "ab"), ("left", ("abcdef", 0), ""), ("left", ("abcdef", -2), "abcd"),
    ("left", ("abcdef", None), "abcdef"), ("left", ("abcdef",), "a"),
    ("right", ("abcdef", 2), "ef"), ("right", ("abcdef", 0), "abcdef"), ("right", ("abcdef", -2), "cdef"),
    ("right", (None, 2), "ne"),
    ("mid", ("abcdef", 2, 3), "bcd"), ("mid", ("abcdef", 5, 10), "ef"), ("mid", ("abcdef", 10, 2), ""),
    ("mid", ("abcdef", 0, 3), ""),
    ("find", ("b", "abcabc"), 2), ("find", ("b", "abcabc", 3), 5), ("find", ("x", "abc"), 0),
    ("find", ("B", "abc"), 0), ("search", ("B", "abc"), 2), ("find", ("c", "abc", 0), 3),
    ("find", ("a", "abc", 0), 0),
    ("find2", ("b", "abcabc"), 1), ("find2", ("b", "abcabc", 2), 4), ("find2", ("b", "abcabc", 2, 4), -1),
    ("search", ("?", "a?b"), 2), ("search", ("*", "a*b"), 2), ("search2", ("B", "abcabc", 2), 4),
    ("exact", ("Abc", "abc"), False), ("exact", (None, None), True), ("exact", (None, ""), False),
    ("slice", ("abcdef", 1, 4, None), "bcd"), ("slice", ("abcdef", None, None, -1), "fedcba"),
    ("slice", (NAN, 1, 2, 0), None), ("slice_repl", (NAN, 1, 2, 5), None),
    ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"), ("slice_repl", ("abcdef", None, None, "X"), "abcdefXabcdef"),
    ("slice_repl", ("abcdef", 4, 1, "X"), "abcdXbcdef"), ("slice_repl", ("abcdef", 2, 2, ""), "abcdef"),
    ("len", ("",), 0), ("len", ("naïve",), 5), ("len", ("nai\u0308ve",), 6),
    ("trim", ("  a  b  ",), "a  b"), ("trim", ("\t a\n",), "a"),
    ("clean", ("Hello, World 42!",), "HelloWorld"), ("clean", ("Ärger über",), "Ärgerüber"), ("clean", ("",), ""),
    ("clean", ("ǅ中a",), "a"),
    ("proper", ("hello WORLD",), "Hello world"), ("title", ("hello WORLD",), "Hello World"),
    ("casefold", ("Straße",), "strasse"),
    ("proper", (None,), "None"), ("title", (None,), "None"), ("casefold", (None,), "none"),
    ("lower", (None,), "none"), ("swapcase", (None,), "nONE"),
    ("isalnum", (None,), True), ("isalpha", (None,), True), ("istitle", (None,), True),
    ("isdigit", (None,), False), ("isupper", (None,), False), ("isspace", ("",), False),
    ("t", ("abc",), "abc"), ("t", ("12",), ""), ("t", (" 1e3 ",), ""), ("t", ("nan",), ""), ("t", ("",), ""),
    ("t", (None,), None),
    ("rept", ("ab", 3), "ababab"), ("rept", ("ab", 0), ""), ("rept", ("ab", -2), ""), ("rept", ("ab", 2.5), "ababab"),
    ("rept", ("ab", 0.5), "ab"), ("rept", ("ab", True), "ab"), ("rept", (None, 0), ""),
    ("rjust", ("7", 3, "0"), "007"), ("ljust", ("7", 3, "0"), "700"), ("rjust", ("abc", 2, "0"), "abc"),
    ("zfill", ("-5", 3), "-05"), ("pad", ("7", 3, "left", "0"), "007"), ("pad", ("7", 3, "right", "0"), "700"),
    ("pad", ("7", 4, "both", "*"), "*7**"), ("pad", ("7", 3, "LEFT", "0"), None), ("pad", ("7", 3, None, "0"), None),
    ("pad", (NAN, 3, "LEFT", "0"), None), ("pad", (2.5, 3, "left", "0"), None),
    ("ltrim", ("xyxhixy", "xy"), "hixy"), ("rtrim", ("xyxhixy", "xy"), "xyxhi"), ("ltrim", (" \tx ", None), "x "),
    ("contains", ("abc", "a.c"), False), ("contains", ("abc", "B"), False), ("countt", ("aaaa", "aa"), 2),
    ("countt", ("a.b.c", "."), 2), ("startswith", ("abc", ""), True), ("endswith", ("abc", "bc"), True),
    ("endswith", ("abc", "ab"), False),
    ("textjoin2", ("a", None, 1, 2.5), "aNone12.5"), ("textjoin2", (7,), "7"), ("concat", ("a", NAN), "anan"),
    ("replace", ("abcdef", 2, 3, "X"), "aXef"), ("replace", ("abc", 2, 0, "X"), "aXbc"),
    ("replace", ("abc", 10, 1, "X"), "abcX"), ("replace", ("abc", 0, 1, "X"), "abXabc"),
    ("replace", ("abc", "2", 1.9, "X"), "aXc"), ("replace", (None, 1, 1, "X"), "Xone"),
    ("replace2", ("a.b.c", ".", "-"), "a-b-c"), ("replace2", ("aaa", "a", "b", 2), "bba"),
    ("replace2", ("aaa", "a", "b", -1), "bbb"), ("replace2", ("aaa", "a", "b"), "bbb"),
    ("substitute", ("abcabc", "b", "XYZ"), "aXYZcaXYZc"), ("substitute", ("abcabc", "b", "XYZ", 2), "abcaXYZc"),
    ("substitute", ("abcabc", "b", "XYZ", 3), "abcabc"), ("substitute", ("ab", "a", "X", 3), "ab"),
    ("substitute", ("aaaa", "aa", "X", 2), "aXa"), ("substitute", ("aaaa", "aa", "X"), "XX"),
    ("substitute", ("aaaa", "aa", "X", -1), "aaaa"), ("substitute", (None, "o", "0"), "N0ne"),
    ("substitute", ("abab", "b", "X", 0.0), "aXaX"),
    ("substitute2", ("a.b", ".", ""), "ab"),
    ("text", ("abc", "0.00"), "abc"), ("text", (None,), "None"), ("str", (12,), "12"), ("str", (NAN,), "nan"),
    ("char", (65,), "A"), ("char", (8364,), "€"), ("char", (127,), "\x7f"), ("unichar", (0,), "\x00"),
    ("code", ("abc",), 97), ("code", (None,), 78), ("unicode", ("€",), 8364),
    ("istext", ("",), True), ("istext", (5,), False), ("istext", (None,), False), ("istext", (NAN,), False),
    ("isnontext", ("",), False), ("isnontext", (None,), True),
    ("isblank", ("",), True), ("isblank", ("abc",), False), ("isblank", (None,), True), ("isblank", (NAN,), True),
    ("isblank", (0,), False),
    ("type", ("abc",), "str"), ("type", (5,), "int"), ("type", (2.5,), "float"), ("type", (True,), "bool"),
    ("type", (None,), "NoneType"),
]


@pytest.mark.parametrize("name,args,expected", ROWS, ids=[f"{r[0]}{r[1]!r}" for r in ROWS])
def test_per_row(name, args, expected):
    got = getattr(T, f"qvn_{name}")(*args)
    assert got == expected and type(got) is type(expected)


ERRORS = [
    ("len", (None,), TypeError, "object of type 'NoneType' has no len()"),
    ("trim", (None,), TypeError, None),
    ("clean", (None,), TypeError, "'NoneType' is not iterable"),
    ("upper", (None,), AttributeError, "upper"),
    ("left", (None, 2), TypeError, "'NoneType' object is not subscriptable"),
    ("right", ("abc", None), TypeError, None),
    ("find", ("a", None), AttributeError, "find"),
    ("find", ("a", "abc", None), TypeError, None),
    ("slice", ("abc", None, None, 0), ValueError, None),
    ("left", (NAN, 2), TypeError, "Argument 't' has incorrect type (expected str, got float)"),
    ("lower", (np.str_("a"),), TypeError, "Argument 'n' has incorrect type (expected str, got numpy.str_)"),
    ("rept", (NAN, 2), TypeError, "Argument 't' has incorrect type"),
    ("rept", (None, 1), TypeError, None),
    ("rept", ("ab", None), TypeError, None),
    ("rept", ("ab", "3"), TypeError, None),
    ("contains", (None, "a"), AttributeError, "__contains__"),
    ("countt", (None, "a"), AttributeError, "count"),
    ("rjust", (None, 3, "0"), TypeError, None),
    ("rjust", ("a", 3, "00"), TypeError, None),
    ("textjoin2", (), IndexError, "tuple index out of range"),
    ("concat", (), IndexError, "tuple index out of range"),
    ("replace", ("abc", "x", 1, "X"), ValueError, None),
    ("replace2", (None, "a", "b"), AttributeError, "replace"),
    ("replace2", ("abc", "a", "b", 1.5), TypeError, None),
    ("substitute", ("abc", None, "X", 1), TypeError, None),
    ("substitute", ("abc", "b", "X", 1.5), TypeError, None),
    ("code", ("",), ValueError, None),
    ("code", (5,), TypeError, "Argument 't' has incorrect type (expected str, got int)"),
    ("char", (2.0,), TypeError, None), ("char", (-1,), ValueError, None), ("char", (1114112,), ValueError, None),
    ("textjoin", (5, True, "a"), TypeError, "Argument 'delimiter' has incorrect type"),
]


@pytest.mark.parametrize("name,args,exc,text", ERRORS, ids=[f"{r[0]}{r[1]!r}" for r in ERRORS])
def test_per_row_errors(name, args, exc, text):
    with pytest.raises(exc) as info:
        getattr(T, f"qvn_{name}")(*args)
    if text:
        assert text in str(info.value)


def test_clean_keeps_exactly_cased_letters():
    sample = "".join(chr(c) for c in range(0, 0x3000))
    expected = "".join(ch for ch in sample if unicodedata.category(ch) in ("Lu", "Ll"))
    assert T.qvn_clean(sample) == expected


# ------------------------------------------------------------ mends

@pytest.mark.parametrize("count", [NAN, float("inf")])
def test_rept_refuses_a_count_that_never_ends(count):
    with pytest.raises(ValueError):
        T.qvn_rept("ab", count)


def test_rept_column_takes_whole_counts_as_pandas_does():
    col = pd.Series(["a", "b", "c"], dtype=object)
    assert T.qvn_rept_fast("PANDAS", 3, col, pd.Series([2, 0, -1])).tolist() == ["aa", "", ""]
    assert T.qvn_rept_fast("PANDAS", 3, col, 2).tolist() == ["aa", "bb", "cc"]
    # A fractional count is rounded up per row; per column pandas refuses it.
    assert T.qvn_rept("a", 2.5) == "aaa"
    with pytest.raises((TypeError, ValueError)):
        T.qvn_rept_fast("PANDAS", 3, col, 2.5)


TEXTJOIN = [
    (("-", True), ""),
    (("-", True, "a", "", None, "b"), "a-b"),
    (("-", False, "a", "", None, "b"), "a--b"),
    ((",", True, "", "a"), "a"),
    ((",", False, "", "a"), ",a"),
    ((",", True, NAN, "a"), "a"),
    (("-", True, "a", 2.5, "b"), "a-2.5-b"),
    (("-", False, "a", NAN, "b"), "a-b"),
    (("-", True, "a", 2, "b"), "a-2-b"),
    (("-", False, 5), "5"),
    ((None, False, "a", "b"), "aNoneb"),
    (("-", True, None), ""),
    (("-", True, "a", pd.NA, np.float64("nan"), "b"), "a-b"),
    (("-", True, "a", [], b"", "b"), "a-b"),
    (("-", False, "a", [], "b"), "a-[]-b"),
]


@pytest.mark.parametrize("args,expected", TEXTJOIN)
def test_textjoin_skips_only_missing_values(args, expected):
    assert T.qvn_textjoin(*args) == expected


def test_literal_patterns_in_both_forms():
    col = pd.Series(["abc", "a.c", "a.b.c"], dtype=object)
    assert T.qvn_contains_fast("PANDAS", 3, col, "a.c").tolist() == [False, True, False]
    assert T.qvn_countt_fast("PANDAS", 3, col, ".").tolist() == [0, 1, 2]
    assert T.qvn_replace2_fast("PANDAS", 3, col, ".", "-").tolist() == ["abc", "a-c", "a-b-c"]
    assert T.qvn_substitute2_fast("PANDAS", 3, col, ".", "").tolist() == ["abc", "ac", "abc"]
    assert T.qvn_replace2_fast("PANDAS", 3, col, "[a]", "-").tolist() == ["abc", "a.c", "a.b.c"]


def test_replace2_column_honours_its_count():
    col = pd.Series(["aaa", "bab"], dtype=object)
    assert T.qvn_replace2_fast("PANDAS", 2, col, "a", "b", 2).tolist() == ["bba", "bbb"]
    assert T.qvn_replace2_fast("PANDAS", 2, col, "a", "x", 0).tolist() == ["aaa", "bab"]
    assert T.qvn_replace2_fast("PANDAS", 2, "aaa", "a", "b", 1).tolist() == ["baa", "baa"]
    with pytest.raises(TypeError):
        T.qvn_replace2_fast("PANDAS", 2, col, "a", "b", 1.5)
    with pytest.raises(TypeError, match="Argument 'old' has incorrect type"):
        T.qvn_replace2_fast("PANDAS", 2, col, 1, "b")


def test_trim_column_form_strips_ordinary_text_columns():
    col = pd.Series(["  a  b ", None, "\tc\n", np.nan], index=[3, 4, 5, 6], dtype=object)
    got = T.qvn_trim_fast("PANDAS", 4, col)
    assert got.index.tolist() == [3, 4, 5, 6]
    assert got.tolist()[0::2] == ["a  b", "c"] and got.isna().tolist() == [False, True, False, True]
    assert T.qvn_trim_fast("PANDAS", 3, "  x ") == "x"  # a constant stays one value


@pytest.mark.parametrize("form", ["qvn_char_fast", "qvn_unichar_fast"])
def test_char_column_accepts_the_per_row_range_and_refuses_the_rest(form):
    fn = getattr(T, form)
    got = fn("PANDAS", 4, pd.Series([0, 65, 127, 1114111]))
    assert got.tolist() == ["\x00", "A", "\x7f", "\U0010ffff"]
    assert fn("PANDAS", 3, 8364) == "€"
    for bad in ([65, -1], [1114112]):
        with pytest.raises(ValueError):
            fn("PANDAS", len(bad), pd.Series(bad))
    with pytest.raises(TypeError):
        fn("PANDAS", 2, pd.Series([65.0, 66.0]))


def test_pad_unknown_side_is_none_per_row_and_refused_per_column():
    assert T.qvn_pad("7", 3, "LEFT", "0") is None
    with pytest.raises(ValueError, match="Invalid side"):
        T.qvn_pad_fast("PANDAS", 1, pd.Series(["7"], dtype=object), 3, "LEFT", "0")
    with pytest.raises(ValueError, match="Invalid side"):
        T.qvn_pad_fast("PANDAS", 1, pd.Series(["7"], dtype=object), 3, None, "0")


@pytest.mark.parametrize("make", [lambda v: pd.Series(v, dtype=object), lambda v: pd.Series(v, dtype="string")])
def test_slice_repl_column_replaces_the_slice_as_pandas_does(make):
    cells = ["abcdef", "Ärger über", "", "x"]
    for start, stop, repl in [(None, None, "X"), (4, 1, "€"), (1, 3, ""), (-2, None, "!")]:
        got = T.qvn_slice_repl_fast("PANDAS", 4, make(cells), start, stop, repl).tolist()
        assert got == pd.Series(cells, dtype=object).str.slice_replace(start, stop, repl).tolist()
    # Per row the pieces around the slice are kept whatever it holds.
    assert T.qvn_slice_repl_fast("PANDAS", 1, make(["abcdef"]), None, None, "X").tolist() == ["X"]
    assert T.qvn_slice_repl("abcdef", None, None, "X") == "abcdefXabcdef"
    for bad in (5, None):
        with pytest.raises(TypeError):
            T.qvn_slice_repl("abc", 1, 2, bad)
        with pytest.raises(TypeError):
            T.qvn_slice_repl_fast("PANDAS", 1, make(["abc"]), 1, 2, bad)


def test_additive_joins_add_and_concat_joins_texts_per_column():
    ones, twos = pd.Series([1, 10]), pd.Series([2, 20])
    for name in ("textjoin2", "textconcat", "concatenate"):
        fast = getattr(T, f"qvn_{name}_fast")
        assert fast("PANDAS", 2, ones, twos).tolist() == [3, 30], name
        a = pd.Series(["x", "y"], dtype=object)
        assert fast("PANDAS", 2, "<", a, "|", a).tolist() == ["<x|x", "<y|y"]
        assert a.tolist() == ["x", "y"]  # the caller's column is not changed
        assert fast("PANDAS", 2, "a", "b") == "ab"
        with pytest.raises(TypeError):
            fast("PANDAS", 2, 5, "x")
        with pytest.raises(TypeError):
            fast("PANDAS", 2, a, ones)
        with pytest.raises(IndexError):
            fast("PANDAS", 2)
    assert T.qvn_concat_fast("PANDAS", 2, ones, twos).tolist() == ["12", "1020"]
    assert T.qvn_concat_fast("PANDAS", 2, 5, "x") == "5x"  # numbers join as text, as per row
    assert T.qvn_concat_fast("PANDAS", 2, pd.Series(["a", "b"], dtype=object), 7).tolist() == ["a7", "b7"]
    with pytest.raises(IndexError):
        T.qvn_concat_fast("PANDAS", 2)


def test_column_forms_refuse_arguments_per_row_refuses():
    col = pd.Series(["abc", "bcd"], dtype=object)
    with pytest.raises(TypeError):
        T.qvn_find_fast("PANDAS", 2, "b", col, 1.5)
    with pytest.raises(TypeError):
        T.qvn_rjust_fast("PANDAS", 2, col, 2.0, "*")
    with pytest.raises(TypeError):
        T.qvn_startswith_fast("PANDAS", 2, col, 5)
    with pytest.raises(ValueError):
        T.qvn_slice_fast("PANDAS", 2, col, None, None, 0)
    with pytest.raises(TypeError):
        T.qvn_left_fast("PANDAS", 2, col, 2.0)
    with pytest.raises(TypeError):
        T.qvn_ltrim_fast("PANDAS", 2, col, 5)
    with pytest.raises(TypeError):
        T.qvn_contains_fast("PANDAS", 2, pd.Series(["a", "b"], dtype="string"), 5)
    with pytest.raises(TypeError):
        T.qvn_endswith_fast("PANDAS", 2, col, ("c", 5))
    with pytest.raises(TypeError):
        T.qvn_find2_fast("PANDAS", 2, "b", col, 0, 2.5)


def test_column_forms_pass_pandas_own_argument_errors_on():
    col = pd.Series(["abc", "bcd"], dtype=object)
    with pytest.raises(TypeError, match="width must be of integer type, not float"):
        T.qvn_zfill_fast("PANDAS", 2, col, 2.0)
    with pytest.raises(TypeError, match="fillchar must be a character, not str"):
        T.qvn_pad_fast("PANDAS", 2, col, 5, "both", "**")
    with pytest.raises(TypeError, match="expected a string or tuple, not int"):
        T.qvn_startswith_fast("PANDAS", 2, col, 5)
    with pytest.raises(TypeError, match="expected a string object, not int"):
        T.qvn_find_fast("PANDAS", 2, 5, col)


def test_broadcast_constant_gives_row_count_rows():
    got = T.qvn_left_fast("PANDAS", 3, "abc", 2)
    assert got.tolist() == ["ab"] * 3 and got.index.tolist() == [0, 1, 2]
    assert T.qvn_mid_fast("PANDAS", 2, pd.Series(["abcdef", "xy"], dtype=object), 2, 3).tolist() == ["bcd", "y"]


def test_find_column_keeps_missing_cells_missing():
    got = T.qvn_find_fast("PANDAS", 3, "b", pd.Series(["abc", "xbz", None], dtype=object))
    assert got.tolist()[:2] == [2, 2] and math.isnan(got.tolist()[2])


def test_exact_and_str_column_forms():
    assert T.qvn_exact_fast("PANDAS", 1, "a", "a") is True
    arr = T.qvn_str_fast("PANDAS", 2, pd.Series([12, 3]))
    assert isinstance(arr, np.ndarray) and arr.tolist() == ["12", "3"]
    assert T.qvn_str_fast("PANDAS", 2, 5).ndim == 0
    blank = T.qvn_isblank_fast("PANDAS", 4, pd.Series(["", "a", None, np.nan], dtype=object))
    assert blank.tolist() == [False, False, True, True]  # the empty text is blank per row only
    assert T.qvn_isblank_fast("PANDAS", 3, "") is False and T.qvn_isblank_fast("PANDAS", 3, None) is True


def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    import quorvanecore.tabshaper2 as mod

    col = pd.Series(["ab"], dtype=object)
    monkeypatch.delattr(mod, "TabshaperC2")
    with pytest.raises(NameError, match="name 'TabshaperC2' is not defined"):
        T.qvn_left_fast("PANDAS", 1, col, 1)
    with pytest.raises(NameError, match="name 'TabshaperC2' is not defined"):
        T.qvn_text_fast("PANDAS", 1, col)
    assert T.qvn_left("ab", 1) == "a"  # the per-row forms do not use it
    monkeypatch.undo()
    monkeypatch.delattr(mod, "pd")
    with pytest.raises(NameError, match="name 'pd' is not defined"):
        T.qvn_isblank(0)
    with pytest.raises(NameError, match="name 'pd' is not defined"):
        T.qvn_isblank_fast("PANDAS", 1, col)


def test_pyarrow_text_follows_python_rules_and_keeps_its_dtype():
    pytest.importorskip("pyarrow")
    col = pd.Series(["straße", "ǅungla", None], dtype="string[pyarrow]")
    got = T.qvn_upper_fast("PANDAS", 3, col)
    assert got.tolist()[:2] == ["STRASSE", "ǄUNGLA"] and got.isna().tolist() == [False, False, True]
    assert got.dtype == col.dtype and got.dtype.storage == "pyarrow"
    assert T.qvn_isupper_fast("PANDAS", 3, col).dtype == "boolean"


def test_isblank_column_stays_a_dask_column():
    dd = pytest.importorskip("dask.dataframe")
    col = dd.from_pandas(pd.Series(["a", None, ""], dtype=object), npartitions=2)
    got = T.qvn_isblank_fast("DASK", 3, col)
    assert hasattr(got, "compute") and got.compute().tolist() == [False, True, False]
