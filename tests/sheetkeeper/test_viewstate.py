import logging

import pandas as pd
import pytest


def views(m):
    return [(v.col_name, v.view_index) for v in m.sheetbook.col_view_stat_list]


def set_views(sk, m, pairs):
    m.sheetbook.col_view_stat_list = [sk.ColViewStat(col_name=n, view_index=i) for n, i in pairs]


def test_reset_gives_one_entry_per_column(manager):
    manager.reset_col_view_stat_list()
    assert views(manager) == [("A", 0), ("B", 1), ("C", 2)]
    manager.sheetbook.df = pd.DataFrame()
    same_list = manager.sheetbook.col_view_stat_list
    manager.reset_col_view_stat_list()
    assert manager.sheetbook.col_view_stat_list is same_list and same_list == []


def test_running_on_node_keeps_no_view_state(sk, frame):
    m = sk.WorksheetManager(running_on_node=True)
    m.load_df(df=frame)
    m.reset_col_view_stat_list()
    m.refresh_col_view_stat()
    assert m.sheetbook.col_view_stat_list == []


@pytest.mark.parametrize("before_cols, before_idx, after_cols, expected", [
    # a column deleted: survivors keep their entries, renumbered
    ("ABC", [0, 1, 2], "AC", [("A", 0), ("C", 1)]),
    # a column appended
    ("ABC", [2, 0, 1], "ABCD", [("A", 2), ("B", 0), ("C", 1), ("D", 3)]),
    # a column inserted in front: X, A, B start as 0, 0, 1
    ("AB", [0, 1], "XAB", [("X", 0), ("A", 1), ("B", 2)]),
    # a rename counts as a new column
    ("AB", [0, 1], "ZB", [("Z", 0), ("B", 1)]),
])
def test_refresh_examples(sk, manager, before_cols, before_idx, after_cols, expected):
    set_views(sk, manager, zip(before_cols, before_idx))
    old = {v.col_name: v for v in manager.sheetbook.col_view_stat_list}
    old["A"].width = 77
    manager.sheetbook.df = pd.DataFrame({c: [1] for c in after_cols})
    manager.refresh_col_view_stat()
    assert views(manager) == expected
    for v in manager.sheetbook.col_view_stat_list:
        if v.col_name in old:
            assert v is old[v.col_name]
    if "A" in after_cols:
        assert old["A"].width == 77


def test_refresh_without_frame_does_nothing(sk, manager):
    set_views(sk, manager, [("Q", 5)])
    manager.sheetbook.df = None
    manager.refresh_col_view_stat()
    assert views(manager) == [("Q", 5)]


@pytest.mark.parametrize("before, after", [
    ([0, 0, 1], [0, 1, 2]),
    ([0, 1, 0], [0, 1, 2]),
    ([5, 7, 9], [0, 1, 2]),
    ([1, 2, 0, 3], [1, 2, 0, 3]),
    ([0, 2, 2], [0, 1, 2]),
    ([-1, 0], [-1, 1]),
    ([0, -1], [0, 1]),
    ([3, 3, 3], [0, 1, 2]),
    ([], []),
])
def test_reorder_examples(sk, manager, before, after):
    set_views(sk, manager, [(str(i), v) for i, v in enumerate(before)])
    manager.reorder_col_view_index()
    assert [v for _, v in views(manager)] == after


def test_reorder_unset_index_raises(sk, manager):
    set_views(sk, manager, [("A", None), ("B", 0)])
    with pytest.raises(TypeError):
        manager.reorder_col_view_index()


def test_shared_entry_cannot_settle(sk, manager, log):
    manager.sheetbook.df = pd.DataFrame([[1, 2]], columns=["A", "A"])
    set_views(sk, manager, [("A", 0)])
    manager.refresh_col_view_stat()
    lst = manager.sheetbook.col_view_stat_list
    assert len(lst) == 2 and lst[0] is lst[1]
    assert log.lines(logging.DEBUG).count("Could not exit loop..") == 1


