"""Date-time formulas against datetime, calendar and dateutil: construction,
parts, current moment, serial values and date arithmetic, with their errors."""
import calendar
import datetime as dt

import numpy as np
import pandas as pd
import pytest
from dateutil.relativedelta import relativedelta

from quorvanecore.tabshaper2 import TabshaperC2 as C

STAMP = pd.Timestamp("2021-03-07 09:05:07.250000")  # a Sunday


def days(start, stop, step=1):
    d = start
    while d <= stop:
        yield d
        d += dt.timedelta(days=step)


# ------------------------------------------------------------ construction


def test_date_column_matches_datetime_over_every_day_of_many_years():
    ref = list(days(dt.datetime(1896, 1, 1), dt.datetime(2104, 12, 31), 3))
    y = pd.Series([d.year for d in ref])
    m = pd.Series([d.month for d in ref])
    d_ = pd.Series([d.day for d in ref])
    got = C.qvn_date_fast("PANDAS", len(ref), y, m, d_)
    assert got.dtype == "datetime64[ns]"
    assert got.tolist() == ref


def test_date_column_takes_whole_floats_text_and_gives_missing_for_missing():
    year = pd.Series([2021.0, np.nan, 99.0 + 1901, 2020.9])
    month = pd.Series(["3", "12", None, "2"], dtype=object)
    got = C.qvn_date_fast("PANDAS", 4, year, month, 7)
    assert got.tolist()[0] == dt.datetime(2021, 3, 7)
    assert got.isna().tolist() == [False, True, True, False]
    assert got.tolist()[3] == dt.datetime(2020, 2, 7)  # truncated as int() does
    nullable = pd.Series([2021, None], dtype="Int64")
    assert C.qvn_date_fast("PANDAS", 2, nullable, 1, 1).isna().tolist() == [False, True]


def test_date_constants_become_row_count_rows():
    got = C.qvn_date_fast("PANDAS", 3, 2021, 3, 7)
    assert got.tolist() == [dt.datetime(2021, 3, 7)] * 3
    assert list(got.index) == [0, 1, 2]
    assert C.qvn_date_fast("PANDAS", 2, None, 3, 7).isna().all()


@pytest.mark.parametrize("parts,exc,text", [
    ((2021, 13, 1), ValueError, "month must be in 1..12"),
    ((2021, 4, 31), ValueError, "day is out of range for month"),
    ((2021, 2, 29), ValueError, "day is out of range for month"),
    ((2021, 1, 0), ValueError, "day is out of range for month"),
    ((0, 1, 1), ValueError, "year 0 is out of range"),
])
def test_date_rejects_impossible_dates_in_both_forms(parts, exc, text):
    with pytest.raises(exc, match=text):
        C.qvn_date(*parts)
    with pytest.raises(exc, match=text):
        C.qvn_date_fast("PANDAS", 2, pd.Series([2021, parts[0]]), pd.Series([1, parts[1]]), parts[2])


def test_date_column_outside_the_nanosecond_range_fails_clearly():
    # 99-12-31 is a real date per row; a datetime64[ns] column cannot hold it.
    assert C.qvn_date(99, 12, 31) == dt.datetime(99, 12, 31)
    with pytest.raises(pd.errors.OutOfBoundsDatetime, match="0099-12-31"):
        C.qvn_date_fast("PANDAS", 1, pd.Series([99]), 12, 31)


@pytest.mark.parametrize("args,want", [
    ((2021, 3, 7), dt.datetime(2021, 3, 7)),
    ((2021.9, 3.2, 7.99), dt.datetime(2021, 3, 7)),
    (("2021", "3", "7"), dt.datetime(2021, 3, 7)),
    ((True, 1, 1), dt.datetime(1, 1, 1)),
])
def test_date_per_row(args, want):
    got = C.qvn_date(*args)
    assert type(got) is dt.datetime and got == want


@pytest.mark.parametrize("bad,exc", [(None, TypeError), (float("nan"), ValueError), (pd.NaT, TypeError)])
def test_date_and_time_per_row_fail_on_a_missing_part_as_int_does(bad, exc):
    with pytest.raises(exc):
        C.qvn_date(2021, bad, 1)
    with pytest.raises(exc):
        C.qvn_time(bad, 1, 1)


