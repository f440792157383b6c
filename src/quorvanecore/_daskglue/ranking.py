"""Ranking and cuts of the Dask sort: each column of a key as whole numbers
that rise in the sort's direction (comparable across partitions), the stable
order of a partition's rows, its summary, the cut of the whole frame into
partitions (laid out by the layout rule) and the partition each row goes to.
Runs on the workers: pandas and numpy only."""
import numpy as np
import pandas as pd

from .layout import even_cut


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
    least it can be, the others at the middle). Two partitions are cut at
    one place, which an even share at both ends leaves no room around:
    every row, so each row's place is known."""
    return _EVERY_ROW if count == 2 else max(256, 2 * count + 1)


_EVERY_ROW = 2 ** 62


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
    targets, first, last = even_cut(count, total)
    if total < count:
        # Every row is in the summaries, at its place.
        chosen = targets.astype("int64")
    else:
        steps = np.arange(count - 1)
        chosen = np.searchsorted((least + most) / 2, targets, side="left")
        low = np.searchsorted(least, first, side="left")
        high = np.searchsorted(most, total - last, side="right") - 1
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



def sort_whole(part, by, directions):
    """The partition sorted stably on `by`, missing keys last."""
    order = sort_order(part, by, directions)
    return part if order is None else part.take(order)


def _plain_key(part, by, directions, least=2):
    """One plain number key as numbers rising in the sort's order, with the
    places of its missing values (None when none), or None for any other
    keys or fewer than `least` rows."""
    col = part[by[0]] if len(by) == 1 else None
    if col is None or not isinstance(col, pd.Series) or not isinstance(col.dtype, np.dtype) or \
            col.dtype.kind not in "biufmM" or len(col) < least:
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
    None where they are in order already (no key at all: the frame's own
    order, which a cut of the rows left by their places sorts on)."""
    if not by:
        return None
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


def last_rows(part, by, directions, n):
    """The partition's last `n` rows in the sort's order, kept in the
    frame's order: a stable sort of the partitions' last rows joined ends
    with the frame's last rows."""
    if len(part) <= n:
        return part
    if n <= 0:
        return part.iloc[:0]
    order = sort_order(part, by, directions)
    return part.iloc[len(part) - n:] if order is None else part.take(np.sort(order[len(part) - n:]))


def in_sort_order(part, by, directions):
    """Whether sort_whole leaves the partition as it is (sort_order gives
    None): no key, or one plain number key in the sort's direction with no
    missing value."""
    if not by:
        return True
    plain = _plain_key(part, by, directions, least=0)
    if plain is None or plain[1] is not None:
        return False
    values = plain[0]
    return bool((values[1:] >= values[:-1] if directions[0] else values[1:] <= values[:-1]).all())


def end_rows_held(part, by, directions, n, first):
    """The partition's first or last `n` rows in the sort's order
    (first_rows, last_rows), with what the label of the whole frame's rows
    needs: the partition's index where it is a RangeIndex and the rows are
    in the sort's order already (else None), and its first and last rows."""
    rows = (first_rows if first else last_rows)(part, by, directions, n)
    if not isinstance(part.index, pd.RangeIndex) or not in_sort_order(part, by, directions):
        return rows, None, None
    return rows, part.index, part.iloc[[0, -1]] if len(part) else None


def _joined_range(ranges):
    """The RangeIndex pandas joins `ranges` into, or None where it makes an
    index of the values (pandas' rule, without making those values)."""
    start = step = following = None
    held = [r for r in ranges if len(r)]
    for r in held:
        if start is None:
            start = r.start
            step = r.step if len(r) > 1 else None
        elif step is None:
            if r.start == start:
                return None
            step = r.start - start
        if (step != r.step and len(r) > 1) or (following is not None and r.start != following):
            return None
        if step is not None:
            following = r[-1] + step
    if not held:
        return pd.RangeIndex(0, 0)
    return pd.RangeIndex(start, held[-1].stop if following is None else following, step)


def sort_ends(by, directions, n, first, *held):
    """The sort's first or last `n` rows (its head or tail) from each
    partition's (end_rows_held), joined as Dask joins partitions and sorted
    whole. Where the whole frame is in order already, sort_whole keeps the
    partitions' index joined: a RangeIndex of them all, which the rows
    joined here, each partition's ends only, would not make."""
    from dask.dataframe.core import _concat

    rows = _concat([h[0] for h in held])
    order = sort_order(rows, by, directions)
    if order is not None:
        return rows.take(order)
    ranges, ends = [h[1] for h in held], [h[2] for h in held if h[2] is not None]
    if any(r is None for r in ranges) or not ends or sort_order(pd.concat(ends), by, directions) is not None:
        return rows
    whole = _joined_range(ranges)
    if whole is None:
        return rows
    k = min(n, len(rows))
    labels = whole[:k] if first else whole[len(whole) - k:]
    kept = rows.iloc[:k] if first else rows.iloc[len(rows) - k:]
    return kept.set_axis(labels.rename(rows.index.name), axis=0)
