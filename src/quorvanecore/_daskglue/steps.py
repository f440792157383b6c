"""Partition functions of the Dask forms of the column and row steps
(dates, numbers, splits, codes, fills, group-by types, numbering) and the
categories read from the partitions."""
import numpy as np
import pandas as pd
from pandas._libs.tslib import first_non_null
from pandas.core.dtypes.cast import find_common_type


def partition_categories(part, names):
    # The categories as they are, in their own type (Arrow's text, dates):
    # values taken out of them would be joined as objects.
    found = pd.Series([None], dtype=object)
    found.iloc[0] = tuple(part[name].cat.categories for name in names)
    return found


# Dask's stand-in for categories it has not read: a partition that took
# its categories from the meta (a join's side without rows) holds it.
UNKNOWN = "__UNKNOWN_CATEGORIES__"


def _categories_joined(lists, in_files_order=False):
    """The categories of every partition joined, each once, in the order
    met, in the type the partitions give them (Dask's meta holds objects
    for categories not read yet, and partitions made from it Dask's
    stand-in, which is no category); sorted where every partition's are
    (a retype's, made from each partition's values), unless they are a
    file's own (`in_files_order`: a file of one value tells no order)."""
    lists = [categories[~categories.isin([UNKNOWN])] for categories in lists]
    held = [categories for categories in lists if len(categories)] or lists
    union = held[0]
    for categories in held[1:]:
        union = union.append(categories.difference(union, sort=False))
    kinds = {categories.dtype for categories in held}
    if len(kinds) == 1 and union.dtype != next(iter(kinds)):
        union = union.astype(next(iter(kinds)))
    if not in_files_order and all(categories.is_monotonic_increasing for categories in held):
        union = union.sort_values()
    return union


def known_categories(frame, names):
    import dask

    meta = frame._meta
    names = [names] if isinstance(names, str) else list(names)
    names = [name for name in dict.fromkeys(names) if isinstance(meta[name], pd.Series)
             and isinstance(meta[name].dtype, pd.CategoricalDtype) and not frame[name].cat.known]
    if not names:
        return frame
    # Categories a Parquet read gives are each file's own, in its order:
    # read from the files in their order (the partitions of later steps,
    # a shuffle's, hold them in another), those the steps add after them.
    read = _read_as_categories(frame, names)
    each, *files = dask.compute(
        frame[names].map_partitions(partition_categories, names, meta=(None, object)),
        *[source[[name]].map_partitions(partition_categories, [name], meta=(None, object))
          for name, source in read.items()])
    files = dict(zip(read, files))
    frame = frame.copy()
    for i, name in enumerate(names):
        lists = [categories[i] for categories in each.tolist()]
        if name in files:
            lists = [categories[0] for categories in files[name].tolist()] + lists
        frame[name] = frame[name].cat.set_categories(_categories_joined(lists, name in files))
    return frame


def _read_as_categories(frame, names):
    """The Parquet read below that gives each of `names` as categories,
    where one alone does."""
    from dask.dataframe.dask_expr import new_collection

    found = {}
    for expr in frame.expr.walk():
        meta = getattr(expr, "_meta", None) if type(expr).__name__.startswith("ReadParquet") else None
        if isinstance(meta, pd.DataFrame):
            for name in names:
                if name in meta.columns and isinstance(meta[name].dtype, pd.CategoricalDtype):
                    found.setdefault(name, []).append(expr)
    return {name: new_collection(exprs[0]) for name, exprs in found.items() if len(exprs) == 1}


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


def first_past_int64(part):
    """The first value of the partition that "Integer" (int64) cannot hold,
    or None, in a one-row Series: numbers by their largest and smallest,
    objects (Python's integers and floats, texts of digits, decimals) each
    by its int(), a categorical by the categories it uses, a sparse column
    by its values. Missing values, and values no int() reads, are the
    cast's own business."""
    found = pd.Series([None], dtype=object)
    if isinstance(part.dtype, pd.SparseDtype):
        part = part.sparse.to_dense()
    if isinstance(part.dtype, pd.CategoricalDtype):
        codes = part.cat.codes
        part = pd.Series(part.cat.categories.take(codes[codes >= 0].unique()))
    kind = getattr(part.dtype, "kind", None)
    if kind in ("f", "u"):
        values = [part.max(), part.min()] if len(part) else []
    elif kind == "O":
        values = part.dropna()
    else:
        return found
    for v in values:
        if isinstance(v, (bool, np.bool_)) or pd.isna(v):
            continue
        try:
            whole = int(v)
        except (TypeError, ValueError, OverflowError):
            continue
        if not -2 ** 63 <= whole < 2 ** 63:
            found.iloc[0] = v.item() if isinstance(v, np.generic) else v
            break
    return found


def cast(part, dtype):
    return part.astype(dtype)


def fill_part(part, value):
    """A partition filled with the whole column's value (a lazy scalar
    Dask hands in computed): given to fillna itself, a head or tail of the
    frame would cut the scalar as it cuts the column, and fail."""
    return part.fillna(value=value)