def test_time_column_takes_whole_floats_and_gives_missing_for_missing():
    got = C.qvn_time_fast("PANDAS", 3, pd.Series([9.0, np.nan, 13.7]), 5, pd.Series(["7", "8", None]))
    assert got.tolist()[0] == dt.datetime(2000, 1, 1, 9, 5, 7)
    assert got.isna().tolist() == [False, True, True]


def test_time_column_matches_datetime_over_every_minute():
    ref = [dt.datetime(2000, 1, 1, h, m, (h + m) % 60) for h in range(24) for m in range(60)]
    got = C.qvn_time_fast("PANDAS", len(ref), pd.Series([d.hour for d in ref]),
                          pd.Series([float(d.minute) for d in ref]), pd.Series([d.second for d in ref]))
    assert got.tolist() == ref


@pytest.mark.parametrize("parts,text", [
    ((24, 0, 0), "hour must be in 0..23"),
    ((0, 60, 0), "minute must be in 0..59"),
    ((0, 0, 60), "second must be in 0..59"),
])
def test_time_never_rolls_over(parts, text):
    with pytest.raises(ValueError, match=text):
        C.qvn_time(*parts)
    with pytest.raises(ValueError, match=text):
        C.qvn_time_fast("PANDAS", 1, *parts)


def test_time_per_row_is_on_2000_01_01():
    assert C.qvn_time(9, 5, 7) == dt.datetime(2000, 1, 1, 9, 5, 7)
    assert C.qvn_time_fast("PANDAS", 1, 9, 5, 7).tolist() == [dt.datetime(2000, 1, 1, 9, 5, 7)]


# ------------------------------------------------------------ parts

PART_REF = {
    "year": lambda d: d.year,
    "month": lambda d: d.month,
    "day": lambda d: d.day,
    "days_in_month": lambda d: calendar.monthrange(d.year, d.month)[1],
    "day_of_year": lambda d: d.timetuple().tm_yday,
    "day_of_week": lambda d: d.weekday(),
    "week_of_year": lambda d: d.isocalendar()[1],
    "hour": lambda d: d.hour,
    "minute": lambda d: d.minute,
    "second": lambda d: d.second,
    "is_leap_year": lambda d: calendar.isleap(d.year),
    "month_name": lambda d: d.strftime("%B"),
    "day_name": lambda d: d.strftime("%A"),
    "millisecond": lambda d: d.microsecond,
}


@pytest.mark.parametrize("name", sorted(PART_REF))
def test_parts_of_a_date_time_value_and_its_text(name):
    ref = PART_REF[name](STAMP.to_pydatetime())
    assert getattr(C, "qvn_" + name)(STAMP.to_pydatetime()) == ref
    assert getattr(C, "qvn_" + name)(STAMP) == ref
    assert getattr(C, "qvn_" + name)(str(STAMP)) == ref
    assert getattr(C, "qvn_" + name + "_fast")("PANDAS", 2, str(STAMP)).tolist() == [ref, ref]


def test_documented_parts_of_the_sunday():
    assert (C.qvn_millisecond(STAMP), C.qvn_day_of_week(STAMP), C.qvn_day_of_year(STAMP)) == (250000, 6, 66)
    assert (C.qvn_week_of_year(STAMP), C.qvn_days_in_month(STAMP), C.qvn_day_name(STAMP)) == (9, 31, "Sunday")


def test_week_of_year_column_matches_isocalendar_and_never_gives_zero():
    ref = list(days(dt.datetime(1970, 1, 1), dt.datetime(2040, 12, 31)))
    got = C.qvn_week_of_year_fast("PANDAS", len(ref), pd.Series(ref))
    assert got.dtype == np.int64
    assert got.tolist() == [d.isocalendar()[1] for d in ref]
    before_epoch = list(days(dt.datetime(1678, 1, 1), dt.datetime(1690, 12, 31)))
    got = C.qvn_week_of_year_fast("PANDAS", len(before_epoch), pd.Series(before_epoch))
    assert got.tolist() == [d.isocalendar()[1] for d in before_epoch]


