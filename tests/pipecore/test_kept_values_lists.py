"""Every list of values a builder is given (a numpy array, a set, an Index, a
range, a dict view, a generator...) becomes a list the step owns wherever
pandas reads the value as a list of values, in the order pandas reads it at
the call; where the step reads one value (a label, a technique, a fill
value) such a value is refused at the call. A later change by the caller
changes nothing, and the saved file reopens and replays in a new process as
the session ran."""
import collections
import json
import datetime

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import StepParam as P

from .test_kept_values_own import shared_containers
from .test_kept_values_total import reopened


def kind_of(value):
    """The kind a refusal names: a type of C code by its module too."""
    return "numpy.ndarray" if isinstance(value, np.ndarray) else type(value).__name__


def texts():
    return pd.DataFrame({"d": ["p", "q", "p", "r"], "n": [3, 1, 2, 1], "v": [1.0, None, 3.0, None]})


# Everyday values pandas reads as a list of values, each beside the list it
# stands for (a set as pandas reads it: in the order it gives its items).
def listed(kind, items):
    made = {
        "object array": lambda: np.array(items, dtype=object),
        "text array": lambda: np.array(items),
        "set": lambda: set(items),
        "frozenset": lambda: frozenset(items),
        "Index": lambda: pd.Index(items),
        "extension array": lambda: pd.array(items),
        "dict keys": lambda: dict.fromkeys(items).keys(),
        "deque": lambda: collections.deque(items),
        "generator": lambda: (i for i in items),
    }[kind]()
    # What pandas reads of it now, before a generator is used up.
    return made, list(made) if kind != "generator" else list(items)


KINDS = ["object array", "text array", "set", "frozenset", "Index", "extension array", "dict keys", "deque",
         "generator"]


@pytest.mark.parametrize("kind", KINDS)
def test_update_values_keeps_a_list_of_its_own_and_the_replay_equals_the_session(pc, tmp_path, kind):
    df = texts()
    old, as_read = listed(kind, list(df["d"].unique()[:2]))
    p = pc.DataPipelineInternal(df=df.copy())
    p.update_values("d", old, "z")
    session = p.get_df_copy()
    # pandas' own reading of the value gives the session's frame.
    assert list(session["d"]) == list(df["d"].replace(as_read, "z"))
    step = p.sheetkeeper.sheetbook.step_list[-1]
    kept = step.step_params[P.OLD_VALUE]
    assert type(kept) is list and kept == as_read and kept is not old
    # The caller's array or set changed after the call changes nothing.
    if isinstance(old, np.ndarray):
        old[0] = old[1]
    elif isinstance(old, set):
        old.clear()
    elif isinstance(old, collections.deque):
        old.clear()
    assert step.step_params[P.OLD_VALUE] == as_read
    path = tmp_path / "u.qvn"
    p.save_sheetbook(str(path), "ALL", None)
    got = reopened(tmp_path, {"u": str(path)}, df)["u"]
    assert not isinstance(got, str), got
    replayed, params = got
    pd.testing.assert_frame_equal(replayed, session)
    assert params[-1][P.OLD_VALUE] == as_read


# Each builder's parameter that pandas reads as a list of values, with a
# value of that kind: the step keeps a list of its own, and runs as the same
# call given that list does (fails alike where that fails).
LIST_READ = [
    ("delete_columns", lambda v: (v,), "COLUMN_LIST", ["n", "v"]),
    ("handle_missing", lambda v: ("custom", v, "0"), "COLUMN_LIST", ["v"]),
    ("sort_column", lambda v: (v, [False]), "COLUMN_LIST", ["n"]),
    ("sort_column", lambda v: (["n", "d"], v), "ASCENDING_LIST", [False, True]),
    ("group_by_column", lambda v: (v, {"v": "sum"}), "COLUMN_LIST", ["d"]),
    ("group_by_column", lambda v: (["d"], {"v": v}), "GROUP_BY_AGG_DICT", ["sum", "max"]),
    ("update_values", lambda v: ("d", v, "z"), "OLD_VALUE", ["p", "r"]),
    ("update_values", lambda v: ("d", ["p", "r"], v), "NEW_VALUE", ["x", "y"]),
    ("update_values", lambda v: ("n", v, 0), "OLD_VALUE", [1, 3]),
    ("one_hot", lambda v: (v, "h"), "COLUMN_NAME", ["d"]),
]
ARRAYS = {"array": np.array, "set": set, "Index": pd.Index, "generator": iter}


