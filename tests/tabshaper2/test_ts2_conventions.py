"""Conventions every formula method shares, checked over all 357 methods:
argument errors worded as compiled functions word them, declared text
parameters, the float a missing cell arrives as, and what the whole-column
forms hand back on pandas and Dask."""
import inspect
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as T

METHODS = [k for k, v in vars(T).items() if isinstance(v, staticmethod)]


def test_all_methods_are_covered():
    assert len(METHODS) == 357


# --------------------------------------------------------- argument errors

def _plural(n):
    return "" if n == 1 else "s"


def _argument_cases(name):
    """(args, kwargs, message) triples for wrong calls, from the signature and
    the compiled-function wording."""
    ps = list(inspect.signature(getattr(T, name)).parameters.values())
    named = [p for p in ps if p.kind != p.VAR_POSITIONAL]
    var = len(named) != len(ps)
    required = [p for p in named if p.default is p.empty]
    lo, hi = len(required), len(named)
    filler = [object()] * lo
    cases = []
    if not ps:
        cases.append(((), {"x": 1}, f"{name}() takes no keyword arguments"))
        cases.append(((1,), {}, f"{name}() takes no arguments (1 given)"))
        return cases
    if len(ps) == 1 and not var and lo == 1:
        cases.append(((1,), {ps[0].name: 1}, f"{name}() takes no keyword arguments"))
        cases.append(((), {}, f"{name}() takes exactly one argument (0 given)"))
        cases.append(((1, 2), {}, f"{name}() takes exactly one argument (2 given)"))
        return cases

    def count(found):
        exact = not var and lo == hi
        expected = lo if found < lo else hi
        how = "exactly" if exact else ("at least" if found < lo else "at most")
        return f"{name}() takes {how} {expected} positional argument{_plural(expected)} ({found} given)"

    if not var:
        cases.append(((object(),) * (hi + 1), {}, count(hi + 1)))
    if lo:
        cases.append(((), {}, count(0)))
        cases.append((tuple(filler[:-1]), {}, count(lo - 1)))
        # Only the last required one by keyword: the gap is counted.
        cases.append(((), {required[-1].name: 1}, count(0) if lo > 1 else None))
    cases.append((tuple(filler), {"zz_unknown": 1}, f"{name}() got an unexpected keyword argument 'zz_unknown'"))
    if var:
        cases.append((tuple(filler) + (1, 2), {ps[-1].name: 1},
                      f"{name}() got an unexpected keyword argument '{ps[-1].name}'"))
    if named and lo:
        cases.append((tuple(filler), {named[0].name: 1},
                      f"{name}() got multiple values for keyword argument '{named[0].name}'"))
    return [c for c in cases if c[2] is not None]


ARGUMENT_CASES = [(name, args, kwargs, msg) for name in METHODS for args, kwargs, msg in _argument_cases(name)]


def test_every_method_has_argument_cases():
    assert {c[0] for c in ARGUMENT_CASES} == set(METHODS)


@pytest.mark.parametrize("name,args,kwargs,message", ARGUMENT_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ARGUMENT_CASES)])
def test_argument_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        getattr(T, name)(*args, **kwargs)
    assert str(err.value) == message


# ------------------------------------------------ declared text parameters

# Parameters the formulas declare as text, per method, in parameter order.
DECLARED_TEXT = {
    "qvn_decimal": ["t"], "qvn_value": ["t"], "qvn_float": ["t"],
    "qvn_left": ["t"], "qvn_right": ["t"], "qvn_mid": ["s"],
    "qvn_find": ["to_find", "within"], "qvn_find2": ["find", "within"],
    "qvn_search": ["to_find", "within"], "qvn_search2": ["find", "within"],
    "qvn_exact": ["t1", "t2"], "qvn_slice": ["args"], "qvn_slice_repl": ["args"],
    **{f"qvn_{n}": ["t"] for n in (
        "len", "trim", "clean", "proper", "title", "casefold", "swapcase", "isalnum", "isalpha", "isdigit",
        "isspace", "islower", "isupper", "istitle", "isnumeric", "isdecimal", "upper")},
    "qvn_lower": ["n"],
    "qvn_rept": ["t"],
    **{f"qvn_{n}": ["args"] for n in (
        "rjust", "ljust", "zfill", "pad", "ltrim", "rtrim", "contains", "countt", "startswith", "endswith")},
    "qvn_textjoin": ["delimiter"], "qvn_replace": ["t", "new_text"], "qvn_replace2": ["t", "old", "new"],
    "qvn_replace2_fast": ["old", "new"], "qvn_substitute": ["text", "old_text", "new_text"],
    "qvn_substitute2": ["t", "old", "new"],
    "qvn_t": ["t"], "qvn_text": ["x"], "qvn_code": ["t"], "qvn_unicode": ["t"],
    "qvn_datevalue": ["s", "date_format"], "qvn_timevalue": ["s"],
}
# These take a float in their text parameter (the missing cell) and give None
# for it at once.
FLOAT_GIVES_NONE = {f"qvn_{n}" for n in (
    "slice", "slice_repl", "rjust", "ljust", "zfill", "pad", "ltrim", "rtrim", "contains", "countt",
    "startswith", "endswith")}