def rows_with_values(part, kwargs):
    """Whether each row of the partition is one pandas' dropna with
    `kwargs` keeps: a mask a filter can take (read row by row, so it can go
    beneath a sort)."""
    kept = np.zeros(len(part), dtype=bool)
    kept[part.set_axis(pd.RangeIndex(len(part)), axis=0).dropna(**kwargs).index.to_numpy()] = True
    return pd.Series(kept, index=part.index)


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


def declared_categories(part, declared):
    """A partition with the categories `declared` (name: type) in their
    declared type. A join through Dask's shuffle between worker processes
    carries them through Arrow, which gives text back as objects, and gives
    an empty partition its meta's. Categories of other values are left as
    they are, but for fewer of the same: nothing is lost."""
    retyped = {}
    for name, dtype in declared.items():
        col = part[name]
        held = col.dtype
        if not isinstance(held, pd.CategoricalDtype) or (
                held == dtype and held.categories.dtype == dtype.categories.dtype and held.ordered == dtype.ordered):
            continue
        if held.categories.astype(object).equals(dtype.categories.astype(object)):
            retyped[name] = pd.Series(pd.Categorical.from_codes(col.cat.codes.to_numpy(), dtype=dtype),
                                      index=col.index, name=name)
        elif held.categories.astype(object).isin(dtype.categories.astype(object)).all():
            retyped[name] = col.astype(dtype)
    if not retyped:
        return part
    part = part.copy(deep=False)
    for name, col in retyped.items():
        part[name] = col
    return part


def partition_length(part):
    return pd.Series([len(part)], dtype="int64")


def join_starts(*lengths):
    """Where each partition's rows start in the whole frame, given the
    lengths of every partition but the last."""
    return np.cumsum((0,) + lengths).tolist()


def shuffle_fixed_part(part, declared, retyped):
    """A partition of a join through Dask's shuffle, its categories in their
    declared type and the columns `retyped` (name: type) in theirs."""
    part = declared_categories(part, declared) if declared else part
    return part.astype(retyped, copy=False) if retyped else part


def numbered_from(part, starts, number):
    """The partition's rows numbered from `starts[number]` on (the first
    partition needs no other's length: `starts` None)."""
    start = 0 if starts is None else starts[number]
    part = part.copy(deep=False)
    part.index = pd.RangeIndex(start, start + len(part))
    return part


def shuffle_joined_part(part, declared, retyped, starts, number):
    """Partition `number` of a join through Dask's shuffle, fixed
    (shuffle_fixed_part) and numbered (numbered_from)."""
    return numbered_from(shuffle_fixed_part(part, declared, retyped), starts, number)


def joined_whole(parts, declared, retyped):
    """The partitions of a join through Dask's shuffle, each fixed
    (shuffle_fixed_part), joined into one as Dask's compute joins them, the
    rows numbered afresh."""
    from dask.dataframe.core import _concat

    fixed = [shuffle_fixed_part(part, declared, retyped) for part in parts]
    return numbered_from(_concat(fixed, ignore_index=True), None, 0)


def _free_name(name, *frames):
    while any(name in frame.columns for frame in frames):
        name += "_"
    return name


def merged_in_order(lhs, rhs, *args, **kwargs):
    """A partition merged with the lookup (Dask's merge_chunk), its rows in
    the order pandas gives for a whole frame: the left rows in order, each
    with its partners in the lookup's order. pandas' inner join, where the
    rows joined number the left rows, puts them back by a shortcut meant
    for one partner a row, which gives another order where a left row has
    several (and so another none): that case is merged again with each
    row's place, and ordered by it."""
    from dask.dataframe.multi import merge_chunk

    out = merge_chunk(lhs, rhs, *args, **kwargs)
    right_on = kwargs.get("right_on")
    if kwargs.get("how") != "inner" or len(out) != len(lhs) or len(out) < 2 or right_on is None or \
            kwargs.get("left_index") or kwargs.get("right_index"):
        return out
    keys = right_on if isinstance(right_on, list) else [right_on]
    if not rhs[keys].duplicated().any():
        return out
    left_place, right_place = _free_name("__qv_left_place", lhs, rhs), _free_name("__qv_right_place", lhs, rhs)
    lhs, rhs = lhs.copy(deep=False), rhs.copy(deep=False)
    lhs[left_place], rhs[right_place] = np.arange(len(lhs)), np.arange(len(rhs))
    placed = merge_chunk(lhs, rhs, *args, **kwargs)
    order = np.lexsort((placed[right_place].to_numpy(), placed[left_place].to_numpy()))
    ordered = out.take(order)
    ordered.index = out.index
    return ordered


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


def contains_as_pandas(part, pattern):
    # pyarrow strings read expressions in another dialect (no look-around,
    # no {,n}): the test runs over the texts as Python's re reads them.
    return part.astype(object).str.contains(pattern, na=False).astype(bool)