@pytest.mark.parametrize("kind", ["array", "set", "Index", "generator"])
@pytest.mark.parametrize("method,args,key,items", LIST_READ, ids=lambda x: x if isinstance(x, str) else "")
def test_each_parameter_pandas_reads_as_a_list_keeps_a_list_of_its_own(pc, kind, method, args, key, items):
    value = ARRAYS[kind](items)
    # pandas' reading of it at the call: a set in the order it gives now.
    as_read = list(items) if kind == "generator" else list(value)

    assert_kept_as_the_list(pc, method, args, key, value, as_read)


def outcome(pc, method, args):
    """The pipeline after `method(*args)` on texts(), and its frame or the
    first line of the refusal."""
    p = pc.DataPipelineInternal(df=texts())
    try:
        getattr(p, method)(*args)
    except SystemError as e:
        return p, str(e).split("\n")[0]
    return p, p.get_df_copy()


def assert_kept_as_the_list(pc, method, args, key, given, as_list):
    """`given` runs as the plain list `as_list` does, and the step keeps that list."""
    p, got = outcome(pc, method, args(given))
    _, want = outcome(pc, method, args(list(as_list)))
    if isinstance(want, str):
        assert got == want
        return None
    pd.testing.assert_frame_equal(got, want)
    kept = p.sheetkeeper.sheetbook.step_list[-1].step_params[getattr(P, key)]
    if key == "GROUP_BY_AGG_DICT":
        kept = kept["v"]
    assert type(kept) is list and kept == as_list
    return kept


# Each parameter a step reads as one value: a list of values there is
# refused at the call, naming the argument, and no step is recorded.
ONE_VALUE = [
    ("rename_column", lambda v: (v, "x"), "from_column_name"),
    ("rename_column", lambda v: ("d", v), "to_column_name"),
    ("change_column_type", lambda v: ("n", v), "column_type"),
    ("categorical_map", lambda v: ("d", v), "column_suffix"),
    ("split_column", lambda v: ("d", v), "split_using"),
    ("handle_missing", lambda v: (v, ["v"], "0"), "technique"),
    ("handle_missing", lambda v: ("custom", ["v"], v), "custom_value"),
    ("time_sample", lambda v: (v, "v", "sum", "D"), "date_column"),
    ("time_sample", lambda v: ("t", v, "sum", "D"), "summary_column"),
    ("time_sample", lambda v: ("t", "v", "sum", v), "frequency"),
    ("run_formula", lambda v: (v, "col[n] + 1"), "new_column_name"),
    # Read as one column: a list there failed inside pandas when the step ran.
    ("update_values", lambda v: (v, "p", "z"), "column_name"),
    ("categorical_map", lambda v: (v, "c"), "column_name"),
    ("split_column", lambda v: (v, ","), "column_name"),
    # Read as one column: a list was recorded, and only "Text" and "Integer"
    # ran with it.
    ("change_column_type", lambda v: (v, "Text"), "column_name"),
    ("change_column_type", lambda v: (v, "Decimal"), "column_name"),
    # One aggregation: a list gave two levels of column labels, which no save,
    # export or later formula takes.
    ("time_sample", lambda v: ("t", "v", v, "D"), "summary_method"),
    # For one column, the prefix is formatted as text: "['pre']_u" was made.
    ("one_hot", lambda v: ("d", v), "column_prefix"),
]


def advice(name):
    """What a refusal advises passing as one value of argument `name`."""
    return "a number or a text" if name in ("custom_value", "old_value", "new_value") else "a text"


def refused_at_call(pc, method, args, message):
    """The call fails with TypeError `message`, and nothing is recorded or
    changed."""
    p = pc.DataPipelineInternal(df=texts())
    log = p.get_sheetbook_activity_log()
    with pytest.raises(TypeError) as e:
        getattr(p, method)(*args)
    assert str(e.value) == message
    assert p.sheetkeeper.sheetbook.step_list == []
    assert p.get_sheetbook_activity_log() == log
    pd.testing.assert_frame_equal(p.get_df_copy(), texts())


