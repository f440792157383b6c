"""What a saved worksheet keeps of each value a step was given, from the
builders, a step built by hand, the connection settings and the steps sent to
a Cloud Worker: the plain value it means, which a new process reopens and
replays to the first run's frame; or a refusal, at the call or at the save
(the old file kept byte for byte)."""
import datetime
import decimal
import enum
import fractions
import pathlib
import pickle
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam as P, StepType as T

from .test_example import environment
from patience import patient


def sheet_frame():
    return pd.DataFrame({
        "k": ["a", "b", "a", "b"],
        "v": [1.0, None, 3.0, 4.0],
        "n": [1, 2, 3, 4],
        "d": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-05"]),
        "t": ["x", None, "z", "w"],
    })


class Colour(enum.Enum):
    RED = "red"


def hand_built(step_type, **params):
    """A call running a step built by hand through the worksheet manager."""
    def run(pipe):
        r = pipe.sheetkeeper.run_step(Step(step_type, {getattr(P, k): v for k, v in params.items()}))
        assert r.success, r.msgs
    return run


# Values with a plain form that means the same: each call is run, saved,
# reopened in a new process and replayed against the first run's frame.
MADE_PLAIN = {
    "MappingProxyType to rename_columns": lambda p: p.rename_columns(types.MappingProxyType({"v": "w"})),
    "Series to rename_columns": lambda p: p.rename_columns(pd.Series({"v": "w", "t": "u"})),
    "MappingProxyType to group_by_column": lambda p: p.group_by_column(["k"], types.MappingProxyType({"v": ["sum"]})),
    "Series to group_by_column": lambda p: p.group_by_column(["k"], pd.Series({"v": ["sum", "max"]})),
    "np.sum as summary method": lambda p: p.time_sample("d", "v", np.sum, "2D"),
    "Path as new column name": lambda p: p.rename_column("v", pathlib.PurePosixPath("w")),
    "hand-built np.int64 fill": hand_built(T.HANDLE_MISSING, HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["v"],
                                           HANDLE_MISSING_CUSTOM_VALUE=np.int64(7)),
    "hand-built np.float32 fill": hand_built(T.HANDLE_MISSING, HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["v"],
                                             HANDLE_MISSING_CUSTOM_VALUE=np.float32(2.5)),
    "hand-built Decimal fill": hand_built(T.HANDLE_MISSING, HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["v"],
                                          HANDLE_MISSING_CUSTOM_VALUE=decimal.Decimal("2.5")),
    "hand-built Fraction old value": hand_built(T.UPDATE_VALUES, COLUMN_NAME="n", OLD_VALUE=fractions.Fraction(4, 2),
                                                NEW_VALUE=np.uint8(9)),
    "hand-built generator of columns": hand_built(T.DELETE_COLUMNS, COLUMN_LIST=(c for c in ["t", "n"])),
    "hand-built pd.Index of columns": hand_built(T.SORT, COLUMN_LIST=pd.Index(["k", "n"]),
                                                 ASCENDING_LIST=[np.bool_(False), True]),
    "hand-built max as summary method": hand_built(T.TIME_SAMPLE, TIME_SAMPLE_DATE_COL="d", TIME_SAMPLE_SUMMARY_COL="v",
                                                   TIME_SAMPLE_AGG_METHOD=max, TIME_SAMPLE_FREQUENCY="2D"),
    "hand-built MappingProxyType": hand_built(T.RENAME_COLUMNS, COLUMNS_DICT=types.MappingProxyType({"v": "w"})),
}

# Connection settings of the kinds len(df) and df[c].max() give: the load
# keeps plain counts and flags, and the worksheet saves and reopens.
CONN_KINDS = {
    "np.int64 size": dict(sample_size=np.int64(3)),
    "np.uint8 size": dict(sample_size=np.uint8(3)),
    "np.float32 size": dict(sample_size=np.float32(3)),
    "Decimal size": dict(sample_size=decimal.Decimal("3")),
    "Fraction size": dict(sample_size=fractions.Fraction(6, 2)),
    "np.bool_ flag": dict(sample_size=3, is_qvn_file=np.bool_(False)),
    "Path": dict(sample_size=3, file_path="path"),
}

