"""Step builders: the step each one makes (type, parameters in order, the
arguments themselves, None kept) and what it does to pandas and Dask frames,
against plain pandas."""
import enum
import logging

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import StepParam as P, StepType as T

A, B, C, D = object(), object(), object(), object()  # arguments are stored as the very objects given

SIMPLE = [
    ("delete_columns", (A,), T.DELETE_COLUMNS, [P.COLUMN_LIST]),
    ("rename_column", (A, B), T.RENAME_COLUMN, [P.FROM_COLUMN_NAME, P.TO_COLUMN_NAME]),
    ("rename_columns", (A,), T.RENAME_COLUMNS, [P.COLUMNS_DICT]),
    ("change_column_type", (A, B), T.CHANGE_COLUMN_TYPE, [P.COLUMN_NAME, P.COLUMN_TYPE]),
    ("filter", ("col[age] > 30",), T.RUN_FILTER, [P.FILTER_EXPRESSION]),
    ("one_hot", (A, B), T.ONE_HOT, [P.COLUMN_NAME, P.COLUMN_PREFIX]),
    ("categorical_map", (A, B), T.CATEGORICAL_MAP, [P.COLUMN_NAME, P.COLUMN_SUFFIX]),
    ("split_column", (A, B), T.SPLIT_COLUMN, [P.COLUMN_NAME, P.SPLIT_USING]),
    ("handle_missing", (A, B, C), T.HANDLE_MISSING,
     [P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, P.HANDLE_MISSING_CUSTOM_VALUE]),
    ("sort_column", (A, B), T.SORT, [P.COLUMN_LIST, P.ASCENDING_LIST]),
    ("group_by_column", (A, B), T.GROUP_BY, [P.COLUMN_LIST, P.GROUP_BY_AGG_DICT]),
    ("time_sample", (A, B, C, D), T.TIME_SAMPLE,
     [P.TIME_SAMPLE_DATE_COL, P.TIME_SAMPLE_SUMMARY_COL, P.TIME_SAMPLE_AGG_METHOD, P.TIME_SAMPLE_FREQUENCY]),
    ("update_values", (A, B, C), T.UPDATE_VALUES, [P.COLUMN_NAME, P.OLD_VALUE, P.NEW_VALUE]),
]


@pytest.mark.parametrize("method,args,step_type,keys", SIMPLE, ids=[r[0] for r in SIMPLE])
def test_simple_builder_step(pipe, captured, method, args, step_type, keys):
    assert getattr(pipe, method)(*args) is None
    (step,) = captured
    assert step.step_type is step_type
    assert list(step.step_params) == keys
    assert all(v is a for v, a in zip(step.step_params.values(), args))
    assert step.run_on_node is None


@pytest.mark.parametrize("method,args,step_type,keys", SIMPLE, ids=[r[0] for r in SIMPLE])
def test_simple_builder_by_keyword_and_none(pipe, captured, method, args, step_type, keys):
    import inspect

    names = list(inspect.signature(getattr(pipe, method)).parameters)
    if method == "filter":
        # a filter is text to parse: None is refused at the call
        with pytest.raises(TypeError, match=r"^Argument 'filter_expression' has incorrect type \(expected str, got NoneType\)$"):
            getattr(pipe, method)(**{n: None for n in names})
        return
    getattr(pipe, method)(**{n: None for n in names})
    assert list(captured[0].step_params.items()) == [(k, None) for k in keys]


def test_builders_require_every_argument(pipe):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'to_column_name'"):
        pipe.rename_column("a")


def test_formula_step_holds_the_facades_udf_list(pipe, captured):
    pipe.run_formula("n", "col[age] * 2")
    params = captured[0].step_params
    assert list(params) == [P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.UDF_DEF_CODE_LIST]
    assert params[P.UDF_DEF_CODE_LIST] is pipe._arr_non_gui_udf_code
    assert params[P.UDF_DEF_CODE_LIST] is pipe.get_registered_udf_code_list()


def udf_plus_ten(x):
    return x + 10


