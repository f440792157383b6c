"""Every date-time formula with both forms: the whole-column result equals the
per-row result row by row, on pandas and on Dask columns, the way the
generated formula code calls each form, except where the two forms differ on
purpose: those rows are listed in a table of expected differences, each with
its rule, and there the per-row result must be what the rule says."""
import datetime as dt
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from dateutil.relativedelta import relativedelta

import quorvanecore.tabshaper2 as ts2
from quorvanecore.tabshaper2 import TabshaperC2 as C

# A frame with an index of its own, month ends, leap days and ISO week edges.
# Only "dm" has a missing date: per row some forms fail on it (see STATED).
FRAME = pd.DataFrame(
    {
        "d": pd.to_datetime([
            "2021-03-07 09:05:07.250000", "2020-02-29 23:59:59", "2021-01-01 00:00:00",
            "2020-12-31 12:00:00", "2024-01-31 06:30:00", "2021-05-31 18:00:00", "1999-12-31 00:00:01",
            "2021-01-04 00:00:00",
        ], format="ISO8601"),
        "d2": pd.to_datetime([
            "2021-03-01 12:00:00", "2020-03-01 00:00:00", "2021-01-01 06:00:00", "2019-12-31 00:00:00",
            "2024-03-31 06:30:00", "2021-01-01 00:00:00", "2000-01-01 00:00:00", "2020-12-28 00:00:00",
        ], format="ISO8601"),
        "txt": ["2021-03-07", "2020-02-29", "2021-01-01", "2020-12-31", "2024-01-31", "2021-05-31",
                "1999-12-31", "2021-01-04"],
        "y": [2021, 2020, 1999, 2024, 2100, 1900, 2000, 1970],
        "m": [3, 2, 12, 1, 11, 6, 2, 1],
        "dd": [7, 29, 31, 31, 30, 15, 29, 1],
        "yf": [2021.0, 2020.0, 1999.0, 2024.0, 1999.0, 2000.0, 1980.0, 1970.0],
        "h": [9, 0, 23, 12, 5, 17, 0, 1],
        "mi": [5, 0, 59, 30, 59, 1, 0, 2],
        "s": [7, 0, 59, 0, 9, 45, 1, 3],
        "hf": [9.0, 0.0, 23.0, 0.0, 4.0, 13.0, 7.0, 22.0],
        "n": [1, -1, 12, 23, -25, 0, 1, 14],
        "nf": [1.9, -1.9, 2.0, -1.0, 13.0, 0.0, 6.5, 1.0],
        "ny": [1, -1, 4, 0, 3, 2, 10, -30],
        "k": [1.5, -1.0, 366.0, 0.0, 0.25, 7.0, -0.5, 10.0],
        "dm": pd.to_datetime(["2021-03-07 09:05:07", None, "2020-02-29", "2020-12-31 12:00", "2024-01-31 06:30",
                              "2021-05-31 18:00", None, "2021-01-04"], format="ISO8601"),
    },
    index=range(10, 18),
)


class Col:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


PARTS = ["year", "month", "day", "days_in_month", "day_of_year", "day_of_week", "week_of_year", "hour",
         "minute", "second", "is_leap_year", "month_name", "day_name", "millisecond"]

CASES = [
    ("date", (Col("y"), Col("m"), Col("dd"))),
    ("date", (Col("yf"), Col("m"), 1)),
    ("date", (Col("y"), 1, Col("dd"))),
    ("time", (Col("h"), Col("mi"), Col("s"))),
    ("time", (Col("hf"), 30, Col("s"))),
    *[(p, (Col("d"),)) for p in PARTS],
    *[(p, (Col("txt"),)) for p in PARTS],
    ("edate_m", (Col("d"), Col("n"))),
    ("edate_m", (Col("d"), Col("nf"))),
    ("edate_m", (Col("d"), 1)),
    ("edate_y", (Col("d"), Col("ny"))),
    ("edate_y", ("2020-02-29", Col("ny"))),
    ("edate_d", (Col("d"), Col("k"))),
    ("edate_d", (Col("txt"), 7)),
    ("days", (Col("d"), Col("d2"))),
    ("days", (Col("d"), dt.datetime(2021, 1, 1, 12))),
    *[(p, (Col("dm"),)) for p in PARTS],
    ("edate_m", (Col("dm"), 1)), ("edate_m", (Col("dm"), -1)), ("edate_y", (Col("dm"), 1)),
    ("edate_d", (Col("dm"), 1)), ("days", (Col("dm"), Col("d2"))),
]


class Raised:
    """A per-row call that failed, by the kind of its error."""

    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return f"Raised({self.kind.__name__})"


