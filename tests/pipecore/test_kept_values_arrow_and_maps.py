"""Arrow arrays (pyarrow's Array and ChunkedArray, and any object giving its
values through to_pylist or the Arrow C data interface) are read wherever a
builder reads a list of values, as the list of their Python values: the
step runs, keeps, saves and replays as it does with that list. A pyarrow
scalar (an item of such an array or column), alone or inside a list or
dict, is read as the value its as_py() gives, wherever a value is read. A map where a
builder reads one value or a list of values, and a Series of repeated labels
where it reads a map, are refused at the call, naming the argument and
saying what to pass, with nothing recorded."""
import math
import re
import sys
import types

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from arrow_scalars import extension_scalar
from quorvanecore.steps import StepParam as P

from .test_kept_values_lists import LIST_READ, assert_kept_as_the_list, refused_at_call, texts
from .test_kept_values_total import reopened


class CArray:
    """Gives its values only through the Arrow C data interface, as one array."""

    def __init__(self, values):
        self._array = pa.array(values)

    def __arrow_c_array__(self, requested_schema=None):
        return self._array.__arrow_c_array__(requested_schema)


class CStream:
    """Gives its values only as an Arrow C stream of chunks."""

    def __init__(self, values):
        half = len(values) // 2
        self._chunks = pa.chunked_array([values[:half], values[half:]], type=pa.array(values).type)

    def __arrow_c_stream__(self, requested_schema=None):
        return self._chunks.__arrow_c_stream__(requested_schema)


class PyListOnly:
    """Gives its values only through to_pylist."""

    def __init__(self, values):
        self._values = list(values)

    def to_pylist(self):
        return self._values


ARROW = {
    "Array": pa.array,
    "ChunkedArray": lambda v: pa.chunked_array([v[:1], v[1:]], type=pa.array(v).type),
    "table column": lambda v: pa.table({"c": v}).column("c"),
    "C array": CArray,
    "C stream": CStream,
    "to_pylist": PyListOnly,
}


@pytest.mark.parametrize("kind", ARROW)
@pytest.mark.parametrize("method,args,key,items", LIST_READ, ids=lambda x: x if isinstance(x, str) else "")
def test_an_arrow_array_is_read_as_the_list_of_its_values(pc, kind, method, args, key, items):
    kept = assert_kept_as_the_list(pc, method, args, key, ARROW[kind](items), items)
    if kept is not None:
        assert all(type(k) is type(i) for k, i in zip(kept, items))


@pytest.mark.parametrize("kind", ARROW)
def test_arrow_old_values_save_reopen_and_replay_as_the_list(pc, tmp_path, kind):
    df = pd.DataFrame({"d": ["p", "q", "p", "r"], "n": [3, 1, 2, 1], "v": [1.0, None, 3.0, 1.0]})
    saved, sessions = {}, {}
    for column, old, new in [("d", ["p", "q"], "z"), ("n", [1, 3], 0), ("v", [1.0], 9.5)]:
        p = pc.DataPipelineInternal(df=df.copy())
        p.update_values(column, ARROW[kind](old), new)
        listed = pc.DataPipelineInternal(df=df.copy())
        listed.update_values(column, old, new)
        sessions[column] = p.get_df_copy()
        pd.testing.assert_frame_equal(sessions[column], listed.get_df_copy())
        assert sessions[column][column].tolist() != df[column].tolist()
        saved[column] = str(tmp_path / f"{column}.qvn")
        p.save_sheetbook(saved[column], "ALL", None)
    got = reopened(tmp_path, saved, df)
    for column, session in sessions.items():
        assert not isinstance(got[column], str), got[column]
        pd.testing.assert_frame_equal(got[column][0], session)


def test_an_arrow_array_where_the_step_reads_one_value_is_refused_as_a_list(pc):
    refused_at_call(pc, "rename_column", (pa.array(["d"]), "x"),
                    "Argument 'from_column_name' is a list of values (pyarrow.lib.StringArray), where the step takes "
                    "one value; pass one value, such as a text")


