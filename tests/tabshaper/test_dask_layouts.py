"""Column and group-by steps on Dask frames laid out as real jobs lay them
out: one to twenty partitions, a filter that empties partitions, unknown
divisions and CSV blocks. Each computed frame is held against pandas doing
the same step on the same rows."""
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import LocalFileConnConf  # noqa: E402

LAYOUTS = ["parts1", "parts2", "parts7", "parts20", "cleared", "emptied", "csv"]


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def laid_out(layout, pdf, tmp_path):
    """(Dask frame, the pandas frame of the same rows)."""
    if layout.startswith("parts"):
        return dd.from_pandas(pdf, npartitions=int(layout[5:])), pdf
    if layout == "cleared":
        return dd.from_pandas(pdf, npartitions=7).clear_divisions(), pdf
    if layout == "emptied":
        # Rows 0-4, 20-24 and 40-44 of 60 in 7 partitions: some keep none.
        ddf = dd.from_pandas(pdf, npartitions=7)
        return ddf[ddf["n"] % 20 < 5], pdf[pdf["n"] % 20 < 5]
    path = tmp_path / "rows.csv"
    pdf.to_csv(path, index=False)
    cats = {c: "category" for c in pdf.columns if isinstance(pdf[c].dtype, pd.CategoricalDtype)}
    ddf = dd.read_csv(path, blocksize=path.stat().st_size // 6, dtype=cats)
    assert ddf.npartitions > 3
    return ddf, pd.read_csv(path, dtype=cats)


def computed(ddf, layout):
    """The computed frame; CSV blocks each number their rows from 0."""
    got = ddf.compute()
    return got.reset_index(drop=True) if layout == "csv" else got


def assert_declared_types_hold(ddf, got):
    declared = dict(ddf.dtypes)
    for name, dtype in declared.items():
        # Categories Dask has not read yet are declared as unknown.
        if isinstance(dtype, pd.CategoricalDtype) and "__UNKNOWN_CATEGORIES__" in dtype.categories:
            assert isinstance(got[name].dtype, pd.CategoricalDtype)
            declared[name] = got[name].dtype
    assert declared == dict(got.dtypes)


def assert_step_as_pandas(ts, pdf, the_step, parts):
    want = ts.run_step(pdf.copy(), the_step)
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), the_step)
    got = out.compute()
    assert_declared_types_hold(out, got)
    pd.testing.assert_frame_equal(got, want)


def assert_no_self_join(ddf):
    kinds = {type(e).__name__ for e in ddf.expr.walk()}
    assert not {k for k in kinds if "Merge" in k or "Join" in k or "Align" in k}, kinds


def _texts(n=60, seed=1):
    rng = np.random.default_rng(seed)
    forms = ["2024-05-%02d", "05/%02d/2024", "%02d.05.2024 10:00", "2024-05-%02d 10:30:00"]
    code = [None if i % 5 == 0 else np.nan if i % 11 == 0 else "-".join(["x"] * (i % 13 + 1)) for i in range(n)]
    return pd.DataFrame({
        "n": np.arange(n),
        "code": code,
        "color": rng.choice(["red", "blue", "green"], n),
        "k": pd.Categorical(rng.choice(["p", "q", "r", None], n)),
        "d": [None if i % 7 == 0 else forms[rng.integers(4)] % (i % 28 + 1) for i in range(n)],
        "digits": [str(i * 3) for i in range(n)],
        "flag": rng.choice(["true", "0", "FALSE", "1"], n),
    })


TEXTS = _texts()

