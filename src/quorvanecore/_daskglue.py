"""Python that Dask runs for tabshaper's steps on Dask frames: the
partition functions of the steps, the formula column as each partition
computes it, and the sort as a Dask expression. Dask and a distributed
scheduler find these by reference (module and name); the native kernels
stay in the extension module.

The module imports pandas and numpy only: Dask is imported where it is used,
and the sort's expression class is made at first use (`DaskSort`), so the
pandas paths that share helpers here need no Dask."""
import collections.abc
import functools
import operator
import threading

import numpy as np
import pandas as pd
from pandas._libs.tslib import first_non_null
from pandas.core.dtypes.cast import find_common_type


# The Dask sort: a frame computed as one piece (Dask's compute joins the
# partitions first) is sorted whole, stably, in one pandas sort that reads
# the source once. Its partitions (a partition at a time, head, tail,
# saves) are made by one graph that decides where each row goes as it
# runs, so what was computed before, or what a source held when the graph
# was made, plays no part:
# - each partition sorted on the whole key (every sort column in its
#   direction, missing values last) gives evenly spaced rows of its order,
#   with their places in it (sort_summary);
# - one task joins those into the cut (sort_cuts): the rows of the whole
#   frame in the order of the key and then of the frame (pandas' stable
#   order, in which no two rows are equal) cut into as many runs as there
#   are partitions. The rows of one key may so fall in two neighbouring
#   partitions, each part in the frame's order. The first and the last
#   partition hold at least an even share of rows (rounded down), the
#   others about as many each, none empty while the frame has at least as
#   many rows as partitions, however few values its key has. Where the
#   partitions already hold runs of that order, as evenly, no row moves;
# - each partition's rows go to the partitions the cut gives them
#   (cut_partitions): with few partitions through a piece for each
#   (sort_split, sort_pieces), each partition joined from its pieces in the
#   frame's order; with many, on a scheduler in this process, each
#   partition's split handed on whole by one task (split_rows,
#   sort_gathered), so the tasks grow with the partitions, not with their
#   square; with a distributed client, through Dask's own shuffle on the
#   partition numbers (sort_assign), the rows' places in the frame carried
#   along in a column of their own (sort_placed reads them), as the shuffle
#   gives rows in any order;
# - each partition is joined from the rows sent to it, in their types, and
#   sorted stably by one function (sort_joined) whichever way they moved,
#   so equal keys keep the frame's order, every compute, head, tail and
#   partition gives one order, and every partition the frame's types.
# Later steps are not moved under the sort, where they would sort other
# rows; only Dask's join into one partition and a head are.
# Categories Dask has not read yet (a CSV or Parquet read, a retype) are
# read from the partitions: each partition's own order is kept where one
# gives them in an order of its own (a Parquet file's), and they are
# sorted, as pandas makes them from the values, where every partition's
# are sorted (a CSV read, a retype).

# Partitions up to this many take their rows through a piece for each
# pair of partitions (their square in tasks, each piece freed once taken);
# more go through one task or Dask's shuffle, whose tasks grow with the
# partitions, as Dask's own sort's do (Dask's task shuffle stages past the
# same number).
PIECES_UP_TO = 32

# A row's place in the frame: its partition's number above these bits, its
# place in the partition below.
PLACE_BITS = 40


def _code_kind(col):
    """How the column's values become whole numbers that rise with them
    (None: by pandas' sorted factorization, for text and other objects)."""
    dtype = col.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "categories"
    kind = getattr(dtype, "kind", "O")
    if kind in "mM" and isinstance(dtype, (np.dtype, pd.DatetimeTZDtype)):
        return "times"
    if kind in "bi" or (kind == "u" and dtype.itemsize < 8):
        return "whole"
    if kind == "u":
        return "unsigned"
    if kind == "f":
        return "decimal"
    return None


def _direct_codes(col, kind):
    if kind == "categories":
        return col.cat.codes.to_numpy(dtype="int64")
    if kind == "times":
        return np.asarray(col.array.asi8, dtype="int64")
    if kind == "whole":
        if getattr(col.dtype, "kind", "O") == "b":
            # Arrow's truth values convert to no whole numbers directly.
            return col.to_numpy(dtype=bool, na_value=False).astype("int64")
        return col.to_numpy(dtype="int64", na_value=0)
    if kind == "unsigned":
        return col.to_numpy(dtype="uint64", na_value=0)
    # A decimal's bits, read as a whole number, order as the decimal once
    # the negative ones are turned over (-0.0 is 0.0 first). A NaN that is
    # a value (a nullable or Arrow decimal's 0 / 0, of either sign) ranks
    # above inf, as pandas sorts it.
    values = col.to_numpy(dtype="float64", na_value=np.nan) + 0.0
    bits = values.view("int64")
    bits = np.where(bits < 0, bits ^ np.int64(0x7FFFFFFFFFFFFFFF), bits)
    bits[np.isnan(values)] = _NAN_BITS
    return bits


# A positive quiet NaN's bits: above those of inf.
_NAN_BITS = np.int64(0x7FF8000000000000)


def key_codes(cols, up, alone=False):
    """One sort column as read from several frames (a Series from each):
    for each, whole numbers that rise in the sort's direction, equal for
    equal values and comparable across the frames, and where its values
    are missing (the numbers there are 0). Text and other objects are
    numbered by pandas' sorted factorization of all of them together, so
    they compare as pandas sorts them (text by its characters, dates,
    decimals and whole numbers held as objects by their values). `alone`:
    the sort's only column, which pandas sorts by the column's own sort."""
    kind, first = _code_kind(cols[0]), cols[0].dtype
    if kind == "categories":
        if not all(isinstance(col.dtype, pd.CategoricalDtype) for col in cols):
            kind = None
        elif not all(col.dtype.categories.equals(first.categories) for col in cols):
            # Categories in several orders (never after known_categories):
            # the first frame's, then those the others add.
            union = first.categories
            for col in cols[1:]:
                union = union.append(col.dtype.categories.difference(union, sort=False))
            cols = [col.cat.set_categories(union) for col in cols]
    elif any(col.dtype != first for col in cols):
        # Frames holding the column in several types: their values joined.
        kind = None
    if kind is not None:
        out = [(_direct_codes(col, kind), col.isna().to_numpy()) for col in cols]
    else:
        joined = cols[0] if len(cols) == 1 else pd.concat([col.reset_index(drop=True) for col in cols],
                                                          ignore_index=True)
        codes, _ = pd.factorize(joined, sort=True)
        codes = np.asarray(codes, dtype="int64")
        ends = np.cumsum([0] + [len(col) for col in cols])
        out = [(codes[a:b], codes[a:b] < 0) for a, b in zip(ends[:-1], ends[1:])]
    # Arrow's own sort of one decimal column puts NaN after every number
    # in both directions (pandas' sort of several columns, above them).
    nan_last = alone and not up and kind == "decimal" and isinstance(first, pd.ArrowDtype)
    directed = []
    for codes, missing in out:
        if not up:
            codes = ~codes
        if nan_last:
            codes[(codes == ~_NAN_BITS) & ~missing] = np.iinfo("int64").max
        if missing.any():
            codes = np.where(missing, codes.dtype.type(0), codes)
        directed.append((codes, missing))
    return directed


