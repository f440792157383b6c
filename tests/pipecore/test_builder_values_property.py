"""Every builder, in each of its parameters, given an everyday value (Python,
numpy, pyarrow and pandas scalars, lists, arrays, sets, an Index, a range, a Series,
dicts and their nestings): the call is refused with a clear error and
nothing changes; or the step keeps plain containers of its own, which a
later change by the caller leaves alone, and the saved worksheet, reopened
and replayed in a new process, gives the session's frame; or, for a kind
no worksheet file holds (dates, tuples and the like), the save is refused
naming it, the old file kept byte for byte.

The suite draws a bounded, fixed set of examples; a longer random run:
QV_HYPOTHESIS_PROFILE=long PYTHONPATH=build/dev/dev python3 -m pytest -q -p no:cacheprovider \
    tests/pipecore/test_builder_values_property.py
"""
import copy
import datetime
import enum
import inspect
import os
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from .test_kept_values_total import reopened

# Hypothesis says so when it describes a failing example of these values.
pytestmark = pytest.mark.filterwarnings("ignore:Generating overly large repr")

PROFILES = {
    # Fixed examples, so the suite finds the same ones on every run.
    "default": dict(max_examples=12, derandomize=True),
    "long": dict(max_examples=400, derandomize=False),
}
PROFILE = os.environ.get("QV_HYPOTHESIS_PROFILE", "default")
SETTINGS = settings(**PROFILES[PROFILE], deadline=None, database=None, print_blob=False,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])


def frame():
    return pd.DataFrame({"d": ["p", "q", "p", "r"], "n": [3, 1, 2, 1], "f": [1.5, None, 3.0, 0.5],
                         "when": pd.date_range("2024-01-01", periods=4, freq="12h")})


# Each builder with arguments that run on `frame()`; the drawn value takes
# the place of one of them.
BUILDERS = {
    "delete_columns": dict(column_list=["n"]),
    "rename_column": dict(from_column_name="d", to_column_name="e"),
    "rename_columns": dict(columns_dict={"d": "e"}),
    "change_column_type": dict(column_name="n", column_type="Decimal"),
    "filter": dict(filter_expression="col[n] > 1"),
    "one_hot": dict(column_name="d", column_prefix="oh"),
    "categorical_map": dict(column_name="d", column_suffix="_c"),
    "split_column": dict(column_name="d", split_using="q"),
    "handle_missing": dict(technique="custom", column_list=["f"], custom_value=0),
    "sort_column": dict(column_list=["n"], ascending=[True]),
    "group_by_column": dict(columns=["d"], aggregation={"n": ["sum"]}),
    "time_sample": dict(date_column="when", summary_column="n", summary_method="sum", frequency="D"),
    "update_values": dict(column_name="d", old_value="p", new_value="z"),
    "run_formula": dict(new_column_name="y", formula_expression="col[n] * 2"),
}


class Level(enum.IntEnum):
    LOW = 1


# ---------------------------------------------------------------- values

# Texts a step may mean something by: the frame's columns and values, and
# the names of techniques, types, methods and frequencies.
WORDS = ["d", "n", "f", "when", "p", "q", "r", "z", "e", "sum", "max", "mean", "custom", "Decimal", "D"]
words = st.sampled_from(WORDS)
texts = words | st.text(max_size=3)
ints = st.integers(-2, 4) | st.integers()
floats = st.floats(allow_nan=True, allow_infinity=True, width=64)

