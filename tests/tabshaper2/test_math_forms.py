"""Every math formula with both forms: the whole-column result equals the
per-row result row by row (values and missing values), on pandas and on Dask,
except where the two forms differ on purpose: those rows are listed in a table
of expected differences, each with its rule, and there the per-row result must
be what the rule says.

The per-row side is computed the way a formula runs row by row: the frame's
row-wise apply hands each call the cells of one row."""
import math
import struct

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C

NAN = float("nan")

# Columns the cases draw on; every one holds a missing value where the
# formula's per-row form accepts one.
DATA = {
    "x": [-2.5, -1.0, -0.5, 0.0, 0.3, 0.5, 1.5, 2.5, 2.675, 3.7, 27.0, 64.0, 662.55, -1234.5, NAN],
    "y": [1.5, -2.0, 0.25, 3.0, -0.5, 2.0, 1.0, -4.0, 7.5, 0.75, 2.0, 3.0, -1.5, 9.0, NAN],
    "nz": [-2.5, -1.0, -0.5, 0.1, 0.3, 0.5, 1.5, 2.5, 2.675, 3.7, 27.0, 64.0, 662.55, -1234.5, NAN],
    "unit": [-1.0, -0.9, -0.5, 0.0, 0.1, 0.5, 0.9, 1.0, -0.25, 0.75, 0.3, -0.3, 0.6, -0.6, NAN],
    "open": [-0.99, -0.9, -0.5, 0.0, 0.1, 0.5, 0.9, 0.99, -0.25, 0.75, 0.3, -0.3, 0.6, -0.6, NAN],
    "pos": [0.001, 0.5, 1.0, 2.0, 8.0, 10.0, 100.0, 1000.0, 1e6, 3.3, 7.0, 1e-8, 42.0, 1e300, NAN],
    "ge1": [1.0, 1.5, 2.0, 10.0, 100.0, 1e6, 3.0, 4.5, 1.0001, 7.0, 50.0, 2.5, 1e10, 1e-0, NAN],
    "base": [2.0, 1.5, 0.5, 10.0, 100.0, 3.0, 3.0, 4.5, 1.0001, 7.0, 50.0, 2.5, 1e10, 0.1, NAN],
    "small": [-20.5, -7.0, -0.5, 0.0, 0.3, 0.5, 1.5, 2.5, 2.675, 3.7, 27.0, 64.0, 66.55, -123.5, NAN],
    "i": [-7, -3, -1, 0, 1, 2, 3, 4, 5, 6, 7, 12, 18, 1250, 1350],
    "j": [2, 3, -4, 5, 6, -7, 8, 9, 3, 4, 5, 18, 12, 100, -100],
    "txt": ["1.5", " 42 ", "-3", "1e3", None, "0.1", "+7", "2.", ".5", "1_000", "inf", "-0", "6.02e23", NAN, "12"],
    "mixed": ["12", "1,234.5", "-1e5", "1e+20", "abc", "", None, "nan", "١٢", "²", "é1", "3.5", NAN, "12a", "-"],
    "big": [1e15, 9999999999999998.0, 1e16, -1e16, 1e-5, 0.0001, -0.0, 1.5, float("inf"), -2.5, 3.0, 1e20, 7.0, 0.5, NAN],
    "inf": [1.0, NAN, float("inf"), float("-inf"), 0.0, -2.5, 3.0, NAN, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, NAN],
    "zero": [2.0, 0.0, -3.0, 0.0, 1.5, -0.0, 4.0, 0.5, 0.0, -2.0, 1.0, 0.0, 3.0, 0.0, 0.0],
}
N = len(DATA["x"])