def lex_order(columns, *ties):
    """The stable order of rows by columns of (codes, missing), the first
    leading, each with its missing values last, and then by `ties` (whole
    numbers, the first leading)."""
    keys = list(ties[::-1])
    for codes, missing in columns[::-1]:
        keys.append(codes)
        keys.append(missing)
    return np.lexsort(keys)


def _key_columns(by):
    return list(dict.fromkeys(by))


def _key_frame(part, by):
    """The key's columns of `part`, each once, taken by place: pandas reads
    a list of truth values as a mask, whatever the labels are."""
    return part.iloc[:, [part.columns.get_loc(name) for name in _key_columns(by)]]


def summary_size(count):
    """The rows of a partition's order a summary holds: enough that the cut
    of `count` partitions places a row in the whole order to within about
    half an even share (the ends of the frame's partitions are cut at the
    least it can be, the others at the middle)."""
    return max(256, 2 * count + 1)


def sort_summary(part, by, directions, size):
    """What the cut needs of a partition: its key at about `size` evenly
    spaced places of its sorted order (the first and the last included),
    those places, the rows they are in the partition, and its length. None
    without rows."""
    n = len(part)
    if not n:
        return None
    order = sort_order(part, by, directions)
    at = np.unique(np.linspace(0, n - 1, min(n, size)).round().astype("int64"))
    rows = at if order is None else np.asarray(order, dtype="int64")[at]
    return _key_frame(part, by).take(rows), at, rows, n


def _evenly_held(lengths):
    """Whether partitions of these lengths are as even as a cut makes them:
    both ends at least an even share (rounded down), none empty and none
    over twice an even share."""
    total, count = int(lengths.sum()), len(lengths)
    if total < count:
        return False
    return lengths.min() >= 1 and min(lengths[0], lengths[-1]) >= total // count and \
        lengths.max() * count <= 2 * total


def _refuse_unordered(keys, by):
    """pandas' own error where the summaries' keys hold objects pandas
    cannot order (whole numbers beside text, naive beside zoned times):
    partitions of one kind each sort alone, and their rows would be cut in
    an order of their kinds where pandas refuses the frame."""
    for name in dict.fromkeys(by):
        if keys[name].dtype == object:
            values = keys[name].unique()
            if len(by) > 1:
                # pandas ranks each of several keys as ordered categories,
                # which put numbers before text and refuse only what those
                # cannot order, in their own words.
                pd.Categorical(values, ordered=True)
            else:
                # Each value once: pandas compares as many pairs of kinds.
                pd.Series(values, dtype=object).sort_values()


def sort_cuts(count, by, directions, *summaries):
    """The cut: None where every row stays in its partition (the partitions
    hold runs of the sort's order, evenly), or the rows that start
    partitions 1 to count - 1 (their keys, partitions and rows in them).

    The summaries' rows, in the order of the key and then of the frame,
    bound how many rows of the frame come before each of them: exactly
    within its own partition, and between its neighbours' places in
    each other one. The first cut row has at least an even share (rounded
    down) before it for certain, the last at least that many after it, and
    the others stand about evenly between them."""
    lengths = np.array([0 if s is None else s[3] for s in summaries], dtype="int64")
    total = int(lengths.sum())
    held = [(i, s) for i, s in enumerate(summaries) if s is not None]
    if count < 2 or not total:
        return None
    keys = pd.concat([s[0] for _, s in held], ignore_index=True) if len(held) > 1 else \
        held[0][1][0].reset_index(drop=True)
    _refuse_unordered(keys, by)
    part_of = np.concatenate([np.full(len(s[1]), i, dtype="int64") for i, s in held])
    rows = np.concatenate([s[2] for _, s in held])
    # How far each summary row's place in its partition's order is from
    # the summary row before it there, and from the one after it.
    before = np.concatenate([np.diff(s[1], prepend=-1) for _, s in held])
    after = np.concatenate([np.diff(s[1], append=s[3]) for _, s in held])
    columns = [key_codes([keys[name]], up, len(by) == 1)[0] for name, up in zip(by, directions)]
    order = lex_order(columns, part_of, rows)
    if (np.diff(part_of[order]) >= 0).all() and _evenly_held(lengths):
        return None
    # Rows of the frame surely before each summary row (up to the summary
    # rows before it, in every partition), and at most before it (all but
    # those from the summary rows after it on).
    least = np.cumsum(before[order]) - 1
    most = total - np.cumsum(after[order][::-1])[::-1]
    if total < count:
        # Every row is in the summaries: a row a partition, the last row in
        # the last partition, those between empty.
        chosen = np.minimum(np.arange(1, count), total - 1)
    else:
        share = total // count
        steps = np.arange(count - 1)
        if count == 2:
            targets = np.array([total / 2])
        else:
            targets = share + steps * (total - 2 * share) / (count - 2)
        chosen = np.searchsorted((least + most) / 2, targets, side="left")
        low = np.searchsorted(least, share, side="left")
        high = np.searchsorted(most, total - share, side="right") - 1
        if high - low < count - 2:
            # Too few summary rows between (never seen): partitions 1 on
            # each start at a row of their own all the same.
            low, high = 1, len(order) - 1
        chosen = np.clip(chosen, low + steps, high - (count - 2 - steps))
        chosen = np.maximum.accumulate(chosen - steps) + steps
    picked = order[chosen]
    return keys.iloc[picked].reset_index(drop=True), part_of[picked], rows[picked]


def cut_partitions(part, cut, number, by, directions):
    """The partition each row of partition `number` goes to: the number of
    cut rows at or before it in the order of the key and then of the
    frame."""
    cut_keys, cut_part, cut_row = cut
    n = len(part)
    # Each column as codes that tell, against every cut row, before, equal
    # or after: twice the cut values below, one more where equal.
    cut_codes, row_codes, radices = [], [], []
    for name, up in zip(by, directions):
        (cc, cm), (rc, rm) = key_codes([cut_keys[name], part[name]], up, len(by) == 1)
        values = np.unique(cc[~cm])
        k = len(values)
        cut_codes.append(np.where(cm, 2 * k + 1, 2 * np.searchsorted(values, cc) + 1))
        found = np.searchsorted(values, rc)
        equal = (values[np.minimum(found, k - 1)] == rc) & (found < k) if k else np.zeros(n, dtype=bool)
        row_codes.append(np.where(rm, 2 * k + 1, 2 * found + equal))
        radices.append(2 * k + 2)
    # Places: a cut row of a partition before this one comes before every
    # row of it, of one after it after every row.
    cut_codes.append(np.where(cut_part < number, 0, np.where(cut_part > number, n + 1, cut_row + 1)))
    row_codes.append(np.arange(1, n + 1, dtype="int64"))
    radices.append(n + 2)
    if float(np.prod(np.array(radices, dtype="float64"))) < 2.0 ** 62:
        cut_at, row_at = np.zeros(len(cut_part), dtype="int64"), np.zeros(n, dtype="int64")
        for c, r, radix in zip(cut_codes, row_codes, radices):
            cut_at = cut_at * radix + c
            row_at = row_at * radix + r
        return np.searchsorted(cut_at, row_at, side="right")
    # Too many values to join into one whole number: the cut rows and the
    # rows sorted together, a cut row before a row equal to it.
    is_row = np.concatenate((np.zeros(len(cut_part), dtype=bool), np.ones(n, dtype=bool)))
    order = np.lexsort([is_row] + [np.concatenate((c, r)) for c, r in zip(cut_codes, row_codes)][::-1])
    went = np.cumsum(~is_row[order])
    goes = np.empty(n, dtype="int64")
    sorted_rows = is_row[order]
    goes[order[sorted_rows] - len(cut_part)] = went[sorted_rows]
    return goes


