"""What a local step does to frames it does not own: a step that fails after
it has begun leaves the worksheet's frame and the script's own frame as they
were (values, and the very arrays), and a step that succeeds never writes into
the script's frame."""
import numpy as np
import pandas as pd
import pytest

WHEN = pd.date_range("2024-01-01", periods=4, freq="12h")
# custom code below writes into a column in place on purpose
pytestmark = pytest.mark.filterwarnings("ignore:A value is trying to be set on a copy")


class InjectedFault(Exception):
    pass


def udf_plus_one(value):
    return value + 1


def mutate_then_fail(df):
    df.loc[0, "age"] = 0
    df["score"].fillna(-1.0, inplace=True)
    df.iloc[1, 0] = "zed"
    df.drop(columns=["city"], inplace=True)
    raise ValueError("late")


def mutate_and_return(df):
    df.loc[0, "age"] = 0
    df["score"].fillna(-1.0, inplace=True)
    df.iloc[1, 0] = "zed"
    return df


def fail_after(monkeypatch, method, calls=1, when=None):
    """Makes DataFrame.<method> do its work and then raise on its `calls`-th
    call (counting calls for which `when(args)` holds); returns the record
    of the calls that went through."""
    real = getattr(pd.DataFrame, method)
    done = []

    def late(self, *args, **kwargs):
        result = real(self, *args, **kwargs)
        if when is None or when(args):
            done.append(args[:1])
            if len(done) == calls:
                raise InjectedFault(method)
        return result

    monkeypatch.setattr(pd.DataFrame, method, late)
    return done


def mask_key(args):
    return not isinstance(args[0], str)


# builder, arguments, (method made to fail late, on which call, for which keys)
STEPS = [
    ("delete_columns", (["city"],), ("drop", 1, None)),
    ("rename_column", ("age", "years"), ("rename", 1, None)),
    ("rename_columns", ({"age": "a", "city": "c"},), ("rename", 1, None)),
    ("change_column_type", ("age", "Decimal"), ("__setitem__", 1, None)),
    ("change_column_type", ("when", "Text"), ("__setitem__", 1, None)),
    ("filter", ("col[age] > 26",), ("__getitem__", 1, mask_key)),
    ("one_hot", ("city", "c"), ("join", 1, None)),
    ("categorical_map", ("name", "code"), ("__setitem__", 1, None)),
    ("split_column", ("name", "n"), ("join", 1, None)),
    ("handle_missing", ("average", ["score", "age"], "0"), ("__setitem__", 2, None)),
    ("handle_missing", ("custom", ["city", "score"], "7"), ("__setitem__", 1, None)),
    ("handle_missing", ("delete", [], "0"), ("dropna", 1, None)),
    ("sort_column", (["age", "name"], [False, True]), ("sort_values", 1, None)),
    ("group_by_column", (["city"], {"age": ["sum"]}), ("reset_index", 1, None)),
    ("time_sample", ("when", "age", "sum", "D"), ("reset_index", 1, None)),
    ("update_values", ("city", "Oslo", "Bergen"), ("__setitem__", 1, None)),
    ("run_formula", ("twice", "col[age] * 2"), ("__setitem__", 1, None)),
    ("run_formula", ("score", "UDF_PLUS_ONE(col[score])"), ("__setitem__", 1, None)),
    ("run_custom_code", (mutate_then_fail,), None),
    ("run_custom_sql", ("select 1", "t"), None),
    ("predict", (["age"], "p", None, None, "runs:/m"), None),
    ("join", ("name", "name", None, '{"conn_type": "S3", "aws_region": "us-east-1", "aws_access_key_id": "k", '
                                    '"aws_secret_access_key": "s", "s3_bucket": "b"}'), None),
]
IDS = [f"{s[0]}-{i}" for i, s in enumerate(STEPS)]


@pytest.fixture
def own():
    """The script's own frame: numbers, text with a gap, numbers with a gap,
    date-times."""
    return pd.DataFrame({"name": ["ann", "bob", "cy", "dee"], "age": [31, 25, 47, 25],
                         "city": ["Oslo", None, "Rome", "Oslo"], "score": [1.5, 2.0, None, 4.25], "when": WHEN})


def arrays(df):
    return {c: df[c].to_numpy() for c in df.columns}


def assert_untouched(df, kept, held):
    """`df` holds the values of `kept` in the very arrays `held` took."""
    pd.testing.assert_frame_equal(df, kept)
    assert list(held) == list(df.columns)
    for name, values in held.items():
        now = df[name].to_numpy()
        assert np.shares_memory(now, values), name
        np.testing.assert_array_equal(now, kept[name].to_numpy())


@pytest.mark.parametrize("after_a_step", [False, True], ids=["first", "after-formula"])
@pytest.mark.parametrize("method,args,fault", STEPS, ids=IDS)
def test_failed_step_leaves_both_frames(pc, own, method, args, fault, after_a_step):
    pipe = pc.DataPipelineInternal(df=own)
    if after_a_step:  # the worksheet's frame then shares the script's arrays
        pipe.run_formula("extra", "col[age] + 1")
    pipe.register_udf_code(udf_plus_one)
    book = pipe.sheetkeeper.sheetbook
    sheet, steps = book.df, list(book.step_list)
    own_kept, own_held = own.copy(deep=True), arrays(own)
    sheet_kept, sheet_held = sheet.copy(deep=True), arrays(sheet)
    with pytest.MonkeyPatch.context() as patch:
        done = fail_after(patch, fault[0], fault[1], fault[2]) if fault else None
        with pytest.raises(SystemError, match="^Error occurred while running step: "):
            getattr(pipe, method)(*args)
    if fault:
        assert len(done) == fault[1]  # the step had begun, and failed late
    assert book.df is sheet and book.step_list == steps
    assert_untouched(own, own_kept, own_held)
    assert_untouched(sheet, sheet_kept, sheet_held)


SUCCEEDING = [s for s in STEPS if s[0] not in ("run_custom_sql", "predict", "join") and s[2] is not None]
SUCCEEDING.append(("run_custom_code", (mutate_and_return,), None))


@pytest.fixture(params=[False, True], ids=["plain", "copy-on-write"])
def users_cow(request):
    """pandas' copy-on-write as the script may have set it."""
    with pd.option_context("mode.copy_on_write", request.param):
        yield request.param


@pytest.mark.parametrize("method,args,fault", SUCCEEDING, ids=[s[0] for s in SUCCEEDING])
def test_step_never_writes_into_the_scripts_frame(pc, own, users_cow, method, args, fault):
    pipe = pc.DataPipelineInternal(df=own)
    pipe.register_udf_code(udf_plus_one)
    kept, held = own.copy(deep=True), arrays(own)
    getattr(pipe, method)(*args)
    # a second step over the first one's frame
    pipe.categorical_map(pipe.sheetkeeper.sheetbook.df.columns[0], "k")
    assert pipe.sheetkeeper.sheetbook.df is not own
    assert_untouched(own, kept, held)
    assert pd.options.mode.copy_on_write is users_cow  # the script's setting stays