REPLAY = textwrap.dedent("""
    import pickle, sys
    import quorvanecore.pipecore as pc

    cases, frame_path, out = sys.argv[1], sys.argv[2], sys.argv[3]
    frame = __import__("pandas").read_pickle(frame_path)
    got = {}
    for name, path in pickle.load(open(cases, "rb")).items():
        try:
            m = pc.WorksheetManager()
            r = m.load_sheetbook(pc.LocalFileConnConf(file_path=path))
            assert r.success, r.msgs
            load = m.sheetbook.load_step
            if load is not None:
                conf = load.get_conn_conf()
                fields = {k: getattr(conf, k) for k in ("file_path", "is_qvn_file", "sampling_method", "sample_size")}
                got[name] = (m.sheetbook.df, fields)
                continue
            again = pc.DataPipelineInternal(df=frame.copy())
            again.sheetkeeper.sheetbook.step_list = m.sheetbook.step_list
            again.run_recorded_steps()
            got[name] = (again.get_df_copy(), None)
        except Exception as e:
            got[name] = repr(e)
    pickle.dump(got, open(out, "wb"))
""")


@pytest.fixture(scope="module")
def replays(tmp_path_factory):
    """{case: (first run's frame, replayed frame, reopened load settings)}:
    every case run and saved here, reopened and replayed by one new process."""
    import quorvanecore.pipecore as pc
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.wirebase import LocalFileConnConf

    work = tmp_path_factory.mktemp("kept")
    first, saved = {}, {}

    def keep(name, run):
        # A case that fails here is that case's failure alone.
        path = str(work / f"{len(first)}.qvn")
        try:
            first[name] = run(path)
            saved[name] = path
        except Exception as e:
            first[name] = repr(e)

    def builder_case(call):
        def run(path):
            pipe = pc.DataPipelineInternal(df=sheet_frame())
            call(pipe)
            pipe.save_sheetbook(path, "ALL", None)
            return pipe.get_df_copy()
        return run

    def conn_case(given):
        def run(path):
            m = WorksheetManager()
            assert m.load(LocalFileConnConf(sampling_method="TOP", **given)).success
            r = m.save_sheetbook(LocalFileConnConf(file_path=path))
            assert r.success, r.msgs
            return m.sheetbook.df
        return run

    for name, call in MADE_PLAIN.items():
        keep(name, builder_case(call))
    csv = work / "rows.csv"
    sheet_frame().to_csv(csv, index=False)
    for name, fields in CONN_KINDS.items():
        keep(name, conn_case(dict(fields, file_path=pathlib.Path(csv) if fields.get("file_path") == "path"
                                  else str(csv))))
    cases, frame_path, out = work / "cases.pickle", work / "frame.pickle", work / "out.pickle"
    cases.write_bytes(pickle.dumps(saved))
    sheet_frame().to_pickle(frame_path)
    proc = subprocess.run([sys.executable, "-c", REPLAY, str(cases), str(frame_path), str(out)],
                          env=environment(work), capture_output=True, text=True, timeout=patient(300))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = pickle.loads(out.read_bytes())
    return {name: (first[name], got.get(name, "not saved")) for name in first}


def ran_and_replayed(replays, case):
    ran, again = replays[case]
    assert not isinstance(ran, str), f"the first run or its save failed: {ran}"
    assert not isinstance(again, str), f"the reopened worksheet did not replay: {again}"
    return ran, *again


@pytest.mark.parametrize("case", MADE_PLAIN)
def test_a_value_made_plain_replays_in_a_new_process_as_it_ran(replays, case):
    ran, replayed, _ = ran_and_replayed(replays, case)
    pd.testing.assert_frame_equal(replayed, ran)


@pytest.mark.parametrize("case", CONN_KINDS)
def test_connection_settings_keep_plain_counts_and_flags(replays, case):
    ran, reopened, fields = ran_and_replayed(replays, case)
    pd.testing.assert_frame_equal(reopened.reset_index(drop=True), ran.reset_index(drop=True))
    assert len(ran) == 3
    # A count keeps the plain number it was given, as the sampling settings do.
    assert type(fields["sample_size"]) in (int, float) and fields["sample_size"] == 3
    assert type(fields["is_qvn_file"]) is bool and type(fields["file_path"]) is str