def sort_split(part, cut, number, count, by, directions):
    """The partition's rows in `count` pieces, one for each partition they
    go to, each in the frame's order; rows already in place are not copied."""
    goes = None
    if cut is not None and len(part):
        goes = cut_partitions(part, cut, number, by, directions)
        if (goes == number).all():
            goes = None
    if goes is None:
        pieces = [part.iloc[:0]] * count
        pieces[number] = part
        return pieces
    ends = np.cumsum(np.bincount(goes, minlength=count))
    rows = part.take(np.argsort(goes, kind="stable"))
    return [rows.iloc[a:b] for a, b in zip(np.append(0, ends[:-1]), ends)]


def sort_pieces(by, directions, *pieces):
    """A partition joined from the pieces each partition gave it, in the
    frame's order, and sorted stably."""
    held = [(piece, 0, len(piece), None, None) for piece in pieces if len(piece)]
    return sort_joined(held, pieces[0], by, directions)


def _arrays_of(values):
    """A column's or an index's values as an array to cut and join: numpy's
    own, or pandas' typed ones (None for a MultiIndex)."""
    if isinstance(values, pd.MultiIndex):
        return None
    return values.to_numpy() if isinstance(values.dtype, np.dtype) else values.array


def split_rows(part, cut, number, count, by, directions):
    """The partition's rows in the order of the partitions they go to (the
    frame's order within each), where each partition's rows end, and the
    arrays of its columns and index (views of it, to cut and join without
    pandas' cost per piece). Rows all staying are not copied."""
    goes = cut_partitions(part, cut, number, by, directions) if cut is not None and len(part) else None
    if goes is None or (goes == number).all():
        ends = np.full(count + 1, len(part), dtype="int64")
        ends[:number + 1] = 0
    else:
        ends = np.append(0, np.cumsum(np.bincount(goes, minlength=count)))
        part = part.take(np.argsort(goes, kind="stable"))
    arrays = [_arrays_of(part.iloc[:, k]) for k in range(part.shape[1])]
    return part, ends, arrays, _arrays_of(part.index)


def _joined(arrays):
    """Arrays of one kind joined, or None where their kinds differ."""
    first = arrays[0]
    if len(arrays) == 1:
        return first
    if isinstance(first, np.ndarray):
        if all(isinstance(a, np.ndarray) and a.dtype == first.dtype for a in arrays):
            return np.concatenate(arrays)
        return None
    if first is not None and all(type(a) is type(first) and a.dtype == first.dtype for a in arrays):
        return type(first)._concat_same_type(arrays)
    return None


def splits_of(*splits):
    """Every partition's split, handed on together."""
    return splits


def sort_gathered(splits, number, by, directions):
    """Partition `number` joined from the rows every partition's split
    (split_rows) sends it, in the frame's order, and sorted stably."""
    held = [(part, ends[number], ends[number + 1], arrays, index) for part, ends, arrays, index in splits
            if ends[number + 1] > ends[number]]
    return sort_joined(held, splits[0][0], by, directions)


def sort_joined(held, like, by, directions, places=None, retype=False):
    """A partition of the sort, however its rows moved: joined from the
    runs of rows sent to it (`held`: each a frame, the run's start and end
    in it, and the arrays of its columns and index, or None), each column
    and the index keeping the type they came in, never inferred anew from
    the values; with `retype` (rows a move may have written in other
    types: Arrow's, in Dask's shuffle) each column in `like`'s type again;
    put in the frame's order by `places` (the rows' places in the frame)
    where given; and sorted stably. `like`: a frame of the columns, for a
    partition given no rows."""
    if not held:
        return like.iloc[:0]
    if len(held) == 1:
        part, a, b, _, _ = held[0]
        part = part if (a, b) == (0, len(part)) else part.iloc[a:b]
    else:
        part = _joined_frame(held)
    if retype:
        changed = {k: dtype for k, (dtype, now) in enumerate(zip(like.dtypes, part.dtypes)) if dtype != now}
        if changed:
            part = part.copy(deep=False)
            for k, dtype in changed.items():
                part.isetitem(k, part.iloc[:, k].astype(dtype))
    first = None
    if places is not None and len(places) > 1 and not (places[1:] > places[:-1]).all():
        first = np.argsort(places, kind="stable")
    keys = _key_frame(part, by)
    if first is not None:
        keys = keys.take(first)
    order = sort_order(keys, by, directions)
    if first is None:
        return part if order is None else part.take(order)
    return part.take(first if order is None else first[order])


def _joined_frame(held):
    empty = held[0][0].iloc[:0]

    def arrays_of(part):
        return [_arrays_of(part.iloc[:, k]) for k in range(part.shape[1])], _arrays_of(part.index)

    runs = [(a, b) + ((arrays, index) if arrays is not None else arrays_of(part))
            for part, a, b, arrays, index in held]
    columns = [_joined([arrays[k][a:b] for a, b, arrays, _ in runs]) for k in range(empty.shape[1])]
    index = _joined([None if ix is None else ix[a:b] for a, b, _, ix in runs])
    if index is None or any(col is None for col in columns):
        # An index of several levels, or partitions that hold a column in
        # other types: joined by pandas.
        return pd.concat([part.iloc[a:b] for part, a, b, _, _ in held])
    # Each array with its own type: pandas would read dates, durations and
    # periods out of object arrays.
    index = pd.Index(index, dtype=index.dtype, name=empty.index.name, copy=False)
    part = pd.DataFrame({k: pd.Series(col, index=index, dtype=col.dtype, copy=False)
                         for k, col in enumerate(columns)}, copy=False)
    part.columns = empty.columns
    return part


# The columns Dask's shuffle moves: each of the frame's under a name of
# its place (any label, `_partitions` too, and text, as Arrow writes them),
# the row's place in the frame and the partition it goes to.
_PLACE, _GOES = "__qvn_place", "_partitions"


def _shuffled_names(count):
    return [f"__qvn_{k}" for k in range(count)]


