"""The layout rule: how the rows of a frame in order are laid out over its
partitions (even_cut), which the sort cuts to and which the ends of a frame
are filled to again after a later step drops or adds rows (end_bounds and
the chain of rows the ends take). Runs on the workers: numpy and pandas
only."""
import numpy as np
import pandas as pd


def even_cut(count, total):
    """The layout of `total` rows in order over `count` partitions: where
    partitions 1 to count - 1 start (places in the order, fractional where
    the sort looks for the rows nearest them), and the least rows the first
    and the last partition hold. With at least as many rows as partitions
    both ends hold an even share (rounded down) and those between about as
    many each, none empty. With fewer, a row a partition from the first and
    the last row in the last partition, those between empty; a single row
    is in the last (a tail reads the last partition alone, a head of these
    frames every partition's first rows)."""
    if total >= count:
        share = total // count
        if count == 2:
            return np.array([total / 2]), share, share
        return share + np.arange(count - 1) * (total - 2 * share) / (count - 2), share, share
    starts = np.minimum(np.arange(1, count), max(total - 1, 0)).astype("float64")
    return starts, min(1, max(total - 1, 0)), min(1, total)


# A step that drops or adds rows after a sort (a filter, a join, a delete
# of missing values, a sample) may empty the end partitions the sort
# filled, and Dask's tail reads the last alone. The ends are filled again
# to the sort's layout (even_cut): each takes rows from its neighbours, in
# the frame's order, up to the least rows the layout gives it (end_bounds);
# the partitions between give up those rows and keep the rest. Rows pass
# along a chain of tasks (end_lead from the last partition to the second,
# end_trail from the first to the last but one), each holding at most the
# rows an end takes.

def end_bounds(count, *lengths):
    """Where each partition starts in the frame (and where the last ends),
    as it is and with both ends filled: a start between is moved up to the
    least rows the layout gives the first partition, or down to the least
    it gives the last before the end."""
    starts = np.append(0, np.cumsum(np.asarray(lengths, dtype="int64")))
    total = int(starts[-1])
    _, first, last = even_cut(count, total)
    bounds = starts.copy()
    bounds[1:-1] = np.clip(starts[1:-1], first, total - last)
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


def first_of(part, n):
    """The partition's first `n` rows."""
    return part.iloc[:n]


def last_of(part, n):
    """The partition's last `n` rows."""
    return part.iloc[max(len(part) - n, 0):]


# The user's own calls that read rows next to each (diff, shift, a
# map_overlap) over a frame in order: the rows next to a partition are
# taken from as many partitions as hold them, so a short or empty one
# (fewer rows left than partitions) passes them on, where Dask's own
# overlap reads the neighbour alone and refuses a short one.

def rows_ahead(earlier, part, before):
    """The last `before` rows up to the end of `part`: `earlier` (those up
    to its start) joined with its own."""
    if earlier is not None and len(earlier):
        part = pd.concat([earlier, part]) if len(part) else earlier
    return part.iloc[max(len(part) - before, 0):]


def rows_behind(part, later, after):
    """The first `after` rows from the start of `part` on."""
    if later is not None and len(later):
        part = pd.concat([part, later]) if len(part) else later
    return part.iloc[:after]


def overlap_held(ahead, part, behind):
    """The partition with the rows ahead of and behind it, and how many
    of each it took."""
    pieces = [p for p in (ahead, part, behind) if p is not None and len(p)]
    joined = pd.concat(pieces) if len(pieces) > 1 else pieces[0] if pieces else part
    return joined, 0 if ahead is None else len(ahead), 0 if behind is None else len(behind)


def overlap_part(held, func, before, after, *args, **kwargs):
    """`func` over a partition with its neighbouring rows (overlap_held),
    cut back to the partition's own rows, however few were taken."""
    joined, ahead, behind = held
    out = func(joined, *args, **kwargs)
    grow = len(out) // len(joined) if len(joined) else 1
    return out.iloc[ahead * grow:len(out) - behind * grow]


# The user's own cumulative calls (cumsum, cumprod, cummax, cummin) over a
# frame in order: Dask carries each partition's last value to the next, and
# an empty partition's (None, or an empty frame) spoils the ones after it.
# Here an empty partition carries nothing on.

def last_held(part, skipna=True):
    """What a partition carries on: Dask's last value of it, or None where
    it is empty (a frame's, which Dask gives as an empty frame)."""
    if len(part) == 0:
        return None
    from dask.dataframe.dask_expr._cumulative import TakeLast

    return TakeLast.operation(part, skipna)


def carried(aggregate, held, last):
    """`aggregate` of what is carried so far and a partition's last value,
    either of which may be nothing."""
    if last is None:
        return held
    if held is None:
        return last
    return aggregate(held, last)