def test_week_of_year_column_gives_a_missing_week_for_a_missing_date():
    got = C.qvn_week_of_year_fast("PANDAS", 3, pd.Series(["2021-01-01", None, "2021-01-04"]))
    assert got.tolist()[0] == 53 and np.isnan(got.tolist()[1]) and got.tolist()[2] == 1


def test_parts_per_row_of_text_without_a_date_use_today():
    today = dt.date.today()
    assert (C.qvn_hour("10:30"), C.qvn_minute("10:30")) == (10, 30)
    assert (C.qvn_year("10:30"), C.qvn_month("10:30"), C.qvn_day("10:30")) == (today.year, today.month, today.day)


def test_clock_parts_of_a_plain_date_fail():
    # A date has no hour, and the parser takes only text.
    with pytest.raises(TypeError):
        C.qvn_hour(dt.date(2021, 3, 7))
    assert C.qvn_week_of_year(dt.date(2021, 1, 1)) == 53


@pytest.mark.parametrize("name", sorted(PART_REF))
@pytest.mark.parametrize("bad", [None, float("nan")])
def test_parts_per_row_of_none_or_nan_fail_in_the_parser(name, bad):
    with pytest.raises(TypeError, match="Parser must be a string or character stream"):
        getattr(C, "qvn_" + name)(bad)


def test_parts_per_row_of_nat_are_what_nat_gives():
    for name in ("year", "month", "day", "day_of_week", "hour", "minute", "second", "millisecond"):
        assert np.isnan(getattr(C, "qvn_" + name)(pd.NaT))
    assert C.qvn_is_leap_year(pd.NaT) is False
    for name in ("days_in_month", "day_of_year", "week_of_year", "month_name", "day_name"):
        with pytest.raises(TypeError, match="not NaTType"):
            getattr(C, "qvn_" + name)(pd.NaT)


def test_parts_columns_give_missing_for_a_missing_date():
    col = pd.Series(pd.to_datetime(["2020-02-29 10:00", None]), index=[4, 9])
    for name in sorted(PART_REF):
        got = getattr(C, "qvn_" + name + "_fast")("PANDAS", 2, col)
        assert list(got.index) == [4, 9]
        assert got.tolist()[0] == PART_REF[name](col[4])
        assert name == "is_leap_year" or pd.isna(got.tolist()[1])


def test_parts_columns_take_numpys_now_and_today_as_constants():
    # YEAR(TODAY()) per column: numpy's date-time scalar stands for every row.
    today = C.qvn_today_fast("PANDAS", 3)
    assert C.qvn_year_fast("PANDAS", 3, today).tolist() == [dt.date.today().year] * 3
    assert C.qvn_week_of_year_fast("PANDAS", 2, np.datetime64("2021-01-04")).tolist() == [1, 1]
    assert C.qvn_edate_d_fast("PANDAS", 2, np.datetime64("2021-01-04"), 1).tolist() == [dt.datetime(2021, 1, 5)] * 2


@pytest.mark.parametrize("bad,exc", [("not a date", ValueError), (12, TypeError)])
def test_parts_per_row_reject_what_cannot_be_a_date(bad, exc):
    with pytest.raises(exc):
        C.qvn_year(bad)


@pytest.mark.parametrize("text,leap", [("2000-06-01", True), ("2024-06-01", True), ("1900-06-01", False),
                                       ("2023-06-01", False)])
def test_is_leap_year(text, leap):
    assert C.qvn_is_leap_year(text) is leap
    assert C.qvn_is_leap_year_fast("PANDAS", 1, text).tolist() == [leap]


# ------------------------------------------------------------ current moment


def test_now_is_local_time_in_both_forms():
    before = dt.datetime.now()
    row = C.qvn_now()
    col = C.qvn_now_fast("PANDAS", 5)
    after = dt.datetime.now()
    assert type(row) is dt.datetime and before <= row <= after
    # numpy's "now" counts whole seconds.
    assert isinstance(col, np.datetime64) and col.dtype == np.dtype("M8[s]")
    assert before.replace(microsecond=0) <= col.astype(dt.datetime) <= after