def sort_assign(part, cut, number, by, directions):
    """The partition as Dask's shuffle takes it: the columns under names
    of their places, each row's place in the frame and the partition it
    goes to (`_partitions`, as the shuffle reads it)."""
    n = len(part)
    goes = cut_partitions(part, cut, number, by, directions) if cut is not None and n else np.full(n, number)
    out = part.set_axis(_shuffled_names(part.shape[1]), axis=1, copy=False)
    out[_PLACE] = np.arange(n, dtype="int64") + (np.int64(number) << np.int64(PLACE_BITS))
    out[_GOES] = goes.astype("int64", copy=False)
    return out


def sort_placed(part, like, by, directions):
    """A partition the shuffle gave: its columns named again as `like`'s,
    put back in the frame's order by the rows' places, and sorted stably."""
    places = part[_PLACE].to_numpy()
    part = part.drop(columns=[_PLACE]).set_axis(like.columns, axis=1, copy=False)
    return sort_joined([(part, 0, len(part), None, None)], like, by, directions, places, retype=True)


def sort_whole(part, by, directions):
    """The partition sorted stably on `by`, missing keys last."""
    order = sort_order(part, by, directions)
    return part if order is None else part.take(order)


def _plain_key(part, by, directions):
    """One plain number key as numbers rising in the sort's order, with the
    places of its missing values (None when none), or None for any other
    keys."""
    col = part[by[0]] if len(by) == 1 else None
    if col is None or not isinstance(col, pd.Series) or not isinstance(col.dtype, np.dtype) or \
            col.dtype.kind not in "biufmM" or len(col) < 2:
        return None
    values = col.to_numpy()
    if values.dtype.kind in "mM":
        values = values.view("int64")
    elif values.dtype.kind == "b":
        values = values.astype("int8")
    missing = col.isna().to_numpy()
    missing = np.flatnonzero(missing) if missing.any() else None
    return values, missing


def sort_order(part, by, directions):
    """The places of the partition's rows in its stable sort on `by`, or
    None where they are in order already."""
    plain = _plain_key(part, by, directions)
    if plain is None:
        keys = _key_frame(part, by).reset_index(drop=True)
        return keys.sort_values(by, ascending=directions, kind="stable", na_position="last").index.to_numpy()
    # One plain number key: numpy's stable sort is a merge sort, several
    # times slower than its quicksort. The quicksort's order, with each run
    # of equal keys put back in frame order, is the stable one.
    values, missing = plain
    at = None if missing is None else np.setdiff1d(np.arange(len(values)), missing, assume_unique=True)
    keys = values if at is None else values[at]
    n = len(keys)

    def placed(order):
        return order if at is None else np.concatenate((at[order], missing))

    # Keys already in order (a partition whose rows stayed in place): the
    # frame's order is the stable one.
    if (keys[1:] >= keys[:-1] if directions[0] else keys[1:] <= keys[:-1]).all():
        return None if at is None else np.concatenate((at, missing))
    if keys.dtype.kind in "iu" and n:
        low, high = int(keys.min()), int(keys.max())
        if (high - low + 1) * n < 2 ** 63:
            # Whole numbers of a narrow range: the key and the place in one
            # whole number, sorted once.
            wide = keys.astype("int64" if keys.dtype.kind == "i" else "uint64", copy=False)
            lead = wide - wide.dtype.type(low) if directions[0] else wide.dtype.type(high) - wide
            joined = lead.astype("int64", copy=False) * n + np.arange(n, dtype="int64")
            joined.sort()
            return placed(joined % n)
    if not directions[0]:
        keys = -keys if keys.dtype.kind == "f" else ~keys
    order = np.argsort(keys, kind="quicksort")
    keys = keys[order]
    runs = np.empty(n, dtype="int64")
    if n:
        runs[0] = 0
        np.cumsum(keys[1:] != keys[:-1], out=runs[1:])
        if runs[-1] < n - 1:
            # Runs first, places within a run after: one whole number each.
            runs *= n
            runs += order
            runs.sort()
            order = runs % n
    return placed(order)


def first_rows(part, by, directions, n):
    """The partition's first `n` rows in the sort's order, kept in the
    frame's order: a stable sort of the partitions' first rows joined gives
    the frame's first rows."""
    if len(part) <= n:
        return part
    plain = _plain_key(part, by, directions) if n > 0 else None
    if plain is not None and plain[1] is None:
        # Those with keys before the n-th and the first of its equals, in
        # the frame's order: no sort of the whole partition.
        values = plain[0] if directions[0] else (-plain[0] if plain[0].dtype.kind == "f" else ~plain[0])
        nth = np.partition(values, n - 1)[n - 1]
        before = np.flatnonzero(values < nth)
        equal = np.flatnonzero(values == nth)[:n - len(before)]
        return part.take(np.sort(np.concatenate((before, equal))))
    order = sort_order(part, by, directions)
    return part.iloc[:n] if order is None else part.take(np.sort(order[:n]))


# A step that drops rows after a sort (a filter, an inner join, a delete
# of missing values) may empty the end partitions the sort filled, and
# Dask's head and tail read those alone. The ends are filled again: each
# takes rows from its neighbours, in the frame's order, up to an even
# share of the rows left (end_bounds); the partitions between give up those
# rows and keep the rest. Rows pass along a chain of tasks (end_lead from
# the last partition to the second, end_trail from the first to the last
# but one), each holding at most the rows an end takes.

def end_bounds(count, *lengths):
    """Where each partition starts in the frame (and where the last ends),
    as it is and with both ends filled: a start between is moved up to an
    even share of the rows, or down to that share before the end."""
    starts = np.append(0, np.cumsum(np.asarray(lengths, dtype="int64")))
    total = int(starts[-1])
    share = total // count
    bounds = starts.copy()
    bounds[1:-1] = np.clip(starts[1:-1], share, total - share)
    return starts, bounds


def _rows_within(part, start, low, high):
    """The rows of a partition starting at `start` in the frame that stand
    at places `low` to `high` - 1 of it, or None."""
    a = min(max(low - start, 0), len(part))
    b = min(max(high - start, 0), len(part))
    if a >= b:
        return None
    return part if a == 0 and b == len(part) else part.iloc[a:b]


def _rows_joined(*pieces):
    held = [piece for piece in pieces if piece is not None]
    if not held:
        return None
    return held[0] if len(held) == 1 else pd.concat(held)


def end_lead(bounds, number, part, later):
    """The rows of partition `number` and those after it that the first
    partition takes."""
    starts, ends = bounds
    return _rows_joined(_rows_within(part, starts[number], 0, ends[1]), later)


def end_trail(bounds, number, part, earlier):
    """The rows of partition `number` and those before it that the last
    partition takes."""
    starts, ends = bounds
    return _rows_joined(earlier, _rows_within(part, starts[number], ends[-2], starts[-1]))


def ends_part(bounds, number, part, earlier, later):
    """Partition `number` with both ends filled: its own rows that stay, and
    for an end the rows it takes from the others."""
    starts, ends = bounds
    own = _rows_within(part, starts[number], ends[number], ends[number + 1])
    joined = _rows_joined(earlier, own, later)
    return part.iloc[:0] if joined is None else joined


