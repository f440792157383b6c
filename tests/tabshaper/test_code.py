import base64
import textwrap

import pandas as pd
import pytest

from quorvanecore import tabshaper
from quorvanecore.tabshaper import TabshaperC


def run(ts, make_step, df, code, encoded=False):
    if encoded:
        code = base64.b64encode(code.encode("utf-8")).decode("ascii")
    return ts.run_step(df, make_step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=encoded))


@pytest.fixture
def df():
    return pd.DataFrame({"a": [3, 1, 2], "g": ["x", "y", "x"]}, index=[5, 6, 7])


def test_indented_and_encoded(ts, make_step, df):
    code = "    def double(df):\n        df = df.copy()\n        df['a'] = df['a'] * 2\n        return df\n"
    for encoded in (False, True):
        out = run(ts, make_step, df, code, encoded)
        pd.testing.assert_frame_equal(out, pd.DataFrame({"a": [6, 2, 4], "g": ["x", "y", "x"]}))
    assert list(df["a"]) == [3, 1, 2]


def test_top_level_names_visible_and_not_leaking(ts, make_step, df):
    code = textwrap.dedent("""
        import math as m_alias
        FACTOR = 10

        def main(df):
            return df.assign(b=[_scale(m_alias.floor(x)) for x in df['a']])

        def _scale(v):
            return v * FACTOR
    """)
    out = run(ts, make_step, df, code)
    assert list(out["b"]) == [30, 10, 20]
    for name in ("m_alias", "FACTOR", "_scale", "main", "__func_registry"):
        assert not hasattr(tabshaper, name)


def test_auxiliary_first_is_called(ts, make_step, df):
    code = "def first(df):\n    return df.head(1)\n\ndef second(df):\n    return df\n"
    assert len(run(ts, make_step, df, code)) == 1
    assert len(run(ts, make_step, df, "def _private(df):\n    return df.tail(2)\n")) == 2


def test_module_names_available(ts, make_step, df):
    code = "def f(df):\n    return pd.DataFrame({'eng': [str(TabshaperC.get_eng(df))], 'y': [datetime(2020, 1, 2).year]})\n"
    out = run(ts, make_step, df, code)
    assert out.to_dict("list") == {"eng": ["PANDAS"], "y": [2020]}


def test_no_function(ts, make_step, df):
    with pytest.raises(AttributeError) as e:
        run(ts, make_step, df, "x = 1\n# def nothing(df):\n")
    assert str(e.value) == ("Could not locate a main function name not starting with underscore (_) e.g.\n"
                            " def some_function(df): \n    return df")


def test_registry_tampering(ts, make_step, df):
    code = "def f(df):\n    return df\n__func_registry.append(f)\n"
    with pytest.raises(SystemError) as e:
        run(ts, make_step, df, code)
    assert str(e.value) == "Could not register function f(). Please try again"


def test_errors_pass_through(ts, make_step, df):
    with pytest.raises(SyntaxError):
        run(ts, make_step, df, "def f(df):\n    return df +\n")
    with pytest.raises(ZeroDivisionError):
        run(ts, make_step, df, "def f(df):\n    return 1 / 0\n")


@pytest.mark.parametrize("body,want", [
    ("return df.groupby(['g', 'a']).sum()", pd.DataFrame({"g": ["x", "x", "y"], "a": [2, 3, 1]})),
    ("return df['a']", pd.DataFrame({"index": [5, 6, 7], "result": [3, 1, 2]})),
    ("return 42", pd.DataFrame({"result": [42]})),
    ("return 'text'", pd.DataFrame({"result": ["text"]})),
    ("return [1, 2]", pd.DataFrame({"result": [[1, 2]]})),
    ("return df.groupby('g').agg({'a': ['sum', 'mean']})",
     pd.DataFrame({"a_sum": [5, 1], "a_mean": [2.5, 1.0]})),
])
def test_result_shaping(ts, make_step, df, body, want):
    out = run(ts, make_step, df, f"def f(df):\n    {body}\n")
    pd.testing.assert_frame_equal(out, want)


def test_tuple_columns(ts, make_step, df, capsys):
    code = ("def f(df):\n    out = pd.DataFrame([[1, 2, 3, 4, 5]])\n"
            "    out.columns = [('price', 'sum'), ('a', ''), ('a', None, 'b'), ('a', '', 'b'), 'id']\n"
            "    return out\n")
    assert list(run(ts, make_step, df, code).columns) == ["price_sum", "a", "ab", "ab", "id"]
    code = "def f(df):\n    out = pd.DataFrame([[1, 2]])\n    out.columns = [('p', 1), 'id']\n    return out\n"
    assert list(run(ts, make_step, df, code).columns) == [("p", 1), "id"]
    assert capsys.readouterr().err.startswith("Could not handle tuple columns.  ")


def test_non_frame_result_refused(ts, make_step, df, capsys):
    code = ("class DataFrameLike:\n    pass\n\ndef f(df):\n    return DataFrameLike()\n")
    with pytest.raises(TypeError, match="not a dataframe"):
        run(ts, make_step, df, code)
    assert "Could not reset index. " in capsys.readouterr().err


def test_chained_assignment_option(ts, make_step, df):
    pd.set_option("mode.chained_assignment", "warn")
    run(ts, make_step, df, "def f(df):\n    return df\n")
    assert pd.get_option("mode.chained_assignment") is None
    pd.set_option("mode.chained_assignment", "warn")


def test_custom_function_code(capsys):
    def sample(df):
        return df

    assert TabshaperC._get_custom_function_code(sample).startswith("    def sample(df):\n")
    assert TabshaperC._get_custom_function_code(5) == "" and capsys.readouterr().out == ""
    assert TabshaperC._get_custom_function_code(len) == ""
    assert capsys.readouterr().out.startswith(
        "Could not capture code, and therefore cannot create a step. Code execution completed as usual. ")


@pytest.mark.parametrize("code,want", [
    ("def f(df):\r\n    return df", "def f(df):\n    return df\n"),
    ("    def f(df):\n        return df\n", "def f(df):\n    return df\n"),
    ("  # no default\n    def f(df):\n        return df\n", "  # no default\ndef f(df):\n    return df\n"),
    ("# def x(df):\ndef x(df):\n    return df\n", "# def x(df):\ndef x(df):\n    return df\n"),
    ("    x = undefined\n    def f(df):\n        return df\n", "    x = undefined\ndef f(df):\n    return df\n"),
    ("    def f(df):\n  return 1  \n", "def f(df):\n  return 1  \n"),
    ("    def f(df):\n  x = '    '\n", "def f(df):\n  x = ''\n"),
    ("", ""),
])
def test_remove_indents(code, want):
    assert TabshaperC.remove_indents(code) == want


def test_remove_indents_arguments():
    with pytest.raises(TypeError, match="code"):
        TabshaperC.remove_indents(b"def f(): pass")
    with pytest.raises(AttributeError, match="splitlines"):
        TabshaperC.remove_indents(None)


def test_commented_def_stays_comment(ts, make_step, df):
    code = "    # def helper(df): not used\n    def f(df):\n        return df.head(2)\n"
    assert len(run(ts, make_step, df, code)) == 2


def test_names_added_to_module_later_are_visible(ts, make_step, df, monkeypatch):
    # Functions of analysed UDF files land in the module namespace; custom
    # code taken after that sees them.
    monkeypatch.setattr(tabshaper, "udf_twice", lambda v: v * 2, raising=False)
    out = run(ts, make_step, df, "def f(df):\n    return df.assign(a=udf_twice(df['a']))\n")
    assert list(out["a"]) == [6, 2, 4]