def test_today_is_midnight_in_both_forms():
    row = C.qvn_today()
    col = C.qvn_today_fast("PANDAS", 5)
    assert row == dt.datetime.combine(dt.date.today(), dt.time())
    assert isinstance(col, np.datetime64) and col.dtype == np.dtype("M8[D]")
    assert pd.Timestamp(col) == pd.Timestamp(row)


# ------------------------------------------------------------ serial values


@pytest.mark.parametrize("args,want", [
    (("2000-01-01",), 36526),  # the catalogue's own example
    (("2000-01-01 00:00:00",), 36526),
    (("2000-01-01 23:59:59",), 36526),
    (("2000-01-01", "%Y-%m-%d"), 36526),
    (("1900-01-01 00:00:00",), 2),
    (("1900-02-28 00:00:00",), 60),
    (("1900-03-01 00:00:00",), 61),
    (("1899-12-31 12:00:00",), 1),
    (("07/03/2021", "%d/%m/%Y"), (dt.datetime(2021, 3, 7) - dt.datetime(1900, 1, 1)).days + 2),
])
def test_datevalue(args, want):
    assert C.qvn_datevalue(*args) == want


def test_datevalue_errors():
    with pytest.raises(ValueError, match=r"does not match format '%Y-%m-%d %H:%M:%S'"):
        C.qvn_datevalue("2000/01/01")
    with pytest.raises(ValueError, match="does not match format '%d.%m.%Y'"):
        C.qvn_datevalue("2000-01-01", "%d.%m.%Y")
    with pytest.raises(TypeError, match=r"Argument 's' has incorrect type \(expected str, got int\)"):
        C.qvn_datevalue(36526)
    with pytest.raises(TypeError, match="Argument 'date_format' has incorrect type"):
        C.qvn_datevalue("2000-01-01", date_format=1.5)


@pytest.mark.parametrize("text,want", [
    ("04:30:00", 0.18750000000000042),
    ("12:00:00", 0.5000000000000011),
    ("00:00:00", 0.0),
    ("23:59:59", 0.9999884259259282),
    ("4:5:6", 0.1702083333333337),
])
def test_timevalue(text, want):
    assert C.qvn_timevalue(text) == want


@pytest.mark.parametrize("text", ["04:30", "24:00:00", None])
def test_timevalue_needs_a_whole_time_of_day(text):
    with pytest.raises(ValueError):
        C.qvn_timevalue(text)


# ------------------------------------------------------------ arithmetic

STARTS = [dt.datetime(2020, 1, 31, 10, 30), dt.datetime(2021, 1, 31), dt.datetime(2020, 3, 31),
          dt.datetime(2020, 2, 29, 23, 59, 59), dt.datetime(2019, 12, 15), dt.datetime(1999, 8, 31, 1)]
COUNTS = [-25, -13, -12, -1, 0, 1, 2, 11, 12, 23, 48]


def _midnight(t):
    return dt.datetime(t.year, t.month, t.day)


def test_edate_m_adds_calendar_months_with_the_day_clamped_in_both_forms():
    pairs = [(s, n) for s in STARTS for n in COUNTS]
    want = [s + relativedelta(months=n) for s, n in pairs]
    # Per row a positive count gives the new date at midnight.
    assert [C.qvn_edate_m(s, n) for s, n in pairs] == [_midnight(w) if n > 0 else w for w, (_, n) in zip(want, pairs)]
    got = C.qvn_edate_m_fast("PANDAS", len(pairs), pd.Series([s for s, _ in pairs]),
                             pd.Series([n for _, n in pairs]))
    assert got.tolist() == want