class Untouchable:
    """An argument the formula must not look at before its text checks."""

    def __getattribute__(self, name):
        raise AssertionError(f"looked at {name}")

    def __index__(self):
        raise AssertionError("used as an index")


def test_declared_text_table_matches_the_annotations():
    annotated = {}
    for name in METHODS:
        f = getattr(T, name)
        ps = inspect.signature(f).parameters.values()
        texts = [p.name for p in ps if p.kind != p.VAR_POSITIONAL and f.__annotations__.get(p.name) == "unicode"]
        if texts:
            annotated[name] = texts
    assert annotated == DECLARED_TEXT


# A column form's engine name and row count, checked before its own values.
COLUMN_FRAME = {"engine": "PANDAS", "row_count": 1}


def _call_with(name, pname, value):
    f = getattr(T, name)
    args = []
    for p in inspect.signature(f).parameters.values():
        if p.kind == p.VAR_POSITIONAL:
            continue
        if p.name == pname:
            args.append(value)
        elif p.name in DECLARED_TEXT[name]:
            args.append("a")
        elif p.name in COLUMN_FRAME:
            args.append(COLUMN_FRAME[p.name])
        else:
            args.append(Untouchable())
    return f(*args)


BAD_VALUES = [(5, "int"), (True, "bool"), (2.5, "float"), (float("nan"), "float"), (np.float64("nan"), "numpy.float64"),
              (np.str_("a"), "numpy.str_"), (b"a", "bytes"), (["a"], "list"), (pd.NA, "NAType")]
TEXT_CASES = [(name, pname, value, tname) for name, params in DECLARED_TEXT.items() for pname in params
              for value, tname in BAD_VALUES]


@pytest.mark.parametrize("name,pname,value,tname", TEXT_CASES,
                         ids=[f"{c[0]}-{c[1]}-{i}" for i, c in enumerate(TEXT_CASES)])
def test_declared_text_refuses_other_types_first(name, pname, value, tname):
    first = pname == DECLARED_TEXT[name][0]
    if first and name in FLOAT_GIVES_NONE and isinstance(value, float):
        assert _call_with(name, pname, value) is None
        return
    with pytest.raises(TypeError) as err:
        _call_with(name, pname, value)
    assert str(err.value) == f"Argument '{pname}' has incorrect type (expected str, got {tname})"


@pytest.mark.parametrize("name,pname", [(n, p) for n, ps in DECLARED_TEXT.items() for p in ps])
def test_declared_text_takes_none(name, pname):
    try:
        _call_with(name, pname, None)
    except (TypeError, AssertionError, AttributeError, ValueError) as e:
        assert "has incorrect type" not in str(e)


def test_the_first_bad_text_parameter_is_named():
    with pytest.raises(TypeError, match="Argument 'to_find' has"):
        T.qvn_find(1, 2)
    with pytest.raises(TypeError, match="Argument 'within' has"):
        T.qvn_find(None, 2)
    with pytest.raises(TypeError, match="Argument 'new_text' has"):
        T.qvn_replace("abc", Untouchable(), Untouchable(), 3)


def test_rept_refuses_the_missing_cell():
    with pytest.raises(TypeError, match=r"^Argument 't' has incorrect type \(expected str, got float\)$"):
        T.qvn_rept(float("nan"), 2)


# --------------------------------------------- what whole-column forms return

IDX = [10, 11, 12]
TXT = pd.Series(["ab c", "Cd", "x1"], index=IDX, dtype=object)
NUM = pd.Series([0.5, 0.25, 0.75], index=IDX)
INT = pd.Series([3, 4, 5], index=IDX)
DTS = pd.Series(pd.to_datetime(["2020-01-31 00:00:00", "2021-06-15 10:20:30", "2019-12-31 00:00:00"]), index=IDX)
BOO = pd.Series([True, False, True], index=IDX)