# (step, the step pandas takes for it, columns Dask leaves categorical)
STEPS = {
    "split_count": (step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", NUMBER_OF_SPLITS=3), None, []),
    # Dask's default is 10 cuts, pandas' none.
    "split_default": (step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-"),
                      step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", NUMBER_OF_SPLITS=10), []),
    "split_regex": (step("SPLIT_COLUMN", COLUMN_NAME="d", SPLIT_USING=r"[-/. ]", NUMBER_OF_SPLITS=20), None, []),
    "split_categorical": (step("SPLIT_COLUMN", COLUMN_NAME="k", SPLIT_USING="q", NUMBER_OF_SPLITS=2), None, []),
    "one_hot": (step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="c"), None, ["color"]),
    "one_hot_categories": (step("ONE_HOT", COLUMN_NAME="k", COLUMN_PREFIX="k"), None, []),
    "map_text": (step("CATEGORICAL_MAP", COLUMN_NAME="color", COLUMN_SUFFIX="num"), None, []),
    "map_categorical": (step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="num"), None, []),
    "rename": (step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="m"), None, []),
    "date_time": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"), None, []),
    "date_time_display": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"), None, []),
    "integer": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="digits", COLUMN_TYPE="Integer"), None, []),
    "decimal": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="digits", COLUMN_TYPE="Decimal"), None, []),
    "boolean": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"), None, []),
    "text": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Text"), None, []),
    # Whole numbers become decimals where a value is taken out, and stay
    # whole where the value is nowhere.
    "update_to_missing": (step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="3", NEW_VALUE=None), None, []),
    "update_absent": (step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="-1", NEW_VALUE=None), None, []),
    "update": (step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="3", NEW_VALUE="30"), None, []),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", list(STEPS))
def test_step_computes_as_pandas(ts, capsys, tmp_path, layout, name):
    the_step, pandas_step, left_categorical = STEPS[name]
    ddf, pdf = laid_out(layout, TEXTS, tmp_path)
    want = ts.run_step(pdf.copy(), pandas_step or the_step)
    out = ts.run_step(ddf, the_step)
    assert_no_self_join(out)
    got = computed(out, layout)
    assert_declared_types_hold(out, got)
    for col in left_categorical:
        assert isinstance(got[col].dtype, pd.CategoricalDtype)
        got[col] = got[col].astype(object)
    pd.testing.assert_frame_equal(got, want)


def test_one_hot_keeps_other_text_columns(ts):
    out = ts.run_step(dd.from_pandas(TEXTS, npartitions=3), step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="c"))
    assert out["code"].dtype == object and out["d"].dtype == object
    assert isinstance(out["color"].dtype, pd.CategoricalDtype)


def test_split_missing_values_pad_as_pandas(ts):
    # A row whose value is NaN is NaN in every piece, a shorter row None.
    pdf = pd.DataFrame({"n": range(4), "t": ["a-b-c", np.nan, "d", None]})
    the_step = step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-", NUMBER_OF_SPLITS=5)
    want = ts.run_step(pdf, the_step)
    got = ts.run_step(dd.from_pandas(pdf, npartitions=4), the_step).compute()
    assert [[type(v).__name__ for v in got[c]] for c in want.columns[2:]] == \
        [[type(v).__name__ for v in want[c]] for c in want.columns[2:]]


def test_date_time_reads_the_format_of_the_first_value(ts):
    # pandas reads every text in the format of the first one: "05/06/2024"
    # is no "%Y-%m-%d" date.
    pdf = pd.DataFrame({"n": [1, 2, 3, 4], "d": ["2024-05-07", None, "05/06/2024", "2024-05-08"]})
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime")
    out = ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step)
    assert dict(out.dtypes) == {"n": np.dtype("int64"), "d": np.dtype("datetime64[ns]")}
    got = out.compute()
    assert got["d"].isna().tolist() == [False, True, True, False]
    pd.testing.assert_frame_equal(got, ts.run_step(pdf.copy(), the_step))


def _fails_past(ddf, row):
    def guarded(part):
        if (part["n"] >= row).any():
            raise RuntimeError("a later partition was computed")
        return part

    return ddf.map_partitions(guarded, meta=ddf._meta)


