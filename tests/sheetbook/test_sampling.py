"""Sampling settings: initial sample, the change operations, equality, stored form."""
import enum
import json
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quorvanecore.basetypes import QVNEng
from quorvanecore.sheetbook import SamplingSettings, Worksheet

STORED_KEYS = ["sampling_technique", "engine", "total_rows", "total_size_in_bytes", "sample_size_app",
               "sample_size_node", "sample_size_app_percentage", "run_steps_only_on_cloud"]


def sizes(s):
    return s.sample_size_app, s.sample_size_node, s.sample_size_app_percentage


# total rows | share of _calculate_initial_row_count_percentage | share after construction | sample size
BOUNDARIES = [
    (0, 100, 100, 0),
    (9999, 100, 100, 9999),
    (10000, 50, 100, 10000),       # up to 10000 rows all are kept, unrounded
    (10001, 50, 50, 5000),
    (24999, 50, 50, 12000),
    (25000, 20, 20, 5000),
    (49999, 20, 20, 10000),
    (50000, 10, 10, 5000),
    (99999, 10, 10, 10000),
    (100000, 5, 5, 5000),
    (249999, 5, 5, 12000),
    (250000, 2, 2, 5000),
    (499999, 2, 2, 10000),
    (500000, 1, 1, 5000),
    (10 ** 9, 1, 1, 10 ** 7),
]


@pytest.mark.parametrize("total, initial_share, share, size", BOUNDARIES)
def test_sampling_boundaries(total, initial_share, share, size):
    assert SamplingSettings._calculate_initial_row_count_percentage(total) == initial_share
    s = SamplingSettings(total)
    assert s.sampling_technique == "Top"
    assert sizes(s) == (size, size, share)


def test_defaults_are_alike_and_equal():
    made = [SamplingSettings(), SamplingSettings.create_default_instance(), SamplingSettings.create_empty()]
    for s in made:
        assert list(vars(s).items()) == [
            ("sampling_technique", "Top"), ("engine", QVNEng.AUTO), ("total_rows", None),
            ("total_size_in_bytes", None), ("sample_size_app", None), ("sample_size_node", None),
            ("sample_size_app_percentage", 100), ("run_steps_only_on_cloud", False)]
    assert made[0] == made[1] == made[2]
    assert SamplingSettings(sampling_technique="Random").sampling_technique == "Top"


def test_constructor_ignores_extra_arguments():
    s = SamplingSettings(20, None, None, 640, "Top", QVNEng.DASK, True, "extra", more=1)
    assert (s.total_size_in_bytes, s.engine, s.run_steps_only_on_cloud) == (640, QVNEng.DASK, True)
    assert list(vars(s)) == STORED_KEYS


def test_given_sizes_that_differ_keep_the_worker_size():
    s = SamplingSettings(1000000, 3000, 7000)
    assert sizes(s) == (10000, 7000, 1)


def test_worker_size_follows_only_while_sizes_agree_or_share_is_100():
    s = SamplingSettings(1000000)
    s.change_with_sample_size_node(12345)
    assert sizes(s) == (10000, 12000, 1)
    s.change_with_sample_size_app(51234)           # rounded twice, stays 51000
    assert sizes(s) == (51000, 12000, 5)
    s.change_with_percentage(100)
    assert sizes(s) == (1000000, 1000000, 100)


def test_sample_size_app_without_rounding():
    s = SamplingSettings(1000000)
    s.change_with_sample_size_app(1234, round_rows=False)
    assert sizes(s) == (1234, 1234, 1)             # 0.1234 % is stored as 1
    s = SamplingSettings()
    s.change_with_sample_size_app(777, False)
    assert sizes(s) == (777, 777, 100)


def test_change_with_sampling_technique():
    s = SamplingSettings(100000)
    assert s.sample_size_app_percentage == 5
    for text in ("all", "ALL", "Random"):
        s.change_with_sampling_technique(text)
        assert s.sampling_technique == text and sizes(s) == (5000, 5000, 5)
    s.change_with_sampling_technique("All")
    assert s.sampling_technique == "Top" and sizes(s) == (100000, 100000, 100)