small_list = dict(max_size=3)
python_scalars = st.none() | st.booleans() | ints | floats | texts | st.just(Level.LOW)
numpy_scalars = st.one_of(
    st.integers(-2, 4).map(np.int64), st.integers(-2, 4).map(np.int32), st.integers(0, 255).map(np.uint8),
    floats.map(np.float64), st.floats(-4, 4, width=32).map(np.float32), st.booleans().map(np.bool_),
    words.map(np.str_),
)
# Kinds a worksheet file does not hold: the session uses them, the save is
# refused naming them.
no_file_form = st.sampled_from([
    lambda: pd.Timestamp("2024-01-01 12:00"), lambda: pd.Timedelta("1D"), lambda: pd.NaT, lambda: pd.NA,
    lambda: pd.Period("2024-01"), lambda: datetime.date(2024, 1, 1), lambda: 1 + 2j, lambda: b"p",
    lambda: np.datetime64("2024-01-01"),
]).map(lambda make: make())
# What an Arrow array or column hands over as one item.
arrow_scalars = st.one_of(
    words.map(pa.scalar), st.integers(-2, 4).map(pa.scalar), floats.map(pa.scalar), st.booleans().map(pa.scalar),
    st.integers(0, 255).map(lambda i: pa.scalar(i, pa.uint8())), st.just(pa.string()).map(lambda t: pa.scalar(None, t)),
    words.map(lambda w: pa.array([w]).dictionary_encode()[0]),
    st.lists(words, **small_list).map(lambda xs: pa.scalar(xs, pa.list_(pa.string()))),
    st.dictionaries(words, words, min_size=1, max_size=2).map(pa.scalar),
    st.just(datetime.date(2024, 1, 1)).map(pa.scalar),
)
hashables = python_scalars | numpy_scalars | no_file_form
scalars = hashables | arrow_scalars


def object_array(items):
    a = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        a[i] = item
    return a


small = dict(max_size=4)
list_likes = st.one_of(
    st.lists(words, **small).map(lambda xs: np.array(xs, dtype=str)),
    st.lists(words | python_scalars, **small).map(object_array),
    st.lists(st.booleans(), **small).map(lambda xs: np.array(xs, dtype=bool)),
    st.lists(st.integers(-2, 4), **small).map(lambda xs: np.array(xs, dtype=np.int64)),
    st.lists(floats, **small).map(lambda xs: np.array(xs, dtype=float)),
    (words | st.integers(-2, 4)).map(np.array),
    st.lists(hashables, **small).map(set),
    st.lists(hashables, **small).map(frozenset),
    st.lists(words, **small).map(pd.Index),
    st.lists(st.integers(-2, 4), **small).map(pd.Index),
    st.tuples(st.integers(0, 3), st.integers(0, 4)).map(lambda ab: range(*ab)),
    st.lists(words | st.integers(-2, 4) | floats, **small).map(lambda xs: pd.Series(xs, dtype=object)),
    st.lists(st.integers(-2, 4), **small).map(lambda xs: pd.Series(xs, dtype="int64")),
    st.dictionaries(words, words, **small).map(lambda d: pd.Series(d, dtype=object)),
)
keys = words | words | words | st.integers(-1, 2)
nested = st.recursive(
    scalars | list_likes,
    lambda inner: st.lists(inner, **small) | st.dictionaries(keys, inner, max_size=3),
    max_leaves=8,
)
# Lists of names and maps of names, which most steps take, are drawn often;
# tuples, which no file holds, seldom.
values = st.one_of(
    scalars, list_likes, list_likes, nested, nested,
    st.lists(words, **small), st.dictionaries(words, words | st.lists(words, max_size=2), max_size=3),
    st.lists(nested, max_size=3).map(tuple),
)


# ---------------------------------------------------------------- what a value holds

PLAIN = (str, int, float, bool, type(None))
# What a caller can change in place; anything else not plain kept as given
# is a fault of kind (no file writes it), not of sharing.
MUTABLE = (list, dict, set, np.ndarray, pd.Series, bytearray)
# Column labels a worksheet file holds; a step that makes another (a list
# as a new name) is refused at the save naming the label's kind.
FILE_LABELS = (str, int, float, bool, type(None), pd.Timestamp, tuple)