def test_function_registered_after_the_step_was_built_runs_with_it(pipe, frame):
    pipe.register_udf_code(udf_plus_ten)
    pipe.run_formula("bumped", "UDF_PLUS_TEN(col[age])")
    step = pipe.sheetkeeper.sheetbook.step_list[-1]
    assert step.step_params[P.UDF_DEF_CODE_LIST] == [pipe.get_registered_udf_code_list()[0]]
    pipe.register_udf_code(udf_plus_ten)
    assert len(step.step_params[P.UDF_DEF_CODE_LIST]) == 2
    assert pipe.sheetkeeper.sheetbook.df["bumped"].tolist() == (frame["age"] + 10).tolist()


# -------------------------------------------------------------- predict

@pytest.mark.parametrize("kwargs,want", [
    (dict(column_names=A, new_column_name=B, model_conf_path=C),
     [(P.COLUMN_LIST, A), (P.NEW_COLUMN_NAME, B), (P.MODEL_CONF_FILE, C)]),
    (dict(problem_type=D, model_conf=C, mlflow_model_uri=B, future_horizon=A, new_column_name="n", column_names=["a"],
          mlflow_tracking_uri="http://t"),
     [(P.COLUMN_LIST, ["a"]), (P.NEW_COLUMN_NAME, "n"), (P.MODEL_FORECAST_HORIZON, A),
      (P.NODE_MODEL_MLFLOW_MODEL_URI, B), (P.NODE_MODEL_MLFLOW_TRACKING_URI, "http://t"), (P.MODEL_CONF, C),
      (P.MODEL_PROBLEM_TYPE, D)]),
    # a tracking address without a model address is dropped
    (dict(column_names=A, new_column_name=B, model_conf_path=C, mlflow_tracking_uri="http://t"),
     [(P.COLUMN_LIST, A), (P.NEW_COLUMN_NAME, B), (P.MODEL_CONF_FILE, C)]),
])
def test_predict_parameters(pipe, captured, kwargs, want):
    pipe.predict(**kwargs)
    step = captured[0]
    assert step.step_type is T.NODE_PREDICT
    assert list(step.step_params.items()) == want
    assert P.NODE_MODEL_CONF_PATH not in step.step_params


@pytest.mark.parametrize("configured", [None, "sqlite:///runs.db"])
def test_predict_tracking_address_defaults_to_the_configuration(pc, pipe, captured, monkeypatch, configured):
    monkeypatch.setattr(type(pc.basesettings_glbl), "mlflow__db_conn_str", property(lambda self: configured))
    pipe.predict(column_names=["a"], new_column_name="n", mlflow_model_uri="models:/m/1")
    assert list(captured[0].step_params.items())[-1] == (P.NODE_MODEL_MLFLOW_TRACKING_URI, configured)


@pytest.mark.parametrize("kwargs,message", [
    (dict(model_conf="{}", column_names=["a"], new_column_name="n"), "Model or mlflow path params are missing"),
    (dict(model_conf_path="m.conf", new_column_name="n"), None),
    (dict(), "Model or mlflow path params are missing"),
])
def test_predict_refused_by_the_step_validation(pipe, captured, kwargs, message):
    with pytest.raises(AssertionError) as e:
        pipe.predict(**kwargs)
    if message:
        assert str(e.value) == message
    assert captured == []


def test_predict_in_local_mode_is_a_step_error(pipe):
    with pytest.raises(SystemError, match="^Error occurred while running step: "):
        pipe.predict(column_names=["age"], new_column_name="p", model_conf_path="m.conf")
    assert pipe.sheetkeeper.sheetbook.step_list == []


# -------------------------------------------------------------- join

S3_JSON = ('{"conn_type": "S3", "aws_region": "us-east-1", "aws_access_key_id": "k", '
           '"aws_secret_access_key": "s", "s3_bucket": "b"}')


