"""Column view state and column statistics."""
import enum
import inspect
import json
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from quorvanecore.sheetbook import ColStats, ColViewStat, Worksheet

FIELDS = ["col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"]


def test_default_view_state():
    v = ColViewStat()
    assert list(vars(v).items()) == [("col_name", None), ("view_index", None), ("is_hidden", False),
                                     ("is_selected", False), ("width", -1), ("select_order", -1)]


def test_view_state_keeps_six_arguments_and_ignores_the_rest():
    v = ColViewStat("a", 3, True, True, 120, 2, "x", "y", extra=1)
    assert [getattr(v, f) for f in FIELDS] == ["a", 3, True, True, 120, 2]
    assert list(vars(v)) == FIELDS
    v = ColViewStat(col_name="b", view_index=0)
    assert (v.col_name, v.view_index, v.width) == ("b", 0, -1)


class Name(str, enum.Enum):
    PRICE = "price"


def test_view_state_keeps_numbers_and_names_as_the_worksheet_file_writes_them(reports):
    v = ColViewStat(Name.PRICE, np.int64(3), np.True_, np.False_, Decimal("120"), Fraction(4, 2))
    assert [getattr(v, f) for f in FIELDS] == ["price", 3, True, False, 120, 2]
    assert [type(getattr(v, f)) for f in FIELDS] == [str, int, bool, bool, int, int]
    v = ColViewStat(np.str_("a"), np.uint16(0), width=np.float64(80.0), select_order=np.float16(1))
    assert [(type(getattr(v, f)), getattr(v, f)) for f in FIELDS] == [
        (str, "a"), (int, 0), (bool, False), (bool, False), (float, 80.0), (float, 1.0)]
    back = ColViewStat.create_from_dict(json.loads(json.dumps(v, default=Worksheet.json_converter)))
    assert vars(back) == vars(v) and not reports["warning"]


def test_view_state_keeps_what_is_no_number_as_given():
    v = ColViewStat("a", "7", width=None)
    assert (v.view_index, v.width) == ("7", None)


@pytest.mark.parametrize("field", ["view_index", "width", "select_order"])
@pytest.mark.parametrize("value, error, words", [
    (float("nan"), TypeError, "has incorrect type \\(expected a whole number, got float\\)"),
    (Fraction(10001, 2), TypeError, "has incorrect type \\(expected a whole number, got Fraction\\)"),
    (np.float64(2.5), TypeError, "has incorrect type \\(expected a whole number"),
    (10**30, OverflowError, "is out of range \\(expected a whole number from -2\\*\\*63 to 2\\*\\*63 - 1, "
                            "got 1000000000000000000000000000000\\)"),
], ids=["nan", "Fraction", "np.float64", "10**30"])
def test_view_state_refuses_a_number_that_is_no_whole_count(field, value, error, words):
    with pytest.raises(error, match=f"^Argument '{field}' {words}"):
        ColViewStat("a", **{field: value})


def test_create_from_dict_with_two_keys(reports):
    v = ColViewStat.create_from_dict({"col_name": "a", "view_index": "7", "width": None})
    assert [getattr(v, f) for f in FIELDS] == ["a", "7", False, False, -1, -1]
    # is_hidden, is_selected and select_order are missing; a null width is passed over silently.
    assert len(reports["warning"]) == 3 and not reports["error"]


def test_create_from_dict_none_and_wrong_type(reports):
    v = ColViewStat.create_from_dict(None)
    assert len(reports["warning"]) == 6 and [getattr(v, f) for f in FIELDS] == [None, None, False, False, -1, -1]
    with pytest.raises(TypeError, match="col_view_stat_dict"):
        ColViewStat.create_from_dict("{}")


def test_list_round_trip_keeps_values_and_order(reports):
    views = [ColViewStat("a", 0, False, True, 80, 1), ColViewStat("b", 1, True, False, -1, -1)]
    stored = json.loads(json.dumps(views, default=Worksheet.json_converter))
    assert [list(d) for d in stored] == [FIELDS, FIELDS]
    back = [ColViewStat.create_from_dict(d) for d in stored]
    assert [vars(v) for v in back] == [vars(v) for v in views]
    assert not reports["warning"]


def test_col_stats_fields():
    s = pd.Series([1.0, 2.0, 2.0, np.nan])
    counts, edges = np.histogram(s.dropna())
    stats = ColStats("n", s.describe(), counts, edges)
    assert list(vars(stats)) == ["col_name", "stats", "hist_values", "bin_edges", "is_boolean_field"]
    assert stats.bin_edges is edges and stats.is_boolean_field is False
    assert ColStats(col_name=None, stats=None, hist_values=None, hist_labels=None, is_boolean_field=True).is_boolean_field
    assert list(inspect.signature(ColStats).parameters) == ["col_name", "stats", "hist_values", "hist_labels",
                                                             "is_boolean_field"]


@pytest.mark.parametrize("args, kwargs", [
    ((5, None, None, None), {}),
    (("a", None, None), {}),
    (("a", None, None, None, False, "extra"), {}),
    (("a", None, None, None), {"bins": 3}),
])
def test_col_stats_refuses_bad_calls(args, kwargs):
    with pytest.raises(TypeError):
        ColStats(*args, **kwargs)