def test_technique_must_be_text():
    with pytest.raises(TypeError, match="sampling_technique"):
        SamplingSettings(sampling_technique=5)
    s = SamplingSettings()
    with pytest.raises(TypeError, match="sampling_technique"):
        s.change_with_sampling_technique(["All"])
    assert s.sampling_technique == "Top"


@pytest.mark.parametrize("percentage, expected", [
    (20, (200000, 200000, 20)),
    (150, (1000000, 1000000, 100)),   # the size follows the stored (clamped) share
    (0, (10000, 10000, 1)),
])
def test_change_with_percentage(percentage, expected):
    s = SamplingSettings(1000000)
    s.change_with_percentage(percentage)
    assert sizes(s) == expected


@pytest.mark.parametrize("total, percentage", [(None, 50), (1000, "ten"), (1000, None), (1000, float("nan"))])
def test_change_with_percentage_failure_changes_nothing(total, percentage):
    s = SamplingSettings(total)
    s.change_with_sample_size_node(5)
    before = dict(vars(s))
    with pytest.raises((TypeError, ValueError)):
        s.change_with_percentage(percentage)
    assert vars(s) == before


@pytest.mark.parametrize("a, b, equal", [
    (dict(sampling_technique="TOP"), dict(), True),
    (dict(total_rows=10, sample_size_app=None), dict(total_rows=99, sample_size_app=None), False),
    (dict(total_size_in_bytes=5), dict(total_size_in_bytes=6), True),
    (dict(engine=QVNEng.DASK), dict(engine="DASK"), True),
    (dict(engine=QVNEng.DASK), dict(engine=QVNEng.PANDAS), False),
    (dict(run_steps_only_on_cloud=True), dict(), False),
])
def test_equality(a, b, equal):
    x, y = SamplingSettings(**a), SamplingSettings(**b)
    assert (x == y) is equal and (x != y) is (not equal)


def test_equality_ignores_share_and_totals_but_not_sizes():
    x, y = SamplingSettings(1000, 10, 10), SamplingSettings(2000, 10, 10)
    x.change_with_sample_size_app(500, False)
    y.change_with_sample_size_app(500, False)
    assert x.sample_size_app_percentage != y.sample_size_app_percentage and x == y
    y.change_with_sample_size_node(400, False)
    assert x != y
    assert SamplingSettings() != "Top" and SamplingSettings() != None  # noqa: E711


def test_create_from_dict_refuses_non_dict():
    with pytest.raises(TypeError, match="sampling_settings_dict"):
        SamplingSettings.create_from_dict(["total_rows"])


def test_create_from_dict_empty_and_none(reports):
    assert SamplingSettings.create_from_dict({}) == SamplingSettings()
    assert len(reports["warning"]) == 7
    SamplingSettings.create_from_dict(None)
    assert len(reports["warning"]) == 14 and not reports["error"]


def test_create_from_dict_bad_engine_still_reads_the_rest(reports):
    s = SamplingSettings.create_from_dict({
        "total_rows": None, "sample_size_app": 10, "sample_size_node": 10, "total_size_in_bytes": 1,
        "sampling_technique": "Top", "engine": "spark", "run_steps_only_on_cloud": True})
    assert s.engine is QVNEng.AUTO and s.run_steps_only_on_cloud is True and s.total_rows is None
    assert len(reports["error"]) == 1 and "engine" in reports["error"][0]


def _round_trip(s):
    stored = json.loads(json.dumps(s, default=Worksheet.json_converter))
    return stored, SamplingSettings.create_from_dict(stored)