def test_predict_and_join_keep_plain_values(pipe, captured):
    pipe.predict(column_names=(c for c in [np.str_("a")]), new_column_name=Col.AGE, future_horizon=np.int64(3),
                 mlflow_model_uri=np.str_("models:/m/1"), mlflow_tracking_uri=Agg.MAX)
    pipe.join(np.str_("a"), Col.CITY, conn_conf_json=S3_JSON, right_sheetbook_name=np.str_("r"),
              join_technique=Agg.MAX, suffix_for_overlap=np.str_("_r"), summary_column=np.True_)
    predict, join = (s.step_params for s in captured)
    assert list(predict.values()) == [["a"], "age", 3, "models:/m/1", "max"]
    assert list(join.values())[1:] == ["r", "a", "city", "max", "_r", True]
    for value in [*predict.values(), *list(join.values())[1:], *predict[P.COLUMN_LIST]]:
        assert type(value) in (str, int, bool, list)


def test_join_step_from_json(pipe, captured, tmp_path):
    pipe.join("a", "b", conn_conf_file=str(tmp_path / "never-read.conn"), conn_conf_json=S3_JSON)
    step = captured[0]
    assert step.step_type is T.JOIN
    assert list(step.step_params.items())[1:] == [
        (P.RIGHT_SHEETBOOK_NAME, None), (P.LEFT_KEY_COLUMN_NAME, "a"), (P.RIGHT_KEY_COLUMN_NAME, "b"),
        (P.JOIN_TECHNIQUE, "Left"), (P.JOIN_SUFFIX_FOR_OVERLAP, "_right"), (P.JOIN_SUMMARY_COLUMN, False)]
    conf = step.step_params[P.CONN_CONF]
    assert type(conf).__name__ == "S3ConnConf" and conf.s3_bucket == "b"


def test_join_reads_the_conn_file(pipe, captured, tmp_path, monkeypatch):
    (tmp_path / "right.conn").write_text(S3_JSON)
    monkeypatch.chdir(tmp_path)
    pipe.join("a", "b", "right.conn", None, "R", "Inner", "_x", True)
    assert [v for k, v in captured[0].step_params.items() if k is not P.CONN_CONF] == ["R", "a", "b", "Inner", "_x",
                                                                                        True]


@pytest.mark.parametrize("conn_file", [None, ""])
def test_join_without_connection(pipe, captured, conn_file):
    with pytest.raises(AssertionError) as e:
        pipe.join("a", "b", conn_conf_file=conn_file)
    assert str(e.value) == "Either conn_conf_json or conn_conf_file must be provided"


def test_join_with_a_missing_file(pipe, captured, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match=r"^load\(conn_conf_file=nowhere.conn could not be located"):
        pipe.join("a", "b", conn_conf_file="nowhere.conn")
    assert captured == []


def test_join_of_another_connection_fails_locally(pipe):
    with pytest.raises(SystemError, match="^Error occurred while running step: "):
        pipe.join("name", "name", conn_conf_json=S3_JSON)


# -------------------------------------------------------------- effects against pandas

WHEN = pd.date_range("2024-01-01", periods=4, freq="12h")

EFFECTS = [
    ("delete_columns", (["city"],), lambda f: f.drop(columns=["city"])),
    ("rename_column", ("age", "years"), lambda f: f.rename(columns={"age": "years"})),
    ("rename_columns", ({"age": "a", "city": "c"},), lambda f: f.rename(columns={"age": "a", "city": "c"})),
    ("change_column_type", ("age", "Decimal"), lambda f: f.assign(age=pd.to_numeric(f["age"]))),
    ("filter", ("col[age] > 26",), lambda f: f[f["age"] > 26]),
    ("sort_column", (["age", "name"], [False, True]),
     lambda f: f.sort_values(by=["age", "name"], ascending=[False, True])),
    ("handle_missing", ("custom", ["city"], "none"), lambda f: f.assign(city=f["city"].fillna("none"))),
    ("update_values", ("city", "Oslo", "Bergen"), lambda f: f.assign(city=f["city"].replace("Oslo", "Bergen"))),
    ("run_formula", ("twice", "col[age] * 2"), lambda f: f.assign(twice=f["age"] * 2)),
    ("split_column", ("name", "n"), lambda f: f.join(f["name"].str.split(pat="n", n=10, expand=True).rename(
        columns={0: "name_1", 1: "name_2", 2: "name_3"}))),
    ("group_by_column", (["city"], {"age": ["sum"]}),
     lambda f: f.groupby(["city"]).agg({"age": ["sum"]}).set_axis(["age_sum"], axis=1).reset_index()),
    ("time_sample", ("when", "age", "sum", "D"),
     lambda f: f.loc[:, ["when", "age"]].resample("D", on="when").agg("sum").reset_index()),
]


