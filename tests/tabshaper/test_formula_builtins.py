"""Every formula method of TabshaperC2 gives the same outcome when called
from code whose globals hold no built-ins (as formulas are evaluated)."""
import datetime
import inspect

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2

ROWS = {"qvn_" + r[1].replace(".", "_").lower(): r for r in TabshaperC2.arr_fn}
VALUES = {"Integer": 3, "Decimal": 2.5, "Text": "Ab c", "DateTime": datetime.datetime(2021, 3, 4, 5, 6, 7),
          "Boolean": True}
# Their values change from call to call; only the kind of result is compared.
MOVING = ("qvn_now", "qvn_today", "qvn_rand", "qvn_randbetween", "qvn_randarray")
HELPERS = {"get_column": (pd, 3, "float64", 1.5), "get_column_n": (pd, 3, 2), "get_pdx": ("PANDAS",)}
METHODS = [n for n, v in vars(TabshaperC2).items() if isinstance(v, staticmethod)]


def arguments(name):
    if name in HELPERS:
        return HELPERS[name]
    fast = name.endswith("_fast")
    values = [VALUES.get(p[1], 2) for p in ROWS[name[:-5] if fast else name][6]]
    if not fast:
        return tuple(values)
    # The first argument as a column, the others as plain values.
    return ("PANDAS", 3) + tuple(pd.Series([v] * 3) if i == 0 else v for i, v in enumerate(values))


def outcome(call):
    try:
        return "value", call()
    except Exception as e:  # the error itself is the outcome compared
        return "error", (type(e), str(e))


def same(name, left, right):
    assert left[0] == right[0], (left, right)
    a, b = left[1], right[1]
    if left[0] == "error" or name.startswith(MOVING):
        assert type(a) is type(b) if left[0] == "value" else a == b
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    else:
        assert type(a) is type(b) and (a == b or (a != a and b != b)), (a, b)


def test_the_table_covers_every_formula_method():
    assert len(METHODS) == 357


@pytest.mark.parametrize("name", METHODS)
def test_formula_method_without_builtins(name):
    args = arguments(name)
    direct = outcome(lambda: getattr(TabshaperC2, name)(*args))
    code = compile("TabshaperC2.%s(*args)" % name, "<formula>", "eval")
    for globals_ in ({"__builtins__": {}}, {"__builtins__": {"len": len}}):
        local = {"TabshaperC2": TabshaperC2, "args": args}
        same(name, direct, outcome(lambda: eval(code, globals_, local)))


def test_imports_inside_native_functions_resolve_without_builtins():
    col = pd.Series([-1.5, 2.0, None])
    got = eval("T.qvn_abs_fast('PANDAS', 3, c)", {"__builtins__": {}}, {"T": TabshaperC2, "c": col})
    pd.testing.assert_series_equal(got, col.abs())
    text = pd.Series(["ab", "", None], dtype=object)
    got = eval("T.qvn_len_fast('PANDAS', 3, c)", {"__builtins__": {}}, {"T": TabshaperC2, "c": text})
    pd.testing.assert_series_equal(got, TabshaperC2.qvn_len_fast("PANDAS", 3, text))


def test_errors_from_native_functions_keep_their_type_without_builtins():
    with pytest.raises(TypeError) as direct:
        TabshaperC2.qvn_abs("x")
    with pytest.raises(TypeError) as sandboxed:
        eval("T.qvn_abs('x')", {"__builtins__": {}}, {"T": TabshaperC2})
    assert str(direct.value) == str(sandboxed.value)
