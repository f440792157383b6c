import decimal
import logging

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def stats_manager(sk):
    m = sk.WorksheetManager()
    m.load_df(df=pd.DataFrame({
        "n": [1, np.nan, 1, 2],
        "flags": [True, True, False, True],
        "nan": [np.nan] * 4,
        "text": ["a", "b", "a", "c"],
        "same": [5, 5, 5, 5],
        "opt_bool": [True, None, False, True],
    }))
    return m


@pytest.mark.parametrize("rows, expected", [(10, [1, np.nan, 2]), (2, [1, np.nan]), (0, [])])
def test_unique_values(stats_manager, rows, expected):
    got = stats_manager.get_unique_values("n", rows)
    np.testing.assert_array_equal(got, np.array(expected, dtype=float))


@pytest.mark.parametrize("rows", [2.0, np.int64(2), np.float32(2.0), decimal.Decimal(2)], ids=repr)
def test_unique_values_of_a_whole_number_of_any_kind(stats_manager, rows):
    np.testing.assert_array_equal(stats_manager.get_unique_values("n", rows), np.array([1, np.nan]))


@pytest.mark.parametrize("rows, expected", [(2.5, "a whole number"), ("2", "int"), (2j, "int")],
                         ids=repr)
def test_unique_values_refuses_what_is_no_count_naming_the_argument(stats_manager, rows, expected, capfd):
    with pytest.raises(TypeError, match=rf"^Argument 'rows_to_return' has incorrect type \(expected {expected}, got "):
        stats_manager.get_unique_values("n", rows)
    assert capfd.readouterr() == ("", "")


def test_unique_count_leaves_out_missing(stats_manager):
    assert stats_manager.get_unique_values_count("n") == 2
    assert type(stats_manager.get_unique_values_count("text")) is int


@pytest.mark.parametrize("op, args", [("get_unique_values", (3,)), ("get_unique_values_count", ())])
def test_missing_column_raises(stats_manager, op, args):
    with pytest.raises(KeyError):
        getattr(stats_manager, op)("nope", *args)


@pytest.mark.parametrize("col", ["n", "same", "nan"])
def test_numeric_stats_match_pandas_and_numpy(sk, stats_manager, col):
    df = stats_manager.sheetbook.df
    cs = stats_manager.get_col_stats(col)
    assert isinstance(cs, sk.ColStats) and cs.col_name == col and cs.is_boolean_field is False
    pd.testing.assert_series_equal(cs.stats, df[col].describe())
    values = df[col].values
    counts, edges = np.histogram(values[~np.isnan(values)])
    np.testing.assert_array_equal(cs.hist_values, counts)
    np.testing.assert_array_equal(cs.bin_edges, edges)


def test_nan_only_column(stats_manager):
    cs = stats_manager.get_col_stats("nan")
    assert cs.stats["count"] == 0
    assert list(cs.hist_values) == [0] * 10 and cs.bin_edges[0] == 0 and cs.bin_edges[-1] == 1


def test_boolean_column(stats_manager):
    cs = stats_manager.get_col_stats("flags")
    assert cs.is_boolean_field is True and cs.stats["mean"] == 0.75
    assert list(cs.hist_values) == [1] + [0] * 8 + [3]
    np.testing.assert_allclose(cs.bin_edges, np.linspace(0, 1, 11))
    assert stats_manager.sheetbook.df["flags"].dtype == bool  # the worksheet's column stays as it was


@pytest.mark.parametrize("col", ["text", "opt_bool", "nope"])
def test_no_stats(stats_manager, log, col):
    assert stats_manager.get_col_stats(col) is None
    rec = [r for r in log.records if r.getMessage() == f"Could not generate histogram for column {col}"]
    assert len(rec) == 1 and rec[0].levelno == logging.DEBUG and rec[0].exc_info