def canonical(df, grouped):
    if grouped:
        return df.sort_values(list(df.columns[:1]), ignore_index=True)
    return df.sort_index() if not df.index.is_monotonic_increasing else df


@pytest.mark.parametrize("lazy", [False, True], ids=["pandas", "dask"])
@pytest.mark.parametrize("method,args,reference", EFFECTS, ids=[r[0] for r in EFFECTS])
def test_builder_effect_against_pandas(pc, frame, lazy, method, args, reference):
    frame = frame.assign(when=WHEN)
    given = dd.from_pandas(frame, npartitions=2) if lazy else frame.copy()
    p = pc.DataPipelineInternal(df=given)
    if lazy and method == "time_sample":  # Dask resamples without `on`: the executor's refusal passes on
        with pytest.raises(SystemError, match="unexpected keyword argument 'on'"):
            getattr(p, method)(*args)
        assert p.sheetkeeper.sheetbook.step_list == []
        return
    getattr(p, method)(*args)
    got = p.sheetkeeper.sheetbook.df
    if lazy:
        assert isinstance(got, dd.DataFrame)
        got = got.compute()
    grouped = method in ("group_by_column", "time_sample")
    want = reference(frame.copy())
    if lazy and method == "sort_column":  # Dask sorts within its own index order
        got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    pd.testing.assert_frame_equal(canonical(got, grouped), canonical(want, grouped))
    assert [s.step_type for s in p.sheetkeeper.sheetbook.step_list] == [getattr(T, SIMPLE_TYPES[method])]


SIMPLE_TYPES = {r[0]: r[2].name for r in SIMPLE} | {"run_formula": "RUN_FORMULA"}


def test_one_hot_and_categorical_map_against_pandas(pc, frame):
    p = pc.DataPipelineInternal(df=frame.dropna())
    p.one_hot("city", "c")
    got = p.sheetkeeper.sheetbook.df
    want = pd.get_dummies(frame.dropna()["city"], prefix="c")
    assert sorted(c for c in got.columns if c.startswith("c_")) == sorted(want.columns)
    for col in want.columns:
        assert got[col].astype(bool).tolist() == want[col].tolist()
    p = pc.DataPipelineInternal(df=frame)
    p.categorical_map("name", "code")
    codes = p.sheetkeeper.sheetbook.df["name_code"].tolist()
    assert codes == (pd.factorize(frame["name"])[0] + 1).tolist()


# -------------------------------------------------------------- text kinds

class Tagged(str):
    """A text subclass whose own methods give no text."""

    def replace(self, *a, **k):
        return 5

    def splitlines(self, *a, **k):
        return [b"x"]

    def lower(self, *a, **k):
        return None


TEXT_STEPS = [
    ("rename_column", ("name", "who")),
    ("change_column_type", ("age", "Decimal")),
    ("filter", ("col[age] > 26 and col[city] == 'Oslo'",)),
    ("run_formula", ("twice", "col[age] * 2")),
    ("run_formula", ("shout", "UPPER(col[name])")),
    ("run_formula", ("label", "IF(col[age] > 30, \"old\", \"young\")")),
    ("split_column", ("name", "n")),
    ("update_values", ("city", "Oslo", "Bergen")),
]


@pytest.mark.parametrize("kind", [np.str_, Tagged], ids=["numpy.str_", "str subclass"])
@pytest.mark.parametrize("lazy", [False, True], ids=["pandas", "dask"])
def test_text_subclasses_are_text(pc, frame, kind, lazy):
    def prepared(method, texts):
        pipe = pc.DataPipelineInternal(df=dd.from_pandas(frame, npartitions=2) if lazy else frame.copy())
        getattr(pipe, method)(*texts)
        out = pipe.get_df_copy()
        return out.compute() if lazy else out

    for method, args in TEXT_STEPS:
        pd.testing.assert_frame_equal(prepared(method, [kind(a) for a in args]), prepared(method, args), obj=method)


# -------------------------------------------------------------- refusals in words