# numpy warns about the values its element-wise rules turn into NaN or infinity.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# (formula, arguments): a text names a column of DATA, anything else is a
# constant written in the formula.
CASES = [
    ("abs", ["x"]), ("abs", ["i"]),
    ("acos", ["unit"]), ("asin", ["unit"]), ("atan", ["x"]), ("cos", ["x"]),
    ("cot", ["nz"]), ("acot", ["x"]), ("degrees", ["x"]), ("radians", ["x"]), ("radians", ["i"]),
    ("sinh", ["small"]), ("cosh", ["small"]), ("tanh", ["x"]), ("arcsinh", ["x"]), ("arccosh", ["ge1"]),
    ("arctanh", ["open"]), ("sin", ["x"]), ("tan", ["x"]),
    ("int", ["x"]), ("int", ["i"]), ("int2", ["x"]), ("int2", ["i"]), ("int2", ["inf"]), ("int2", ["big"]),
    ("log", ["pos"]), ("log", ["pos", 2]), ("log", ["pos", "base"]), ("log2", ["pos"]), ("log10", ["pos"]),
    ("mod", ["x", 3]), ("mod", ["i", 3]), ("mod", ["i", -4]), ("mod", ["x", -0.75]),
    ("power", ["x", 2]), ("power", ["i", 3]), ("power", ["pos", 0.5]), ("power", ["j", -1]), ("power", ["nz", -2]), ("power", ["x", 0.5]),
    ("around", ["x"]), ("around", ["i"]), ("around", ["y"]),
    ("round", ["x", 0]), ("round", ["x", 1]), ("round", ["x", 2]), ("round", ["x", -1]), ("round", ["x", -2]),
    ("round", ["i", -1]), ("round", ["i", -2]), ("round", ["i", 2]),
    ("sign", ["x"]), ("sign", ["i"]), ("sqrt", ["pos"]),
    ("trunc", ["x"]), ("trunc", ["x", 2]), ("trunc", ["x", -2]), ("trunc", ["i", 1]), ("trunc", ["pos", 3]),
    ("pi", []),
    ("product", ["x", "y", 2]), ("product", ["i", "j"]), ("product", [3]), ("product", []),
    ("quotient", ["x", 2]), ("quotient", ["i", 2]), ("quotient", ["i", -3]), ("quotient", ["x", 0.75]),
    ("sqrtpi", ["pos"]), ("ceiling2", ["x"]), ("floor2", ["x"]), ("exp", ["small"]), ("ln", ["pos"]),
    ("iseven", ["i"]), ("iseven", ["x"]), ("isodd", ["i"]), ("isodd", ["x"]),
    ("value", ["txt"]), ("float", ["txt"]),
    ("isnumber", ["mixed"]), ("isnumber", ["big"]), ("isnumber", ["i"]), ("isnumber", ["x"]),
    ("sum", ["x", "y", 10]), ("sum", ["i", "j"]), ("sum", ["x"]), ("sum", []), ("sum", [2, 2.5]),
    ("nansum", ["x", "y", NAN]), ("nansum", ["i", 1]), ("nanprod", ["x", "y", 2]), ("nanprod", ["inf", "y"]),
    ("cbrt", ["x"]), ("cbrt", ["i"]), ("square", ["x"]), ("square", ["i"]), ("negative", ["x"]), ("negative", ["i"]),
    ("replace_empty_num", ["inf", 5]), ("replace_empty_num", ["x", -1.5]), ("replace_empty_num", ["i", 0]),
    ("fix", ["x"]), ("fix", ["i"]), ("fix", ["inf"]), ("ceiling2", ["inf"]), ("floor2", ["inf"]), ("int", ["inf"]),
    ("subtract", ["x", "y"]), ("subtract", ["i", "j"]), ("multiply", ["x", "y"]), ("multiply", ["i", "j"]),
    ("divide", ["x", "y"]), ("divide", ["i", "j"]),
    ("gcd", ["i", "j"]), ("lcm", ["i", "j"]),
    ("add", ["x", "y"]), ("add", ["i", "j"]), ("remainder", ["x", "y"]), ("remainder", ["i", "j"]),
    ("hypot", ["x", "y"]), ("hypot", ["i", "j"]),
    ("heaviside", ["x", "y"]), ("heaviside", ["i", 0.5]),
    ("create_indices", []),
    # Outside a function's domain, and zero divisors.
    ("log", ["x"]), ("ln", ["x"]), ("sqrt", ["x"]), ("log10", ["x"]), ("acos", ["x"]), ("arccosh", ["x"]),
    ("divide", ["x", "zero"]), ("remainder", ["x", "zero"]), ("mod", ["x", 0]), ("quotient", ["x", 0.0]),
]


class Raised:
    """A per-row call that failed, by the kind of its error."""

    def __init__(self, kind):
        self.kind = kind

    def __eq__(self, other):
        return isinstance(other, Raised) and self.kind is other.kind

    def __repr__(self):
        return f"Raised({self.kind.__name__})"


