"""A step keeps a copy of its own of every list and dict it is given, made as
the value is read: what the caller does to its value after the call changes
nothing of the step, the session, the saved file or the replay. The copy is
read from what the value held when the walk came to it, so a value that
grows while it is read is walked once; each int is held while the digit
limit (read once per walk) is looked up; nesting past the limit is refused
at the call, before any library reads it. Crash and hang cases run in a
child process with a time-out; every save is reopened and replayed in a new
process."""
import copy

import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam as P, StepType as T

from .test_kept_values_total import in_child, reopened


def frame():
    return pd.DataFrame({"v": [1.0, None, 3.0], "t": ["a", None, "b"], "n": [3, 1, 2]})


def shared_containers(kept, given):
    """The lists and dicts found in both values, at any level."""
    def containers(value, out):
        if isinstance(value, (list, dict)):
            out[id(value)] = value
            for item in value.values() if isinstance(value, dict) else value:
                containers(item, out)
        return out

    mine = containers(kept, {})
    return [v for k, v in containers(given, {}).items() if k in mine]


# Each case runs its builders on one pipeline, changing the values it passed
# after each call as a caller reusing them would, and gives what each step
# must keep (a part of its parameters) and the values it passed.
def reused_column_list(pipe):
    cols = ["t"]
    pipe.handle_missing("custom", cols, "q")
    cols[0] = "v"
    pipe.handle_missing("custom", cols, 0)
    cols.append("n")
    return [{P.COLUMN_LIST: ["t"]}, {P.COLUMN_LIST: ["v"]}], [cols]


def sort_lists(pipe):
    cols, ascending = ["n"], [True]
    pipe.sort_column(cols, ascending)
    cols[0], ascending[0] = "t", False
    return [{P.COLUMN_LIST: ["n"], P.ASCENDING_LIST: [True]}], [cols, ascending]


def rename_dict(pipe):
    names = {"v": "w"}
    pipe.rename_columns(names)
    names["v"], names["t"] = "x", "u"
    return [{P.COLUMNS_DICT: {"v": "w"}}], [names]


def nested_aggregations(pipe):
    aggregation = {"v": ["sum"]}
    pipe.group_by_column(["t"], aggregation)
    aggregation["v"].append("max")
    aggregation["n"] = ["min"]
    return [{P.GROUP_BY_AGG_DICT: {"v": ["sum"]}}], [aggregation]


def one_list_two_steps(pipe):
    old = ["a"]
    pipe.update_values("t", old, "q")
    old[0] = "b"
    pipe.update_values("t", old, "r")
    old[0] = "q"
    return [{P.OLD_VALUE: ["a"]}, {P.OLD_VALUE: ["b"]}], [old]


def one_list_two_builders(pipe):
    cols = ["t"]
    pipe.handle_missing("custom", cols, "q")
    pipe.sort_column(cols, [False])
    cols[0] = "v"
    return [{P.COLUMN_LIST: ["t"]}, {P.COLUMN_LIST: ["t"]}], [cols]


def hand_built_step(pipe):
    old = ["a", "b"]
    params = {P.COLUMN_NAME: "t", P.OLD_VALUE: old, P.NEW_VALUE: "z"}
    step = Step(T.UPDATE_VALUES, params)
    assert pipe.sheetkeeper.run_step(step).success
    # The step keeps the dict it was given; the list in it is a copy.
    assert step.step_params is params
    old[:] = [None]
    return [{P.OLD_VALUE: ["a", "b"]}], [old]


PLUS_ONE, TIMES_100 = "def udf_f(x):\n    return x + 1\n", "def udf_f(x):\n    return x * 100\n"


def hand_built_formula_texts(pipe):
    # Only the pipeline's own list of function texts is shared with a step;
    # one the caller made is copied like any other list.
    texts = [PLUS_ONE]
    step = Step(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "y", P.FORMULA_EXPRESSION: "UDF_F(col[n])",
                                P.UDF_DEF_CODE_LIST: texts})
    pipe.run_step(step)
    assert step.step_params[P.UDF_DEF_CODE_LIST] is not texts
    texts[0] = TIMES_100
    return [{P.UDF_DEF_CODE_LIST: [PLUS_ONE]}], [texts]


CASES = [reused_column_list, sort_lists, rename_dict, nested_aggregations, one_list_two_steps,
         one_list_two_builders, hand_built_step, hand_built_formula_texts]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