def right_frame():
    from quorvanecore.wirebase import InMemoryConnConf

    return InMemoryConnConf(df=pd.DataFrame({"name": ["ann", "cy"], "pet": ["cat", "dog"]}))


@pytest.mark.parametrize("call, words", [
    (lambda p: p.sort_column(["age"], True),
     "The sort directions (ascending, step parameter ASCENDING_LIST) must be a list of booleans, one per sorted "
     "column, such as [True, False]; got bool"),
    (lambda p: p.rename_columns(["age"]),
     "The new column names (columns_dict, step parameter COLUMNS_DICT) must be a dict from current to new names, "
     "such as {'a': 'x'}; got list"),
    (lambda p: p.run_formula("z", ""), "The formula is empty: formula_expression (step parameter FORMULA_EXPRESSION)"),
    (lambda p: p.run_formula("z", " \n "), "The formula is empty"),
    (lambda p: p.join("name", "nope", conn_conf_json=right_frame(), join_technique="full"),
     "join_technique 'full' is not a join kind: pass Left, Right, Inner, Outer or Cross"),
    (lambda p: p.join("name", "name", conn_conf_json=right_frame(), join_technique="semi"),
     "join_technique 'semi' is not a join kind"),
    (lambda p: p.group_by_column(["city"], {"name": ["count"], "age": ["sum", "summ"]}),
     "aggregation 'summ' of column 'age' is not one the frame library knows ('SeriesGroupBy' object has no "
     "attribute 'summ'): pass aggregation names such as ['sum', 'mean', 'min', 'max', 'count']"),
    (lambda p: p.group_by_column(("city",), {"age": ["sum"]}),
     "column ('city',) is missing: a tuple of column names (columns, step parameter COLUMN_LIST) is read as one "
     "name; pass the names as a list, such as ['city']"),
], ids=["sort direction", "rename list", "empty formula", "blank formula", "full join, missing key", "semi join",
        "unknown aggregation", "tuple of group keys"])
def test_a_refused_step_says_what_to_pass(pipe, frame, call, words):
    with pytest.raises(SystemError) as e:
        call(pipe)
    first = str(e.value).splitlines()[0]
    assert first.startswith("Error occurred while running step: ")
    assert words in first
    assert pipe.sheetkeeper.sheetbook.step_list == []
    pd.testing.assert_frame_equal(pipe.get_df_copy(), frame)


@pytest.mark.parametrize("call, named", [
    (lambda p: p.sort_column(["age"], True), "SORT"),
    (lambda p: p.sort_column(["age", "name"], [True]), "SORT"),
    (lambda p: p.rename_columns(["age"]), "RENAME_COLUMNS"),
], ids=["sort direction", "short sort directions", "rename list"])
@pytest.mark.parametrize("logging_off", [False, True])
def test_a_refused_step_that_cannot_be_described_prints_nothing(pipe, call, named, logging_off, capfd):
    # The failure names the step by its type; the describing's fallback line
    # is not written to the console on the way.
    if logging_off:
        logging.disable(logging.CRITICAL)
    try:
        with pytest.raises(SystemError, match=f"^Error occurred while running step: {named} failed \\("):
            call(pipe)
    finally:
        logging.disable(logging.NOTSET)
    assert capfd.readouterr() == ("", "")
    assert pipe.sheetkeeper.sheetbook.step_list == []


@pytest.mark.parametrize("technique", ["left", "Right", "INNER", "outer", "Cross"])
def test_join_takes_every_technique_in_any_letter_case(pipe, frame, technique):
    pipe.join("name", "name", conn_conf_json=right_frame(), join_technique=technique, suffix_for_overlap="_r")
    right = right_frame().df
    how = technique.lower()
    want = (frame.merge(right, how="cross", suffixes=("", "_r")) if how == "cross"
            else frame.merge(right, how=how, on="name", suffixes=("", "_r")))
    pd.testing.assert_frame_equal(pipe.get_df_copy(), want)


# -------------------------------------------------------------- group-by aggregations