class Box:
    def __init__(self, value):
        self.value = value


def _finite(v):
    return isinstance(v, (int, float)) and math.isfinite(v)


def _no_integer(v):
    """What the interpreter's integer conversion does with a missing or
    infinite cell."""
    if v is None:
        return Raised(TypeError)
    return Raised(ValueError if math.isnan(v) else OverflowError)


THIRD = 0.3333333333333333
INTEGER_PART = ("per row the interpreter's integer conversion (or the math facility's ceil, floor or trunc) "
                "refuses NaN and infinities; the whole-column form keeps them")
# Kinds of numbers: where per row these give an integer, the whole-column
# form may give a float, by the rule shown.
INTEGER_KINDS = {
    ("int", "int2", "ceiling2", "floor2", "fix", "sign"):
        "per row the integer conversions (and the 1, 0 and -1 of SIGN) give integers; per column the array "
        "module's element-wise functions keep a float column float",
    ("sum", "product", "nansum", "nanprod"):
        "per row sums and products start from the integers 0 and 1 and stay integers for integer values; "
        "per column numpy reduces in floats",
    ("subtract", "multiply", "add", "remainder", "heaviside"):
        "per row the interpreter's arithmetic keeps integers (HEAVISIDE gives the integers 0 and 1); per column "
        "the pair forms compute with the float dtype",
    ("replace_empty_num",):
        "per row the replacement comes back as it was passed; per column it fills a float column",
}
INTEGERS_PER_ROW = {name for names in INTEGER_KINDS for name in names}
DOMAIN = ("per row a value outside the function's domain fails with the math facility's error; per column "
          "numpy gives NaN or an infinity for that row")
ZERO_DIVISOR = ("per row a zero divisor fails with the interpreter's zero-division error; per column numpy gives "
                "an infinity, NaN or 0 for that row")
# formula: (rule, rows it covers, the per-row result it gives there); the
# rows are told by their cells, in argument order.
STATED = {
    "log": (DOMAIN, lambda x, *b: x <= 0, lambda x, *b: Raised(ValueError)),
    "ln": (DOMAIN, lambda x: x <= 0, lambda x: Raised(ValueError)),
    "log10": (DOMAIN, lambda x: x <= 0, lambda x: Raised(ValueError)),
    "sqrt": (DOMAIN, lambda x: x < 0, lambda x: Raised(ValueError)),
    "acos": (DOMAIN, lambda x: abs(x) > 1, lambda x: Raised(ValueError)),
    "arccosh": (DOMAIN, lambda x: x < 1, lambda x: Raised(ValueError)),
    **{f: (ZERO_DIVISOR, lambda n, d: d == 0, lambda n, d: Raised(ZeroDivisionError))
       for f in ("divide", "remainder", "mod", "quotient")},
    "int": (INTEGER_PART, lambda x: not _finite(x), _no_integer),
    "int2": (INTEGER_PART, lambda x: not _finite(x), _no_integer),
    "ceiling2": (INTEGER_PART, lambda x: not _finite(x), _no_integer),
    "floor2": (INTEGER_PART, lambda x: not _finite(x), _no_integer),
    "fix": (INTEGER_PART, lambda x: not _finite(x), _no_integer),
    "sign": ("per row NaN is neither above nor below 0 and gives the integer 0; the whole-column sign keeps NaN",
             lambda x: x != x, lambda x: 0),
    "cbrt": ("per row the root is a power with the float nearest one third (64 gives 3.9999999999999996); "
             "the whole-column form takes the true cube root",
             lambda x: _finite(x), lambda x: -(abs(x) ** THIRD) if x < 0 else x ** THIRD),
    "power": ("per row a negative base to a fractional power is the interpreter's complex number; "
              "the whole-column form gives NaN",
              lambda n, p: n < 0 and p != int(p), lambda n, p: complex(n) ** p),
    "value": ("per row the text must be a text: a missing cell fails the text check (NaN, NA) or float() (None); "
              "the whole-column form gives NaN", lambda t: not isinstance(t, str),
              lambda t: Raised(TypeError)),
    "float": ("per row the text must be a text: a missing cell fails the text check (NaN, NA) or float() (None); "
              "the whole-column form gives NaN", lambda t: not isinstance(t, str),
              lambda t: Raised(TypeError)),
    "create_indices": ("the per-row form has no row to number and gives 0 for every row; the whole-column form "
                       "numbers the rows from 0", lambda: True, lambda: 0),
}