@pytest.mark.parametrize("value", [["a", "b"], np.array(["a", "b"]), {"a"}, frozenset({"a"}), pd.Index(["a"]),
                                   range(2), pd.Series(["a"])],
                         ids=["list", "array", "set", "frozenset", "Index", "range", "Series"])
@pytest.mark.parametrize("method,args,name", ONE_VALUE, ids=lambda x: x if isinstance(x, str) else "")
def test_a_list_of_values_where_the_step_reads_one_is_refused_at_the_call(pc, value, method, args, name):
    refused_at_call(pc, method, args(value), f"Argument '{name}' is a list of values ({kind_of(value)}), where "
                                             f"the step takes one value; pass one value, such as {advice(name)}")


@pytest.mark.parametrize("value", [["a"], np.array(["a"]), {"a"}], ids=["list", "array", "set"])
def test_a_list_of_values_as_the_aggregations_is_refused_at_the_call(pc, value):
    p = pc.DataPipelineInternal(df=texts())
    with pytest.raises(TypeError, match=rf"^Argument 'aggregation' is a list of values \({kind_of(value)}\), where the "
                                        r"step takes a dict; pass a dict$"):
        p.group_by_column(["d"], value)
    assert p.sheetkeeper.sheetbook.step_list == []


@pytest.mark.parametrize("value", [np.array(["d"]), {"d"}, pd.Index(["d"])], ids=["array", "set", "Index"])
def test_a_list_of_values_as_the_rename_map_fails_as_a_list_does(pc, value):
    p = pc.DataPipelineInternal(df=texts())
    with pytest.raises(SystemError, match=r"The new column names \(columns_dict, step parameter COLUMNS_DICT\) must "
                                          r"be a dict from current to new names, such as \{'a': 'x'\}; got list"):
        p.rename_columns(value)
    assert p.sheetkeeper.sheetbook.step_list == []


def test_predict_and_join_refuse_a_list_where_they_read_one_value(pc):
    p = pc.DataPipelineInternal(df=texts())
    with pytest.raises(TypeError, match="^Argument 'problem_type' is a list of values \\(set\\)"):
        p.predict(["d"], "y", model_conf_path="m.yaml", problem_type={"regression"})
    with pytest.raises(TypeError, match="^Argument 'join_technique' is a list of values \\(numpy.ndarray\\)"):
        p.join("d", "d", conn_conf_json="{}", join_technique=np.array(["Left"]))
    assert p.sheetkeeper.sheetbook.step_list == []


def test_a_tuple_kept_as_one_key_holds_lists_of_its_own(pc, captured):
    p = pc.DataPipelineInternal(df=texts())
    p.run_step = captured.append
    inner = ["a"]
    given = ("k", inner)
    p.update_values("d", given, "z")
    kept = captured[-1].step_params[P.OLD_VALUE]
    assert type(kept) is tuple and kept == ("k", ["a"])
    assert not shared_containers(list(kept), [inner])


def test_a_save_refused_for_a_value_quotes_the_steps_own_copy_and_gives_no_label_advice(pc, tmp_path):
    p = pc.DataPipelineInternal(df=pd.DataFrame({"t": pd.to_datetime(["2024-01-02", "2024-01-03"])}))
    old = [pd.Timestamp("2024-01-02")]
    p.update_values("t", old, pd.Timestamp("2024-01-05"))
    old[0] = pd.Timestamp("1999-09-09")
    path = tmp_path / "u.qvn"
    with pytest.raises(SystemError) as e:
        p.save_sheetbook(str(path), "ALL", None)
    said = str(e.value)
    assert "keeps OLD_VALUE as a part of kind Timestamp" in said
    assert "2024-01-02" in said and "1999" not in said
    assert "column label" not in said and "df.columns" not in said
    assert not path.exists()


def test_a_label_kept_as_a_date_still_says_how_to_make_labels_text(pc, tmp_path):
    label = datetime.date(2024, 1, 1)
    p = pc.DataPipelineInternal(df=pd.DataFrame([[1, 2]], columns=pd.Index([label, "z"], dtype=object)))
    p.rename_column(label, "x")
    with pytest.raises(SystemError) as e:
        p.save_sheetbook(str(tmp_path / "w.qvn"), "ALL", None)
    assert "df.columns = [str(c) for c in df.columns]" in str(e.value)