@pytest.mark.parametrize("aggregation, shown", [
    ({"age": [np.sum, "max"]}, "<function sum at"),
    ({"age": np.sum}, "<function sum at"),
    ({"age": ["max", len]}, "<built-in function len>"),
    ({"age": [("total", "sum")]}, "('total', 'sum')"),
    ({"age": None}, "None"),
], ids=["function in a list", "function alone", "builtin", "named pair", "None"])
@pytest.mark.parametrize("lazy", [False, True], ids=["pandas", "dask"])
def test_group_by_refuses_an_aggregation_that_is_no_name(pc, frame, tmp_path, aggregation, shown, lazy):
    pipe = pc.DataPipelineInternal(df=dd.from_pandas(frame, npartitions=2) if lazy else frame)
    pipe.rename_column("score", "points")
    with pytest.raises(SystemError) as e:
        pipe.group_by_column(["city"], aggregation)
    first = str(e.value).splitlines()[0]
    assert f"Group-by aggregation {shown}" in first
    assert "of column 'age' is not an aggregation name: pass a list of names such as ['sum', 'max']" in first
    # nothing recorded: the worksheet saves and reopens with the one good step
    assert [s.step_type for s in pipe.sheetkeeper.sheetbook.step_list] == [T.RENAME_COLUMN]
    path = str(tmp_path / "w.qvn")
    pipe.save_sheetbook(path, sampling_method="ALL")
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success
    assert [s.step_type for s in m.sheetbook.step_list] == [T.RENAME_COLUMN]


def test_group_by_reads_a_generator_of_names_once(pc, frame):
    pipe = pc.DataPipelineInternal(df=frame)
    pipe.group_by_column(["city"], {"age": (name for name in ["sum", "max"])})
    want = frame.groupby(["city"]).agg({"age": ["sum", "max"]}).set_axis(["age_sum", "age_max"], axis=1).reset_index()
    pd.testing.assert_frame_equal(pipe.get_df_copy(), want)


class Agg(str, enum.Enum):
    MEAN = "mean"
    MAX = "max"


class Col(str, enum.Enum):
    CITY = "city"
    AGE = "age"


# Group keys and aggregation names of every kind a user hands over, each
# meaning ["city"] and {"age": ["mean", "max"]}.
GROUP_KINDS = {
    "generator": lambda: (["city"], {"age": (n for n in ["mean", "max"])}),
    "iterator": lambda: (iter(["city"]), {"age": iter(["mean", "max"])}),
    "pd.Index": lambda: (pd.Index(["city"]), {"age": pd.Index(["mean", "max"])}),
    "dict keys": lambda: (dict.fromkeys(["city"]).keys(), {"age": dict.fromkeys(["mean", "max"]).keys()}),
    "tuple of names": lambda: (["city"], {"age": ("mean", "max")}),
    "text enum members": lambda: ([Col.CITY], {Col.AGE: [Agg.MEAN, Agg.MAX]}),
    "numpy texts": lambda: (np.array(["city"]), {np.str_("age"): np.array(["mean", "max"])}),
}


def replayed(pc, frame, path):
    """The worksheet file at `path` reopened, and its steps replayed on `frame`."""
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=str(path))).success
    again = pc.DataPipelineInternal(df=frame.copy())
    again.sheetkeeper.sheetbook.step_list = m.sheetbook.step_list
    again.run_recorded_steps()
    return m.sheetbook.step_list, again.get_df_copy()


@pytest.mark.parametrize("kind", GROUP_KINDS)
def test_group_by_keeps_the_names_it_read_and_replays_after_reopening(pc, frame, tmp_path, kind):
    pipe = pc.DataPipelineInternal(df=frame)
    pipe.group_by_column(*GROUP_KINDS[kind]())
    want = frame.groupby(["city"]).agg({"age": ["mean", "max"]}).set_axis(["age_mean", "age_max"], axis=1)
    pd.testing.assert_frame_equal(pipe.get_df_copy(), want.reset_index())
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    params = step.step_params
    assert params[P.COLUMN_LIST] == ["city"] and params[P.GROUP_BY_AGG_DICT] == {"age": ["mean", "max"]}
    assert [type(v) for v in params[P.COLUMN_LIST]] == [str]
    assert [(type(k), [type(n) for n in v]) for k, v in params[P.GROUP_BY_AGG_DICT].items()] == [(str, [str, str])]
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), sampling_method="ALL")
    steps, df = replayed(pc, frame, path)
    assert steps[0].step_params["GROUP_BY_AGG_DICT"] == {"age": ["mean", "max"]}
    pd.testing.assert_frame_equal(df, pipe.get_df_copy())