def _case_id(case):
    name, args = case
    return f"{name}({','.join(map(str, args))})"


def _ids(cases):
    return [_case_id(c.values if hasattr(c, "values") else c) for c in cases]


def _frame(args):
    cols = sorted({a for a in args if isinstance(a, str)})
    return pd.DataFrame({c: DATA[c] for c in cols}, index=range(100, 100 + N)), cols


def _per_row(frame, name, args, engine):
    # The method is looked up on the class inside the row function, as
    # generated formula code does, so Dask can name the task.
    # Each result travels in a box, so pandas does not turn the column of
    # results into one kind (a complex result would make every row complex).
    def row_value(row):
        try:
            return Box(getattr(C, f"qvn_{name}")(*_cells(row, args)))
        except Exception as e:  # noqa: BLE001 - the kind of error is the result
            return Box(Raised(type(e)))

    if engine == "DASK":
        boxes = frame.apply(row_value, axis=1, meta=(None, "object")).compute().tolist()
    elif frame.shape[1] == 0:
        boxes = [row_value(None) for _ in range(N)]
    else:
        boxes = frame.apply(row_value, axis=1).tolist()
    return [b.value for b in boxes]


def _cells(row, args):
    return [row[a] if isinstance(a, str) else a for a in args]


def _whole_column(frame, name, args, engine):
    fast = getattr(C, f"qvn_{name}_fast")
    got = fast(engine, N, *[frame[a] if isinstance(a, str) else a for a in args])
    if hasattr(got, "compute"):
        got = got.compute()
    got = np.asarray(got)
    if got.ndim == 0:
        got = np.full(N, got.item(), dtype=object)
    return got.reshape(-1).tolist()


# Where the column form computes with numpy's routines (chosen by the CPU)
# and the per-row form with the interpreter's math library, the two may
# round the last bits differently: by at most these units in the last
# place, as docs/steps-and-formulas.md lists them. Every other formula
# agrees exactly.
ULPS = {"tanh": 3, "hypot": 1, "square": 1,
        # numpy's AVX-512 routines (from one ulp of the exact value).
        **dict.fromkeys(["acos", "asin", "atan", "cos", "cot", "acot", "sin", "tan", "sinh", "cosh", "arcsinh",
                         "arccosh", "arctanh", "log", "log2", "log10", "exp", "ln", "sqrtpi", "power"], 2)}


def _ulps_apart(a, b):
    def ordered(x):
        i = struct.unpack("<q", struct.pack("<d", x))[0]
        return i if i >= 0 else -(i & 0x7FFF_FFFF_FFFF_FFFF)
    return abs(ordered(a) - ordered(b))


def _number(v):
    return type(v) in (int, float) and not _missing(v)


def _same_kind(name, col_value, row_value):
    if type(row_value) is type(col_value):
        return True
    return type(row_value) is int and type(col_value) is float and name in INTEGERS_PER_ROW


def _missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def _same(col_value, row_value, ulps=0):
    if isinstance(row_value, Raised) or isinstance(col_value, Raised):
        return False
    if isinstance(row_value, complex) or isinstance(col_value, complex):
        return row_value == col_value
    if _missing(row_value) or _missing(col_value):
        return _missing(row_value) and _missing(col_value)
    if isinstance(row_value, bool) or isinstance(col_value, bool):
        return bool(row_value) == bool(col_value)
    if isinstance(row_value, int) and isinstance(col_value, int):
        return row_value == col_value
    a, b = float(col_value), float(row_value)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return a == b or _ulps_apart(a, b) <= ulps