def _sorted_below(top):
    """Whether a Dask sort is among the expressions `top` is made of."""
    seen, stack = set(), [top]
    while stack:
        expr = stack.pop()
        if expr._name in seen:
            continue
        seen.add(expr._name)
        kind = type(expr)
        if kind.__module__ == __name__ and kind.__name__ == "DaskSort":
            return True
        stack.extend(op for op in expr.operands if _is_expr(op))
    return False


def ends_filled(frame):
    """A Dask frame after a step that may drop rows: with its end partitions
    filled again where a sort is below (see end_bounds), as it is
    otherwise."""
    if not hasattr(frame, "expr") or frame.npartitions < 2 or not _sorted_below(frame.expr):
        return frame
    from dask.dataframe.dask_expr import new_collection

    return new_collection(__getattr__("DaskEnds")(frame.expr))


def partition_categories(part, names):
    return pd.Series([tuple(tuple(part[name].cat.categories) for name in names)], dtype=object)


def known_categories(frame, names):
    meta = frame._meta
    names = [names] if isinstance(names, str) else list(names)
    names = [name for name in dict.fromkeys(names) if isinstance(meta[name], pd.Series)
             and isinstance(meta[name].dtype, pd.CategoricalDtype) and not frame[name].cat.known]
    if not names:
        return frame
    each = frame[names].map_partitions(partition_categories, names, meta=(None, object)).compute().tolist()
    frame = frame.copy()
    for i, name in enumerate(names):
        lists = [categories[i] for categories in each]
        union = pd.Index(list(dict.fromkeys(c for categories in lists for c in categories)),
                         dtype=meta[name].cat.categories.dtype)
        if all(pd.Index(categories).is_monotonic_increasing for categories in lists):
            union = union.sort_values()
        frame[name] = frame[name].cat.set_categories(union)
    return frame


class GraphWhenRead(collections.abc.Mapping):
    """An expression's graph, made when first read."""

    def __init__(self, expr):
        self.expr = expr

    @functools.cached_property
    def graph(self):
        return self.expr.lower_completely().__dask_graph__()

    def __getitem__(self, key):
        return self.graph[key]

    def __iter__(self):
        return iter(self.graph)

    def __len__(self):
        return len(self.graph)


# Frames optimized once and kept as their graphs, each on the expression
# it was made from (so it goes when that expression goes). Dask's rewrites
# of a chain walk each path through it, and a frame read both by a step and
# by the column it adds doubles the paths at each step, so a chain would
# cost twice as much with every step. A sort's input, and the frame a step
# reads at the step, are taken so: the rewrites stop at the graph, and each
# later one is made over the graphs already made below it. A graph holds
# the tasks that read the rows, never rows read: a compute reads its
# sources as they are then.
_GRAPH = "_qvn_graph"


def _made_graph(expr):
    return vars(expr).get(_GRAPH) if hasattr(expr, "__dict__") else None


def graph_of(expr):
    """`expr` as a frame of its optimized graph, made once per expression."""
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr.io.io import FromGraph

    made = _made_graph(expr)
    if made is not None:
        return made
    if isinstance(expr, FromGraph):
        return expr
    # The inputs of the sorts below first, deepest first, so each optimizes
    # only the steps down to the graphs already made.
    for below in _sort_inputs(expr):
        if below is not expr:
            graph_of(below)
    frame = new_collection(_over_made(expr, {}, 0)).optimize()
    out = FromGraph(dict(frame.__dask_graph__()), frame._meta, frame.divisions, frame.__dask_keys__(),
                    "qvn-graph", _determ_token=expr._name)
    vars(expr)[_GRAPH] = out
    return out


def _is_expr(value):
    return hasattr(value, "_name") and hasattr(value, "operands")


def _sort_inputs(top):
    """The inputs of the sorts below `top` whose graphs are not made yet,
    each after those below it. Walked without recursion, down to the
    graphs already made."""
    found, seen, stack = [], set(), [(top, False)]
    while stack:
        expr, after = stack.pop()
        if after:
            kind = type(expr)
            if kind.__module__ == __name__ and kind.__name__ == "DaskSort" and _made_graph(expr.operands[0]) is None:
                found.append(expr.operands[0])
            continue
        if expr._name in seen or _made_graph(expr) is not None:
            continue
        seen.add(expr._name)
        stack.append((expr, True))
        stack.extend((op, False) for op in expr.operands if _is_expr(op))
    return found


def _over_made(expr, done, depth):
    """`expr` with the parts that have graphs made taken as those, each part
    rebuilt once however many paths reach it."""
    key = expr._name
    if key in done:
        return done[key]
    made = _made_graph(expr)
    if made is not None:
        out = made
    elif depth > 300:
        out = expr
    else:
        operands = [_over_made(op, done, depth + 1) if hasattr(op, "_name") and hasattr(op, "operands")
                    else op for op in expr.operands]
        changed = any(new is not old for new, old in zip(operands, expr.operands))
        out = type(expr)(*operands) if changed else expr
    done[key] = out
    return out


def _arrow_carries(meta):
    """Whether Arrow (which Dask's shuffle between worker processes writes
    the rows in) carries every column and the index of frames like `meta`
    as they are: none holds Python objects, but for categories of text."""
    def plain(dtype):
        if isinstance(dtype, pd.ArrowDtype):
            # Dask's P2P shuffle cannot write Arrow dictionaries.
            import pyarrow

            return not pyarrow.types.is_dictionary(dtype.pyarrow_dtype)
        if isinstance(dtype, pd.CategoricalDtype):
            return pd.api.types.infer_dtype(dtype.categories, skipna=True) in ("string", "empty") or \
                dtype.categories.dtype != object
        return dtype != object

    indexes = meta.index.levels if isinstance(meta.index, pd.MultiIndex) else [meta.index]
    return all(plain(dtype) for dtype in meta.dtypes) and all(plain(index.dtype) for index in indexes)