def test_an_arrow_array_inside_a_list_of_values_is_refused_as_a_list(pc):
    refused_at_call(pc, "update_values", ("d", ["p", pa.array(["q"])], "z"),
                    "Argument 'old_value' holds a list of values as its item 1, where the step reads each item as one "
                    "value; pass one value there, such as a number or a text")


# ---------------------------------------------------------------- scalars

def arrow_text(text):
    """A text as an Arrow column hands it over: an item of a table column."""
    return pa.table({"c": [text]}).column("c")[0]


# Calls given pyarrow scalars (alone, inside lists and dicts, of several
# types), each beside the same call with plain values.
SCALAR_CALLS = {
    "rename text scalars": ("rename_column", lambda: (pa.scalar("d"), pa.scalar("D")), ("d", "D")),
    "rename a column item": ("rename_column", lambda: (arrow_text("d"), arrow_text("D")), ("d", "D")),
    "rename large and dictionary texts": ("rename_column", lambda: (
        pa.scalar("d", pa.large_string()), pa.array(["D"]).dictionary_encode()[0]), ("d", "D")),
    "update text": ("update_values", lambda: ("d", pa.scalar("p"), pa.scalar("Z")), ("d", "p", "Z")),
    "update int": ("update_values", lambda: ("n", pa.scalar(1), pa.scalar(7, pa.int8())), ("n", 1, 7)),
    "update float": ("update_values", lambda: ("v", pa.scalar(1.0), pa.scalar(9.5, pa.float32())), ("v", 1.0, 9.5)),
    "update a null": ("update_values", lambda: ("v", pa.scalar(None, pa.float64()), pa.scalar(0.5)),
                      ("v", None, 0.5)),
    "update a list of scalars": ("update_values", lambda: ("d", [pa.scalar("p"), "q"], pa.scalar("z")),
                                 ("d", ["p", "q"], "z")),
    "update a list scalar": ("update_values", lambda: ("d", pa.scalar(["p", "r"]), "z"), ("d", ["p", "r"], "z")),
    "delete": ("delete_columns", lambda: ([pa.scalar("n"), arrow_text("v")],), (["n", "v"],)),
    "rename map": ("rename_columns", lambda: ({pa.scalar("d"): pa.scalar("D"), "n": arrow_text("N")},),
                   ({"d": "D", "n": "N"},)),
    "sort": ("sort_column", lambda: ([pa.scalar("n")], [pa.scalar(False)]), (["n"], [False])),
    "group by": ("group_by_column", lambda: ([pa.scalar("d")], {pa.scalar("v"): [pa.scalar("sum")]}),
                 (["d"], {"v": ["sum"]})),
    "fill": ("handle_missing", lambda: (pa.scalar("custom"), [pa.scalar("v")], pa.scalar(0.5)),
             ("custom", ["v"], 0.5)),
    "one hot": ("one_hot", lambda: (pa.scalar("d"), pa.scalar("h")), ("d", "h")),
}


def plain_only(value):
    """Whether `value` is made of JSON's own kinds alone."""
    if isinstance(value, list):
        return all(plain_only(v) for v in value)
    if isinstance(value, dict):
        return all(type(k) is str and plain_only(v) for k, v in value.items())
    return value is None or type(value) in (str, int, float, bool)


@pytest.mark.parametrize("case", SCALAR_CALLS)
def test_arrow_scalars_are_read_as_their_values_and_save_reopen_and_replay(pc, tmp_path, case):
    method, given, plain = SCALAR_CALLS[case]
    p = pc.DataPipelineInternal(df=texts())
    getattr(p, method)(*given())
    same = pc.DataPipelineInternal(df=texts())
    getattr(same, method)(*plain)
    session = p.get_df_copy()
    pd.testing.assert_frame_equal(session, same.get_df_copy())
    assert not session.equals(texts())
    kept = dict(p.sheetkeeper.sheetbook.step_list[-1].step_params)
    assert kept == dict(same.sheetkeeper.sheetbook.step_list[-1].step_params)
    assert all(plain_only(v) for k, v in kept.items() if k != P.UDF_DEF_CODE_LIST), kept
    saved = {case: str(tmp_path / "s.qvn")}
    p.save_sheetbook(saved[case], "ALL", None)
    got = reopened(tmp_path, saved, texts())
    assert not isinstance(got[case], str), got[case]
    pd.testing.assert_frame_equal(got[case][0], session)


