"""Making a value plain is total: a value whose own conversion changes the
list or dict being read gives a result or a clear error, never a crash; a
value that holds itself is refused at once, naming the argument (or, at the
save, the step, the parameter and what it is); an int too long for a new
process to read back is refused at the call or at the save, whatever limit
this process has set; numbers with no plain form and 0-d numpy arrays are
named or made plain; a failing step quotes a long value in part. Crash and
hang cases run in a child process with a time-out; every save is reopened
and replayed in a new process."""
import collections
import decimal
import fractions
import json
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
from .test_kept_values import sheet_frame
from patience import patient

CYCLE_WORDS = "which a worksheet file cannot hold; pass a list or dict that does not hold itself"
LONG_INT_WORDS = ("more than a worksheet file holds and a new process reads back (the interpreter's limit of int "
                  "text); pass a smaller number, a float or the number's text")

# Reopens each saved file in a new process and replays its steps on the
# first frame: {name: (replayed frame, [each step's parameters])}, or the
# error's repr.
REOPEN = textwrap.dedent("""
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
            steps = [dict(s.step_params) for s in m.sheetbook.step_list]
            again = pc.DataPipelineInternal(df=frame.copy())
            again.sheetkeeper.sheetbook.step_list = m.sheetbook.step_list
            again.run_recorded_steps()
            got[name] = (again.get_df_copy(), steps)
        except Exception as e:
            got[name] = repr(e)
    pickle.dump(got, open(out, "wb"))
""")


def reopened(work, saved, frame=None):
    """Every file of `saved` ({name: path}) reopened and replayed by one new
    process with the interpreter's default limits."""
    cases, frame_path, out = work / "cases.pickle", work / "frame.pickle", work / "out.pickle"
    cases.write_bytes(pickle.dumps(saved))
    (sheet_frame() if frame is None else frame).to_pickle(frame_path)
    proc = subprocess.run([sys.executable, "-c", REOPEN, str(cases), str(frame_path), str(out)],
                          env=environment(work), capture_output=True, text=True, timeout=patient(300))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return pickle.loads(out.read_bytes())