@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
@pytest.mark.parametrize("name,args", CASES, ids=_ids(CASES))
def test_whole_column_equals_per_row(engine, name, args):
    frame, cols = _frame(args)
    if engine == "DASK":
        frame = dd.from_pandas(frame, npartitions=3) if cols else frame
    by_row = _per_row(frame, name, args, engine if cols else "PANDAS")
    by_col = _whole_column(frame, name, args, engine)
    assert len(by_col) == len(by_row) == N
    _, covers, stated = STATED.get(name, (None, lambda *c: False, None))
    bad = []
    for i, (c, r) in enumerate(zip(by_col, by_row)):
        cells = [DATA[a][i] if isinstance(a, str) else a for a in args]
        want = stated(*cells) if covers(*cells) else c
        if not _same(want, r, 0 if covers(*cells) else ULPS.get(name, 0)) and want != r:
            bad.append((i, c, r))
        elif not covers(*cells) and _number(c) and _number(r) and not _same_kind(name, c, r):
            bad.append((i, type(c).__name__, type(r).__name__))
    assert not bad, f"rows where the forms differ unexpectedly (row, column form, per-row form): {bad}"


def test_every_stated_difference_shows_in_the_table():
    # Each rule covers some row of a case, and there the per-row form's
    # result really differs from the whole-column form's.
    for name, (_, covers, stated) in STATED.items():
        hits = []
        for case_name, args in CASES:
            if case_name != name:
                continue
            frame, _ = _frame(args)
            by_col = _whole_column(frame, name, args, "PANDAS")
            for i, c in enumerate(by_col):
                cells = [DATA[a][i] if isinstance(a, str) else a for a in args]
                if covers(*cells) and not _same(c, stated(*cells)):
                    hits.append(i)
        assert hits, name


def test_every_formula_with_both_forms_is_in_the_table():
    math_rows = [row[1].lower() for row in C.arr_fn if row[0] == "MATH"]
    both = {n for n in math_rows if hasattr(C, f"qvn_{n}_fast")}
    covered = {(c.values if hasattr(c, "values") else c)[0] for c in CASES}
    assert len(math_rows) == 71 and len(both) == 60
    assert both == covered


def _ulps32(a, b):
    def ordered(x):
        i = int(np.float32(x).view(np.int32))
        return i if i >= 0 else -(i & 0x7FFF_FFFF)
    return abs(ordered(a) - ordered(b))


# A float32 column is computed in float32 by numpy's float32 routines, which
# it picks by the CPU: each value lies within 4 float32 ulps of the per-row
# value rounded to float32, on any CPU.
FLOAT32 = {"sin": (-1e4, 1e4), "cos": (-1e4, 1e4), "exp": (-80, 80), "ln": (1e-30, 1e30), "log": (1e-30, 1e30),
           "tanh": (-10, 10)}


@pytest.mark.parametrize("name", FLOAT32)
def test_float32_column_lies_within_4_float32_ulps_of_the_per_row_value(name):
    low, high = FLOAT32[name]
    rng = np.random.default_rng(119)
    values = rng.uniform(low, high, 5000) if low < 0 else 10 ** rng.uniform(np.log10(low), np.log10(high), 5000)
    col = pd.Series(values.astype(np.float32))
    got = np.asarray(getattr(C, f"qvn_{name}_fast")("PANDAS", len(col), col))
    assert got.dtype == np.float32
    per_row = getattr(C, f"qvn_{name}")
    far = [(v, g, per_row(float(v))) for v, g in zip(col, got) if _ulps32(g, np.float32(per_row(float(v)))) > 4]
    assert not far, far[:5]


@pytest.mark.parametrize("values,dtype", [
    ([2.7, -2.7, 3.0, -0.5], "int64"),
    # The integer type's ends, exactly.
    ([-2.0**63, 2.0**63 - 1024, 0.0], "int64"),
    ([2.0**63, 2.5], "float64"),
    ([1e20, -1e300, 2.5], "float64"),
    ([float("inf"), 2.5, float("-inf"), -7.9], "float64"),
    ([NAN, 2.5, float("inf")], "float64"),
])
def test_int2_column_gives_every_finite_value(values, dtype):
    """Values the integer type cannot hold (missing, infinite, past its
    range) keep the column float, each value the per-row integer."""
    got = C.qvn_int2_fast("PANDAS", len(values), pd.Series(values))
    assert got.dtype == dtype
    for v, g in zip(values, got.tolist()):
        if math.isfinite(v):
            assert g == C.qvn_int2(v) and type(g) is (int if dtype == "int64" else float)
        else:
            assert g == v or (g != g and v != v)