def test_date_time_step_reads_leading_partitions_only(ts):
    pdf = pd.DataFrame({"n": range(40), "d": ["03/04/2024"] * 40})
    out = ts.run_step(_fails_past(dd.from_pandas(pdf, npartitions=4), 10),
                      step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"))
    with pytest.raises(RuntimeError, match="later partition"):
        out.compute()


@pytest.mark.parametrize("first_value_at", [0, 9, 25, 39, None])
def test_date_time_first_value_in_any_partition(ts, first_value_at):
    d = [None] * 40
    if first_value_at is not None:
        d[first_value_at] = "2024-05-07"
        d[first_value_at + 1:] = ["05/06/2024", "2024-05-09"] * 20
        d = d[:40]
    pdf = pd.DataFrame({"n": range(40), "d": d})
    assert_step_as_pandas(ts, pdf, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"), 8)


def test_date_time_of_zoned_texts_declares_the_zone(ts):
    pdf = pd.DataFrame({"d": ["2024-05-07 10:00+02:00", "2024-05-08 11:00+02:00", None, "2024-05-09 12:00+02:00"]})
    assert_step_as_pandas(ts, pdf, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"), 3)


@pytest.mark.parametrize("kind", ["Text", "Integer", "Decimal", "DateTime", "Boolean"])
def test_retype_leaves_other_columns_declared_as_they_are(ts, kind):
    pdf = pd.DataFrame({"n": [1, 2, 3, 4], "x": [0.5, 1.5, 2.5, 3.5], "d": ["1"] * 4})
    out = ts.run_step(dd.from_pandas(pdf, npartitions=2), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE=kind))
    assert_no_self_join(out)
    assert out.dtypes["n"] == np.dtype("int64") and out.dtypes["x"] == np.dtype("float64")
    assert_declared_types_hold(out, out.compute())


@pytest.mark.parametrize("values", [["a", "b", "c", None], [1.0, 2.0, np.nan]])
def test_categorical_map_of_categories_on_many_partitions(ts, capsys, values):
    # pandas maps missing text categories to a number, and leaves missing
    # number categories missing (a NaN key of their own, not numpy's).
    rng = np.random.default_rng(5)
    pdf = pd.DataFrame({"k": pd.Categorical(rng.choice(np.array(values, dtype=object), 200))})
    the_step = step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="n")
    for frame in (pdf, pdf.dropna()):
        assert_step_as_pandas(ts, frame, the_step, 17)


# -------------------------------------------------------------- rename


RENAMES_ONTO_USED_NAMES = [
    step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="k"),
    step("RENAME_COLUMNS", COLUMNS_DICT={"n": "k"}),
    step("RENAME_COLUMNS", COLUMNS_DICT={"n": "m", "t": "m"}),
]


@pytest.mark.parametrize("parts", [1, 2, 7])
@pytest.mark.parametrize("with_categories", [True, False])
@pytest.mark.parametrize("the_step", RENAMES_ONTO_USED_NAMES)
def test_rename_onto_a_used_name_is_refused(ts, parts, with_categories, the_step):
    # Dask steps pick columns by name: a later delete of another column
    # wrote one such column's values over the other.
    pdf = pd.DataFrame({"n": range(6), "k": pd.Categorical(list("abcabc")), "t": list("uvwxyz")})
    if not with_categories:
        pdf = pdf.astype({"k": object})
    ddf = dd.from_pandas(pdf, npartitions=parts)
    with pytest.raises(ValueError) as e:
        ts.run_step(ddf, the_step)
    assert str(e.value).endswith("and a Dask frame holds one column per name")
    assert str(e.value).startswith("Column 'n' cannot be renamed to ")
    assert list(ddf.columns) == ["n", "k", "t"]
    pd.testing.assert_frame_equal(ddf.compute(), pdf)


def test_rename_onto_a_used_name_on_pandas_keeps_both(ts):
    pdf = pd.DataFrame({"n": range(6), "k": pd.Categorical(list("abcabc")), "t": list("uvwxyz")})
    the_step = step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="k")
    got = ts.run_step(pdf.copy(), the_step)
    got = ts.run_step(got, step("DELETE_COLUMNS", COLUMN_LIST=["t"]))
    assert list(got.columns) == ["k", "k"]
    assert got.iloc[:, 0].tolist() == list(range(6)) and got.iloc[:, 1].tolist() == list("abcabc")


# -------------------------------------------------------------- group-by


def _groups(n=60, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "n": np.arange(n),
        "k": pd.Categorical(rng.choice(["a", "b", "c"], n)),
        "j": rng.choice(["x", "y", None], n),
        "v": rng.choice([1.0, np.nan, 2.0, 3.0], n),
        "w": pd.array([None] * 30 + [1.5, 2.5] * 15, dtype="Float64"),
        "m": pd.Categorical(rng.choice(["y", "x"], n)),
    })