def in_child(run_py, code, timeout=60):
    """The JSON lines a snippet printed, run in a new process that must end by
    itself (no crash, no hang) within `timeout` seconds."""
    try:
        proc = run_py(code, check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child process did not end within {timeout} s")
    assert proc.returncode == 0, f"the child process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


# ---------------------------------------------------------------- conversions that change what is read

CHANGING = textwrap.dedent("""
    import json, os, pathlib
    import pandas as pd
    import quorvanecore.pipecore as pc
    from quorvanecore.steps import Step, StepParam as P, StepType as T

    def frame():
        return pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "f": [1.0, None]})

    MUTATIONS = {
        "clear": lambda L: L.clear(),
        "pop": lambda L: L.pop(),
        "replace": lambda L: L.__setitem__(slice(None), [object()]),
        "grow": lambda L: L.extend(range(50)),
    }

    def evil(kind, mutate, L):
        class Index:
            def __index__(self):
                mutate(L)
                return 1
        class Float:
            def __float__(self):
                mutate(L)
                return 1.5
        class Path:
            def __fspath__(self):
                mutate(L)
                return "a"
        return {"__index__": Index, "__float__": Float, "__fspath__": Path}[kind]()

    def hand_built(pipe, L):
        r = pipe.sheetkeeper.run_step(Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "b", P.OLD_VALUE: L, P.NEW_VALUE: "z"}))
        return r.success

    CALLS = {
        "update_values": lambda pipe, L: pipe.update_values("b", L, "z"),
        "group_by_column": lambda pipe, L: pipe.group_by_column(L, {"f": ["sum"]}),
        "delete_columns": lambda pipe, L: pipe.delete_columns(L),
        "sort_column": lambda pipe, L: pipe.sort_column(["a"], L),
        "hand-built run_step": hand_built,
    }

    for call in CALLS:
        for kind in ("__index__", "__float__", "__fspath__"):
            for name, mutate in MUTATIONS.items():
                L = []
                L[:] = [evil(kind, mutate, L) for _ in range(4)]
                print(json.dumps({"case": [call, kind, name], "started": True}), flush=True)
                pipe = pc.DataPipelineInternal(df=frame())
                try:
                    CALLS[call](pipe, L)
                    outcome = "result"
                except Exception as e:
                    outcome = type(e).__name__ + ": " + str(e)[:200]
                print(json.dumps({"case": [call, kind, name], "outcome": outcome}), flush=True)
""")


def test_a_conversion_that_changes_the_list_being_read_gives_a_result_or_an_error(run_py):
    lines = in_child(run_py, CHANGING, timeout=240)
    started = [line["case"] for line in lines if "started" in line]
    ended = {tuple(line["case"]): line["outcome"] for line in lines if "outcome" in line}
    assert len(started) == 5 * 3 * 4 and len(ended) == len(started)
    for case, outcome in ended.items():
        assert outcome == "result" or ": " in outcome, case


def test_a_list_read_while_its_items_change_it_is_kept_as_it_stood(run_py):
    # The items are read from a copy made before any conversion runs: the
    # first conversion empties the caller's list, and the step keeps all three.
    (line,) = in_child(run_py, """
        import json
        import quorvanecore.pipecore as pc
        from quorvanecore.steps import StepParam as P
        import pandas as pd

        L = []

        class Index:
            def __index__(self):
                L.clear()
                return 1

        L[:] = [Index(), Index(), Index()]
        pipe = pc.DataPipelineInternal(df=pd.DataFrame({"t": ["x", "y"]}))
        pipe.update_values("t", L, "z")
        (step,) = pipe.sheetkeeper.sheetbook.step_list
        kept = step.step_params[P.OLD_VALUE]
        print(json.dumps({"kept": kept, "kinds": [type(x).__name__ for x in kept]}))
    """)
    assert line == {"kept": [1, 1, 1], "kinds": ["int", "int", "int"]}


# ---------------------------------------------------------------- values that hold themselves

def holding_itself(form):
    if form == "list once":
        v = [1]
        v.append(v)
    elif form == "list twice":
        v = [1]
        v.append(v)
        v.append(v)
    elif form == "dict once":
        v = {"k": 1}
        v["a"] = v
    elif form == "dict twice":
        v = {"k": 1}
        v["a"] = v
        v["b"] = v
    elif form == "a million items, then itself twice":
        v = list(range(1_000_000))
        v.append(v)
        v.append(v)
    return v


FORMS = ["list once", "list twice", "dict once", "dict twice", "a million items, then itself twice"]

SELF_HOLDING = textwrap.dedent("""
    import json, sys, time, types
    import pandas as pd
    import quorvanecore.pipecore as pc
    from tests_kept_total import holding_itself

    form = sys.argv[1]
    v = holding_itself(form)
    kind = type(v).__name__
    calls = {
        "old_value": lambda p: p.update_values("t", v, "z"),
        "custom_value": lambda p: p.handle_missing("custom", ["t"], v),
        "aggregation": lambda p: p.group_by_column(["k"], {"v": v}),
        "columns_dict": lambda p: p.rename_columns({"v": v}),
        "column_list": lambda p: p.delete_columns([v]),
    }
    for arg, call in calls.items():
        p = pc.DataPipelineInternal(df=pd.DataFrame({"k": ["a"], "v": [1.0], "t": ["x"]}))
        began = time.perf_counter()
        try:
            call(p)
            outcome = "ran"
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)
        print(json.dumps({"arg": arg, "kind": kind, "outcome": outcome, "seconds": time.perf_counter() - began,
                          "steps": len(p.sheetkeeper.sheetbook.step_list)}), flush=True)
""")


@pytest.fixture
def kept_total_module(tmp_path):
    """This module's value makers, importable by a child process."""
    folder = tmp_path / "mod"
    folder.mkdir()
    source = open(__file__).read()
    start, end = source.index("def holding_itself"), source.index("FORMS = ")
    (folder / "tests_kept_total.py").write_text(source[start:end])
    return folder


@pytest.mark.parametrize("form", FORMS)
def test_a_value_that_holds_itself_is_refused_at_once_naming_the_argument(run_py, kept_total_module, form):
    code = f"import sys; sys.path.insert(0, {str(kept_total_module)!r}); sys.argv[1:] = [{form!r}]\n" + SELF_HOLDING
    lines = in_child(run_py, code, timeout=60)
    assert len(lines) == 5
    for line in lines:
        assert line["outcome"] == (f"ValueError: Argument '{line['arg']}' "
                                   f"{'is' if line['arg'] in ('old_value', 'custom_value') else 'holds'} "
                                   f"a {line['kind']} that holds itself, {CYCLE_WORDS}"), line
        assert line["steps"] == 0
        assert line["seconds"] < 5, line


@pytest.mark.parametrize("form", ["list twice", "dict twice"])
def test_a_hand_built_step_that_holds_itself_fails_naming_step_params(run_py, kept_total_module, form):
    (line,) = in_child(run_py, f"""
        import json, sys
        sys.path.insert(0, {str(kept_total_module)!r})
        import pandas as pd
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.steps import Step, StepParam as P, StepType as T
        from tests_kept_total import holding_itself

        m = WorksheetManager()
        m.load_df(df=pd.DataFrame({{"t": ["x", "y"]}}))
        r = m.run_step(Step(T.UPDATE_VALUES, {{P.COLUMN_NAME: "t", P.OLD_VALUE: {{"q": holding_itself({form!r})}},
                                               P.NEW_VALUE: "z"}}))
        print(json.dumps({{"success": r.success, "msg": r.msg, "steps": len(m.sheetbook.step_list)}}))
    """)
    kind = "dict" if "dict" in form else "list"
    assert not line["success"] and line["steps"] == 0
    assert f"failed (step parameter OLD_VALUE (step_params) holds a {kind} that holds itself, {CYCLE_WORDS})" in \
        line["msg"]


@pytest.mark.parametrize("form", ["list once", "list twice", "dict twice"])
def test_a_value_made_to_hold_itself_after_its_step_ran_is_refused_at_the_save(pc, tmp_path, form):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), "ALL", None)
    before = path.read_bytes()
    pipe.update_values("t", ["x"], "z")
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    step.step_params[P.OLD_VALUE].append(holding_itself(form))
    with pytest.raises(SystemError) as e:
        pipe.save_sheetbook(str(path), "ALL", None)
    assert (f"Cannot save the worksheet: step 1 (") in str(e.value)
    assert f"keeps OLD_VALUE as a {'dict' if 'dict' in form else 'list'} that holds itself, {CYCLE_WORDS}" in str(e.value)
    assert path.read_bytes() == before