# A list of old (and new) values on a number or True/False column: each item
# converted as one value is, then replaced as pandas replaces with the list.
NUMBER_UPDATES = [
    ("n", np.array([1, 3]), 9, [1, 3], 9),
    ("n", {1, 3}, 9, [1, 3], 9),
    ("n", range(1, 3), 9, [1, 2], 9),
    ("n", ["1", "3"], "7", [1, 3], 7),
    ("n", [1, 2], [7, 8], [1, 2], [7, 8]),
    ("n", [1, None], 9, [1], 9),
    ("f", np.array([1.5]), 0.0, [1.5], 0.0),
    ("f", ["1.5", "4"], "0", [1.5, 4.0], 0.0),
    ("b", ["False"], "1", [False], True),
    ("b", np.array(["0", "true"]), "false", [False, True], False),
]


@pytest.mark.parametrize("column,old,new,as_pandas,new_as_pandas", NUMBER_UPDATES,
                         ids=[f"{c}-{type(o).__name__}-{i}" for i, (c, o, *_) in enumerate(NUMBER_UPDATES)])
def test_a_list_of_old_values_on_a_number_column_replaces_as_pandas_does(pc, tmp_path, column, old, new, as_pandas,
                                                                         new_as_pandas):
    df = pd.DataFrame({"n": [1, 2, 3, 4], "f": [1.5, 2.5, 1.5, 4.0], "b": [True, False, True, False]})
    p = pc.DataPipelineInternal(df=df.copy())
    p.update_values(column, old, new)
    session = p.get_df_copy()
    want = df.copy()
    want[column] = df[column].replace(as_pandas, new_as_pandas)
    pd.testing.assert_frame_equal(session, want)
    path = tmp_path / "u.qvn"
    p.save_sheetbook(str(path), "ALL", None)
    got = reopened(tmp_path, {"u": str(path)}, df)["u"]
    assert not isinstance(got, str), got
    pd.testing.assert_frame_equal(got[0], session)


def test_a_list_of_truth_values_on_a_true_false_column_fails_as_one_does(pc):
    # Each item is converted as one value is: a True/False column reads texts.
    df = pd.DataFrame({"b": [True, False]})
    said = []
    for old in (True, [True]):
        p = pc.DataPipelineInternal(df=df.copy())
        with pytest.raises(SystemError) as e:
            p.update_values("b", old, "0")
        said.append(str(e.value).split("\n")[0].split(" failed ")[1])
        pd.testing.assert_frame_equal(p.get_df_copy(), df)
    assert said[0] == said[1] == "('bool' object has no attribute 'lower')"


# pandas selects columns by a Series' values, never its index: a Series of
# names (its index not 0, 1, ...) is the list of its values there.
SERIES_OF_COLUMNS = [
    ("one_hot", lambda v: (v, "h"), "COLUMN_NAME", ["d"]),
    ("delete_columns", lambda v: (v,), "COLUMN_LIST", ["n", "v"]),
    ("sort_column", lambda v: (v, [False, True]), "COLUMN_LIST", ["n", "d"]),
    ("sort_column", lambda v: (["n", "d"], v), "ASCENDING_LIST", [False, True]),
    ("handle_missing", lambda v: ("custom", v, "0"), "COLUMN_LIST", ["v"]),
    ("group_by_column", lambda v: (v, {"v": "sum"}), "COLUMN_LIST", ["d"]),
]


@pytest.mark.parametrize("method,args,key,items", SERIES_OF_COLUMNS, ids=lambda x: x if isinstance(x, str) else "")
def test_a_series_where_pandas_reads_a_list_is_the_list_of_its_values(pc, method, args, key, items):
    def run(given):
        p = pc.DataPipelineInternal(df=texts())
        try:
            getattr(p, method)(*args(given))
        except SystemError as e:
            return p, str(e).split("\n")[0]
        return p, p.get_df_copy()

    p, got = run(pd.Series(items, index=range(10, 10 + len(items))))
    _, want = run(list(items))
    if isinstance(want, str):
        assert got == want
        return
    pd.testing.assert_frame_equal(got, want)
    kept = p.sheetkeeper.sheetbook.step_list[-1].step_params[getattr(P, key)]
    assert type(kept) is list and kept == items