@pytest.mark.parametrize("start,n,want", [
    ("2020-01-31", 1, dt.datetime(2020, 2, 29)),
    ("2021-01-31", 1, dt.datetime(2021, 2, 28)),
    ("2020-03-31", 1, dt.datetime(2020, 4, 30)),
    ("2020-11-15", 1, dt.datetime(2020, 12, 15)),
    ("2020-12-15", 1, dt.datetime(2021, 1, 15)),
    ("2020-01-15", 23, dt.datetime(2021, 12, 15)),
    ("2020-03-31", -1, dt.datetime(2020, 2, 29)),
    ("2020-01-15 10:30", 1, dt.datetime(2020, 2, 15)),
    ("2020-01-15 10:30", 0, dt.datetime(2020, 1, 15, 10, 30)),
    ("2020-01-15 10:30", -1, dt.datetime(2019, 12, 15, 10, 30)),
])
def test_edate_m_cases(start, n, want):
    got = C.qvn_edate_m(pd.Timestamp(start).to_pydatetime(), n)
    assert type(got) is dt.datetime and got == want
    got = C.qvn_edate_m(pd.Timestamp(start), n)
    assert type(got) is dt.datetime and got == want
    # The whole-column form keeps the time of day for every count.
    assert C.qvn_edate_m_fast("PANDAS", 1, start, n).tolist() == [pd.Timestamp(start) + relativedelta(months=n)]


@pytest.mark.parametrize("n,exc", [(1, AttributeError), (0, TypeError), (-1, TypeError)])
def test_edate_m_per_row_does_not_parse_text(n, exc):
    with pytest.raises(exc):
        C.qvn_edate_m("2020-01-31", n)


def test_edate_m_counts_convert_like_int():
    start = dt.datetime(2020, 1, 15)
    assert C.qvn_edate_m(start, 1.9) == dt.datetime(2020, 2, 15)
    assert C.qvn_edate_m(start, "2") == dt.datetime(2020, 3, 15)
    assert C.qvn_edate_m(dt.date(2020, 1, 31), 1) == dt.datetime(2020, 2, 29)
    assert C.qvn_edate_m_fast("PANDAS", 2, start, pd.Series([1.9, -1.9])).tolist() == [
        dt.datetime(2020, 2, 15), dt.datetime(2019, 12, 15)]


def test_edate_y_adds_calendar_years_in_both_forms():
    pairs = [(s, n) for s in STARTS for n in (-3, -1, 0, 1, 4, 100)]
    want = [s + relativedelta(years=n) for s, n in pairs]
    assert [C.qvn_edate_y(s, n) for s, n in pairs] == want
    got = C.qvn_edate_y_fast("PANDAS", len(pairs), pd.Series([s for s, _ in pairs]),
                             pd.Series([n for _, n in pairs]))
    assert got.tolist() == want
    assert C.qvn_edate_y("2020-02-29", 1) == dt.datetime(2021, 2, 28)
    assert C.qvn_edate_y("2020-02-29", -1) == dt.datetime(2019, 2, 28)


def test_edate_y_keeps_the_kind_of_its_date():
    assert type(C.qvn_edate_y(dt.date(2020, 2, 29), 1)) is dt.date
    assert type(C.qvn_edate_y(pd.Timestamp("2020-02-29"), 1)) is pd.Timestamp


def test_edate_y_refuses_fractional_years_in_both_forms():
    with pytest.raises(TypeError):
        C.qvn_edate_y(dt.datetime(2020, 1, 1), 1.5)
    with pytest.raises(ValueError, match="Non-integer years"):
        C.qvn_edate_y_fast("PANDAS", 1, "2020-01-01", pd.Series([1.5]))


def test_edate_d_matches_timedelta():
    starts = [dt.datetime(2021, 1, 1), dt.datetime(2020, 2, 28, 18), dt.datetime(1999, 12, 31, 23, 59)]
    counts = [-1, 1, 1.5, 0.25, 366, -0.5]
    pairs = [(s, n) for s in starts for n in counts]
    want = [s + dt.timedelta(days=n) for s, n in pairs]
    assert [C.qvn_edate_d(s, n) for s, n in pairs] == want
    got = C.qvn_edate_d_fast("PANDAS", len(pairs), pd.Series([s for s, _ in pairs]),
                             pd.Series([n for _, n in pairs]))
    assert got.tolist() == want
    assert C.qvn_edate_d("2020-01-31", 1) == dt.datetime(2020, 2, 1)