@pytest.mark.parametrize("value,words", [
    (lambda: pa.scalar(["d"]), "is a list of values (pyarrow.lib.ListScalar)"),
    (lambda: pa.scalar({"a": "d"}), "is a map (pyarrow.lib.StructScalar)"),
], ids=["list", "struct"])
def test_an_arrow_scalar_of_many_values_where_the_step_reads_one_is_refused_at_the_call(pc, value, words):
    refused_at_call(pc, "rename_column", (value(), "x"),
                    f"Argument 'from_column_name' {words}, where the step takes one value; pass one value, such as "
                    f"a text")


def test_an_arrow_scalar_of_a_date_is_refused_at_the_save_as_a_date_is(pc, tmp_path):
    import datetime

    p = pc.DataPipelineInternal(df=texts())
    p.update_values("d", pa.scalar(datetime.date(2024, 1, 2)), "z")
    assert type(p.sheetkeeper.sheetbook.step_list[-1].step_params[P.OLD_VALUE]) is datetime.date
    with pytest.raises(SystemError, match="OLD_VALUE"):
        p.save_sheetbook(str(tmp_path / "d.qvn"), "ALL", None)


@pytest.mark.parametrize("size", [lambda: pa.scalar(2), lambda: pa.scalar(2.0), lambda: pa.scalar(2, pa.uint8())],
                         ids=["int64", "double", "uint8"])
def test_an_arrow_scalar_where_a_count_is_read(pc, tmp_path, size):
    p = pc.DataPipelineInternal(df=texts())
    p.save_sheetbook(str(tmp_path / "two.qvn"), "TOP", size())
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=str(tmp_path / "two.qvn"))).success
    assert len(m.sheetbook.df) == 2


# ---------------------------------------------------------------- maps

NUMBER_OR_TEXT = "a number or a text"
# Where a builder reads one value or a list of values, a map given, and the
# advice the refusal gives.
MAP_WHERE_VALUES = [
    ("update_values", lambda m: ("v", m, None), "old_value", NUMBER_OR_TEXT),
    ("update_values", lambda m: ("d", ["p"], m), "new_value", NUMBER_OR_TEXT),
    ("delete_columns", lambda m: (m,), "column_list", "a text"),
    ("handle_missing", lambda m: ("custom", m, "0"), "column_list", "a text"),
    ("sort_column", lambda m: (m, [True]), "column_list", "a text"),
    ("sort_column", lambda m: (["n"], m), "ascending", "True or False"),
    ("group_by_column", lambda m: (m, {"v": "sum"}), "columns", "a text"),
    ("one_hot", lambda m: (m, "h"), "column_name", "a text"),
]
MAPS = {
    "dict": lambda: {float("nan"): 0.0},
    "dict of names": lambda: {"n": "x"},
    "MappingProxyType": lambda: types.MappingProxyType({"p": "z"}),
}


@pytest.mark.parametrize("made", MAPS)
@pytest.mark.parametrize("method,args,name,advice", MAP_WHERE_VALUES, ids=lambda x: x if isinstance(x, str) else "")
def test_a_map_where_values_are_read_is_refused_at_the_call(pc, made, method, args, name, advice):
    value = MAPS[made]()
    refused_at_call(pc, method, args(value), f"Argument '{name}' is a map ({type(value).__name__}), where the step "
                                             f"takes one value or a list of values; pass one value, such as {advice}, "
                                             f"or a list of them")


@pytest.mark.parametrize("name,args", [("old_value", lambda s: ("d", s, "z")), ("new_value", lambda s: ("d", "p", s))])
def test_a_series_as_values_replace_reads_by_label_is_refused_as_a_map(pc, name, args):
    refused_at_call(pc, "update_values", args(pd.Series(["p"], index=["q"])),
                    f"Argument '{name}' is a map (Series), where the step takes one value or a list of values; pass "
                    f"one value, such as a number or a text, or a list of them")