def _sort_class():
    import dask
    from dask._task_spec import Task, TaskRef
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr._expr import Expr, Head, Projection
    from dask.dataframe.dask_expr._repartition import Repartition
    from dask.dataframe.dask_expr._shuffle import Shuffle
    from dask.utils import get_default_shuffle_method

    class FrameShaped(Expr):
        """A frame of `frame`'s columns and partition count, its divisions
        unknown (its rows move between partitions)."""

        _parameters = ["frame"]

        @functools.cached_property
        def _meta(self):
            return self.frame._meta

        def _divisions(self):
            return (None,) * (self.frame.npartitions + 1)

    class SortShaped(FrameShaped):
        """A sort's frame: the columns and partition count of `frame`, its
        divisions unknown until the rows are cut."""

        _parameters = ["frame", "by", "directions"]

        def _cut_tasks(self):
            """The tasks of each partition's summary and of the cut (see
            the notes at sort_summary), and the cut's key."""
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            summary, cut = f"qvn-sort-summary-{name}", f"qvn-sort-cut-{name}"
            size = summary_size(count)
            graph = {(summary, i): Task((summary, i), sort_summary, TaskRef((frame._name, i)), by, directions, size)
                     for i in range(count)}
            graph[cut] = Task(cut, sort_cuts, count, by, directions, *(TaskRef((summary, i)) for i in range(count)))
            return graph, cut

    class DaskSortParts(SortShaped):
        """The sort's partitions as one graph over those of `frame`, each
        partition's rows going to the others in a piece for each: the cut
        is a task of it, so each compute cuts the rows it reads. As many
        partitions as `frame`."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            split, piece = f"qvn-sort-split-{name}", f"qvn-sort-piece-{name}"
            for i in range(count):
                graph[(split, i)] = Task((split, i), sort_split, TaskRef((frame._name, i)), TaskRef(cut), i, count,
                                         by, directions)
                for j in range(count):
                    graph[(piece, i, j)] = Task((piece, i, j), operator.getitem, TaskRef((split, i)), j)
            for j in range(count):
                graph[(name, j)] = Task((name, j), sort_pieces, by, directions,
                                        *(TaskRef((piece, i, j)) for i in range(count)))
            return graph

    class DaskSortAssigned(SortShaped):
        """The partitions of `frame`, each row given the partition the cut
        sends it to and its place in the frame, for Dask's shuffle
        (sort_assign): the cut is a task of it, as above."""

        @functools.cached_property
        def _meta(self):
            return sort_assign(self.frame._meta, None, 0, list(self.by), list(self.directions))

        def _divisions(self):
            return self.frame.divisions

        def _layer(self):
            frame, name = self.frame, self._name
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            for i in range(frame.npartitions):
                graph[(name, i)] = Task((name, i), sort_assign, TaskRef((frame._name, i)), TaskRef(cut), i, by,
                                        directions)
            return graph

    class DaskSortGathered(SortShaped):
        """The sort's partitions as one graph over those of `frame` for a
        scheduler in this process: each partition split into the pieces
        each partition takes, all of them handed on by one task, and each
        partition joined from its pieces. Its tasks grow with the
        partitions (three a partition), not with their square."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            split, gathered = f"qvn-sort-split-{name}", f"qvn-sort-gathered-{name}"
            for i in range(count):
                graph[(split, i)] = Task((split, i), split_rows, TaskRef((frame._name, i)), TaskRef(cut), i, count,
                                         by, directions)
            graph[gathered] = Task(gathered, splits_of, *(TaskRef((split, i)) for i in range(count)))
            for j in range(count):
                graph[(name, j)] = Task((name, j), sort_gathered, TaskRef(gathered), j, by, directions)
            return graph

    class DaskSort(SortShaped):
        """The sort as a Dask expression."""

        @classmethod
        def sorted(cls, frame, by, directions):
            return new_collection(cls(frame.expr, tuple(by), tuple(directions)))

        def __dask_graph__(self):
            # Dask takes an expression of its own for a collection by its
            # module; of another module it asks for the graph (a later step's
            # check that the sort is a collection): made when read.
            return GraphWhenRead(self)

        def _simplify_up(self, parent, dependents):
            # Dask's compute asks for one partition: the frame is joined first
            # and sorted whole, with no cut.
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(self)(type(parent)(self.frame, *parent.operands[1:]), *self.operands[1:])
            # A head (of any partitions, as Dask's own sort gives it) is the
            # first rows of each partition joined and sorted whole. A tail
            # is left to read the last partition, which holds at least an
            # even share of rows: Dask takes the tail of a frame's columns
            # one by one, those of other steps from their last partitions,
            # and lines them up by the rows' labels.
            if type(parent) is Head and not isinstance(self.frame, Repartition):
                n = parent.operand("n")
                firsts = new_collection(self.frame).map_partitions(first_rows, list(self.by), list(self.directions), n,
                                                                   meta=self.frame._meta)
                joined = Repartition(firsts.expr, new_partitions=1)
                return Head(type(self)(joined, *self.operands[1:]), n, 1)

        def _lower(self):
            frame = graph_of(self.frame)
            by, directions = list(self.by), list(self.directions)
            if frame.npartitions == 1:
                # The index no longer rises through the rows: no divisions.
                return new_collection(frame).map_partitions(sort_whole, by, directions, meta=self.frame._meta,
                                                            clear_divisions=True).expr
            if frame.npartitions <= PIECES_UP_TO:
                return DaskSortParts(frame, self.by, self.directions)
            # Many partitions: on a scheduler in this process (Dask's
            # default there is a shuffle through files), the pieces are
            # handed on by one task; otherwise (the distributed scheduler's
            # own method, or the one configured) Dask's shuffle moves the
            # rows, and each partition is then put in the frame's order and
            # sorted.
            configured = dask.config.get("dataframe.shuffle.method", None)
            method = configured or get_default_shuffle_method()
            if not configured and method == "disk":
                return DaskSortGathered(frame, self.by, self.directions)
            if not configured and method == "p2p" and not _arrow_carries(frame._meta):
                # Objects Arrow may not carry as they are (whole numbers past
                # 64 bits, values of several kinds): pickled by the task
                # shuffle.
                method = "tasks"
            assigned = DaskSortAssigned(frame, self.by, self.directions)
            shuffled = Shuffle(assigned, _GOES, frame.npartitions, False, method, None)
            kept = Projection(shuffled, _shuffled_names(len(frame._meta.columns)) + [_PLACE])
            return new_collection(kept).map_partitions(sort_placed, self.frame._meta, by, directions,
                                                       meta=self.frame._meta, clear_divisions=True).expr

    class DaskEnds(FrameShaped):
        """`frame` with both end partitions filled again (see end_bounds)."""

        def __dask_graph__(self):
            # Asked by Dask, as of the sort (see DaskSort): made when read.
            return GraphWhenRead(self)

        def _simplify_up(self, parent, dependents):
            # A compute joins the partitions: they are taken as they were.
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(parent)(self.frame, *parent.operands[1:])

        def _lower(self):
            return DaskEndsFilled(self.frame)

    class DaskEndsFilled(FrameShaped):
        """The graph of DaskEnds: the partitions' lengths, the chains of
        rows the ends take, and each partition, a task each."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            rows, bounds, lead, trail = (f"qvn-ends-{what}-{name}" for what in ("rows", "bounds", "lead", "trail"))
            graph = {(rows, i): Task((rows, i), len, TaskRef((frame._name, i))) for i in range(count)}
            graph[bounds] = Task(bounds, end_bounds, count, *(TaskRef((rows, i)) for i in range(count)))
            for j in range(count - 1, 0, -1):
                graph[(lead, j)] = Task((lead, j), end_lead, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                        TaskRef((lead, j + 1)) if j + 1 < count else None)
            for j in range(count - 1):
                graph[(trail, j)] = Task((trail, j), end_trail, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                         TaskRef((trail, j - 1)) if j else None)
            for j in range(count):
                graph[(name, j)] = Task((name, j), ends_part, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                        TaskRef((trail, j - 1)) if j == count - 1 else None,
                                        TaskRef((lead, 1)) if j == 0 else None)
            return graph

    classes = {cls.__name__: cls for cls in (DaskSortParts, DaskSortGathered, DaskSortAssigned, DaskSort, DaskEnds,
                                                     DaskEndsFilled)}
    for cls in classes.values():
        cls.__module__, cls.__qualname__ = __name__, cls.__name__
    return classes


_sort_lock = threading.Lock()


def __getattr__(name):
    # The sort's classes need Dask: made at first use, and found by
    # reference (a scheduler unpickling them) as attributes of the module.
    if name in ("DaskSort", "DaskSortParts", "DaskSortGathered", "DaskSortAssigned", "DaskEnds",
                "DaskEndsFilled"):
        with _sort_lock:
            if name not in globals():
                globals().update(_sort_class())
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def lean_columns(frame, names):
    """`frame[names]` of a Dask frame, read from below the column
    assignments of later steps that set none of those columns: Dask rewrites
    a frame's whole chain of steps each time part of it is computed, so a
    step that computes a few columns at the step would otherwise cost more
    with every step before it. Only Dask's own column assignments and column
    picks are looked through; any other step (a filter, a rename) may change
    the rows or the names, and stops the search there. Another frame is
    given `frame[names]`."""
    if not hasattr(frame, "expr"):
        return frame[names]
    expr = _lean_stop(frame.expr, set(names), False)
    if expr is frame.expr:
        return frame[names]
    from dask.dataframe.dask_expr import new_collection

    return new_collection(expr)[names]


def _lean_stop(expr, wanted, any_order):
    """Where the lean read of `wanted` stops: the expression it reads. With
    `any_order` (a read whose result does not depend on the rows' order)
    sorts, and the ends filled after them, are looked through too."""
    while hasattr(expr, "operands"):
        kind = type(expr)
        operands = expr.operands
        if any_order and kind.__module__ == __name__ and kind.__name__ in ("DaskSort", "DaskEnds"):
            expr = operands[0]
            continue
        if not kind.__module__.startswith("dask"):
            break
        if kind.__name__ == "Assign" and len(operands) % 2 == 1:
            through = not any(operands[i] in wanted for i in range(1, len(operands), 2))
        elif kind.__name__ == "Projection" and len(operands) == 2 and isinstance(operands[1], list):
            through = all(name in operands[1] for name in wanted)
        else:
            through = False
        if not through:
            break
        expr = operands[0]
    return expr


def read_at_step(frame, names):
    """`frame[names]` for a read at the step whose result does not depend
    on the rows' order (a formula's type): read as lean_columns reads it,
    from below sorts too. Where the search stops at a
    filter, the frame there is taken as its graph (graph_of), made over the
    graphs of the reads before it: Dask would otherwise rewrite the whole
    chain of filters below at every step."""
    from dask.dataframe.dask_expr import new_collection

    expr = _lean_stop(frame.expr, set(names), True)
    if type(expr).__name__ == "Filter" and type(expr).__module__.startswith("dask"):
        return new_collection(graph_of(expr))[names]
    return new_collection(expr)[names]


# Partition functions of the Dask forms of the column steps. Each partition
# is worked as pandas works the whole frame; what depends on the whole
# column (a date format, a number of pieces, whether a value is missing) is
# found first and passed in, so every partition agrees with the frame's
# declared types.

def first_text(part):
    values = part.to_numpy(dtype=object)
    i = first_non_null(values)
    return pd.Series(values[i:i + 1] if i >= 0 else values[:0], dtype=object)


def first_value(col):
    import dask

    # Partitions are read in order, 1, 2, 4, ... at a time, until one holds
    # a value: usually the first partition alone is computed.
    start, size, count = 0, 1, col.npartitions
    while start < count:
        stop = min(count, start + size)
        found = dask.compute(*[col.partitions[i].map_partitions(first_text, meta=(col.name, object))
                               for i in range(start, stop)])
        for values in found:
            if len(values):
                return values.iloc[0]
        start, size = stop, size * 2
    return None


def to_datetime(part, fmt, dtype=None):
    if fmt is None:
        dates = pd.to_datetime(part, errors="coerce")
    else:
        dates = pd.to_datetime(part, errors="coerce", format=fmt)
    # A partition without a date has no zone to show.
    if dtype is not None and dates.dtype != dtype and dates.isna().all():
        dates = pd.Series(pd.NaT, index=dates.index, dtype=dtype, name=dates.name)
    return dates


def map_codes(part, mapping, carrier, nan_key):
    # A categorical column maps to categories only when no value is
    # missing: a missing row ahead of the partition stands for the missing
    # values elsewhere in the column. pandas finds the number of its missing
    # values only under numpy's own NaN object (`nan_key`), which a worker
    # receives as another one.
    if nan_key:
        mapping = {np.nan if isinstance(k, float) and k != k else k: v for k, v in mapping.items()}
    if not carrier:
        return part.map(mapping)
    head = pd.Series([None], dtype=part.dtype, name=part.name)
    mapped = pd.concat([head, part]).map(mapping).iloc[1:]
    mapped.index = part.index
    return mapped


def split_width(part, pat, n):
    # The width pandas' expanded split gives: the longest list of pieces,
    # 1 when no value has any, 0 without rows.
    if not len(part):
        return pd.Series([0])
    if isinstance(pat, str) and len(pat) == 1 and part.dtype == object:
        # A one-character separator is literal: counting it is cheaper than
        # splitting (pandas takes n of 0 or below as no limit).
        counts = [v.count(pat) for v in part.tolist() if isinstance(v, str)]
        if n is not None and n > 0:
            counts = [min(c, n) for c in counts]
        return pd.Series([max(counts) + 1 if counts else 1])
    longest = part.str.split(pat=pat, n=n).str.len().max()
    return pd.Series([1 if pd.isna(longest) else int(longest)])


def split(part, name, pat, n, names):
    col = part[name]
    pieces = col.str.split(pat=pat, n=n, expand=True)
    texts = object if col.dtype == object or isinstance(col.dtype, pd.CategoricalDtype) else col.dtype
    dtype = pd.Series(["a"], dtype=texts).str.split(pat=pat, n=n, expand=True)[0].dtype
    have = len(pieces.columns)
    if have < len(names):
        # As pandas pads a short row: None, or NaN across a row whose value
        # was NaN.
        if have and pieces[0].dtype == object:
            pad = [np.nan if v is np.nan else None for v in pieces[0].tolist()]
        else:
            pad = [None] * len(pieces)
        for j in range(have, len(names)):
            pieces[j] = pd.Series(pad, index=pieces.index, dtype=object)
    pieces = pieces.astype(dtype)
    pieces.columns = list(names)
    return part.join(pieces, how="left")


def numbers_dtype(part):
    # The type pandas gives the partition's numbers, and whether it tells
    # nothing of the whole column's: nullable numbers (of Dask's own text)
    # that are all missing are Float64, where pandas keeps Int64 for the
    # whole numbers beside them.
    if not len(part):
        return pd.Series([], dtype=object)
    numbers = pd.to_numeric(part)
    silent = isinstance(numbers.dtype, pd.api.extensions.ExtensionDtype) and bool(numbers.isna().all())
    found = pd.Series([None], dtype=object)
    found.iloc[0] = (numbers.dtype, silent)
    return found


def column_numbers_dtype(found):
    told = [dtype for dtype, silent in found if not silent] or [dtype for dtype, _ in found]
    return find_common_type(told)


def cast(part, dtype):
    return part.astype(dtype)


def fill_part(part, value):
    """A partition filled with the whole column's value (a lazy scalar
    Dask hands in computed): given to fillna itself, a head or tail of the
    frame would cut the scalar as it cuts the column, and fail."""
    return part.fillna(value=value)


def first_row(part):
    return part.iloc[:1]


def dates_as_text(part, unit):
    """Date-times as pandas writes the whole column: in `unit`, carried by a
    first row that holds it, dropped again."""
    if unit == "D":
        return part.astype("str")
    carrier = pd.Series([pd.Timestamp(0) + pd.Timedelta(1, unit)], dtype=part.dtype)
    text = pd.concat([carrier, part]).astype("str").iloc[1:]
    text.name = part.name
    return text


def partition_length(part):
    return pd.Series([len(part)], dtype="int64")


def numbered(part, ends):
    """The partition's rows numbered on, up to the running count of rows
    `ends` gives at its end."""
    end = int(ends.iloc[-1])
    part = part.copy(deep=False)
    part.index = pd.RangeIndex(end - len(part), end)
    return part


def pandas_group_types(part, declared):
    """A group-by result's partition in pandas' values and the declared
    types: nullable float aggregates with pandas' missing values where Dask
    leaves NaN, whole numbers and decimals as declared."""
    part = part.copy(deep=False)
    for i, dtype in enumerate(part.dtypes):
        col = part.iloc[:, i]
        if isinstance(dtype, (pd.Float32Dtype, pd.Float64Dtype)):
            part.isetitem(i, pd.array(col.to_numpy(dtype="float64", na_value=np.nan), dtype=dtype))
        elif isinstance(declared[i], np.dtype) and dtype != declared[i] and (
                (dtype.kind == "f" and declared[i].kind in "iu" and not col.isna().any())
                or (dtype.kind in "iu" and declared[i].kind == "f")):
            part.isetitem(i, col.astype(declared[i]))
    return part


def typed_token(values):
    """Dask's name for nullable pandas values: their type as well as their
    values."""
    from dask.base import normalize_token

    return type(values).__name__, repr(values.dtype), normalize_token(np.asarray(values))


def one_hot(part, name, prefix):
    return part.join(pd.get_dummies(part[name], prefix=prefix), how="left")


# Formula code runs without builtins but one: from 3.13 the interpreter
# imports `warnings` through the frame's builtins to show a warning raised
# there (numpy's, `~` on a bool), and fails with KeyError without them.
# Only modules already loaded are handed out.
def loaded_only(name, globals=None, locals=None, fromlist=(), level=0):
    import sys
    if level == 0 and name in sys.modules:
        return sys.modules[name]
    raise ImportError(f'{name} cannot be imported by a formula')


def formula_globals():
    return {'__builtins__': {'__import__': loaded_only}}


# Formulas. The value of whole-column code for a frame, as its column
# `name` on the frame's own index: the code runs over the rows numbered
# 0..n-1, as the whole-column forms make a column of a constant with that
# index, and assignment lines columns up by label, so on any other index (a
# filtered frame, a Dask partition past the first, a previewed row, labels
# twice) those rows would come out missing or fail.
def numbered_column(frame, name, code, forms):
    rows = frame.copy(deep=False)
    rows.index = pd.RangeIndex(len(frame.index))
    rows[name] = eval(code, formula_globals(), {'df': rows, 'TabshaperC2': forms})
    return rows[name].set_axis(frame.index)


class PartitionForms:
    """The formula class as one partition sees it: the clock read at the
    step, and the place of the partition's first row in the whole frame."""

    def __init__(self, forms, now, today, start):
        self._forms, self._now, self._today, self._start = forms, now, today, start

    def __getattr__(self, name):
        return getattr(self._forms, name)

    def qvn_now_fast(self, engine, row_count):
        return self._now

    def qvn_today_fast(self, engine, row_count):
        return self._today

    def qvn_create_indices_fast(self, engine, row_count):
        return np.arange(self._start, self._start + row_count, dtype="int64").reshape(-1, 1)