def test_reset_steps_keeps_load_steps_and_original(manager, make_step, frame):
    from quorvanecore.wirebase import InMemoryConnConf

    load = make_step("LOAD", CONN_CONF=InMemoryConnConf(df=frame))
    steps = [load, make_step("RENAME_COLUMN", FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z"),
             make_step("LOAD", CONN_CONF=InMemoryConnConf(df=frame)), make_step("SORT", COLUMN_LIST=["A"])]
    manager.sheetbook.step_list = list(steps)
    manager.sheetbook.df = pd.DataFrame({"other": [1]})
    manager.reset_steps()
    assert manager.sheetbook.step_list == [steps[0], steps[2]]
    pd.testing.assert_frame_equal(manager.sheetbook.df, frame)
    assert manager.sheetbook.df is not manager.sheetbook.original_df
    assert views(manager) == [("A", 0), ("B", 1), ("C", 2)]


def test_update_df_refuses_none(manager):
    with pytest.raises(AssertionError, match="Dataframe to update = None"):
        manager.update_df(None)
    assert manager.sheetbook.busy is False


def test_update_df_touches_only_the_frame(manager, make_step):
    manager.sheetbook.step_list.append(make_step("SORT", COLUMN_LIST=["A"]))
    original = manager.sheetbook.original_df
    new = pd.DataFrame({"n": [1]})
    manager.update_df(new)
    assert manager.sheetbook.df is new and manager.sheetbook.original_df is original
    assert len(manager.sheetbook.step_list) == 1


def test_load_df_sets_frame_original_and_step(sk, frame, make_step):
    m = sk.WorksheetManager()
    step = make_step("SORT", COLUMN_LIST=["A"])
    m.load_df(frame, step)
    assert m.sheetbook.df is frame and m.sheetbook.original_df is not frame
    pd.testing.assert_frame_equal(m.sheetbook.original_df, frame)
    assert m.sheetbook.step_list == [step]


@pytest.mark.parametrize("op, args", [
    ("load_df", lambda df: (df,)),
    ("update_df", lambda df: (df,)),
    ("update_steps", lambda df: ([],)),
])
@pytest.mark.parametrize("earlier", [False, True])
def test_busy_flag_protocol(manager, frame, monkeypatch, op, args, earlier):
    manager.sheetbook.busy = earlier
    seen = []
    ws_cls = type(manager.sheetbook)
    real_busy = ws_cls.busy

    def spy_set(self, value):
        seen.append(value)
        real_busy.fset(self, value)

    monkeypatch.setattr(ws_cls, "busy", property(real_busy.fget, spy_set))
    getattr(manager, op)(*args(frame))
    assert seen == ([True, False] if not earlier else [True])
    assert manager.sheetbook.busy is earlier


def test_load_df_none_restores_flag(manager):
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        manager.load_df(None)
    assert manager.sheetbook.busy is False


def test_update_steps_copies_the_list(manager, make_step):
    mine = [make_step("SORT", COLUMN_LIST=["A"])]
    manager.update_steps(mine)
    mine.clear()
    assert len(manager.sheetbook.step_list) == 1


def test_update_steps_refuses_step_dicts_and_keeps_the_worksheet(manager, make_step, frame, tmp_path):
    manager.update_steps([make_step("SORT", COLUMN_LIST=["A"]), make_step("DELETE_COLUMNS", COLUMN_LIST=["B"])])
    before = list(manager.sheetbook.step_list)
    dicts = manager.get_steps_dict()
    with pytest.raises(TypeError) as e:
        manager.update_steps([before[0], dicts[1]])
    assert str(e.value) == ("Argument 'new_step_list' item 1 has incorrect type (expected Step, got dict); "
                            "get_steps_from_dict turns step dicts into steps")
    assert manager.sheetbook.step_list == before and manager.sheetbook.busy is False
    # the worksheet still saves and resets
    assert manager.save_sheetbook_to_local_path(str(tmp_path / "w.qvn")).success
    manager.reset_steps()
    pd.testing.assert_frame_equal(manager.sheetbook.df, frame)
    # the dictionaries' own way back in
    manager.update_steps(manager.get_steps_from_dict(dicts))
    assert [vars(s) for s in manager.sheetbook.step_list] == [vars(s) for s in before]


@pytest.mark.parametrize("value", [5, "A,B", [[1, 2]], {"A": [1]}, pd.Series([1, 2])],
                         ids=["int", "text", "list", "dict", "series"])
@pytest.mark.parametrize("keep_original", [True, False])
def test_load_df_refuses_what_is_no_frame_and_keeps_the_worksheet(sk, frame, value, keep_original):
    m = sk.WorksheetManager(sheetbook=sk.Worksheet(keep_original))
    m.load_df(df=frame)
    original = m.sheetbook.original_df
    with pytest.raises(TypeError, match=r"^Argument 'df' has incorrect type \(expected a data frame \(pandas, Dask"):
        m.load_df(value)
    assert m.sheetbook.df is frame and m.sheetbook.original_df is original
    assert m.sheetbook.step_list == [] and m.sheetbook.busy is False


def test_load_df_refuses_a_load_step_that_is_no_step(sk, frame, make_step):
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    other = frame.head(1)
    with pytest.raises(TypeError, match=r"^Argument 'load_step' has incorrect type"):
        m.sheetbook.load_df(other, {"step_type": "LOAD"})
    assert m.sheetbook.df is frame and m.sheetbook.step_list == []


def test_load_df_takes_frames_of_every_engine_and_pandas_subclasses(sk, frame):
    import dask.dataframe as dd

    class Mine(pd.DataFrame):
        pass

    m = sk.WorksheetManager()
    for value in (dd.from_pandas(frame, npartitions=2), Mine(frame)):
        m.load_df(value)
        assert m.sheetbook.df is value


@pytest.mark.parametrize("call,arg", [
    (lambda m, v: m.update_steps(v), "new_step_list"),
    (lambda m, v: m.get_steps_from_dict(v), "step_dict_list"),
    (lambda m, v: m.run_step_list_on_node(v), "step_list"),
    (lambda m, v: m.has_node_only_step(v), "step_list"),
])
@pytest.mark.parametrize("value", ["SORT", 3, {"step_type": "SORT"}])
def test_step_lists_refuse_a_value_that_is_no_list(manager, call, arg, value):
    before = list(manager.sheetbook.step_list)
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type \\(expected list"):
        call(manager, value)
    assert manager.sheetbook.step_list == before and manager.sheetbook.busy is False


def test_steps_dict_round_trip(manager, make_step, log):
    s1 = make_step("SORT", COLUMN_LIST=["A"])
    s2 = make_step("DELETE_COLUMNS", COLUMN_LIST=["B"])
    manager.sheetbook.step_list = [s1, s2]
    dicts = manager.get_steps_dict()
    assert dicts[0] is s1.__dict__ and list(dicts[0]) == ["step_type", "step_params", "run_on_node"]
    assert manager.get_steps_from_dict(None) == []
    back = manager.get_steps_from_dict([dicts[0], {"step_type": "NOPE"}, dicts[1]])
    assert [vars(s) for s in back] == [vars(s1), vars(s2)]
    ours = [r for r in log.errors() if r.getMessage() == "Could not load step from dict"]
    assert len(ours) == 1 and ours[0].exc_info