def test_a_nan_keyed_map_as_the_old_value_of_a_number_column_is_refused_before_the_conversion(pc):
    df = pd.DataFrame({"v": [1.0, math.nan]})
    p = pc.DataPipelineInternal(df=df.copy())
    with pytest.raises(TypeError, match=r"^Argument 'old_value' is a map \(dict\), where the step takes one value or "
                                        r"a list of values; pass one value, such as a number or a text, or a list of "
                                        r"them$"):
        p.update_values("v", {float("nan"): 0.0}, None)
    assert p.sheetkeeper.sheetbook.step_list == []
    pd.testing.assert_frame_equal(p.get_df_copy(), df)


MAP_WHERE_ONE = [
    ("handle_missing", lambda m: ("custom", ["v"], m), "custom_value", NUMBER_OR_TEXT),
    ("handle_missing", lambda m: (m, ["v"], "0"), "technique", "a text"),
    ("rename_column", lambda m: (m, "x"), "from_column_name", "a text"),
    ("update_values", lambda m: (m, "p", "z"), "column_name", "a text"),
    ("one_hot", lambda m: ("d", m), "column_prefix", "a text"),
    ("change_column_type", lambda m: (m, "Text"), "column_name", "a text"),
    ("time_sample", lambda m: ("t", "v", m, "D"), "summary_method", "a text"),
]


@pytest.mark.parametrize("made", MAPS)
@pytest.mark.parametrize("method,args,name,advice", MAP_WHERE_ONE, ids=lambda x: x if isinstance(x, str) else "")
def test_a_map_where_one_value_is_read_is_refused_at_the_call(pc, made, method, args, name, advice):
    value = MAPS[made]()
    refused_at_call(pc, method, args(value), f"Argument '{name}' is a map ({type(value).__name__}), where the step "
                                             f"takes one value; pass one value, such as {advice}")


@pytest.mark.parametrize("value", [["0"], np.array([0.0]), {1}], ids=["list", "array", "set"])
def test_a_list_as_the_fill_value_is_advised_a_number_or_a_text(pc, value):
    kind = "numpy.ndarray" if isinstance(value, np.ndarray) else type(value).__name__
    refused_at_call(pc, "handle_missing", ("custom", ["v"], value),
                    f"Argument 'custom_value' is a list of values ({kind}), where the step takes one value; pass one "
                    f"value, such as a number or a text")


@pytest.mark.parametrize("inner", [{"q": "z"}, pd.Series(["q"], index=[0])], ids=["dict", "Series"])
def test_a_map_inside_a_list_of_values_is_refused_at_the_call(pc, inner):
    refused_at_call(pc, "update_values", ("d", ["p", inner], "z"),
                    "Argument 'old_value' holds a map as its item 1, where the step reads each item as one value; "
                    "pass one value there, such as a number or a text")


def test_a_one_hot_prefix_map_for_a_list_of_columns_is_still_read(pc):
    df = pd.DataFrame({"d": ["p", "q"], "e": ["u", "w"]})
    p = pc.DataPipelineInternal(df=df.copy())
    p.one_hot(["d", "e"], {"d": "x", "e": "y"})
    want = df.join(pd.get_dummies(df[["d", "e"]], prefix={"d": "x", "e": "y"}), how="left")
    pd.testing.assert_frame_equal(p.get_df_copy(), want)


@pytest.mark.parametrize("method,args,name", [
    ("rename_columns", lambda s: (s,), "columns_dict"),
    ("group_by_column", lambda s: (["d"], s), "aggregation"),
], ids=["rename map", "aggregations"])
def test_a_series_of_repeated_labels_where_a_map_is_read_is_refused_at_the_call(pc, method, args, name):
    given = pd.Series(["x", "sum"], index=["v", "v"])
    refused_at_call(pc, method, args(given),
                    f"Argument '{name}' is a Series with repeated labels (such as 'v'), where the step takes a map of "
                    f"distinct keys; pass a dict, or a Series of distinct labels")