def caller_objects(value, found=None):
    """{id: object} of what the caller holds in `value`, at any depth (the
    objects are kept, so the ids stay theirs)."""
    found = {} if found is None else found
    if id(value) in found:
        return found
    found[id(value)] = value
    if isinstance(value, dict):
        items = [*value.keys(), *value.values()]
    elif isinstance(value, (list, tuple, set, frozenset)):
        items = list(value)
    elif isinstance(value, np.ndarray):
        items = list(value.ravel()) if value.dtype == object else []
    elif isinstance(value, pd.Series):
        found[id(value.index)] = value.index
        items = [value.values, *value.index] + (list(value.values) if value.dtype == object else [])
    elif isinstance(value, pd.Index):
        items = list(value) if value.dtype == object else []
    else:
        items = []
    for item in items:
        caller_objects(item, found)
    return found


def no_file_kind(value):
    """Whether the README lists `value`'s kind among those a save refuses."""
    if value is pd.NaT or value is pd.NA:
        return True
    if isinstance(value, enum.Enum) and not isinstance(value, (int, str, float)):
        return True
    return isinstance(value, (datetime.date, datetime.time, datetime.timedelta, np.datetime64, np.timedelta64,
                              pd.Period, pd.offsets.BaseOffset, complex, bytes, tuple))


def kept_parts(value, at="", out=None, in_tuple=False):
    """[(where, object, is a dict key, inside a tuple)] of every object a step
    parameter holds."""
    out = [] if out is None else out
    out.append((at, value, False, in_tuple))
    if isinstance(value, dict):
        for k, v in value.items():
            out.append((f"{at}[{k!r}] key", k, True, in_tuple))
            kept_parts(v, f"{at}[{k!r}]", out, in_tuple)
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            kept_parts(item, f"{at}[{i}]", out, in_tuple or isinstance(value, tuple))
    return out


def shown(params):
    """A step's parameters as text, keyed by the parameters' names (NaN
    equal to NaN, 1 unequal to 1.0 and True)."""
    return repr({getattr(k, "name", k): v for k, v in params.items()})