@pytest.mark.parametrize("values,dtype", [
    # Integer columns: the column is read as float first, so integers past
    # 2**53 lose their last digits and int64's top end turns into 2**63.
    ([2**53 + 1, 1], "int64"),
    ([2**62 + 1, -(2**62) - 1], "int64"),
    ([2**63 - 1, 0], "int64"),
    ([1_700_000_000_123_456_789, 0], "int64"),  # a time in nanoseconds
    ([2**64 - 1, 1], "uint64"),
    ([2**53 + 1, None], "Int64"),
    ([2**53 + 1, None], "int64[pyarrow]"),
    ([10**20 + 1, 3], "object"),
], ids=["int64-2**53+1", "int64-2**62+1", "int64-max", "int64-nanoseconds", "uint64-max", "Int64-missing",
        "pyarrow-int64", "object-bigint"])
@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
def test_int2_column_of_integers_keeps_every_value(values, dtype, engine):
    """INT2 of an integer column: every value is already the per-row
    integer, and the column gives it back unchanged (missing values kept)."""
    col = pd.Series(values, dtype=dtype)
    if engine == "DASK":
        col = dd.from_pandas(col, npartitions=2)
    got = C.qvn_int2_fast(engine, len(values), col)
    if hasattr(got, "compute"):
        got = got.compute()
    wrong = [(v, g) for v, g in zip(values, np.asarray(got).tolist())
             if v is not None and not g == C.qvn_int2(v)]  # int == float compares exactly
    assert not wrong, wrong


@pytest.mark.parametrize("values", [
    # Values where numpy's AVX2 tanh is 3 ulps from the interpreter's.
    [0.5397588113396985, 0.539762120441944, 0.5404992879863713, 0.5485046212962432],
])
def test_tanh_column_within_the_documented_ulps(values):
    """docs/steps-and-formulas.md: TANH's column is up to 3 ulps from the
    per-row form (ULPS above), on whatever CPU numpy picks its routine for."""
    got = np.asarray(C.qvn_tanh_fast("PANDAS", len(values), pd.Series(values))).tolist()
    far = [(v, g, C.qvn_tanh(v), _ulps_apart(g, C.qvn_tanh(v))) for v, g in zip(values, got)
           if _ulps_apart(g, C.qvn_tanh(v)) > ULPS["tanh"]]
    assert not far, far


@pytest.mark.parametrize("name,args,exact", [
    ("square", [pd.Series([2**32, 3037000500], dtype="int64")], True),
    ("square", [pd.Series([2**64 - 1, 3], dtype="uint64")], True),
    ("square", [pd.Series([100, -3], dtype="int8")], True),
    ("abs", [pd.Series([-(2**63), 5], dtype="int64")], True),
    ("negative", [pd.Series([-(2**63), 5], dtype="int64")], True),
    ("negative", [pd.Series([5, 0], dtype="uint64")], True),
    # Stated as numpy's operation on floats (dtype "float"), listed in the
    # docs: the per-row integer rounded to a float past 2**53.
    ("add", [pd.Series([2**53 + 1, 7], dtype="int64"), pd.Series([0, 0], dtype="int64")], False),
    ("subtract", [pd.Series([2**53 + 1, 7], dtype="int64"), pd.Series([0, 0], dtype="int64")], False),
    ("multiply", [pd.Series([2**53 + 1, 3], dtype="int64"), pd.Series([1, 1], dtype="int64")], False),
    ("sum", [pd.Series([2**53 + 1, 3], dtype="int64"), pd.Series([0, 1], dtype="int64")], False),
])
def test_integer_column_forms_agree_with_per_row(name, args, exact):
    """The docs say the two forms differ only in the last digits they list:
    integer columns of SQUARE, ABS and NEGATIVE give the per-row integers,
    never wrapped ones; ADD, SUBTRACT, MULTIPLY and SUM give floats, the
    per-row integers rounded to float64."""
    got = np.asarray(getattr(C, f"qvn_{name}_fast")("PANDAS", len(args[0]), *args)).tolist()
    want = [getattr(C, f"qvn_{name}")(*cells) for cells in zip(*[a.tolist() for a in args])]
    if not exact:
        assert all(type(g) is float for g in got), got
        want = [float(w) for w in want]
    assert [g == w for g, w in zip(got, want)] == [True] * len(want), (got, want)
