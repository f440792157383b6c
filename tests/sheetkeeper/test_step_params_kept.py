"""A step's parameters of any mapping kind (a UserDict, a MappingProxyType, a
dict subclass, a Mapping of one's own): run_step, update_steps and the steps
sent to a Cloud Worker make them a dict of plain values before anything runs
or is sent, or refuse them naming step_params; a save never writes a step's
parameters as an attribute dictionary. Every save is reopened in a new
process, which finds the same steps and replays them to the same frame."""
import collections
import collections.abc
import os
import pickle
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam as P, StepType as T
from quorvanecore.wirebase import LocalFileConnConf
from patience import patient


class OwnDict(dict):
    pass


class OwnMapping(collections.abc.Mapping):
    def __init__(self, pairs):
        self._pairs = dict(pairs)

    def __getitem__(self, key):
        return self._pairs[key]

    def __iter__(self):
        return iter(self._pairs)

    def __len__(self):
        return len(self._pairs)


KINDS = {
    "UserDict": collections.UserDict,
    "MappingProxyType": lambda pairs: types.MappingProxyType(dict(pairs)),
    "dict subclass": OwnDict,
    "own Mapping": OwnMapping,
}


def frame():
    return pd.DataFrame({"A": [3, 1, 2, 5], "B": ["x", "y", "z", "w"], "C": [0.5, 1.5, None, 2.5]})


def steps_of(kind):
    """Steps whose parameters are a mapping of `kind` holding numpy values."""
    make = KINDS[kind]
    return [
        Step(T.RENAME_COLUMN, make({P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: np.str_("Z")})),
        Step(T.UPDATE_VALUES, make({P.COLUMN_NAME: "Z", P.OLD_VALUE: np.int64(2), P.NEW_VALUE: np.array(20)})),
        Step(T.HANDLE_MISSING, make({P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: pd.Index(["C"]),
                                     P.HANDLE_MISSING_CUSTOM_VALUE: np.float32(0.25)})),
    ]


PLAIN = [
    {"FROM_COLUMN_NAME": "A", "TO_COLUMN_NAME": "Z"},
    {"COLUMN_NAME": "Z", "OLD_VALUE": 2, "NEW_VALUE": 20},
    {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["C"], "HANDLE_MISSING_CUSTOM_VALUE": 0.25},
]

REOPEN = textwrap.dedent("""
    import pickle, sys
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.tabshaper import TabshaperC
    from quorvanecore.wirebase import LocalFileConnConf

    cases, frame_path, out = sys.argv[1], sys.argv[2], sys.argv[3]
    frame = __import__("pandas").read_pickle(frame_path)
    got = {}
    for name, path in pickle.load(open(cases, "rb")).items():
        try:
            m = WorksheetManager()
            r = m.load_sheetbook(LocalFileConnConf(file_path=path))
            assert r.success, r.msgs
            steps = [(type(s.step_params).__name__, dict(s.step_params)) for s in m.sheetbook.step_list]
            df = frame.copy()
            for s in m.sheetbook.step_list:
                df = TabshaperC().run_step(df, s)
            got[name] = (steps, df)
        except Exception as e:
            got[name] = repr(e)
    pickle.dump(got, open(out, "wb"))
""")


def environment():
    """This environment, the package found where this test run found it (an
    installed copy, or a build folder)."""
    import quorvanecore

    where = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join([where] + [p for p in os.environ.get("PYTHONPATH", "").split(
        os.pathsep) if p]))


@pytest.fixture
def reopen(tmp_path):
    """{name: ([(kind, parameters) of each step], the steps replayed on
    frame())} of each file of `saved` ({name: path}), read by one new
    process."""

    def run(saved):
        cases, frame_path, out = tmp_path / "cases.pickle", tmp_path / "frame.pickle", tmp_path / "out.pickle"
        cases.write_bytes(pickle.dumps(saved))
        frame().to_pickle(frame_path)
        proc = subprocess.run([sys.executable, "-c", REOPEN, str(cases), str(frame_path), str(out)],
                              env=environment(), capture_output=True, text=True, timeout=patient(300))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return pickle.loads(out.read_bytes())

    return run


def replayed_here(steps):
    from quorvanecore.tabshaper import TabshaperC

    df = frame()
    for s in steps:
        df = TabshaperC().run_step(df, s)
    return df


def check_plain(steps):
    for step, plain in zip(steps, PLAIN):
        assert type(step.step_params) is dict
        assert {k.value if hasattr(k, "value") else k: v for k, v in step.step_params.items()} == plain
        for key, value in plain.items():
            kept = step.step_params[getattr(P, key)]
            assert type(kept) is type(value), (key, kept)


def saved_plain_and_reopened(m, steps, tmp_path, reopen):
    """Checks the steps' parameters are plain dicts, saves the worksheet,
    checks the file reopens with them in a new process and gives the frame
    it replays to there."""
    check_plain(steps)
    path = tmp_path / "w.qvn"
    r = m.save_sheetbook(LocalFileConnConf(file_path=str(path)))
    assert r.success, r.msgs
    saved_steps, replayed = reopen({"w": str(path)})["w"]
    assert saved_steps == [("dict", plain) for plain in PLAIN]
    return replayed


@pytest.mark.parametrize("kind", KINDS)
def test_run_step_keeps_any_mapping_as_a_dict_of_plain_values(sk, kind, tmp_path, reopen):
    m = sk.WorksheetManager()
    m.load_df(df=frame())
    steps = steps_of(kind)
    for step in steps:
        r = m.run_step(step)
        assert r.success, r.msg
    replayed = saved_plain_and_reopened(m, steps, tmp_path, reopen)
    pd.testing.assert_frame_equal(replayed, m.sheetbook.df)


