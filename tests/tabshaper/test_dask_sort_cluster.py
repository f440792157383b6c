"""Chains of Dask sorts on a `distributed` LocalCluster with worker
processes: every way of taking rows gives pandas' rows, in time. The
scheduler runs in this process, so a cut of a later sort, read while Dask
holds its lock on expressions' divisions, must not wait for it."""
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from tabshaper_help import to_dask


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()}, False)


N = 40
FRAME = pd.DataFrame({
    "id": np.arange(N),
    "k": np.arange(N) * 7 % 5,
    "x": [None if i % 6 == 0 else float((i * 13) % 9) - 4.5 for i in range(N)],
    "t": [None if i % 7 == 3 else "abcde"[(i * 3) % 5] for i in range(N)],
})


def stable(frame, by, ascending=True):
    return frame.sort_values(by, ascending=ascending, kind="stable", na_position="last")


CHAINS = {
    "sort_sort": ([step("SORT", COLUMN_LIST=["k"]), step("SORT", COLUMN_LIST=["id"], ASCENDING_LIST=[False])],
                  lambda f: stable(stable(f, ["k"]), ["id"], False)),
    "sort_formula_sort": ([step("SORT", COLUMN_LIST=["k"]),
                           step("RUN_FORMULA", NEW_COLUMN_NAME="twice", FORMULA_EXPRESSION="col[id] * 2"),
                           step("SORT", COLUMN_LIST=["twice"], ASCENDING_LIST=[False])],
                          lambda f: stable(stable(f, ["k"]).assign(twice=lambda g: g["id"] * 2), ["twice"], False)),
    "sort_filter_sort": ([step("SORT", COLUMN_LIST=["x"], ASCENDING_LIST=[False]),
                          step("RUN_FILTER", FILTER_EXPRESSION="col[id] > 5"),
                          step("SORT", COLUMN_LIST=["t", "k"])],
                         lambda f: stable(stable(f, ["x"], False).query("id > 5"), ["t", "k"])),
    # The filter drops every row of the last partition: the ends are filled
    # again from the others.
    "sort_filter_dropping_an_end": ([step("SORT", COLUMN_LIST=["k"]), step("RUN_FILTER", FILTER_EXPRESSION="col[k] < 4")],
                                    lambda f: stable(f, ["k"]).query("k < 4")),
}


def taken(frame, client, way):
    if way == "compute":
        return frame.compute()
    if way == "client_compute":
        return client.compute(frame).result()
    if way == "persist":
        return client.persist(frame).compute()
    if way == "head":
        return frame.head(7, npartitions=-1)
    if way == "tail":
        return frame.tail(3)  # Dask's tail reads the last partition alone
    return pd.concat([frame.partitions[i].compute() for i in range(frame.npartitions)])


def wanted(rows, way):
    return rows.head(7) if way == "head" else rows.tail(3) if way == "tail" else rows


@pytest.mark.parametrize("way", ["compute", "client_compute", "persist", "head", "tail", "partitions"])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_sort_chains_on_cluster(cluster, ts, time_limit, chain, way):
    steps, reference = CHAINS[chain]
    frame = to_dask(FRAME.copy(), 4)
    for one in steps:
        frame = ts.run_step(frame, one)
    pd.testing.assert_frame_equal(taken(frame, cluster, way), wanted(reference(FRAME.copy()), way))


@pytest.mark.parametrize("parts", [3, 6])
@pytest.mark.parametrize("ascending", [True, False])
def test_sort_on_decimals_with_missing_values_warns_of_nothing(ts, ascending, parts):
    # The hidden key of a missing decimal lies beyond every other; a cut
    # among mostly missing values must not cast it through a decimal.
    x = [np.nan] * 22
    x[5], x[13] = 1.5, -2.0
    pdf = pd.DataFrame({"x": x, "n": range(22)})
    out = ts.run_step(to_dask(pdf, parts), step("SORT", COLUMN_LIST=["x"], ASCENDING_LIST=[ascending]))
    want = stable(pdf, ["x"], ascending)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        head = out.head(5, npartitions=-1)
        parts = [out.partitions[i].compute() for i in range(out.npartitions)]
    pd.testing.assert_frame_equal(head, want.head(5))
    pd.testing.assert_frame_equal(pd.concat(parts), want)