# ---------------------------------------------------------------- ints too long for a new process

LONG = {
    "10**5000": (10**5000, "an int of"),
    "-10**5000": (-10**5000, "an int of"),
    "Decimal('1e5000')": (decimal.Decimal("1e5000"), "a decimal.Decimal whose whole value has"),
    "Fraction(10**5000, 1)": (fractions.Fraction(10**5000, 1), "a Fraction whose whole value has"),
}


@pytest.mark.parametrize("name", LONG)
def test_an_int_too_long_to_read_back_is_refused_at_the_call(pc, name):
    value, kind = LONG[name]
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    with pytest.raises(ValueError) as e:
        pipe.handle_missing("custom", ["t"], value)
    assert str(e.value) == f"Argument 'custom_value' is {kind} more than 4300 digits, {LONG_INT_WORDS}"
    assert pipe.sheetkeeper.sheetbook.step_list == []
    pd.testing.assert_frame_equal(pipe.get_df_copy(), sheet_frame())


def test_a_decimal_of_a_billion_digits_is_refused_before_its_digits_are_made(run_py):
    # int() of it would take minutes and half a gigabyte.
    (line,) = in_child(run_py, """
        import decimal, json
        import pandas as pd
        import quorvanecore.pipecore as pc

        p = pc.DataPipelineInternal(df=pd.DataFrame({"t": ["x", None]}))
        try:
            p.handle_missing("custom", ["t"], decimal.Decimal("1e999999999"))
            print(json.dumps({"outcome": "ran"}))
        except ValueError as e:
            print(json.dumps({"outcome": str(e)}))
    """, timeout=60)
    assert line["outcome"] == ("Argument 'custom_value' is a decimal.Decimal whose whole value has more than 4300 "
                               f"digits, {LONG_INT_WORDS}")


