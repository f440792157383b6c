"""Formulas on Dask frames and pandas frames: the globals formula code runs
with, whole-column code over rows numbered from 0, and the formula column
as each partition computes it."""
import numpy as np
import pandas as pd
from pandas.core.dtypes.cast import find_common_type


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
    handed to it: the clock, read once at the step (NOW and TODAY; None for
    a formula that reads neither, so its name is the same at any time), and
    for CREATE_INDICES the running count of rows before it. `dtype` is the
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
            whole = joined_integers(found, self.start_type(found))
            if whole is not None:
                return whole
            found = [(dtype, missing) for dtype, missing, _, _ in found]
            kept = [dtype for dtype, missing in found if not missing]
            if not kept:
                return find_common_type([dtype for dtype, missing in found])
            dtype = find_common_type(kept)
            if len(kept) < len(found) and isinstance(dtype, np.dtype) and dtype.kind in "iub":
                dtype = find_common_type([dtype, np.dtype("float64")])
            return dtype
        return pd.Series(found).dtype

    def start_type(self, found):
        """The integer type the rule starts from on the whole frame: that of
        the column over no rows of the joined input columns (each the join
        pandas gives the concatenated partitions, int32 and int64 give
        int64), or None where that is no integer type."""
        names = list(dict.fromkeys(name for *_, inputs in found for name in inputs))
        empty = pd.DataFrame({name: pd.Series([], dtype=find_common_type(
            [inputs[name] for *_, inputs in found if name in inputs])) for name in names})
        try:
            return integer_numpy_type(self.values(empty).dtype)
        except Exception:
            return None


def integer_numpy_type(dtype):
    """The numpy integer type of an integer column's dtype (numpy's,
    pandas' nullable, pyarrow's), or None for any other."""
    own = dtype if isinstance(dtype, np.dtype) else getattr(dtype, "numpy_dtype", None)
    if isinstance(own, np.dtype) and own.kind in "iu" and getattr(dtype, "kind", None) in ("i", "u"):
        return own
    return None


def joined_integers(found, start=None):
    """The type of the whole column where every partition's is an integer
    type: the integer rule types a column by its values (the first of the
    column's own type, int64 and uint64 that holds them all), so partitions
    may differ where the whole frame has one type: the first of `start` (the
    type the rule gives the joined input columns), int64 and uint64 that
    holds every partition's values, or without `start` the first of the
    partitions' types (narrowest first); nullable where one is, pyarrow's
    where one is; Python's integers (object) where none does. None where a
    partition's type is no integer type."""
    numpy_types = [integer_numpy_type(dtype) for dtype, *_ in found]
    if not found or any(t is None for t in numpy_types):
        return None
    ranges = [span for _, _, span, _ in found if span is not None]
    if not ranges:
        return None
    low, high = min(lo for lo, _ in ranges), max(hi for _, hi in ranges)
    candidates = [start] if start is not None else sorted(set(numpy_types), key=lambda t: (t.itemsize, t.kind == "u"))
    candidates += [np.dtype("int64"), np.dtype("uint64")]
    fit = next((t for t in candidates if np.iinfo(t).min <= low and high <= np.iinfo(t).max), None)
    if fit is None:
        return np.dtype(object)
    if any(isinstance(dtype, pd.ArrowDtype) for dtype, *_ in found):
        return pd.ArrowDtype(pa_type(fit))
    if any(not isinstance(dtype, np.dtype) or missing for dtype, missing, *_ in found):
        return pd.api.types.pandas_dtype(fit.name.capitalize().replace("Ui", "UI"))
    return fit


def pa_type(numpy_type):
    import pyarrow as pa
    return pa.from_numpy_dtype(numpy_type)


def formula_rows(part, form, places=None):
    values = form.values(part, places)
    if form.dtype == object and integer_numpy_type(values.dtype) is not None and not isinstance(values.dtype, np.dtype):
        # Python's integers, None where missing, as the whole frame's
        # column past 64 bits holds them (astype gives pd.NA).
        return values.astype(object).where(values.notna(), None)
    return values.astype(form.dtype)


def formula_types(part, form, places=None):
    values = form.values(part, places)
    if len(values.index) == 0:
        return pd.Series([], dtype=object)
    if form.fast:
        # The span of an integer column's values, for the whole column's type.
        held = values.dropna() if integer_numpy_type(values.dtype) is not None else values.iloc[:0]
        span = (int(held.min()), int(held.max())) if len(held.index) else None
        inputs = {name: part[name].dtype for name in part.columns}
        return pd.Series([(values.dtype, bool(values.isna().all()), span, inputs)], dtype=object)
    # Per row, pandas types the column by the kinds of values it holds:
    # one value of each kind stands for the partition.
    return pd.Series(list({type(v): v for v in values.tolist()}.values()), dtype=object)


def ones(part):
    return pd.Series(1, index=part.index, dtype="int64")


def integer_partition(first, run, dtype, name, *rest):
    """One partition of an integer formula over a Dask column, given the
    type fixed for the whole column before any value was read: values that
    type cannot hold fail here, where Dask would otherwise go on with a
    column whose type is not the one its partitions hold."""
    out = run(first, *rest)
    if not isinstance(out, pd.Series):
        out = pd.Series(out, index=first.index, name=first.name)
    target = pd.api.types.pandas_dtype(dtype)
    if out.dtype == target:
        return out
    if target == object:
        # Python's integers (or the values themselves), None where missing.
        return out.astype(object).where(out.notna(), None)
    fits = out.dtype != object or all(isinstance(v, int) or v is None for v in out.tolist())
    if fits:
        values = [int(v) for v in out.dropna().tolist()]
        info = np.iinfo(getattr(target, 'numpy_dtype', target))
        fits = all(info.min <= v <= info.max for v in values)
        fits = fits and (not out.hasnans or not isinstance(target, np.dtype))
    if not fits:
        raise OverflowError(
            f'{name} of this Dask column gives values its type {dtype} cannot hold (past 64 bits, or missing '
            f'where that type has no missing value); on Dask the type is fixed before the values are read: '
            f'compute the column with pandas, or turn it to float first')
    return out.astype(target)