@pytest.mark.parametrize("prefix", [["x", "y"], np.array(["x", "y"]), pd.Series(["x", "y"], index=[5, 6])],
                         ids=["list", "array", "Series"])
def test_one_hot_of_a_list_of_columns_reads_a_list_of_prefixes_as_pandas_does(pc, prefix):
    df = pd.DataFrame({"d": ["p", "q", "p"], "e": ["u", "u", "w"]})
    p = pc.DataPipelineInternal(df=df.copy())
    p.one_hot(np.array(["d", "e"]), prefix)
    want = df.join(pd.get_dummies(df[["d", "e"]], prefix=["x", "y"]), how="left")
    pd.testing.assert_frame_equal(p.get_df_copy(), want)
    assert p.sheetkeeper.sheetbook.step_list[-1].step_params[P.COLUMN_PREFIX] == ["x", "y"]


# A list-like inside a list of values is no label and no value pandas'
# replace matches (it matched its items as values of their own): refused at
# the call, naming the argument, whatever kind it is.
NESTED_IN = [
    ("update_values", lambda v: ("d", ["p", v], "z"), "old_value"),
    ("update_values", lambda v: ("d", ["p", "q"], ["z", v]), "new_value"),
    ("one_hot", lambda v: (["d", v], "h"), "column_name"),
]


@pytest.mark.parametrize("inner", [{"q"}, ["q"], np.array(["q"]), pd.Index(["q"]), frozenset({"q"})],
                         ids=["set", "list", "array", "Index", "frozenset"])
@pytest.mark.parametrize("method,args,name", NESTED_IN, ids=lambda x: x if isinstance(x, str) else "")
def test_a_list_of_values_inside_a_list_of_values_is_refused_at_the_call(pc, inner, method, args, name):
    refused_at_call(pc, method, args(inner), f"Argument '{name}' holds a list of values as its item 1, where the "
                                             f"step reads each item as one value; pass one value there, such as "
                                             f"{advice(name)}")


@pytest.mark.parametrize("method,args", [("delete_columns", lambda v: (["d", v],)),
                                         ("sort_column", lambda v: (["d", v], [True, True])),
                                         ("group_by_column", lambda v: (["d", v], {"v": "sum"}))],
                         ids=["delete_columns", "sort_column", "group_by_column"])
def test_a_set_inside_a_list_of_columns_is_refused_at_the_call(pc, method, args):
    p = pc.DataPipelineInternal(df=texts())
    with pytest.raises(TypeError):
        getattr(p, method)(*args({"n"}))
    assert p.sheetkeeper.sheetbook.step_list == []


class Renames(dict):
    """A dict subclass adding a method only: read as a dict."""

    def described(self):
        return len(self)


class Reordered(dict):
    """A dict subclass giving its pairs in an order of its own."""

    def items(self):
        return reversed(list(dict.items(self)))


def moved():
    od = collections.OrderedDict([("d", "x"), ("n", "y"), ("v", "w")])
    od.move_to_end("d")
    return od


# Each kind of dict as a rename map: kept as a dict of its own holding the
# pairs its items give, in their order (an OrderedDict's after a key moved,
# a subclass's own items), as json.dumps writes them.
@pytest.mark.parametrize("made", [
    lambda: Renames(d="x", n="y"),
    lambda: collections.defaultdict(str, d="x", n="y"),
    moved,
    lambda: collections.OrderedDict(d="x", n="y"),
    lambda: Reordered(d="x", n="y"),
], ids=["subclass", "defaultdict", "OrderedDict moved", "OrderedDict", "own items"])
def test_a_rename_map_of_any_dict_kind_keeps_its_pairs_in_their_order(pc, made):
    given = made()
    p = pc.DataPipelineInternal(df=texts())
    p.rename_columns(given)
    kept = p.sheetkeeper.sheetbook.step_list[-1].step_params[P.COLUMNS_DICT]
    assert type(kept) is dict and kept is not given
    assert list(kept.items()) == list(given.items())
    assert json.dumps(kept) == json.dumps(given)
    given["d"] = "changed"
    assert kept["d"] != "changed"