@pytest.mark.parametrize("call, arg", [
    (lambda p: p.update_values("t", [1, [2, 10**5000]], "z"), "old_value"),
    (lambda p: p.group_by_column(["k"], {"v": {"x": 10**5000}}), "aggregation"),
    (lambda p: p.rename_columns({10**5000: "z"}), "columns_dict"),
], ids=["inside a list", "inside a dict", "a dict key"])
def test_an_int_too_long_inside_a_value_is_refused_at_the_call(pc, call, arg):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    with pytest.raises(ValueError) as e:
        call(pipe)
    assert str(e.value) == f"Argument '{arg}' holds an int of more than 4300 digits, {LONG_INT_WORDS}"
    assert pipe.sheetkeeper.sheetbook.step_list == []


UNLIMITED = textwrap.dedent("""
    import json, sys
    import pandas as pd
    import quorvanecore.pipecore as pc
    from quorvanecore.steps import Step, StepParam as P, StepType as T

    sys.set_int_max_str_digits(0)
    folder = sys.argv[1]

    def frame():
        return pd.DataFrame({"k": ["a", "b"], "t": ["x", None]})

    # At the call.
    p = pc.DataPipelineInternal(df=frame())
    try:
        p.handle_missing("custom", ["t"], 10**5000)
        print(json.dumps({"case": "call", "outcome": "ran"}))
    except Exception as e:
        print(json.dumps({"case": "call", "outcome": type(e).__name__ + ": " + str(e)}))

    # A step put in the list as it is, then saved over a file saved before.
    p = pc.DataPipelineInternal(df=frame())
    p.save_sheetbook(folder + "/long.qvn", "ALL", None)
    p.sheetkeeper.sheetbook.step_list = [Step(T.HANDLE_MISSING, {
        P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: ["t"], P.HANDLE_MISSING_CUSTOM_VALUE: [10**5000]})]
    r = p.sheetkeeper.save_sheetbook(pc.LocalFileConnConf(file_path=folder + "/long.qvn"))
    print(json.dumps({"case": "save", "outcome": [r.success, r.msg, r.details or ""]}))

    # An int of as many digits as a normal process reads saves and reopens.
    p = pc.DataPipelineInternal(df=frame())
    p.handle_missing("custom", ["t"], 10**4300 - 1)
    p.save_sheetbook(folder + "/most.qvn", "ALL", None)
    print(json.dumps({"case": "most", "outcome": "saved"}))
""")