def change_everything(objects):
    """Changes in place what the caller can change of its value, as a caller
    reusing it would."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for obj in objects.values():
            if isinstance(obj, list):
                obj[:] = ["changed"]
            elif isinstance(obj, dict):
                obj.clear()
                obj["changed"] = "changed"
            elif isinstance(obj, set):
                obj.clear()
                obj.add("changed")
            elif isinstance(obj, np.ndarray) and obj.size and obj.flags.writeable:
                if obj.dtype == bool:
                    obj[...] = ~obj
                elif obj.dtype.kind in "iuf":
                    obj += 1
                elif obj.dtype.kind in "OU":
                    obj[...] = "m"
            elif isinstance(obj, pd.Series) and len(obj):
                obj.index = [f"changed{i}" for i in range(len(obj))]


# ---------------------------------------------------------------- one call


def as_pandas_reads(value):
    """The list pandas reads for a list of values other than a list (an array
    of one dimension, a set, an Index, a range), or None."""
    if isinstance(value, np.ndarray) and value.ndim == 1 or isinstance(value, pd.Index):
        return value.tolist()
    if isinstance(value, (set, frozenset, range)):
        return list(value)
    return None


def outcome(pc, method, args):
    """What a call gives: the session frame, or the first line of its
    refusal (the step's own failure, or a refusal at the call)."""
    pipe = pc.DataPipelineInternal(df=frame())
    try:
        getattr(pipe, method)(**args)
    except (TypeError, ValueError, SystemError) as e:
        return f"{type(e).__name__}: {str(e).splitlines()[0]}"
    return pipe.get_df_copy()


def try_value(pc, method, name, value, path, older, others=None):
    """Runs `method` with `value` as its argument `name` (the table's other
    arguments, or `others` in their place) and checks the outcome; gives
    (session frame, the step's parameters) when the step was kept and saved
    to `path`, else None."""
    args = dict(BUILDERS[method], **(others or {}), **{name: value})
    call = f"{method}({name}={value!r})"
    pipe = pc.DataPipelineInternal(df=frame())
    given_objects = caller_objects(value)
    # A list of values the step runs as the list pandas reads of it (the
    # step's own failure alike), unless refused at the call as one value.
    listed = as_pandas_reads(value)
    with_list = None if listed is None else outcome(pc, method, dict(args, **{name: listed}))
    try:
        getattr(pipe, method)(**args)
    except (TypeError, ValueError, SystemError) as e:
        # Refused at the call: nothing recorded, the frame as it was.
        assert str(e).strip(), f"{call} was refused with no words: {e!r}"
        assert pipe.sheetkeeper.sheetbook.step_list == [], call
        pd.testing.assert_frame_equal(pipe.get_df_copy(), frame())
        if isinstance(e, SystemError) and listed is not None:
            assert with_list == f"SystemError: {str(e).splitlines()[0]}", (
                f"{call} failed where the same call with {listed!r} gives {with_list}")
        return None
    if listed is not None:
        assert not isinstance(with_list, str), f"{call} ran where the same call with {listed!r}: {with_list}"
        pd.testing.assert_frame_equal(pipe.get_df_copy(), with_list, obj=f"{call} beside the call with {listed!r}")
    (step,) = pipe.sheetkeeper.sheetbook.step_list
    params = step.step_params
    parts = [p for v in params.values() for p in kept_parts(v)]

    shared = [(at, type(obj).__name__) for at, obj, _, _ in parts
              if id(obj) in given_objects and isinstance(obj, MUTABLE)]
    assert not shared, f"{call}: the step keeps the caller's own object at {shared}"
    # A tuple is kept as given (no file holds one), with what it holds.
    odd = [(at, obj, is_key) for at, obj, is_key, in_tuple in parts if not in_tuple
           and (type(obj) is not str if is_key else type(obj) not in PLAIN + (list, dict))]
    # A dict key that is no text is one of those kinds whatever it is.
    unlisted = [(at, type(obj).__name__) for at, obj, is_key in odd if not (is_key or no_file_kind(obj))]
    assert not unlisted, f"{call}: the step keeps values of kinds a worksheet file does not write: {unlisted}"

    as_kept = shown(params)
    session = pipe.get_df_copy()
    change_everything(given_objects)
    assert shown(params) == as_kept, f"{call}: a change by the caller after the call changed the step"
    again = pc.DataPipelineInternal(df=frame())
    result = again.sheetkeeper.run_step(copy.deepcopy(step))
    assert result.success, f"{call}: the kept step does not replay: {result.msgs}"
    pd.testing.assert_frame_equal(again.get_df_copy(), session, obj=f"replay of {call} after the caller's change")

    # What the save must be refused naming, if anything: a kind no file
    # holds, or a column label the step made that no file holds.
    levels = session.columns.nlevels
    odd_labels = [c for c in session.columns if levels == 1 and not isinstance(c, FILE_LABELS)]
    if odd:
        named = ["Cannot save the worksheet: step 1 (", *{type(obj).__name__ for _, obj, _ in odd}]
    elif levels > 1:
        named = [f"Column labels of {levels} levels cannot be saved"]
    elif odd_labels:
        named = [f"a label of kind {type(odd_labels[0]).__name__} "]
    path.write_bytes(older)
    if odd or levels > 1 or odd_labels:
        with pytest.raises(SystemError) as e:
            pipe.save_sheetbook(str(path), "ALL", None)
        words_ = str(e.value)
        assert named[0] in words_ and any(n in words_ for n in named[1:] or named), f"{call}: {words_}"
        assert path.read_bytes() == older, f"{call}: the refused save changed the old file"
        return None
    pipe.save_sheetbook(str(path), "ALL", None)
    return session, as_kept


def replay_failures(work, ran):
    """Every worksheet of `ran` ({path: (call, session frame, parameters)})
    reopened and replayed by one new process: {path: what differs, or None
    where its steps' parameters are those kept and its frame the session's}."""
    got = reopened(work, {path: path for path in ran}, frame()) if ran else {}
    failures = {}
    for path, (call, session, as_kept) in ran.items():
        try:
            again = got[path]
            assert not isinstance(again, str), f"{call}: the reopened worksheet did not replay: {again}"
            replayed, (params,) = again
            assert shown(params) == as_kept, f"{call}: the reopened step differs: {shown(params)} != {as_kept}"
            pd.testing.assert_frame_equal(replayed, session, obj=f"new-process replay of {call}")
            failures[path] = None
        except AssertionError as e:
            failures[path] = str(e)
    return failures


@pytest.fixture
def older(pc, tmp_path):
    """The bytes of a worksheet saved before, which a refused save keeps."""
    path = tmp_path / "older.qvn"
    pc.DataPipelineInternal(df=frame()).save_sheetbook(str(path), "ALL", None)
    return path.read_bytes()


def test_the_table_names_every_parameter_of_every_builder(pc):
    for method, args in BUILDERS.items():
        names = list(inspect.signature(getattr(pc.DataPipelineInternal, method)).parameters)
        assert names == ["self", *args], method


def test_the_table_arguments_run(pc):
    for method, args in BUILDERS.items():
        pipe = pc.DataPipelineInternal(df=frame())
        getattr(pipe, method)(**args)
        assert len(pipe.sheetkeeper.sheetbook.step_list) == 1, method


@pytest.mark.parametrize("method", BUILDERS)
def test_every_value_is_refused_kept_as_its_own_or_refused_at_the_save(pc, tmp_path, older, method):
    ran = {}

    @SETTINGS
    @given(name=st.sampled_from(list(BUILDERS[method])), value=st.deferred(lambda: values))
    def one(name, value):
        path = tmp_path / f"{len(ran)}.qvn"
        kept = try_value(pc, method, name, value, path, older)
        if kept is not None:
            ran[str(path)] = (f"{method}({name}={value!r})", *kept)

    one()
    failures = [f for f in replay_failures(tmp_path, ran).values() if f]
    assert not failures, "\n".join(failures)


# Values checked every run, each a builder, the argument and a maker of the
# value (a new one per run, since the check changes it): first those that
# showed faults, then the same kinds where they were made lists.
EXPLICIT = {
    "update_values array": ("update_values", "old_value", lambda: np.array(["p", "q"], dtype=object)),
    "update_values set": ("update_values", "old_value", lambda: {"p", "q"}),
    "update_values frozenset": ("update_values", "old_value", lambda: frozenset({"p", "q"})),
    "update_values range": ("update_values", "old_value", lambda: range(1, 3)),
    "update_values empty text array": ("update_values", "old_value", lambda: np.array([], dtype=str)),
    "update_values set in a list": ("update_values", "old_value", lambda: [{"p"}]),
    "update_values array in a list": ("update_values", "old_value", lambda: [np.array(["p"], dtype=object)]),
    "new name array": ("rename_column", "to_column_name", lambda: np.array([], dtype=str)),
    "old name frozenset": ("rename_column", "from_column_name", lambda: frozenset({"p", "q"})),
    "prefix set": ("one_hot", "column_prefix", lambda: {"p", "q"}),
    "one-hot column array": ("one_hot", "column_name", lambda: np.array(["d"])),
    "suffix array": ("categorical_map", "column_suffix", lambda: np.array([], dtype=str)),
    "formula column array": ("run_formula", "new_column_name", lambda: np.array(["d", "d", "d", "d"])),
    "formula column range": ("run_formula", "new_column_name", lambda: range(1, 3)),
    "split pattern set in a list": ("split_column", "split_using", lambda: [{"p"}]),
    "split pattern set": ("split_column", "split_using", lambda: {None}),
    "rename map of a list of a set": ("rename_columns", "columns_dict", lambda: {"d": [set()]}),
    "columns dict of a set": ("delete_columns", "column_list", lambda: {"n": {"sum"}}),
    "fill dict of an array": ("handle_missing", "custom_value", lambda: {"n": np.array(["sum"], dtype=object)}),
    "group columns dict of a set": ("group_by_column", "columns", lambda: {"n": {"sum"}}),
    "summary method dict of a set": ("time_sample", "summary_method", lambda: {"n": {"sum"}}),
    # A tuple is kept as given, and with it the caller's list inside.
    "prefix tuple of a list": ("one_hot", "column_prefix", lambda: (["p"],)),
    "update_values tuple of a list": ("update_values", "old_value", lambda: (["p"],)),
    "sort set": ("sort_column", "column_list", lambda: {"n"}),
    "delete array": ("delete_columns", "column_list", lambda: np.array(["n"], dtype=object)),
    "group Index": ("group_by_column", "columns", lambda: pd.Index(["d"])),
    "fill columns frozenset": ("handle_missing", "column_list", lambda: frozenset({"f"})),
    "rename Series": ("rename_columns", "columns_dict", lambda: pd.Series({"d": "e"})),
    "fill Timestamp": ("handle_missing", "custom_value", lambda: pd.Timestamp("2024-01-01")),
    "rename int key": ("rename_columns", "columns_dict", lambda: {0: "e"}),
    # Found by the adversary: the step failed (or formatted the value as
    # text) where pandas reads a list, or took a list where it reads one.
    "update_values int array on a number column": ("update_values", "old_value", lambda: np.array([1, 3]),
                                                   {"column_name": "n", "new_value": 9}),
    "update_values set on a number column": ("update_values", "old_value", lambda: {1, 2},
                                             {"column_name": "n", "new_value": 9}),
    "update_values float array": ("update_values", "old_value", lambda: np.array([1.5]),
                                  {"column_name": "f", "new_value": 0.0}),
    "update_values text list on a number column": ("update_values", "old_value", lambda: ["1", "3"],
                                                   {"column_name": "n", "new_value": "7"}),
    "prefix list": ("one_hot", "column_prefix", lambda: ["pre"]),
    "prefix Series": ("one_hot", "column_prefix", lambda: pd.Series(["pre"])),
    "prefix list for a list of columns": ("one_hot", "column_prefix", lambda: np.array(["x"]),
                                          {"column_name": ["d"]}),
    "update column set": ("update_values", "column_name", lambda: {"d"}),
    "categorical column array": ("categorical_map", "column_name", lambda: np.array(["d"])),
    "split column Index": ("split_column", "column_name", lambda: pd.Index(["d"])),
    "one-hot column Series": ("one_hot", "column_name", lambda: pd.Series(["d"], index=[7])),
    "type column Series": ("change_column_type", "column_name", lambda: pd.Series(["n"], index=[7])),
    "update_values set in a list beside a text": ("update_values", "old_value", lambda: ["p", {"q"}]),
}


@pytest.fixture(scope="module")
def explicit_runs(tmp_path_factory):
    """{case: the check's failure, or None}: every case of EXPLICIT checked here,
    its saved worksheet reopened and replayed with the others by one new
    process."""
    import quorvanecore.pipecore as pc

    work = tmp_path_factory.mktemp("explicit")
    older_path = work / "older.qvn"
    pc.DataPipelineInternal(df=frame()).save_sheetbook(str(older_path), "ALL", None)
    failed, ran = {}, {}
    for case, (method, name, make, *others) in EXPLICIT.items():
        path = work / f"{len(failed)}.qvn"
        try:
            kept = try_value(pc, method, name, make(), path, older_path.read_bytes(), *others)
            failed[case] = None
        except AssertionError as e:
            failed[case] = str(e)
            continue
        if kept is not None:
            ran[str(path)] = (case, *kept)
    for path, failure in replay_failures(work, ran).items():
        failed[ran[path][0]] = failure
    return failed


@pytest.mark.parametrize("case", EXPLICIT)
def test_each_explicit_value_is_refused_kept_as_its_own_or_refused_at_the_save(explicit_runs, case):
    assert explicit_runs[case] is None, explicit_runs[case]