def test_a_series_of_distinct_labels_as_the_rename_map_stays_the_steps_own(pc):
    given = pd.Series(["x"], index=["d"])
    p = pc.DataPipelineInternal(df=texts())
    p.rename_columns(given)
    given["d"] = "changed"
    kept = p.sheetkeeper.sheetbook.step_list[-1].step_params[P.COLUMNS_DICT]
    assert kept == {"d": "x"} and type(kept) is dict


def test_join_and_predict_refuse_a_map_where_they_read_values(pc):
    p = pc.DataPipelineInternal(df=texts())
    with pytest.raises(TypeError, match=r"^Argument 'left_key_col_name' is a map \(dict\), where the step takes one "
                                        r"value or a list of values; pass one value, such as a text, or a list of them$"):
        p.join({"d": "e"}, "d", conn_conf_json="{}")
    with pytest.raises(TypeError, match=r"^Argument 'summary_column' is a map \(dict\), where the step takes one "
                                        r"value; pass one value, such as True or False$"):
        p.join("d", "d", conn_conf_json="{}", summary_column={"a": 1})
    with pytest.raises(TypeError, match=r"^Argument 'column_names' is a map \(dict\)"):
        p.predict({"d": 1}, "y", model_conf_path="m.yaml")
    with pytest.raises(TypeError, match=r"^Argument 'future_horizon' is a map \(dict\), where the step takes one "
                                        r"value; pass one value, such as a number$"):
        p.predict(["d"], "y", future_horizon={"d": 1}, model_conf_path="m.yaml")
    assert p.sheetkeeper.sheetbook.step_list == []


# ---------------------------------------------------------------- work per value

def python_calls(fn):
    """How many Python functions (and generator resumptions) `fn` runs."""
    calls = 0

    def count(frame, event, arg):
        nonlocal calls
        if event == "call":
            calls += 1

    sys.setprofile(count)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize("work", ["delete_columns", "save"])
def test_many_values_cost_no_python_call_a_value(pc, tmp_path, work):
    def calls(n):
        names = [f"c{i}" for i in range(n)]
        if work == "delete_columns":
            p = pc.DataPipelineInternal(df=pd.DataFrame(np.zeros((1, n)), columns=names))
            return python_calls(lambda: p.delete_columns(names))
        p = pc.DataPipelineInternal(df=pd.DataFrame({"d": ["c1", "x"]}))
        p.update_values("d", names, "z")
        return python_calls(lambda: p.save_sheetbook(str(tmp_path / f"{n}.qvn"), "ALL", None))

    calls(100)  # imports and first-use caches, once
    assert calls(4_000) - calls(2_000) < 200


class _AsPyAgain(pa.ExtensionScalar):
    def as_py(self):
        return self


class _AsPyFails(pa.ExtensionScalar):
    def as_py(self):
        raise ValueError("no value here")


@pytest.mark.parametrize("scalar_class,words", [
    (_AsPyAgain, "its as_py() gives a pyarrow scalar"),
    (_AsPyFails, "no value here"),
], ids=["gives-a-scalar", "fails"])
@pytest.mark.parametrize("method,args", [
    ("rename_column", lambda v: (v, "T")),
    ("update_values", lambda v: ("t", "x", v)),
    ("sort_column", lambda v: ([v], True)),
])
def test_an_arrow_scalar_that_gives_no_value_is_refused_at_the_call(pc, scalar_class, words, method, args):
    value = extension_scalar(scalar_class, "qv.test." + scalar_class.__name__ + method)
    p = pc.DataPipelineInternal(pd.DataFrame({"t": ["x"]}))
    with pytest.raises(TypeError, match=f"a pyarrow {scalar_class.__name__} cannot be read as a value: "
                                        f".*{re.escape(words)}"):
        getattr(p, method)(*args(value))
    assert p.sheetkeeper.sheetbook.step_list == []