def test_a_save_never_writes_an_int_a_normal_process_cannot_read(run_py, tmp_path):
    # The user lifted the limit (as Python's own message advises): the call
    # and the save are refused all the same, the old file kept.
    proc = run_py(UNLIMITED.replace("folder = sys.argv[1]", f"folder = {str(tmp_path)!r}"), check=False,
                  timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = {line["case"]: line["outcome"] for line in map(json.loads, proc.stdout.splitlines())}
    assert lines["call"] == f"ValueError: Argument 'custom_value' is an int of more than 4300 digits, {LONG_INT_WORDS}"
    success, msg, details = lines["save"]
    assert not success and msg.startswith("Could not save Worksheet")
    assert "Cannot save the worksheet: step 1 (" in details
    assert f"keeps HANDLE_MISSING_CUSTOM_VALUE as an int of more than 4300 digits, {LONG_INT_WORDS}" in details
    assert lines["most"] == "saved"
    got = reopened(tmp_path, {"long": str(tmp_path / "long.qvn"), "most": str(tmp_path / "most.qvn")},
                   pd.DataFrame({"k": ["a", "b"], "t": ["x", None]}))
    replayed, steps = got["long"]
    assert steps == []  # the file saved before the step, kept
    replayed, steps = got["most"]
    assert steps == [{"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["t"],
                      "HANDLE_MISSING_CUSTOM_VALUE": 10**4300 - 1}]
    assert list(replayed["t"]) == ["x", 10**4300 - 1]


# ---------------------------------------------------------------- words

def test_a_number_with_no_plain_form_is_refused_naming_the_argument(pc):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    with pytest.raises(ValueError) as e:
        pipe.handle_missing("custom", ["v"], decimal.Decimal("sNaN"))
    assert str(e.value) == (
        "Argument 'custom_value' is Decimal('sNaN'), a number with no plain form (a signalling NaN, which has no "
        "value), which a worksheet file cannot keep; pass an int, a float, or a Decimal or Fraction within the "
        "range of a float")
    with pytest.raises(ValueError) as e:
        pipe.update_values("v", [1.0, fractions.Fraction(10**400, 3)], 2.0)
    words = str(e.value)
    assert words.startswith("Argument 'old_value' holds Fraction(1000000000")
    assert "... (414 characters in all), a number with no plain form (integer division result too large for a " \
           "float), which a worksheet file cannot keep" in words
    assert len(words) < 400
    assert pipe.sheetkeeper.sheetbook.step_list == []


ZERO_D = {
    "int fill": (lambda p: p.handle_missing("custom", ["v"], np.array(7)), P.HANDLE_MISSING_CUSTOM_VALUE, 7),
    "float old value": (lambda p: p.update_values("v", np.array(3.0), np.array(9.5)), P.OLD_VALUE, 3.0),
    "text new name": (lambda p: p.rename_column("v", np.array("w")), P.TO_COLUMN_NAME, "w"),
    "bool directions": (lambda p: p.sort_column(["n"], [np.array(False)]), P.ASCENDING_LIST, [False]),
    "text in a column list": (lambda p: p.sort_column([np.array("n")], [True]), P.COLUMN_LIST, ["n"]),
    "text in a dict": (lambda p: p.rename_columns({"v": np.array("w")}), P.COLUMNS_DICT, {"v": "w"}),
}


def test_0d_arrays_are_made_plain_like_numpy_scalars_and_replay_in_a_new_process(pc, tmp_path):
    saved, ran = {}, {}
    for name, (call, param, plain) in ZERO_D.items():
        pipe = pc.DataPipelineInternal(df=sheet_frame())
        call(pipe)
        (step,) = pipe.sheetkeeper.sheetbook.step_list
        kept = step.step_params[param]
        assert kept == plain and type(kept) is type(plain), name
        if isinstance(plain, list):
            assert [type(x) for x in kept] == [type(x) for x in plain], name
        path = tmp_path / f"{len(saved)}.qvn"
        pipe.save_sheetbook(str(path), "ALL", None)
        saved[name], ran[name] = str(path), pipe.get_df_copy()
    got = reopened(tmp_path, saved)
    for name in ZERO_D:
        assert not isinstance(got[name], str), got[name]
        pd.testing.assert_frame_equal(got[name][0], ran[name])


def test_a_0d_date_array_is_refused_at_the_save_by_its_item_kind(pc, tmp_path):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    pipe.handle_missing("custom", ["d"], np.array(np.datetime64("2024-01-02")))
    with pytest.raises(SystemError) as e:
        pipe.save_sheetbook(str(tmp_path / "w.qvn"), "ALL", None)
    assert "keeps HANDLE_MISSING_CUSTOM_VALUE as a value of kind numpy.datetime64, which a worksheet file" in str(e.value)


def test_the_depth_limit_says_the_nesting_is_too_deep(pc, tmp_path):
    deep = "x"
    for _ in range(34):
        deep = [deep]
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    pipe.update_values("t", ["x"], "z")
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    # Made too deep after the step ran: only the save can tell.
    step.step_params[P.OLD_VALUE].append(deep)
    with pytest.raises(SystemError) as e:
        pipe.save_sheetbook(str(tmp_path / "w.qvn"), "ALL", None)
    words = str(e.value)
    assert ("keeps OLD_VALUE as lists or dicts nested more than 32 deep, which a worksheet file does not read back; "
            "pass lists and dicts nested at most 32 deep") in words
    assert "a part of kind list" not in words and "a list or a dict keyed by texts" not in words


def test_update_steps_makes_numpy_values_plain_and_they_replay_in_a_new_process(pc, tmp_path):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    pipe.sheetkeeper.update_steps([
        Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "n", P.OLD_VALUE: np.int64(2), P.NEW_VALUE: np.array(20)}),
        Step(T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "custom", P.COLUMN_LIST: pd.Index(["v"]),
                                P.HANDLE_MISSING_CUSTOM_VALUE: np.float32(0.5)}),
    ])
    first, second = pipe.sheetkeeper.sheetbook.step_list
    assert first.step_params == {P.COLUMN_NAME: "n", P.OLD_VALUE: 2, P.NEW_VALUE: 20}
    assert [type(v) for v in first.step_params.values()] == [str, int, int]
    assert second.step_params[P.COLUMN_LIST] == ["v"] and type(second.step_params[P.HANDLE_MISSING_CUSTOM_VALUE]) is float
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), "ALL", None)
    pipe.run_recorded_steps()
    replayed, steps = reopened(tmp_path, {"w": str(path)})["w"]
    pd.testing.assert_frame_equal(replayed, pipe.get_df_copy())
    assert steps[0] == {"COLUMN_NAME": "n", "OLD_VALUE": 2, "NEW_VALUE": 20}