@pytest.mark.parametrize("given, kind", [
    (dict(sample_size=np.int64(7)), int), (dict(sample_size=np.float32(7)), float),
    (dict(sample_size=decimal.Decimal("7")), int), (dict(is_qvn_file=np.bool_(True)), bool),
    (dict(file_path=pathlib.Path("/x/a.csv")), str), (dict(sampling_method=np.str_("TOP")), str),
])
def test_connection_settings_are_plain_when_made(given, kind):
    from quorvanecore.wirebase import LocalFileConnConf, NodeFileConnConf

    for cls in (LocalFileConnConf, NodeFileConnConf):
        ((field, value),) = given.items()
        got = getattr(cls(**given), field)
        assert type(got) is kind and got == (str(value) if kind is str else value)


@pytest.mark.parametrize("given, words", [
    (dict(is_qvn_file="yes"), "Argument 'is_qvn_file' has incorrect type (expected bool, got str)"),
    (dict(file_path=7), "Argument 'file_path' has incorrect type (expected str or os.PathLike, got int)"),
])
def test_connection_settings_refuse_what_they_cannot_keep(given, words):
    from quorvanecore.wirebase import LocalFileConnConf

    with pytest.raises(TypeError) as e:
        LocalFileConnConf(**given)
    assert str(e.value) == words


# Values with no plain form that the step can use in the session: the step
# runs, and the save is refused naming the step, the parameter and the kind.
REFUSED_AT_SAVE = {
    "date fill": (lambda p: p.handle_missing("custom", ["t"], datetime.date(2024, 1, 3)),
                  "HANDLE_MISSING_CUSTOM_VALUE", "datetime.date"),
    "time fill": (lambda p: p.handle_missing("custom", ["t"], datetime.time(3, 4)),
                  "HANDLE_MISSING_CUSTOM_VALUE", "datetime.time"),
    "datetime64 fill": (lambda p: p.handle_missing("custom", ["d"], np.datetime64("2024-01-02")),
                        "HANDLE_MISSING_CUSTOM_VALUE", "numpy.datetime64"),
    "timedelta64 fill": (lambda p: p.handle_missing("custom", ["t"], np.timedelta64(2, "D")),
                         "HANDLE_MISSING_CUSTOM_VALUE", "numpy.timedelta64"),
    "NaT fill": (lambda p: p.handle_missing("custom", ["t"], pd.NaT), "HANDLE_MISSING_CUSTOM_VALUE", "NaTType"),
    "timedelta fill": (lambda p: p.handle_missing("custom", ["t"], datetime.timedelta(days=2)),
                       "HANDLE_MISSING_CUSTOM_VALUE", "datetime.timedelta"),
    "Timestamp fill": (lambda p: p.handle_missing("custom", ["d"], pd.Timestamp("2024-01-02")),
                       "HANDLE_MISSING_CUSTOM_VALUE", "Timestamp"),
    "Timedelta fill": (lambda p: p.handle_missing("custom", ["t"], pd.Timedelta("2D")),
                       "HANDLE_MISSING_CUSTOM_VALUE", "Timedelta"),
    "pd.NA fill": (lambda p: p.handle_missing("custom", ["t"], pd.NA), "HANDLE_MISSING_CUSTOM_VALUE", "NAType"),
    "Period fill": (lambda p: p.handle_missing("custom", ["t"], pd.Period("2024-01")),
                    "HANDLE_MISSING_CUSTOM_VALUE", "Period"),
    "plain Enum fill": (lambda p: p.handle_missing("custom", ["t"], Colour.RED), "HANDLE_MISSING_CUSTOM_VALUE",
                        "Colour"),
    "complex fill": (lambda p: p.handle_missing("custom", ["t"], 1 + 2j), "HANDLE_MISSING_CUSTOM_VALUE", "complex"),
    "bytes fill": (lambda p: p.handle_missing("custom", ["t"], b"x"), "HANDLE_MISSING_CUSTOM_VALUE", "bytes"),
    "Timestamps to update": (lambda p: p.update_values("d", pd.Timestamp("2024-01-01"), pd.Timestamp("2024-02-01")),
                             "OLD_VALUE", "Timestamp"),
    "column renamed to a Timestamp": (lambda p: p.rename_column("v", pd.Timestamp("2024-01-01")), "TO_COLUMN_NAME",
                                      "Timestamp"),
    "Timedelta frequency": (lambda p: p.time_sample("d", "v", "sum", pd.Timedelta("2D")), "TIME_SAMPLE_FREQUENCY",
                            "Timedelta"),
    "offset frequency": (lambda p: p.time_sample("d", "v", "sum", pd.offsets.Day(2)), "TIME_SAMPLE_FREQUENCY",
                         "Day"),
    "int key of a rename": (lambda p: p.rename_columns({0: "zero"}), "COLUMNS_DICT", "a dict key of kind int"),
    "hand-built tuple as new name": (hand_built(T.RENAME_COLUMN, FROM_COLUMN_NAME="v", TO_COLUMN_NAME=("w", 1)),
                                     "TO_COLUMN_NAME", "tuple"),
}