@pytest.mark.parametrize("ascending", [True, False])
def test_files_rewritten_under_a_made_graph_sort_as_they_are_now(cluster, ts, time_limit, tmp_path, ascending):
    # The workers cut the rows they read: a graph made before the files
    # changed, and every later way of taking the rows, gives the new rows'
    # order.
    import dask
    import dask.dataframe as dd

    def write(rows):
        for i in range(3):
            rows.iloc[4 * i:4 * i + 4].to_csv(tmp_path / f"p-{i}.csv", index=False)

    def now():
        return stable(pd.concat([pd.read_csv(tmp_path / f"p-{i}.csv") for i in range(3)]), ["x"], ascending)

    rows = pd.DataFrame({"x": np.arange(10.0, 22.0)})
    write(rows)
    frame = ts.run_step(dd.read_csv(str(tmp_path / "p-*.csv")), step("SORT", COLUMN_LIST=["x"],
                                                                      ASCENDING_LIST=[ascending]))
    pd.testing.assert_frame_equal(taken(frame, cluster, "partitions"), now())
    made_before = frame.to_delayed()
    write(rows.iloc[::-1])
    want = now()
    pd.testing.assert_frame_equal(pd.concat(dask.compute(*made_before)), want)
    for way in ("compute", "head", "tail", "partitions"):
        pd.testing.assert_frame_equal(taken(frame, cluster, way), wanted(want, way))
    (tmp_path / "out").mkdir()
    frame.to_csv(str(tmp_path / "out" / "part-*.csv"))
    written = pd.concat([pd.read_csv(path, index_col=0) for path in sorted((tmp_path / "out").glob("part-*.csv"))])
    pd.testing.assert_frame_equal(written, want, check_index_type=False)


def _cluster_kinds():
    from datetime import date, timedelta
    from decimal import Decimal

    rng = np.random.default_rng(11)
    n = 2_000
    values = rng.integers(0, 300, n)
    gaps = rng.random(n) < 0.1
    return n, {
        "decimal": np.where(gaps, np.nan, values / 3),
        "text": pd.Series([None if g else f"w{v:03d}" for v, g in zip(values, gaps)], dtype=object),
        "zoned": pd.Series(pd.Timestamp("2024-03-09", tz="America/New_York")
                           + pd.to_timedelta(values, unit="h")).where(~gaps),
        "categories": pd.Categorical([f"c{v:03d}" for v in values]),
        "nullable": pd.array([None if g else int(v) for v, g in zip(values, gaps)], dtype="Int64"),
        # Objects Arrow carries otherwise, or not at all: moved pickled.
        "date_objects": pd.Series([date(2020, 1, 1) + timedelta(days=int(v)) for v in values], dtype=object),
        "decimal_objects": pd.Series([Decimal(int(v)) / 7 for v in values], dtype=object),
        "whole_objects": pd.Series([int(v) * 10 ** 20 for v in values], dtype=object),
    }


CLUSTER_ROWS, CLUSTER_KINDS = _cluster_kinds()


@pytest.mark.parametrize("parts", [8, 40])
@pytest.mark.parametrize("kind", list(CLUSTER_KINDS))
def test_every_key_kind_is_cut_evenly_on_cluster(cluster, ts, time_limit, kind, parts):
    # Past 32 partitions the rows move through the cluster's own shuffle.
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        pdf = pd.DataFrame({"k": CLUSTER_KINDS[kind], "r": np.arange(CLUSTER_ROWS)})
        frame = ts.run_step(dd.from_pandas(pdf, npartitions=parts), step("SORT", COLUMN_LIST=["k"],
                                                                           ASCENDING_LIST=[False]))
        want = stable(pdf, ["k"], False)
        parts_got = [future.result() for future in cluster.compute(frame.to_delayed())]
        sizes = [len(part) for part in parts_got]
        assert min(sizes) >= 1 and max(sizes) <= 2 * CLUSTER_ROWS / parts, sizes
        assert min(sizes[0], sizes[-1]) >= CLUSTER_ROWS // parts, sizes
        pd.testing.assert_frame_equal(pd.concat(parts_got), want)
        for way in ("compute", "client_compute", "head", "tail"):
            pd.testing.assert_frame_equal(taken(frame, cluster, way), wanted(want, way))