@pytest.mark.parametrize("kind", KINDS)
def test_update_steps_keeps_any_mapping_as_a_dict_of_plain_values(sk, kind, tmp_path, reopen):
    m = sk.WorksheetManager()
    m.load_df(df=frame())
    steps = steps_of(kind)
    m.update_steps(steps)
    assert m.sheetbook.step_list == steps
    replayed = saved_plain_and_reopened(m, steps, tmp_path, reopen)
    pd.testing.assert_frame_equal(replayed, replayed_here(steps))


def test_an_exact_dict_stays_the_steps_own(sk):
    m = sk.WorksheetManager()
    m.load_df(df=frame())
    params = {P.COLUMN_NAME: "A", P.OLD_VALUE: np.int64(2), P.NEW_VALUE: 20}
    step = Step(T.UPDATE_VALUES, params)
    assert m.run_step(step).success
    assert step.step_params is params and type(params[P.OLD_VALUE]) is int


def test_parameters_that_are_no_mapping_are_refused_naming_step_params(sk):
    m = sk.WorksheetManager()
    m.load_df(df=frame())
    kept = Step(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: "Z"})
    m.update_steps([kept])
    step = Step(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: "Z"})
    step.step_params = [(P.FROM_COLUMN_NAME, "A"), (P.TO_COLUMN_NAME, "Z")]
    r = m.run_step(step)
    assert not r.success
    # A step whose parameters are no mapping has no name but its type.
    assert r.msg == ("RENAME_COLUMN failed (step_params has incorrect type (expected a dict or other mapping of step "
                     "parameters, got list); pass a dict keyed by StepParam members)")
    with pytest.raises(TypeError) as e:
        m.update_steps([Step(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: "Y"}), step])
    assert str(e.value).startswith("Cannot update the steps: step 2 (")
    assert str(e.value).endswith(") keeps its parameters (step_params) as a value of kind list, which is no mapping "
                                 "of step parameters; pass a dict keyed by StepParam members")
    assert m.sheetbook.step_list == [kept]


class RecordingHub:
    def __init__(self):
        self.requests = []

    def get_op_result(self, **kw):
        self.requests.append(kw["request"])
        return "worker result"


@pytest.mark.parametrize("kind", KINDS)
def test_steps_sent_to_a_cloud_worker_hold_a_dict_of_plain_values(sk, kind):
    m = sk.WorksheetManager()
    m.callhub = hub = RecordingHub()
    assert m.run_step_list_on_node(steps_of(kind)) == "worker result"
    (request,) = hub.requests
    sent = [d["step_params"] for d in request.step_dict_list]
    assert [type(p) for p in sent] == [dict, dict, dict]
    assert [{k.value: v for k, v in p.items()} for p in sent] == PLAIN


@pytest.mark.parametrize("kind", KINDS)
def test_a_cloud_worker_is_sent_nothing_when_a_mapping_holds_what_no_file_keeps(sk, kind):
    m = sk.WorksheetManager()
    m.callhub = hub = RecordingHub()
    make = KINDS[kind]
    dated = Step(T.RENAME_COLUMN, make({P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: pd.Timestamp("2024-01-02")}))
    with pytest.raises(TypeError) as e:
        m.run_step_list_on_node(steps_of(kind)[:1] + [dated])
    assert str(e.value) == ("Cannot send the steps to the Cloud Worker: step 2 (Rename column A to 2024-01-02 "
                            "00:00:00) keeps TO_COLUMN_NAME as a value of kind Timestamp, which a worksheet file does "
                            "not read back as it is; pass a number, text, True or False, None, a list or a dict keyed "
                            "by texts (for a column label of such a kind, make the labels text on the frame before the "
                            "pipeline is made: df.columns = [str(c) for c in df.columns])")
    listed = Step(T.RENAME_COLUMN, make({P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: "Z"}))
    listed.step_params = [1, 2]
    with pytest.raises(TypeError) as e:
        m.run_step_list_on_node([listed])
    assert str(e.value) == ("Cannot send the steps to the Cloud Worker: step 1 (RENAME_COLUMN) keeps its parameters "
                            "(step_params) as a value of kind list, which is no mapping of step parameters; pass a "
                            "dict keyed by StepParam members")
    assert hub.requests == []


@pytest.mark.parametrize("kind", ["UserDict", "MappingProxyType", "own Mapping"])
def test_a_save_never_writes_step_parameters_as_an_attribute_dictionary(sk, kind, tmp_path, reopen):
    # Steps put in the list as they are, past run_step and update_steps.
    m = sk.WorksheetManager()
    m.load_df(df=frame())
    path = tmp_path / "w.qvn"
    assert m.save_sheetbook(LocalFileConnConf(file_path=str(path))).success
    before = path.read_bytes()
    m.sheetbook.step_list = steps_of(kind)
    r = m.save_sheetbook(LocalFileConnConf(file_path=str(path)))
    assert not r.success
    details = "\n".join(str(x) for x in (r.msg, r.details))
    name = {"UserDict": "UserDict", "MappingProxyType": "mappingproxy", "own Mapping": "OwnMapping"}[kind]
    assert (f"Cannot save the worksheet: step 1 (Rename column A to Z) keeps its parameters (step_params) as a value "
            f"of kind {name}, which a worksheet file does not read back (WorksheetManager.run_step and update_steps "
            f"make any mapping a dict); pass a dict keyed by StepParam members") in details
    assert path.read_bytes() == before
    saved_steps, replayed = reopen({"w": str(path)})["w"]
    assert saved_steps == []