def test_update_steps_refuses_in_the_rule_words_and_changes_nothing(pc):
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    pipe.rename_column("v", "w")
    kept = list(pipe.sheetkeeper.sheetbook.step_list)
    loop = [1]
    loop.append(loop)
    plain = Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "n", P.OLD_VALUE: np.int64(2), P.NEW_VALUE: 3})
    with pytest.raises(ValueError) as e:
        pipe.sheetkeeper.update_steps([plain, Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "n", P.OLD_VALUE: loop,
                                                                      P.NEW_VALUE: 3})])
    assert str(e.value) == ("Cannot update the steps: step 2 (Update values n from value: [1, [...]] to value: 3) "
                            f"keeps OLD_VALUE as a list that holds itself, {CYCLE_WORDS}")
    assert "pass a number" not in str(e.value)
    assert pipe.sheetkeeper.sheetbook.step_list == kept
    assert type(plain.step_params[P.OLD_VALUE]) is np.int64  # no step changed


@pytest.mark.parametrize("call", [
    lambda p, L: p.update_values("nope", L, "z"),
    lambda p, L: p.update_values("n", L, [1, 2]),
    lambda p, L: p.delete_columns([f"c{i}" for i in L]),
], ids=["missing column", "failing replace", "a million names not found"])
def test_a_failing_step_quotes_a_long_value_in_part(pc, call):
    L = list(range(1_000_000))
    pipe = pc.DataPipelineInternal(df=sheet_frame())
    with pytest.raises(SystemError) as e:
        call(pipe, L)
    words = str(e.value)
    assert words.startswith("Error occurred while running step: ")
    assert len(words) < 10_000, len(words)
    assert "characters in all)" in words
    (entry,) = [x for x in pipe.sheetkeeper.sheetbook.activity_log_list if x.activity_state.name == "ERROR"]
    assert len(entry.activity_text) < 10_000


# ---------------------------------------------------------------- steps a Cloud Worker reports

class ReportingHub:
    """A Cloud Worker's state as the API manager answers it."""

    def __init__(self, step_dicts):
        self.step_dicts = step_dicts

    def get_response(self, **kw):
        ok = types.SimpleNamespace(success=True, msg="", details="")
        return types.SimpleNamespace(op_result=ok, busy=False, step_dict_list=self.step_dicts)


def test_steps_a_worker_reports_keep_a_dict_of_plain_values(pc, tmp_path):
    from quorvanecore.sheetkeeper import WorksheetManager

    p = pc.DataPipelineInternal()
    p.sheetkeeper = WorksheetManager()
    p.sheetkeeper.callhub = ReportingHub([
        {"step_type": "UPDATE_VALUES", "run_on_node": None,
         "step_params": collections.UserDict({"COLUMN_NAME": "n", "OLD_VALUE": np.int64(2), "NEW_VALUE": 3})},
        {"step_type": "RENAME_COLUMN", "run_on_node": None,
         "step_params": types.MappingProxyType({"FROM_COLUMN_NAME": "v", "TO_COLUMN_NAME": np.str_("w")})},
    ])
    assert p._refresh_node_sheetbook_state() is False
    first, second = p.sheetkeeper.sheetbook.step_list
    assert type(first.step_params) is dict and type(second.step_params) is dict
    assert first.step_params == {"COLUMN_NAME": "n", "OLD_VALUE": 2, "NEW_VALUE": 3}
    assert type(first.step_params["OLD_VALUE"]) is int and type(second.step_params["TO_COLUMN_NAME"]) is str


def test_connection_settings_refuse_an_int_too_long_naming_the_field():
    from quorvanecore.wirebase import LocalFileConnConf

    with pytest.raises(ValueError) as e:
        LocalFileConnConf(file_path="a.csv", sample_size=10**5000)
    assert str(e.value) == f"Argument 'sample_size' is an int of more than 4300 digits, {LONG_INT_WORDS}"