DATE_PARTS = ("year", "month", "day", "days_in_month", "day_of_year", "day_of_week", "week_of_year", "hour",
              "minute", "second", "is_leap_year", "month_name", "day_name", "millisecond")
TEXT_ONE = ("len", "trim", "proper", "title", "casefold", "swapcase", "isalnum", "isalpha", "isdigit", "isspace",
            "islower", "isupper", "istitle", "isnumeric", "isdecimal", "upper", "lower", "str", "isblank",
            "isnumber")
OWN_ARGS = {
    "log": "N2", "mod": "N2", "power": "N2", "round": "N1", "trunc": "N1", "quotient": "N2",
    "replace_empty_num": "N0", "value": "V", "float": "V", "sum": "NN", "product": "NN", "nansum": "NN",
    "nanprod": "NN", "iseven": "I", "isodd": "I", "gcd": "II", "lcm": "II", "char": "C", "unichar": "C",
    "left": "T2", "mid": ("T", 1, 2), "find": ("b", "T"), "find2": ("b", "T"), "search": ("b", "T"),
    "search2": ("b", "T"), "exact": ("T", "Cd"), "slice": ("T", 0, 2, 1), "slice_repl": ("T", 0, 1, "z"),
    "rept": "T2", "rjust": ("T", 5, "*"), "ljust": ("T", 5, "*"), "zfill": ("T", 5),
    "pad": ("T", 5, "left", "*"), "contains": ("T", "b"), "countt": ("T", "b"), "startswith": ("T", "a"),
    "endswith": ("T", "c"), "ltrim": ("T", "a"), "rtrim": ("T", "c"), "replace2": ("T", "a", "b"),
    "substitute2": ("T", "a", "b"), "text": ("T",), "textjoin2": ("T", "-", "T"), "textconcat": ("T", "T"),
    "concat": ("T", "-", "T"), "concatenate": ("T", "T"), "if": ("B", "T", "no"), "and": "BB", "or": "BB",
    "xor": "BB", "not": "B", "ifna": ("N", 0), "islogical": "B", "is_nth_element": ("I", 2),
    "date": ("Y", "I", "I"), "time": "III", "edate_m": ("D", 1), "edate_y": ("D", 1), "edate_d": ("D", 1),
    "days": "DD",
}
# The Parts' result kinds: "series" keeps the column's index, "array" is an
# array of the array module, "scalar" one value for every row.
ARRAY = {"int", "int2", "value", "float", "isnumber", "sum", "product", "nansum", "nanprod", "replace_empty_num",
         "create_indices", "str", "char", "unichar", "if"}
SCALAR = {"pi", "islogical", "na", "true", "false", "now", "today"}


def _spec(short):
    if short in OWN_ARGS:
        code = OWN_ARGS[short]
        return tuple({"N2": ("N", 2), "N1": ("N", 1), "N0": ("N", 0), "T2": ("T", 2)}.get(code, code))
    if short in DATE_PARTS:
        return ("D",)
    if short in TEXT_ONE:
        return ("T",)
    n = len(inspect.signature(getattr(T, f"qvn_{short}_fast")).parameters) - 2
    if short.startswith("is_"):
        return ("N", "N")
    return ("N",) * n


FAST = [k[4:-5] for k in METHODS if k.endswith("_fast")]


def _columns(engine):
    cols = {"T": TXT, "N": NUM, "I": INT, "D": DTS, "B": BOO, "V": TXT.map(lambda s: "1.5"), "C": INT + 60,
            "Y": INT + 2017}
    if engine == "DASK":
        dd = pytest.importorskip("dask.dataframe")
        cols = {k: dd.from_pandas(v, npartitions=2) for k, v in cols.items()}
    return cols


def test_every_column_form_is_in_the_kind_table():
    assert len(FAST) == 147
    assert ARRAY | SCALAR <= set(FAST)