@pytest.mark.parametrize("call, kept", [
    (lambda p: p.delete_columns(c for c in ["score"]), {P.COLUMN_LIST: ["score"]}),
    (lambda p: p.delete_columns(Col.AGE), {P.COLUMN_LIST: "age"}),
    (lambda p: p.sort_column(pd.Index(["age"]), np.array([False])), {P.COLUMN_LIST: ["age"], P.ASCENDING_LIST: [False]}),
    (lambda p: p.handle_missing(np.str_("custom"), iter(["city"]), Agg.MEAN),
     {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: ["city"], P.HANDLE_MISSING_CUSTOM_VALUE: "mean"}),
    (lambda p: p.rename_columns({np.str_("age"): Agg.MAX}), {P.COLUMNS_DICT: {"age": "max"}}),
    (lambda p: p.update_values("age", np.int64(25), np.float32(26.5)),
     {P.COLUMN_NAME: "age", P.OLD_VALUE: 25, P.NEW_VALUE: 26.5}),
], ids=["generator of columns", "text enum member", "index and array", "iterator and text kinds", "text kinds in a dict",
        "numpy numbers"])
def test_steps_keep_plain_values_that_save_and_replay(pc, frame, tmp_path, call, kept):
    pipe = pc.DataPipelineInternal(df=frame)
    call(pipe)
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    assert step.step_params == kept
    plain = (str, int, float, bool)
    for value in step.step_params.values():
        items = value.items() if isinstance(value, dict) else [value] if not isinstance(value, list) else value
        for item in items:
            assert all(type(v) in plain for v in (item if isinstance(item, tuple) else (item,)))
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), sampling_method="ALL")
    _, df = replayed(pc, frame, path)
    pd.testing.assert_frame_equal(df, pipe.get_df_copy())


@pytest.mark.parametrize("aggregation, name, column", [
    ({"name": ["count"], "age": ["sum", "summ"]}, "summ", "age"),
    ({"age": "s"}, "s", "age"),
], ids=["in a list", "a text"])
@pytest.mark.parametrize("lazy", [False, True], ids=["pandas", "dask"])
def test_an_unknown_aggregation_names_its_column_and_what_to_pass(pc, frame, lazy, aggregation, name, column):
    pipe = pc.DataPipelineInternal(df=dd.from_pandas(frame, npartitions=2) if lazy else frame)
    with pytest.raises(SystemError) as e:
        pipe.group_by_column(["city"], aggregation)
    first = str(e.value).splitlines()[0]
    assert f"failed (aggregation '{name}' of column '{column}' is not one the frame library knows (" in first
    assert first.endswith("): pass aggregation names such as ['sum', 'mean', 'min', 'max', 'count'])")
    assert pipe.sheetkeeper.sheetbook.step_list == []


def test_a_text_aggregation_takes_its_characters_as_names(pc, frame):
    """A text where the list of names belongs: the frame library aggregates
    by the text, its characters name the columns, and assigning the names
    fails with the library's error."""
    from quorvanecore.steps import Step
    from quorvanecore.tabshaper import TabshaperC

    step = Step(T.GROUP_BY, {P.COLUMN_LIST: ["city"], P.GROUP_BY_AGG_DICT: {"age": "sum"}})
    with pytest.raises(ValueError) as e:
        frame.groupby(["city"]).agg({"age": "sum"}).columns = ["age_s", "age_u", "age_m"]
    with pytest.raises(ValueError, match=f"^{e.value}$".replace("(", "\\(").replace(")", "\\)")):
        TabshaperC().run_step(frame, step)
    pipe = pc.DataPipelineInternal(df=frame)
    with pytest.raises(SystemError) as failed:
        pipe.group_by_column(["city"], {"age": "sum"})
    assert str(e.value) in str(failed.value).splitlines()[0]
    assert pipe.sheetkeeper.sheetbook.step_list == []