def test_a_value_changed_after_the_call_changes_nothing_of_the_step(pc, tmp_path, case):
    pipe = pc.DataPipelineInternal(df=frame())
    wanted, given = case(pipe)
    steps = pipe.sheetkeeper.sheetbook.step_list
    assert len(steps) == len(wanted)
    for step, part in zip(steps, wanted):
        assert {k: step.step_params[k] for k in part} == part
        assert not shared_containers(step.step_params, given)
    # Two steps never share a container either.
    if len(steps) == 2:
        assert not shared_containers(steps[0].step_params, steps[1].step_params)

    # The session's frame is what the steps as kept give, and so is the
    # replay of the saved file in a new process.
    again = pc.DataPipelineInternal(df=frame())
    for step in steps:
        assert again.sheetkeeper.run_step(copy.deepcopy(step)).success
    session = pipe.get_df_copy()
    pd.testing.assert_frame_equal(again.get_df_copy(), session)
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path), "ALL", None)
    got = reopened(tmp_path, {"w": str(path)}, frame())["w"]
    assert not isinstance(got, str), got
    replayed, kept = got
    pd.testing.assert_frame_equal(replayed, session)
    for params, part in zip(kept, wanted):
        assert {k: params[k] for k in part} == part


def test_update_steps_keeps_a_copy_of_each_list(pc):
    pipe = pc.DataPipelineInternal(df=frame())
    old = ["a"]
    params = {P.COLUMN_NAME: "t", P.OLD_VALUE: old, P.NEW_VALUE: "z"}
    pipe.sheetkeeper.update_steps([Step(T.UPDATE_VALUES, params)])
    old.append("b")
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    assert step.step_params[P.OLD_VALUE] == ["a"]
    assert step.step_params[P.OLD_VALUE] is not old


# ---------------------------------------------------------------- values that change while read

GROWING = """
    import json, time
    import pandas as pd
    import quorvanecore.pipecore as pc
    from quorvanecore.steps import Step, StepParam as P, StepType as T

    def frame():
        return pd.DataFrame({"n": [1, 2], "t": ["x", "y"]})

    def growing_list():
        L = []
        class Grows:
            def __index__(self):
                L.append(Grows())
                return 1
        L[:] = [Grows()]
        return L

    def growing_dict():
        D = {}
        class Grows:
            def __index__(self):
                D[len(D)] = Grows()
                return 1
        D["a"] = Grows()
        return D

    def builder(pipe, value):
        made = []
        pipe.run_step = made.append
        # A map is refused as old values: a builder reading a map walks it.
        if isinstance(value, dict):
            pipe.group_by_column(["n"], value)
            step = made[0]
            step.step_params[P.OLD_VALUE] = step.step_params[P.GROUP_BY_AGG_DICT]
            return step
        pipe.update_values("n", value, 9)
        return made[0]

    def hand_built(pipe, value):
        pipe.sheetkeeper.update_steps([Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "n", P.OLD_VALUE: value,
                                                              P.NEW_VALUE: 9})])
        return pipe.sheetkeeper.sheetbook.step_list[0]

    for call, run in (("update_values", builder), ("hand-built update_steps", hand_built)):
        for name, make in (("list", growing_list), ("dict", growing_dict)):
            pipe = pc.DataPipelineInternal(df=frame())
            value = make()
            began = time.perf_counter()
            kept = run(pipe, value).step_params[P.OLD_VALUE]
            print(json.dumps({"case": [call, name], "kept": kept, "given": len(value),
                              "seconds": time.perf_counter() - began}), flush=True)
"""


def test_a_value_that_grows_while_read_is_walked_once(run_py):
    lines = in_child(run_py, GROWING, timeout=60)
    assert len(lines) == 4
    for line in lines:
        assert line["kept"] == ([1] if line["case"][1] == "list" else {"a": 1}), line
        assert line["seconds"] < 10, line


def test_each_int_is_held_while_the_digit_limit_is_read(run_py):
    # Reading the limit may run any code: here it empties the list being
    # read, whose ints nothing else holds, and counts how often it is read.
    (line,) = in_child(run_py, """
        import json, sys
        import pandas as pd
        import quorvanecore.pipecore as pc
        from quorvanecore.steps import StepParam as P

        L = [7 * 10**700 + i for i in range(20)]
        D = {"k": [5 * 10**700 + i for i in range(20)]}
        reads, emptied, made = [], [], []

        class Info:
            def __getattr__(self, name):
                reads.append(name)
                for value in emptied:
                    value.clear()
                return getattr(real, name)

        real = sys.int_info
        pipe = pc.DataPipelineInternal(df=pd.DataFrame({"t": ["x", "y"]}))
        pipe.run_step = made.append
        sys.int_info = Info()
        try:
            emptied[:] = [L]
            pipe.update_values("t", L, "z")
            emptied[:] = [D["k"], D]
            # A map is refused as old values: a builder reading a map walks it.
            pipe.group_by_column(["t"], D)
        finally:
            sys.int_info = real
        first, second = made[0].step_params[P.OLD_VALUE], made[1].step_params[P.GROUP_BY_AGG_DICT]
        print(json.dumps({"first": [x - 7 * 10**700 for x in first],
                          "second": {k: [x - 5 * 10**700 for x in v] for k, v in second.items()},
                          "reads": len(reads)}))
    """)
    assert line["first"] == list(range(20))
    assert line["second"] == {"k": list(range(20))}
    # Once per walk, not once per int.
    assert line["reads"] == 2, line