def test_group_by_first_and_last_after_a_sort_on_cluster(cluster, ts, time_limit):
    # 48 rows of two keys on 7 partitions: each key's rows span partitions.
    pdf = pd.DataFrame({"k": np.arange(48) % 2, "v": np.arange(48.0) * 1.5, "r": np.arange(48)})
    steps = [step("SORT", COLUMN_LIST=["k"]),
             step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": ["first", "last", "sum"], "r": ["min"]})]
    frame = to_dask(pdf.copy(), 7)
    for one in steps:
        frame = ts.run_step(frame, one)
    want = ts.run_step(stable(pdf, ["k"]), steps[1])
    pd.testing.assert_frame_equal(cluster.compute(frame).result(), want, check_index_type=False)
    sorted_frame = ts.run_step(to_dask(pdf.copy(), 7), steps[0])
    pd.testing.assert_frame_equal(sorted_frame.tail(6), stable(pdf, ["k"]).tail(6))


UDF_DAY = "def udf_day(n):\n    import datetime\n    return datetime.date(2020, 1, 1) + datetime.timedelta(days=int(n))\n"


@pytest.mark.parametrize("parts", [8, 40])
def test_dates_a_formula_gives_as_objects_are_cut_evenly_on_cluster(cluster, ts, time_limit, parts):
    # With Dask's own defaults, a formula returning datetime.date gives
    # objects, which all went to the first partition.
    import dask
    import dask.dataframe as dd

    day = step("RUN_FORMULA", NEW_COLUMN_NAME="day", FORMULA_EXPRESSION="UDF_DAY(col[n])", UDF_DEF_CODE_LIST=[UDF_DAY])
    pdf = pd.DataFrame({"n": np.random.default_rng(12).integers(0, 300, 2_000), "r": np.arange(2_000)})
    with dask.config.set({"dataframe.convert-string": None}):
        frame = ts.run_step(ts.run_step(dd.from_pandas(pdf, npartitions=parts), day), step("SORT", COLUMN_LIST=["day"]))
        want = stable(ts.run_step(pdf.copy(), day), ["day"])
        parts_got = [future.result() for future in cluster.compute(frame.to_delayed())]
        sizes = [len(part) for part in parts_got]
        assert min(sizes) >= 1 and max(sizes) <= 2 * 2_000 / parts and min(sizes[0], sizes[-1]) >= 2_000 // parts
        pd.testing.assert_frame_equal(pd.concat(parts_got), want)
        pd.testing.assert_frame_equal(frame.tail(2_000 // parts), want.tail(2_000 // parts))


SHUFFLES = {"p2p_default": None, "task_shuffle": "tasks"}


@pytest.mark.parametrize("shuffle", list(SHUFFLES))
@pytest.mark.parametrize("frame_kind", ["labels", "types", "dictionary"])
def test_any_label_and_type_sorts_through_the_cluster_s_shuffle(cluster, ts, time_limit, frame_kind, shuffle):
    # Whole-number labels failed in the P2P shuffle's unpack phase; Arrow
    # text and decimals came back from it as objects; P2P cannot write an
    # Arrow dictionary (moved by the task shuffle).
    import dask
    import dask.dataframe as dd
    from test_dask_sort_types import assert_typed_every_way, typed_frame

    if frame_kind == "labels":
        pdf = pd.DataFrame({0: np.arange(2_000) % 9, 1.5: np.arange(2_000), "_partitions": np.arange(2_000) % 4})
        by, ascending = [0, "_partitions"], [True, False]
    elif frame_kind == "types":
        # Those Arrow carries, so that P2P moves them.
        pdf = typed_frame().drop(columns=["stamps", "durations", "periods", "only_nat", "arrow_dictionary"])
        by, ascending = ["k"], [False]
    else:
        pdf, by, ascending = typed_frame()[["k", "arrow_dictionary", "r"]], ["k"], [True]
    with dask.config.set({"dataframe.convert-string": False, "dataframe.shuffle.method": SHUFFLES[shuffle]}):
        frame = ts.run_step(dd.from_pandas(pdf, npartitions=40), step("SORT", COLUMN_LIST=by, ASCENDING_LIST=ascending))
        names = {str(key[0] if isinstance(key, tuple) else key) for key in frame.optimize().__dask_graph__()}
        assert not any(name.startswith(("qvn-sort-piece-", "qvn-sort-gathered-")) for name in names)
        assert_typed_every_way(frame, stable(pdf, by, ascending))
        pd.testing.assert_frame_equal(taken(frame, cluster, "client_compute"), stable(pdf, by, ascending))


@pytest.mark.parametrize("shuffle", list(SHUFFLES))
def test_a_column_named_as_the_shuffle_s_own_costs_what_the_plain_frame_does_on_cluster(cluster, ts, shuffle):
    import dask
    import dask.dataframe as dd

    tasks = {}
    with dask.config.set({"dataframe.convert-string": False, "dataframe.shuffle.method": SHUFFLES[shuffle]}):
        for name in ("id", "_partitions"):
            pdf = pd.DataFrame({"x": np.random.default_rng(89).random(20_000), name: np.arange(20_000)})
            frame = ts.run_step(dd.from_pandas(pdf, npartitions=500), step("SORT", COLUMN_LIST=["x"]))
            tasks[name] = len(frame.optimize().__dask_graph__())
    assert tasks["_partitions"] == tasks["id"], tasks


@pytest.mark.parametrize("parts", [1, 7, 40])
@pytest.mark.parametrize("later", ["none", "filter", "indices"])
def test_a_new_index_after_a_sort_numbers_the_rows_taken_on_cluster(cluster, ts, time_limit, parts, later):
    # A head of the user's reset_index gave each partition's own numbering
    # joined (0..56, then 0..42 again at 7 partitions).
    from test_dask_sort_new_index import check

    for drop, way, k in ((True, "head", 100), (False, "tail", 60), (False, "head", 5), (True, "partition", 3)):
        check(ts, 400, parts, later, drop, way, k)


@pytest.mark.parametrize("parts", [8, 40])
def test_objects_keep_their_kinds_through_the_cluster_s_shuffle(cluster, ts, time_limit, parts):
    # pandas' text held as objects went through the task shuffle (1,020
    # tasks against 201 for Dask's own sort at 40 partitions); through P2P
    # Arrow would give NaN back as None and refuse values of several kinds.
    import dask
    import dask.dataframe as dd
    from decimal import Decimal

    kinds = ["text", np.nan, None, pd.NA, 7, 2 ** 70, Decimal("1.5"), np.str_("np"), -0.0, b"raw", ("a", 1),
             "lone \ud800 surrogate"]
    n = 400
    pdf = pd.DataFrame({"k": np.random.default_rng(3).permutation(n), "o": [kinds[i % len(kinds)] for i in range(n)],
                        "t": [f"w{i % 37}" for i in range(n)]})
    with dask.config.set({"dataframe.convert-string": False}):
        frame = ts.run_step(dd.from_pandas(pdf, npartitions=parts), step("SORT", COLUMN_LIST=["k"]))
        if parts > 32:
            names = {str(key[0] if isinstance(key, tuple) else key) for key in frame.optimize().__dask_graph__()}
            assert not any(name.startswith("shuffle-split") for name in names), "moved by the task shuffle"
        want = stable(pdf, ["k"])
        for way in ("partitions", "persist", "client_compute"):
            got = taken(frame, cluster, way)
            pd.testing.assert_frame_equal(got, want)
            assert [(type(v), repr(v)) for v in got["o"]] == [(type(v), repr(v)) for v in want["o"]]


def _objects(f, n=60):
    return pd.Series([f(i) for i in range(n)], dtype=object)


class _Text(str):
    pass


_OBJ_N = 60
_OBJ_KEY = np.random.default_rng(3).permutation(_OBJ_N).astype(float)
OBJECT_COLUMNS = {
    "bytes": _objects(lambda i: bytes([i % 256, 0, 255])),
    "decimal": _objects(lambda i: __import__("decimal").Decimal(i) / 7),
    "tuple_dict_list": _objects(lambda i: [(i, "x"), {"a": i}, [i], frozenset([i])][i % 4]),
    "mixed": _objects(lambda i: ["s", 1, None, np.nan, pd.NA, pd.NaT, 2**70, 1.5, True, np.str_("np"), np.int64(3),
                                 "a\x00b", "\ud800x", "é" * 5, _Text("sub"), -(2**63) - 1][i % 16]),
    "long_text": _objects(lambda i: "x" * 100_000 + str(i)),
    "surrogate_once": _objects(lambda i: "\udc80" if i == 5 else "ok"),
    "all_missing": _objects(lambda i: [None, np.nan][i % 2]),
}


@pytest.mark.parametrize("parts", [7, 40])
@pytest.mark.parametrize("column", sorted(OBJECT_COLUMNS))
def test_object_columns_come_back_as_they_were_after_a_sort_on_cluster(cluster, ts, time_limit, column, parts):
    """Each value of a column of Python objects moved by the shuffle comes
    back the same object, of the same type (NaN stays NaN, None None, a
    whole number past 64 bits whole, a str subclass its class), in pandas'
    order."""
    frame = pd.DataFrame({"key": _OBJ_KEY, "o": OBJECT_COLUMNS[column]})
    # Taken partition by partition: pandas' own concat of the partitions
    # would turn a partition's None, NaN or NaT into another missing value.
    sorted_ = ts.run_step(to_dask(frame, parts), step("SORT", COLUMN_LIST=["key"]))
    got = [future.result() for future in cluster.compute(sorted_.to_delayed())]
    want = frame.sort_values("key", kind="stable")
    assert [i for part in got for i in part.index] == list(want.index)
    assert all(part["o"].dtype == object for part in got)
    for a, b in zip([v for part in got for v in part["o"].tolist()], want["o"].tolist()):
        assert type(a) is type(b)
        assert a is b or (isinstance(a, float) and a != a and b != b) or a == b