@pytest.mark.parametrize("end,start,want", [
    ("2020-03-01", "2020-02-01", 29),
    ("2020-02-01", "2020-03-01", -29),
    ("2020-01-02 06:00", "2020-01-01 12:00", 0),
    ("2020-01-01 00:00", "2020-01-01 06:00", -1),
])
def test_days(end, start, want):
    e, s = pd.Timestamp(end).to_pydatetime(), pd.Timestamp(start).to_pydatetime()
    assert want == (e - s).days
    assert C.qvn_days(e, s) == want
    assert C.qvn_days(pd.Timestamp(end), pd.Timestamp(start)) == want
    with pytest.raises(TypeError):
        C.qvn_days(end, start)  # per row nothing is parsed
    assert C.qvn_days_fast("PANDAS", 2, end, pd.Series([s, s], index=[5, 6])).tolist() == [want, want]


def test_date_arithmetic_keeps_the_time_zone_of_its_column():
    col = pd.Series(pd.to_datetime(["2021-01-31 10:00", "2021-03-28 01:30"]).tz_localize("Europe/Berlin"))
    got = C.qvn_edate_m_fast("PANDAS", 2, col, 1)
    assert str(got.dt.tz) == "Europe/Berlin"
    assert [t.isoformat() for t in got] == ["2021-02-28T10:00:00+01:00", "2021-04-28T01:30:00+02:00"]
    # Per row a positive count gives a new date at midnight, without a zone.
    assert C.qvn_edate_m(col[0], 1) == dt.datetime(2021, 2, 28)
    assert C.qvn_edate_y_fast("PANDAS", 2, col, 1).tolist() == [C.qvn_edate_y(t, 1) for t in col]
    # Days are elapsed time across the clock change, as pandas adds them.
    eve = pd.Series(pd.to_datetime(["2021-03-27 12:00"]).tz_localize("Europe/Berlin"))
    got = C.qvn_edate_d_fast("PANDAS", 1, eve, 1)
    assert got.tolist() == [C.qvn_edate_d(eve[0], 1)] == [eve[0] + pd.Timedelta(days=1)]
    assert got[0].isoformat() == "2021-03-28T13:00:00+02:00"


def test_edate_d_column_rounds_fractions_of_a_day_as_timedelta_does():
    # Many fractions fall a hair off a whole microsecond; both forms must
    # land on the microsecond that timedelta(days=x) gives.
    rng = np.random.default_rng(7)
    k = np.concatenate([rng.uniform(-1000, 1000, 20000), [0.5 / 86400e6, 1.5 / 86400e6, -2.5 / 86400e6]])
    start = dt.datetime(2000, 1, 1)
    got = C.qvn_edate_d_fast("PANDAS", len(k), start, pd.Series(k))
    assert got.tolist() == [start + dt.timedelta(days=x) for x in k]


@pytest.mark.parametrize("count,exc", [(np.inf, OverflowError), (150000.0, pd.errors.OutOfBoundsTimedelta)])
def test_edate_d_column_refuses_counts_no_time_span_holds(count, exc):
    with pytest.raises(exc):
        C.qvn_edate_d_fast("PANDAS", 2, "2000-01-01", pd.Series([1.0, count]))


@pytest.mark.parametrize("name", ["edate_m", "edate_y", "date"])
def test_unsigned_counts_past_int64_fail_instead_of_wrapping(name):
    huge = pd.Series(np.array([1, 2**64 - 1], dtype=np.uint64))
    args = ("2020-05-15", huge) if name != "date" else (huge, 1, 1)
    with pytest.raises(OverflowError):
        getattr(C, f"qvn_{name}_fast")("PANDAS", 2, *args)


@pytest.mark.parametrize("start,want", [
    ("2020-10-25 02:30", "2020-11-25T02:30:00+01:00"),  # summer time start, winter time result
    ("2021-01-31 10:00", "2021-02-28T10:00:00+01:00"),
])
def test_edate_m_column_takes_the_offset_of_the_target_date(start, want):
    t = pd.Series(pd.to_datetime([start]).tz_localize("Europe/Berlin", ambiguous=[True]))
    col = C.qvn_edate_m_fast("PANDAS", 1, t, 1)
    assert col[0].isoformat() == want
    for value in (t[0], t[0].to_pydatetime()):
        got = C.qvn_edate_m(value, 1)
        assert type(got) is dt.datetime and got == _midnight(col[0]) and got.tzinfo is None