def test_round_trip_keeps_values_and_share(reports):
    s = SamplingSettings(100000, total_size_in_bytes=123456, engine=QVNEng.SPARK, run_steps_only_on_cloud=True)
    s.change_with_sample_size_node(777, False)
    stored, back = _round_trip(s)
    assert list(stored) == STORED_KEYS and stored["engine"] == "SPARK"
    assert back == s and vars(back) == vars(s)
    assert back.engine is QVNEng.SPARK
    assert not reports["warning"] and not reports["error"]
    # The kept share keeps the worker size apart on the next change.
    back.change_with_sample_size_app(20000)
    assert sizes(back) == (20000, 777, 20)


@pytest.mark.parametrize("stored_share, kept", [(5, 5), (0, 1), (250, 100)])
def test_stored_share_is_kept_within_bounds(stored_share, kept):
    stored = json.loads(json.dumps(SamplingSettings(100000), default=Worksheet.json_converter))
    stored["sample_size_app_percentage"] = stored_share
    assert SamplingSettings.create_from_dict(stored).sample_size_app_percentage == kept


@pytest.mark.parametrize("engine", [None, "spark"])
def test_round_trip_of_unknown_engine_gives_auto(engine, reports):
    _, back = _round_trip(SamplingSettings(engine=engine))
    assert back.engine is QVNEng.AUTO


@pytest.mark.parametrize("engine, kind", [
    (QVNEng.AUTO, "AutoEngConf"), (QVNEng.PANDAS, "PandasEngConf"), (QVNEng.DASK, "DaskEngConf"),
    (QVNEng.RAPIDS, "RapidsEngConf"), (QVNEng.RAPIDS_DASK, "RapidsDaskEngConf"),
    (QVNEng.SPARK, "SparkEngConf"), ("SPARK", "SparkEngConf"), ("RAPIDS_DASK", "RapidsDaskEngConf"),
    (None, "AutoEngConf"), ("spark", "AutoEngConf"), ("GPU", "AutoEngConf"),
])
def test_create_eng_conf(engine, kind):
    from quorvanecore import wirebase
    conf = SamplingSettings(engine=engine).create_eng_conf()
    assert type(conf) is getattr(wirebase, kind)


