"""User-defined formula functions, custom code steps and custom SQL steps."""
import base64

import pandas as pd
import pytest

from quorvanecore.steps import StepParam as P, StepType as T


def udf_first_letter(x):
    return str(x)[:1].upper()


class Shape:
    sides = 4


def add_total(df):
    df["total"] = df["age"] + df["score"].fillna(0)
    return df


def test_register_keeps_source_texts_in_order_duplicates_included(pipe):
    pipe.register_udf_code(udf_first_letter)
    pipe.register_udf_code(udf_first_letter)
    pipe.register_udf_code(plus_two)
    import inspect

    codes = pipe.get_registered_udf_code_list()
    assert codes is pipe._arr_non_gui_udf_code
    assert codes == [inspect.getsource(udf_first_letter)] * 2 + [inspect.getsource(plus_two)]


def outside_decorator(fn):
    return fn


@outside_decorator
def udf_decorated(x):
    return x


def udf_with_outside_default(x, factor=len("ab")):
    return x * factor


def udf_with_unknown_default(x, factor=Shape.sides):
    return x * factor


def plus_two(x):
    return x + 2


def udf_own_decorator(x):
    return x


class Helpers:
    @staticmethod
    def udf_half(x):
        return x / 2


def nested():
    def udf_double(x):
        return x * 2

    return udf_double


square = lambda x: x * x  # noqa: E731


class Tools:
    def udf_triple(self, x):
        return x * 3

    @classmethod
    def udf_quadruple(cls, x):
        return x * 4


def udf_MiXed(x):  # noqa: N802
    return x


def UDF_LOUD(x):  # noqa: N802
    return x


@pytest.mark.parametrize("udf, why", [
    (square, "a lambda has no definition of its own"),
    (lambda x: x, "a lambda has no definition of its own"),
    (udf_decorated, "(NameError: name 'outside_decorator' is not defined)"),
    (udf_with_unknown_default, "(NameError: name 'Shape' is not defined)"),
    (Shape, "a class is not a function a formula can call"),
    (Tools().udf_triple, "a bound method takes its object as first argument, which a formula cannot pass"),
    (Tools.udf_quadruple, "a bound method takes its object as first argument"),
    (udf_MiXed, "no formula can reach a function named 'udf_MiXed': a formula's UDF_... call reaches the function "
                "whose name is udf_ followed by lower-case letters, digits and '_'"),
    (UDF_LOUD, "no formula can reach a function named 'UDF_LOUD'"),
], ids=["lambda", "inline lambda", "outside decorator", "outside default", "class", "bound method", "class method",
        "mixed case", "upper case"])
def test_register_refuses_what_formulas_could_never_define(pipe, frame, udf, why):
    pipe.register_udf_code(udf_first_letter)
    pipe.run_formula("initial", "UDF_FIRST_LETTER(col[name])")
    with pytest.raises(AttributeError) as e:
        pipe.register_udf_code(udf)
    assert str(e.value).startswith("The passed function cannot be used in formulas: ")
    assert why in str(e.value)
    assert pipe.get_registered_udf_code_list() == [__import__("inspect").getsource(udf_first_letter)]
    # later formulas, and the replay of the earlier one, still work
    pipe.run_formula("again", "UDF_FIRST_LETTER(col[city])")
    pipe.run_recorded_steps()
    df = pipe.sheetkeeper.sheetbook.df
    assert df["initial"].tolist() == frame["name"].map(udf_first_letter).tolist()
    assert df["again"].tolist() == frame["city"].map(udf_first_letter).tolist()


@pytest.mark.parametrize("udf, formula, want", [
    (udf_first_letter, "UDF_FIRST_LETTER(col[name])", ["A", "B", "C", "D"]),
    (Helpers.udf_half, "UDF_HALF(col[age])", [15.5, 12.5, 23.5, 12.5]),
    (nested(), "UDF_DOUBLE(col[age])", [62, 50, 94, 50]),
    (udf_with_outside_default, "UDF_WITH_OUTSIDE_DEFAULT(col[age])", [62, 50, 94, 50]),
], ids=["top level", "static method", "nested", "default of builtins"])
def test_functions_that_work_keep_registering_and_working(pipe, udf, formula, want):
    pipe.register_udf_code(udf)
    pipe.run_formula("r", formula)
    assert pipe.sheetkeeper.sheetbook.df["r"].tolist() == want


def test_a_function_not_named_udf_still_registers(pipe):
    pipe.register_udf_code(plus_two)
    assert len(pipe.get_registered_udf_code_list()) == 1


def test_a_saved_worksheet_replays_after_a_refused_registration(pc, pipe, frame, tmp_path):
    pipe.register_udf_code(udf_first_letter)
    pipe.run_formula("initial", "UDF_FIRST_LETTER(col[name])")
    with pytest.raises(AttributeError):
        pipe.register_udf_code(square)
    path = str(tmp_path / "w.qvn")
    pipe.save_sheetbook(path, sampling_method="ALL")
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success
    replay = pc.DataPipelineInternal(df=frame.copy())
    for step in m.sheetbook.step_list:
        replay.run_step(step)
    assert replay.get_df_copy()["initial"].tolist() == frame["name"].map(udf_first_letter).tolist()


@pytest.mark.parametrize("value", ["def udf_x(a): return a", 3, None])
def test_register_refuses_what_is_not_callable(pipe, value):
    with pytest.raises(AttributeError) as e:
        pipe.register_udf_code(value)
    assert str(e.value) == "The passed parameter is not a function"
    assert pipe.get_registered_udf_code_list() == []