def test_edate_m_into_a_skipped_hour():
    t = pd.Series(pd.to_datetime(["2021-02-28 02:30"]).tz_localize("Europe/Berlin"))
    assert C.qvn_edate_m(t[0], 1) == dt.datetime(2021, 3, 28)
    with pytest.raises(Exception, match="2021-03-28 02:30:00"):
        C.qvn_edate_m_fast("PANDAS", 1, t, 1)


def test_days_and_edate_d_columns_name_their_result_as_pandas_does():
    d = pd.Series(pd.to_datetime(["2020-03-01", "2020-01-01"]), name="d", index=[3, 4])
    assert (d - d).dt.days.name == "d"
    assert C.qvn_days_fast("PANDAS", 2, d, d).name == "d"
    assert C.qvn_days_fast("PANDAS", 2, d, "2020-01-01").name is None
    assert C.qvn_edate_d_fast("PANDAS", 2, d, d.dt.day.rename("d")).name == "d"
    assert C.qvn_edate_d_fast("PANDAS", 2, d, 1).name is None


def test_days_column_counts_elapsed_days_and_refuses_mixing_zones():
    berlin = pd.Series(pd.to_datetime(["2021-03-29 00:30"]).tz_localize("Europe/Berlin"))
    utc = pd.Series(pd.to_datetime(["2021-03-01 23:00"]).tz_localize("UTC"))
    assert C.qvn_days_fast("PANDAS", 1, berlin, utc).tolist() == [C.qvn_days(berlin[0], utc[0])] == [26]
    with pytest.raises(TypeError, match="tz-naive and tz-aware"):
        C.qvn_days_fast("PANDAS", 1, berlin, pd.Series(pd.to_datetime(["2021-03-01"])))


@pytest.mark.parametrize("call,exc", [
    (lambda: C.qvn_edate_m(dt.datetime(2020, 1, 1), float("nan")), ValueError),
    (lambda: C.qvn_edate_m(None, 1), AttributeError),
    (lambda: C.qvn_edate_y(None, 1), TypeError),
    (lambda: C.qvn_edate_d(dt.datetime(2020, 1, 1), None), TypeError),
    (lambda: C.qvn_days(None, dt.datetime(2020, 1, 1)), TypeError),
])
def test_missing_values_per_row_fail_in_date_arithmetic(call, exc):
    with pytest.raises(exc):
        call()


def test_missing_values_per_column_give_missing_dates():
    d = pd.Series(pd.to_datetime(["2020-01-31 10:00", None, "2020-03-01 00:00"]), index=[7, 8, 9])
    n = pd.Series([1.0, 2.0, np.nan], index=[7, 8, 9])
    steps = {"edate_m": relativedelta(months=1), "edate_y": relativedelta(years=1), "edate_d": dt.timedelta(days=1)}
    for name, step in steps.items():
        got = getattr(C, f"qvn_{name}_fast")("PANDAS", 3, d, n)
        assert list(got.index) == [7, 8, 9] and got.isna().tolist() == [False, True, True]
        assert got[7] == d[7] + step
    got = C.qvn_days_fast("PANDAS", 3, d, dt.datetime(2020, 1, 1))
    assert got[7] == 30 and got.isna().tolist() == [False, True, False]


def test_arithmetic_outside_the_nanosecond_range_fails():
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        C.qvn_edate_y_fast("PANDAS", 1, "2200-01-01", 100)
    with pytest.raises(ValueError, match="year 10000 is out of range"):
        C.qvn_edate_m(dt.datetime(9999, 12, 1), 1)


def test_argument_errors_use_the_interpreter_wording():
    with pytest.raises(TypeError, match=r"qvn_year\(\) takes exactly one argument \(2 given\)"):
        C.qvn_year(1, 2)
    with pytest.raises(TypeError, match=r"qvn_year\(\) takes no keyword arguments"):
        C.qvn_year(t="2021-01-01")
    with pytest.raises(TypeError, match=r"qvn_edate_m_fast\(\) takes exactly 4 positional arguments \(3 given\)"):
        C.qvn_edate_m_fast("PANDAS", 1, "2021-01-01")