PARSED_PARTS = {"days_in_month", "day_of_year", "week_of_year", "month_name", "day_name", "edate_y"}
# (formulas, rule, rows it covers, the per-row result it gives there); the
# rows are told by their cells, in argument order; the first rule that covers
# a row holds.
STATED = [
    (PARSED_PARTS, "per row a missing date goes on to the date parser, which refuses it with its TypeError; per "
                   "column the row stays missing",
     lambda d, *n: d is pd.NaT, lambda d, *n: Raised(TypeError)),
    ({"edate_m"}, "per row a positive count reads the month of a missing date and fails on it; per column the row "
                  "stays missing",
     lambda d, m: d is pd.NaT and int(m) > 0, lambda d, m: Raised(ValueError)),
    ({"edate_m"}, "per row a positive count of months gives a new date at midnight, the time of day is not carried "
                  "over; the whole-column form keeps the time of day",
     lambda d, m: int(m) > 0,
     lambda d, m: pd.Timestamp(d + relativedelta(months=int(m))).normalize().to_pydatetime()),
]


def first_rule(name, cells):
    """The index of the first rule covering this row, or None."""
    for k, (names, _, covers, _) in enumerate(STATED):
        if name in names and covers(*cells):
            return k
    return None


def stated_row(name, cells):
    """(True, the per-row result a rule gives) for a covered row, else (False, None)."""
    k = first_rule(name, cells)
    return (False, None) if k is None else (True, STATED[k][3](*cells))


def per_row(name, args):
    fn = getattr(C, "qvn_" + name)

    def one(r):
        try:
            return [fn(*[r[a.name] if isinstance(a, Col) else a for a in args])]
        except Exception as e:  # noqa: BLE001 - the kind of error is the result
            return [Raised(type(e))]

    # Each result travels in a list, so pandas keeps it as it is.
    return FRAME.apply(one, axis=1).map(lambda box: box[0])


def whole_column(name, args, engine):
    fn = getattr(C, "qvn_" + name + "_fast")
    if engine == "DASK":
        frame = dd.from_pandas(FRAME, npartitions=3)
    else:
        frame = FRAME
    got = fn(engine, len(FRAME), *[frame[a.name] if isinstance(a, Col) else a for a in args])
    return got.compute() if hasattr(got, "compute") else got


def same(a, b):
    if isinstance(a, Raised) or isinstance(b, Raised):
        return isinstance(a, Raised) and isinstance(b, Raised) and issubclass(a.kind, b.kind)
    if pd.isna(a) is True and pd.isna(b) is True:
        return True
    if isinstance(a, (dt.datetime, np.datetime64)) or isinstance(b, (dt.datetime, np.datetime64)):
        return pd.Timestamp(a) == pd.Timestamp(b)
    return a == b


@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
@pytest.mark.parametrize("name,args", CASES, ids=[f"{n}{a}" for n, a in CASES])
def test_whole_column_equals_per_row(name, args, engine):
    rows = per_row(name, args)
    col = whole_column(name, args, engine)
    assert len(col) == len(rows)
    assert list(col.index) == list(FRAME.index)
    bad = []
    for i, r, c in zip(FRAME.index, rows.tolist(), col.tolist()):
        cells = [FRAME.at[i, a.name] if isinstance(a, Col) else a for a in args]
        covered, want = stated_row(name, cells)
        if not same(r, want if covered else c):
            bad.append((i, r, c))
    assert not bad, bad


@pytest.mark.parametrize("rule", range(len(STATED)))
def test_every_stated_difference_shows_in_the_table(rule):
    names, _, _, stated = STATED[rule]
    hits = []
    for case_name, args in CASES:
        if case_name not in names:
            continue
        col = whole_column(case_name, args, "PANDAS")
        for i, c in zip(FRAME.index, col.tolist()):
            cells = [FRAME.at[i, a.name] if isinstance(a, Col) else a for a in args]
            if first_rule(case_name, cells) == rule and not same(stated(*cells), c):
                hits.append(i)
    assert hits


class FixedClock(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2026, 3, 4, 15, 16, 17, 123456)

    @classmethod
    def today(cls):
        return cls(2026, 3, 4, 15, 16, 17, 123456)


@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
@pytest.mark.parametrize("name", ["now", "today"])
def test_current_moment_forms_agree(name, engine, monkeypatch):
    # Both forms read the module's `datetime` at each call.
    monkeypatch.setattr(ts2, "datetime", FixedClock)
    rows = per_row(name, ())
    value = getattr(C, f"qvn_{name}_fast")(engine, len(FRAME))
    # numpy's "now" counts whole seconds, its "today" whole days.
    assert all(pd.Timestamp(r).floor("s") == pd.Timestamp(value) for r in rows)
    assert value.dtype == np.dtype("M8[s]" if name == "now" else "M8[D]")


def test_dask_forms_name_their_tasks_deterministically():
    import dask

    frame = dd.from_pandas(FRAME, npartitions=3)
    with dask.config.set({"tokenize.ensure-deterministic": True}):
        a = C.qvn_edate_m_fast("DASK", len(FRAME), frame["d"], frame["n"])
        b = C.qvn_edate_m_fast("DASK", len(FRAME), frame["d"], frame["n"])
        c = C.qvn_edate_y_fast("DASK", len(FRAME), frame["d"], frame["n"])
        d = C.qvn_edate_m_fast("DASK", len(FRAME), frame["d"], 2)
    assert a._name == b._name
    assert len({a._name, c._name, d._name}) == 3