# time_sample takes one aggregation: a tuple of names is as many as a list,
# and pandas' resample gives columns of two levels for it, which no
# worksheet file saves.
@pytest.mark.parametrize("method", [("sum",), ("sum", "mean")], ids=["one name", "two names"])
def test_time_sample_refuses_a_tuple_of_aggregations_at_the_call(pc, method):
    frame = pd.DataFrame({"day": pd.date_range("2024-01-01", periods=6), "qty": [1.0, 2.0, None, 4.0, 5.0, 6.0]})
    pipe = pc.DataPipelineInternal(df=frame)
    with pytest.raises(TypeError, match="Argument 'summary_method' is a list of values"):
        pipe.time_sample("day", "qty", method, "2D")
    assert pipe.sheetkeeper.sheetbook.step_list == []
    assert pipe.sheetkeeper.sheetbook.activity_log_list == []
    pd.testing.assert_frame_equal(pipe.get_df_copy(), frame)


# One column named by a number (a frame read without a header) is one name,
# as delete_columns(0) and sort_column(0, []) read it, for every technique.
@pytest.mark.parametrize("name", [0, np.int64(0)], ids=["int", "numpy int"])
@pytest.mark.parametrize("technique", ["delete", "custom", "minimum", "average", "maximum"])
def test_handle_missing_reads_one_number_name_as_that_column(pc, technique, name):
    frame = pd.DataFrame({0: [1.0, None, 3.0], 1: [None, 2.0, 3.0]})
    pipe = pc.DataPipelineInternal(df=frame)
    pipe.handle_missing(technique, name, "9")
    want = pc.DataPipelineInternal(df=frame.copy())
    want.handle_missing(technique, [0], "9")
    pd.testing.assert_frame_equal(pipe.get_df_copy(), want.get_df_copy())


# A step that keeps its one column as text (a step made from a dict, a
# worksheet file written before the builder kept a list) fills that column,
# and its name in the activity log and the step list is the column's, not
# its letters.
@pytest.mark.parametrize("technique", ["delete", "custom", "average"])
def test_handle_missing_step_holding_text_is_named_by_its_column(pc, tmp_path, technique):
    from quorvanecore.steps import Step

    frame = pd.DataFrame({"price": [1.0, None, 3.0], "p": [None, 1.0, 2.0]})
    pipe = pc.DataPipelineInternal(df=frame)
    result = pipe.sheetkeeper.run_step(Step(T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: technique,
                                                               P.COLUMN_LIST: "price",
                                                               P.HANDLE_MISSING_CUSTOM_VALUE: "9"}))
    assert result.success
    assert pipe.get_df_copy()["price"].isna().sum() == 0 and pipe.get_df_copy()["p"].isna().sum() == 1
    path = str(tmp_path / "w.qvn")
    pipe.save_sheetbook(path, sampling_method="ALL")
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success
    again = pc.DataPipelineInternal(df=frame.copy())
    again.sheetkeeper.sheetbook.step_list = m.sheetbook.step_list
    again.run_recorded_steps()
    for log in (pipe.get_sheetbook_activity_log(), again.get_sheetbook_activity_log()):
        assert "for column(s): price" in log
        assert "p, r, i, c, e" not in log


# None names no column, as an empty list does: every column for "delete" and
# "custom"; the column-by-column techniques refuse it with what to pass.
@pytest.mark.parametrize("technique", ["delete", "custom", "average"])
def test_handle_missing_reads_none_as_no_column_named(pc, technique):
    frame = pd.DataFrame({0: [1.0, None, 3.0], "b": [None, 2.0, 3.0]})
    pipe = pc.DataPipelineInternal(df=frame)
    if technique == "average":
        with pytest.raises(SystemError, match="a 'average' fill treats only the columns it is given"):
            pipe.handle_missing(technique, None, "9")
        pd.testing.assert_frame_equal(pipe.get_df_copy(), frame)
        return
    pipe.handle_missing(technique, None, "9")
    want = pc.DataPipelineInternal(df=frame.copy())
    want.handle_missing(technique, [], "9")
    pd.testing.assert_frame_equal(pipe.get_df_copy(), want.get_df_copy())