class FormulaColumn:
    """A formula step's column as each partition of a Dask frame computes it,
    as the step computes a pandas frame. What a partition cannot see is
    handed to it: the clock, read once at the step (NOW and TODAY), and for
    CREATE_INDICES the running count of rows before it. `dtype` is the
    type every partition's column is given."""

    def __init__(self, executor, forms, fast, formula, step, column, registration, now, today, dtype=None):
        self.executor, self.forms, self.fast, self.formula = executor, forms, fast, formula
        self.step, self.column, self.registration = step, column, registration
        self.now, self.today, self.dtype = now, today, dtype

    def typed(self, dtype):
        return FormulaColumn(self.executor, self.forms, self.fast, self.formula, self.step, self.column,
                             self.registration, self.now, self.today, dtype)

    def __dask_tokenize__(self):
        # What the partitions compute: Dask would otherwise pickle the step.
        return ("qvn-formula", self.fast, self.formula, repr(self.column), self.registration, repr(self.now),
                repr(self.today), repr(self.dtype))

    def values(self, part, places=None):
        ts = self.executor
        if not self.fast:
            if len(part.index) == 0:
                return pd.Series([], index=part.index, dtype="float64", name=self.column)
            return ts._step_run_formula(part.copy(deep=False), self.step, self.registration)[self.column]
        start = 0
        if places is not None and len(places.index):
            start = int(places.iloc[0]) - 1
        code = ts._convert_to_pandas_function("PANDAS", len(part.index), self.formula, True, False)
        return numbered_column(part, self.column, ts._get_lambda_compiled(code),
                               PartitionForms(self.forms, self.now, self.today, start))

    def joined_dtype(self, found):
        """The dtype of the whole column, from each partition's (dtype, only
        missing values): pandas' join of the dtypes, where a partition holding
        only missing values (whose dtype the missing values chose) only asks
        for a dtype that can hold them."""
        if self.fast:
            kept = [dtype for dtype, missing in found if not missing]
            if not kept:
                return find_common_type([dtype for dtype, missing in found])
            dtype = find_common_type(kept)
            if len(kept) < len(found) and isinstance(dtype, np.dtype) and dtype.kind in "iub":
                dtype = find_common_type([dtype, np.dtype("float64")])
            return dtype
        return pd.Series(found).dtype


def formula_rows(part, form, places=None):
    return form.values(part, places).astype(form.dtype)


def formula_types(part, form, places=None):
    values = form.values(part, places)
    if len(values.index) == 0:
        return pd.Series([], dtype=object)
    if form.fast:
        return pd.Series([(values.dtype, bool(values.isna().all()))], dtype=object)
    # Per row, pandas types the column by the kinds of values it holds:
    # one value of each kind stands for the partition.
    return pd.Series(list({type(v): v for v in values.tolist()}.values()), dtype=object)


def ones(part):
    return pd.Series(1, index=part.index, dtype="int64")
