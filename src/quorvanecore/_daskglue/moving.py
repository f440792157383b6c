"""Moving rows between partitions under the cut: the three paths (a piece
for each pair of partitions, every split handed on by one task, Dask's
shuffle on the partition numbers) and the one rebuild of a partition from
the rows sent to it (sort_joined), in their types and the frame's order.
Runs on the workers: pandas and numpy only."""
import numpy as np
import pandas as pd

from .ranking import _key_frame, cut_partitions, sort_order


# Partitions up to this many take their rows through a piece for each
# pair of partitions (their square in tasks, each piece freed once taken);
# more go through one task or Dask's shuffle, whose tasks grow with the
# partitions, as Dask's own sort's do (Dask's task shuffle stages past the
# same number).
PIECES_UP_TO = 32

# A row's place in the frame: its partition's number above these bits, its
# place in the partition below.
PLACE_BITS = 40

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


def _shuffled_names(count, objects=()):
    """The names of the columns the shuffle moves: each of the frame's,
    and a second for each column of Python objects (`objects`, their
    places) carried in two (see _objects_carried)."""
    return [f"__qvn_{k}" for k in range(count)] + [f"__qvn_{k}_objects" for k in objects]


def _objects_carried(values):
    """A column of Python objects as Arrow carries it exactly: its texts
    (of type str) in Arrow text, every other value pickled, each in its
    row, nulls elsewhere. Arrow's own reading of objects would give NaN
    back as None, refuse values of several kinds and take whole numbers
    past 64 bits as decimals."""
    import pickle

    import pyarrow

    n = len(values)
    texts = np.fromiter((type(v) is str for v in values), dtype=bool, count=n)
    try:
        text = pyarrow.array(values, type=pyarrow.large_string(), mask=~texts)
    except (UnicodeEncodeError, pyarrow.ArrowException):
        # A text UTF-8 cannot hold (a lone surrogate): the partition's
        # values all go pickled.
        texts[:] = False
        text = pyarrow.nulls(n, type=pyarrow.large_string())
    others = np.flatnonzero(~texts)
    if len(others):
        pickled = np.full(n, None, dtype=object)
        pickled[others] = [pickle.dumps(values[i], protocol=5) for i in others]
        other = pyarrow.array(pickled, type=pyarrow.large_binary())
    else:
        other = pyarrow.nulls(n, type=pyarrow.large_binary())
    return pd.arrays.ArrowExtensionArray(text), pd.arrays.ArrowExtensionArray(other)


def _objects_back(text, other):
    """The objects _objects_carried carried (two Series), as an array of
    objects."""
    import pickle

    values = text.to_numpy(dtype=object, na_value=None)
    held = np.flatnonzero(other.notna().to_numpy())
    if len(held):
        values[held] = [pickle.loads(b) for b in other.iloc[held].tolist()]
    return values


def sort_assign(part, cut, number, by, directions, objects=()):
    """The partition as Dask's shuffle takes it: the columns under names
    of their places, each row's place in the frame and the partition it
    goes to (`_partitions`, as the shuffle reads it). The columns of
    Python objects at the places `objects` go as _objects_carried gives
    them, for a shuffle that writes the rows in Arrow."""
    n = len(part)
    goes = cut_partitions(part, cut, number, by, directions) if cut is not None and n else np.full(n, number)
    out = part.set_axis(_shuffled_names(part.shape[1]), axis=1, copy=False)
    if objects:
        out = out.copy(deep=False)
        for k in objects:
            text, other = _objects_carried(part.iloc[:, k].to_numpy(dtype=object))
            out.isetitem(k, pd.Series(text, index=out.index, copy=False))
            out[f"__qvn_{k}_objects"] = pd.Series(other, index=out.index, copy=False)
    out[_PLACE] = np.arange(n, dtype="int64") + (np.int64(number) << np.int64(PLACE_BITS))
    out[_GOES] = goes.astype("int64", copy=False)
    return out


def sort_placed(part, like, by, directions, objects=()):
    """A partition the shuffle gave: its columns named again as `like`'s
    (those of Python objects taken back from the two they went in), put
    back in the frame's order by the rows' places, and sorted stably."""
    places = part[_PLACE].to_numpy()
    count = like.shape[1]
    if objects:
        part = part.copy(deep=False)
        for k in objects:
            values = _objects_back(part.iloc[:, k], part[f"__qvn_{k}_objects"])
            part.isetitem(k, pd.Series(values, index=part.index, dtype=object, copy=False))
    part = part.iloc[:, :count].set_axis(like.columns, axis=1, copy=False)
    return sort_joined([(part, 0, len(part), None, None)], like, by, directions, places, retype=True)