# ---------------------------------------------------------------- nesting past the limit

def nested(depth, leaf="x", as_dict=False):
    value = leaf
    for _ in range(depth):
        value = {"k": value} if as_dict else [value]
    return value


DEEP_WORDS = ("lists or dicts nested more than 32 deep, which a worksheet file does not read back; pass lists and "
              "dicts nested at most 32 deep")


@pytest.mark.parametrize("call, arg", [
    (lambda pipe, v: pipe.update_values("t", v, "z"), "old_value"),
    (lambda pipe, v: pipe.handle_missing("custom", ["t"], v), "custom_value"),
    (lambda pipe, v: pipe.group_by_column(["t"], {"v": v}), "aggregation"),
])
@pytest.mark.parametrize("as_dict", [False, True])
def test_nesting_past_the_limit_is_refused_at_the_call(pc, call, arg, as_dict):
    pipe = pc.DataPipelineInternal(df=frame())
    with pytest.raises(ValueError) as e:
        call(pipe, nested(34, as_dict=as_dict))
    assert f"Argument '{arg}' holds {DEEP_WORDS}" in str(e.value)
    assert pipe.sheetkeeper.sheetbook.step_list == []
    pd.testing.assert_frame_equal(pipe.get_df_copy(), frame())


@pytest.mark.parametrize("as_dict", [False, True])
def test_nesting_at_the_limit_is_kept(pipe, captured, as_dict):
    # 32 deep under a rename map's key (a list inside a list of old values is
    # refused at the call, whatever its depth).
    pipe.rename_columns({"t": nested(31, leaf=1, as_dict=as_dict)})
    (step,) = captured
    assert step.step_params[P.COLUMNS_DICT] == {"t": nested(31, leaf=1, as_dict=as_dict)}


def test_a_hand_built_step_nested_past_the_limit_is_refused_naming_step_params(pc):
    pipe = pc.DataPipelineInternal(df=frame())
    step = Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "t", P.OLD_VALUE: nested(40), P.NEW_VALUE: "z"})
    result = pipe.sheetkeeper.run_step(step)
    assert not result.success
    assert f"step parameter OLD_VALUE (step_params) holds {DEEP_WORDS}" in str(result.msgs)
    assert pipe.sheetkeeper.sheetbook.step_list == []


def test_a_mapping_whose_items_are_no_pairs_is_refused_at_the_call(pc):
    # It was kept as the caller's very object, and the save failed in json's words.
    class NoPairs(dict):
        def items(self):
            return ["not", "pairs"]

    pipe = pc.DataPipelineInternal(df=frame())
    with pytest.raises(TypeError, match="Argument 'columns_dict' is a value of kind NoPairs"):
        pipe.rename_columns(NoPairs(v="w"))
    assert pipe.sheetkeeper.sheetbook.step_list == []


@pytest.mark.parametrize("given", ["10**12", "-5", "'4300'"])
def test_a_replaced_int_info_never_raises_the_digit_bound(run_py, given):
    # The bound is 4,300 digits however sys.int_info reads; a huge one made
    # the walk build a number of that many digits.
    (line,) = in_child(run_py, f"""
        import json, sys, types
        import pandas as pd
        import quorvanecore.pipecore as pc

        sys.set_int_max_str_digits(0)
        sys.int_info = types.SimpleNamespace(default_max_str_digits={given})
        pipe = pc.DataPipelineInternal(df=pd.DataFrame({{"n": [1, 2]}}))
        try:
            pipe.update_values("n", [2**3000, 10**4400], 9)
            print(json.dumps({{"refused": None}}))
        except ValueError as e:
            print(json.dumps({{"refused": str(e)}}))
    """, timeout=60)
    assert line["refused"] and "holds an int of more than 4300 digits" in line["refused"], line