@pytest.mark.parametrize("kwargs,arg", [
    ({"total_rows": "20000"}, "total_rows"),
    ({"total_rows": 20000.5}, "total_rows"),
    ({"sample_size_app": [5]}, "sample_size_app"),
    ({"sample_size_node": b"5"}, "sample_size_node"),
    ({"total_size_in_bytes": "1 KB"}, "total_size_in_bytes"),
])
def test_counts_that_are_no_whole_numbers_are_refused(kwargs, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type \\(expected (int|a whole number)"):
        SamplingSettings(**kwargs)


class Rows(enum.IntEnum):
    MANY = 20000


# Counts of every number kind pandas and users hand over, each with the plain
# number it is kept as: whole floats stay floats, as a plain float is kept as given.
COUNTS = [
    (np.int64(20000), 20000), (np.uint64(20000), 20000), (np.uint16(20000), 20000), (np.float16(2048), 2048.0),
    (np.float64(20000.0), 20000.0), (np.float32(20000.0), 20000.0), (Decimal("20000"), 20000),
    (Decimal("2E+4"), 20000), (Fraction(40000, 2), 20000), (Rows.MANY, 20000), (np.longdouble(20000), 20000.0),
]
COUNT_IDS = ["np.int64", "np.uint64", "np.uint16", "np.float16", "np.float64", "np.float32", "Decimal",
             "Decimal exponent", "Fraction", "IntEnum", "longdouble"]


def plain(value):
    return type(value) in (int, float) and not isinstance(value, enum.Enum)


@pytest.mark.parametrize("count,kept", COUNTS, ids=COUNT_IDS)
def test_counts_are_kept_as_the_plain_numbers_they_are(count, kept):
    s = SamplingSettings(total_rows=count, total_size_in_bytes=count)
    assert type(s.total_rows) is type(kept) and s.total_rows == kept
    assert type(s.total_size_in_bytes) is type(kept) and s.total_size_in_bytes == kept
    for method, field in [("change_with_sample_size_app", "sample_size_app"),
                          ("change_with_sample_size_node", "sample_size_node")]:
        getattr(s, method)(count, False)
        assert type(getattr(s, field)) is type(kept) and getattr(s, field) == kept
    s.change_with_percentage(np.int64(50))
    assert type(s.sample_size_app_percentage) is int
    assert all(plain(v) for v in sizes(s))
    # the stored form is JSON and reads back equal
    stored = json.loads(json.dumps(vars(s)))
    back = SamplingSettings.create_from_dict(stored)
    assert back == s and back.total_rows == s.total_rows


def test_a_plain_float_count_is_kept_as_given():
    count = 20000.0
    s = SamplingSettings(total_rows=count)
    assert s.total_rows is count and sizes(s) == (10000, 10000, 50)
    s.change_with_sample_size_app(5000.0, False)
    assert type(s.sample_size_app) is float and s.sample_size_app == 5000.0


@pytest.mark.parametrize("value", [float("nan"), np.float64("nan"), float("inf"), Decimal("NaN"),
                                   Fraction(10001, 2), np.float16(0.5)],
                         ids=["nan", "np.nan", "inf", "Decimal NaN", "Fraction", "np.float16 half"])
def test_a_count_with_no_whole_value_is_refused_naming_it(value):
    s = SamplingSettings(total_rows=20000)
    before = vars(s).copy()
    with pytest.raises(TypeError, match=r"^Argument 'sample_size_app' has incorrect type \(expected a whole number"):
        s.change_with_sample_size_app(value, False)
    with pytest.raises(TypeError, match=r"^Argument 'total_rows' has incorrect type \(expected a whole number"):
        SamplingSettings(total_rows=value)
    assert vars(s) == before


@pytest.mark.parametrize("value", [10**30, -2**63 - 1, 2**63, np.float64(1e19), Decimal("1e30")],
                         ids=["10**30", "below -2**63", "2**63", "np.float64 1e19", "Decimal 1e30"])
def test_a_count_past_64_bits_is_refused_naming_it(value):
    s = SamplingSettings(total_rows=20000)
    before = vars(s).copy()
    for call, arg in [(lambda: s.change_with_sample_size_node(value, False), "sample_size_node"),
                      (lambda: SamplingSettings(total_size_in_bytes=value), "total_size_in_bytes")]:
        with pytest.raises(OverflowError, match=f"^Argument '{arg}' is out of range \\(expected a whole number "
                                                f"from -2\\*\\*63 to 2\\*\\*63 - 1"):
            call()
    assert vars(s) == before
    s.change_with_sample_size_node(2**63 - 1, False)
    assert s.sample_size_node == 2**63 - 1


def test_text_and_flag_kinds_are_kept_plain():
    class Technique(str, enum.Enum):
        TOP = "Top"

    s = SamplingSettings(total_rows=5, sampling_technique=Technique.TOP, engine=np.str_("DASK"),
                         run_steps_only_on_cloud=np.True_)
    assert type(s.engine) is str and s.engine == "DASK"
    assert s.run_steps_only_on_cloud is True
    s.change_with_sampling_technique(np.str_("Random"))
    assert type(s.sampling_technique) is str and s.sampling_technique == "Random"
    assert SamplingSettings(engine=QVNEng.DASK).engine is QVNEng.DASK
    json.dumps(vars(s))


@pytest.mark.parametrize("method,value", [
    ("change_with_percentage", "50"), ("change_with_sample_size_app", "100"), ("change_with_sample_size_node", 1.5),
])
def test_change_operations_refuse_a_value_that_is_no_whole_number(method, value):
    s = SamplingSettings(total_rows=20000)
    before = sizes(s)
    with pytest.raises(TypeError, match="has incorrect type \\(expected (int|a whole number)"):
        getattr(s, method)(value)
    assert sizes(s) == before