@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
@pytest.mark.parametrize("short", FAST)
def test_column_form_result_kind(short, engine):
    cols = _columns(engine)
    args = [cols.get(a, a) if isinstance(a, str) else a for a in _spec(short)]
    got = getattr(T, f"qvn_{short}_fast")(engine, 3, *args)
    if short in SCALAR:
        assert not isinstance(got, (pd.Series, np.ndarray)) and not hasattr(got, "compute")
    elif short in ARRAY:
        assert type(got) is np.ndarray
        assert got.shape == ((3, 1) if short == "create_indices" else (3,))
    else:
        if engine == "DASK":
            assert type(got).__module__.startswith("dask")
            got = got.compute()
        assert isinstance(got, pd.Series)
        assert got.index.tolist() == IDX


CATEGORY = {row[1].lower(): row[0] for row in T.arr_fn}
# Forms that hand their arguments to their operation as they come.
UNCONVERTED = {"exact", "is_equal", "is_unequal", "is_lt_or_eq", "is_gt_or_eq", "is_greater_than", "is_less_than",
               "if", "and", "or", "xor", "not", "is_nth_element", "trim", "str", "char", "unichar", "isblank",
               "concat", "textjoin2", "textconcat", "concatenate", "islogical"}


@pytest.mark.parametrize("short", [s for s in FAST if s not in SCALAR])
def test_column_form_of_constants(short):
    """Forms that take their arguments through get_column broadcast a constant
    into a column of row_count rows indexed from 0; the others give one
    value."""
    consts = {"T": "ab c", "N": 0.5, "I": 3, "D": "2020-01-31 00:00:00", "B": True, "V": "1.5", "C": 65, "Y": 2020}
    args = [consts.get(a, a) if isinstance(a, str) else a for a in _spec(short)]
    got = getattr(T, f"qvn_{short}_fast")("PANDAS", 4, *args)
    if short in {"sum", "product", "nansum", "nanprod"}:
        assert type(got) is np.ndarray and got.shape == (4,)
    elif short == "create_indices":
        assert got.shape == (4, 1)
    elif short not in UNCONVERTED and (CATEGORY[short] in ("TEXT", "DATETIME") or short == "ifna"):
        assert isinstance(got, pd.Series) and got.index.tolist() == [0, 1, 2, 3]
    else:
        assert not isinstance(got, pd.Series) and np.ndim(got) == 0


# ------------------------------------------------ declared text results

class _Named:
    def __init__(self, out):
        self.out = out

    def strftime(self, fmt):
        return self.out


@pytest.mark.parametrize("name", ["qvn_month_name", "qvn_day_name"])
@pytest.mark.parametrize("out,tname", [(5, "int"), (np.str_("May"), "numpy.str_"), (b"May", "bytes")])
def test_text_result_is_checked(name, out, tname, monkeypatch):
    import dateutil.parser

    # The second attempt hands back the same object, so its result check is
    # what reaches the caller.
    value = _Named(out)
    monkeypatch.setattr(dateutil.parser, "parse", lambda t: value)
    with pytest.raises(TypeError) as err:
        getattr(T, name)(value)
    assert str(err.value) == f"Expected unicode, got {tname}"


@pytest.mark.parametrize("name", ["qvn_month_name", "qvn_day_name"])
def test_text_result_may_be_none(name):
    assert getattr(T, name)(_Named(None)) is None


@pytest.mark.parametrize("engine,row_count,refused,expected,got", [
    (None, 2, "engine", "str", "NoneType"),
    (b"PANDAS", 2, "engine", "str", "bytes"),
    ("PANDAS", "2", "row_count", "int", "str"),
    ("PANDAS", 2.5, "row_count", "a whole number", "float"),
    ("PANDAS", None, "row_count", "int", "NoneType"),
])
def test_a_column_form_refuses_an_engine_or_row_count_of_another_kind(engine, row_count, refused, expected, got):
    with pytest.raises(TypeError) as err:
        T.qvn_sum_fast(engine, row_count, 1.0)
    assert str(err.value) == f"Argument '{refused}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("rows", [3, np.int64(3), np.float64(3.0), 3.0, Decimal("3"), Fraction(6, 2)])
def test_a_column_form_takes_every_kind_of_whole_row_count(rows):
    got = T.qvn_sum_fast(np.str_("PANDAS"), rows, 1.0, 2.0)
    assert list(got) == [3.0, 3.0, 3.0]
    assert list(T.get_column(pd, rows, "float", 1.0)) == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("length", ["3", None, 3.5])
def test_get_column_refuses_a_length_that_is_no_whole_number(length):
    with pytest.raises(TypeError, match="Argument 'length' has incorrect type"):
        T.get_column(pd, length, "float", 1.0)