def test_register_passes_the_inspection_error_on(pipe):
    with pytest.raises(TypeError):
        pipe.register_udf_code(len)
    assert pipe.get_registered_udf_code_list() == []


def test_registered_function_in_a_formula_against_pandas(pipe, frame):
    pipe.register_udf_code(udf_first_letter)
    pipe.run_formula("initial", "UDF_FIRST_LETTER(col[name])")
    assert pipe.sheetkeeper.sheetbook.df["initial"].tolist() == frame["name"].map(udf_first_letter).tolist()


@pytest.mark.parametrize("formula,message", [
    ("__import__('os').system('touch {marker}')", "Accessing private members with __ is not supported"),
    ("UDF_FIRST_LETTER(__import__('os').system('touch {marker}'))",
     "Formulas cannot use a call of anything but a formula function"),
    ("UDF_FIRST_LETTER(col[name]) + getattr(col[name], 'upper')()",
     "Formulas cannot use a call of anything but a formula function"),
])
def test_registered_function_leaves_formulas_checked(pipe, frame, tmp_path, formula, message):
    marker = tmp_path / "ran"
    pipe.register_udf_code(udf_first_letter)
    with pytest.raises(SystemError) as e:
        pipe.run_formula("c", formula.replace("{marker}", str(marker)))
    assert str(e.value).startswith("Error occurred while running step: ")
    assert "RuntimeError: " + message + "\n" in str(e.value)
    assert not marker.exists()
    assert "c" not in pipe.sheetkeeper.sheetbook.df
    assert pipe.sheetkeeper.sheetbook.step_list == []


def test_custom_code_runs_on_the_frame_and_is_recorded(pipe, frame):
    pipe.run_custom_code(add_total)
    got = pipe.sheetkeeper.sheetbook.df
    pd.testing.assert_series_equal(got["total"], frame["age"] + frame["score"].fillna(0), check_names=False)
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    assert step.step_type is T.RUN_CODE
    import inspect

    assert list(step.step_params.items()) == [(P.CODE_BLOCK, inspect.getsource(add_total)),
                                              (P.CODE_BLOCK_IS_ENCODED, False)]


def test_nested_function_keeps_its_indentation(pipe, captured):
    def nested(df):
        return df

    pipe.run_custom_code(nested)
    assert captured[0].step_params[P.CODE_BLOCK].startswith("    def nested(df):\n")


def test_custom_code_in_cloud_worker_mode_travels_as_base64(pc, captured):
    p = pc.DataPipelineInternal()
    steps = []
    p.run_step = steps.append

    def café(df):
        return df  # naïve

    p.run_custom_code(café)
    block = steps[0].step_params[P.CODE_BLOCK]
    import inspect

    assert base64.b64decode(block).decode("utf-8") == inspect.getsource(café)
    assert steps[0].step_params[P.CODE_BLOCK_IS_ENCODED] is True


def test_capture_failures_are_chained(pc, pipe):
    with pytest.raises(AttributeError) as e:
        pipe.run_custom_code("df")
    assert str(e.value) == "Could not capture custom code"
    assert isinstance(e.value.__cause__, AttributeError)
    assert str(e.value.__cause__) == "Parameter passed as custom code is not a function (not callable)"
    # Source nobody can find: from 3.13 "<string>" may name the `-c` text of
    # the process (an xdist worker's), which inspect then reads.
    namespace = {}
    exec(compile("def typed(df):\n    return df\n", "<nowhere>", "exec"), namespace)
    with pytest.raises(AttributeError, match="^Could not capture custom code$") as e:
        pc.DataPipelineInternal._get_custom_function_code(namespace["typed"])
    assert isinstance(e.value.__cause__, OSError)
    assert pipe.sheetkeeper.sheetbook.step_list == []


def test_empty_capture_builds_no_step(pc, pipe, monkeypatch, entries):
    monkeypatch.setattr(pc.DataPipelineInternal, "_get_custom_function_code", staticmethod(lambda f: ""))
    pipe.run_custom_code(add_total)
    assert pipe.sheetkeeper.sheetbook.step_list == [] and entries(pipe) == []


@pytest.mark.parametrize("sql,table", [("select * from t where name = 'é'", "t"), ("", None)])
def test_custom_sql_step(pipe, captured, sql, table):
    pipe.run_custom_sql(sql, table)
    step = captured[0]
    assert step.step_type is T.NODE_RUN_SQL
    assert list(step.step_params) == [P.CODE_BLOCK, P.TABLE_NAME]
    assert step.step_params[P.CODE_BLOCK] == base64.b64encode(sql.encode("utf-8")).decode("ascii")
    assert step.step_params[P.TABLE_NAME] is table


def test_custom_sql_in_local_mode_is_a_step_error(pipe):
    with pytest.raises(SystemError, match="^Error occurred while running step: "):
        pipe.run_custom_sql("select 1", "t")
    assert pipe.sheetkeeper.sheetbook.step_list == []


@pytest.mark.parametrize("sql,error", [(None, AttributeError), ("\ud800", UnicodeEncodeError)])
def test_custom_sql_that_cannot_be_encoded(pipe, captured, sql, error):
    with pytest.raises(error):
        pipe.run_custom_sql(sql, "t")
    assert captured == []


@pytest.mark.parametrize("sql,table,arg", [(b"select 1", "t", "custom_sql"), ("select 1", 5, "sql_table_name")])
def test_custom_sql_refuses_values_that_are_no_text(pipe, captured, sql, table, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        pipe.run_custom_sql(sql, table)
    assert captured == []