@pytest.mark.parametrize("case", REFUSED_AT_SAVE)
def test_a_value_with_no_plain_form_runs_and_its_save_is_refused(pc, tmp_path, case):
    call, param, kind = REFUSED_AT_SAVE[case]
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), "ALL", None)
    before = path.read_bytes()
    call(pipe)
    assert len(pipe.sheetkeeper.sheetbook.step_list) == 1
    with pytest.raises(SystemError) as e:
        pipe.save_sheetbook(str(path), "ALL", None)
    words = str(e.value)
    assert "Cannot save the worksheet: step 1 (" in words
    assert f"keeps {param} as " in words and kind in words
    assert "pass a number, text, True or False, None, a list or a dict keyed by texts" in words
    assert path.read_bytes() == before


@pytest.mark.parametrize("call, error, words", [
    (lambda p: p.run_formula("z", 5), TypeError,
     "Argument 'formula_expression' has incorrect type (expected str, got int)"),
    (lambda p: p.filter(True), TypeError, "Argument 'filter_expression' has incorrect type (expected str, got bool)"),
    (lambda p: p.delete_columns(("k", "n")), SystemError,
     "column ('k', 'n') is missing: a tuple of column names (column_list, step parameter COLUMN_LIST) is read as one "
     "name; pass the names as a list, such as ['k', 'n']"),
    (lambda p: p.sort_column(("k", "n"), [False, True]), SystemError,
     "column ('k', 'n') is missing: a tuple of column names (column_list, step parameter COLUMN_LIST) is read as one "
     "name; pass the names as a list, such as ['k', 'n']"),
], ids=["formula", "filter", "tuple to delete", "tuple to sort"])
def test_a_refused_call_names_the_argument_and_what_to_pass(pc, call, error, words):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    with pytest.raises(error) as e:
        call(pipe)
    assert words in str(e.value)
    assert pipe.sheetkeeper.sheetbook.step_list == []
    pd.testing.assert_frame_equal(pipe.get_df_copy(), sheet_frame())


def test_no_builder_prints_to_the_console(pc, capsys):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    pipe.rename_columns(types.MappingProxyType({"v": "w"}))
    pipe.group_by_column(["k"], pd.Series({"w": ["sum"]}))
    assert capsys.readouterr() == ("", "")
    assert list(pipe.get_df_copy().columns) == ["k", "w_sum"]


class RecordingHub:
    def __init__(self):
        self.requests = []

    def get_op_result(self, **kw):
        self.requests.append(kw["request"])
        return "worker result"


def test_steps_sent_to_a_cloud_worker_are_plain_or_refused_before_sending():
    from quorvanecore.sheetkeeper import WorksheetManager

    m = WorksheetManager()
    m.callhub = hub = RecordingHub()
    plain = Step(T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: pd.Index(["v"]),
                                    P.HANDLE_MISSING_CUSTOM_VALUE: np.int64(7)})
    assert m.run_step_list_on_node([plain]) == "worker result"
    (sent,) = hub.requests[0].step_dict_list
    values = sent["step_params"]
    assert values == {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: ["v"], P.HANDLE_MISSING_CUSTOM_VALUE: 7}
    assert type(values[P.HANDLE_MISSING_CUSTOM_VALUE]) is int
    dated = Step(T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: ["d"],
                                    P.HANDLE_MISSING_CUSTOM_VALUE: pd.Timestamp("2024-01-02")})
    with pytest.raises(TypeError) as e:
        m.run_step_list_on_node([plain, dated])
    assert str(e.value).startswith("Cannot send the steps to the Cloud Worker: step 2 (")
    assert "keeps HANDLE_MISSING_CUSTOM_VALUE as a value of kind " in str(e.value)
    assert len(hub.requests) == 1