GROUPS = _groups()
AGGS = {
    "categorical_key": (["k"], {"v": ["first", "last", "mean", "sum"], "w": ["mean", "max"]}),
    "two_keys": (["j", "k"], {"v": ["first", "last", "count"], "w": ["mean", "min"]}),
    "text_key": (["j"], {"n": ["first", "last", "max"], "v": ["mean"]}),
    # Every pair of categories, read from a CSV's values too.
    "categorical_keys": (["m", "k"], {"n": ["max", "count", "last"], "v": ["sum"]}),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", list(AGGS))
def test_group_by_computes_as_pandas(ts, tmp_path, layout, name):
    keys, agg = AGGS[name]
    ddf, pdf = laid_out(layout, GROUPS, tmp_path)
    the_step = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=agg)
    want = ts.run_step(pdf.copy(), the_step)
    out = ts.run_step(ddf, the_step)
    got = out.compute()
    assert_declared_types_hold(out, got)
    if name == "categorical_keys":
        # Dask declares decimals for aggregates over several categorical
        # keys (a pair may have no rows), where pandas gives whole numbers
        # when every pair has rows.
        assert dict(want.dtypes)["n_max"] == np.dtype("int64") and dict(got.dtypes)["n_max"] == np.dtype("float64")
        want = want.astype(got.dtypes)
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("keys", [["k"], ["k", "j"], ["m", "k"]])
def test_group_by_a_categorical_key_gives_whole_number_picks_as_decimals(ts, keys):
    # Dask declares room for a category without rows; pandas keeps whole
    # numbers when every category has rows, and gives the same values.
    agg = {"n": ["first", "last", "min", "max", "sum", "count"]}
    the_step = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=agg)
    frame = GROUPS.dropna(subset=keys)
    want = ts.run_step(frame.copy(), the_step)
    got = ts.run_step(dd.from_pandas(frame, npartitions=3), the_step).compute()
    picks = ["n_first", "n_last", "n_min", "n_max"]
    assert (want.dtypes[picks] == np.dtype("int64")).all() and (got.dtypes[picks] == np.dtype("float64")).all()
    assert (got.dtypes[["n_sum", "n_count"]] == np.dtype("int64")).all()
    pd.testing.assert_frame_equal(got, want.astype(got.dtypes))


def test_group_mean_without_values_is_missing(ts, tmp_path):
    pdf = pd.DataFrame({"g": ["a", "a", "b", "b"], "w": pd.array([None, None, 1.5, 2.5], dtype="Float64")})
    the_step = step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"w": ["mean", "std", "sum"]})
    want = ts.run_step(pdf, the_step)
    got = ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step).compute()
    assert got.to_csv(index=False) == want.to_csv(index=False)
    assert got.to_csv(index=False).splitlines()[1] == "a,,,0.0"
    pd.testing.assert_frame_equal(got, want)
    # The save step writes the frame a partition at a time.
    grouped = ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step)
    path = tmp_path / "out.csv"
    ts.run_step(grouped, Step(StepType.SAVE, {"CONN_CONF": LocalFileConnConf(file_path=str(path))}, False))
    assert path.read_text() == want.to_csv(index=False)


# -------------------------------------------------------------- left to compute time


@pytest.mark.parametrize("values,kind", [
    (pd.array([1.0, None, 3.0], dtype="float64"), "Integer"),
    (pd.array([True, None, False], dtype="boolean"), "Boolean"),
])
def test_retype_of_missing_values_fails_when_computed(ts, values, kind):
    pdf = pd.DataFrame({"c": values})
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=kind)
    with pytest.raises(ValueError) as on_pandas:
        ts.run_step(pdf.copy(), the_step)
    out = ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step)
    with pytest.raises(ValueError) as on_dask:
        out.compute()
    assert str(on_dask.value) == str(on_pandas.value)


@pytest.mark.parametrize("parts", [1, 20])
def test_group_median_is_refused(ts, parts):
    ddf = dd.from_pandas(GROUPS, npartitions=parts)
    the_step = step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"n": ["max"], "v": ["sum", "median"]})
    with pytest.raises(ValueError) as e:
        ts.run_step(ddf, the_step)
    assert str(e.value) == ("Group-by 'median' of column 'v' is refused on a Dask frame: Dask gives no group median "
                            "as pandas does")
    pd.testing.assert_frame_equal(ddf.compute(), GROUPS)


def test_split_counts_pieces_over_the_column_at_the_step(ts):
    pdf = pd.DataFrame({"n": range(40), "t": ["a-b"] * 40})
    with pytest.raises(RuntimeError, match="later partition"):
        ts.run_step(_fails_past(dd.from_pandas(pdf, npartitions=4), 10),
                    step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-"))
