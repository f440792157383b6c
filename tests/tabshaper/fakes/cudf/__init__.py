"""Test-only stand-in for the GPU data-frame package: pandas frames whose
class carries this module's name, plus the calls the steps make of it."""
import pandas as pd

from pandas import to_datetime, to_numeric  # noqa: F401  (the module functions the steps use)

calls = []


class Series(pd.Series):
    @property
    def _constructor(self):
        return Series

    @property
    def _constructor_expanddim(self):
        return DataFrame

    def unique(self):
        return Series(pd.unique(self.to_numpy()))

    def to_pandas(self):
        return pd.Series(self.to_numpy())


class DataFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return DataFrame

    @property
    def _constructor_sliced(self):
        return Series

    def one_hot_encoding(self, column, prefix, cats):
        calls.append(("one_hot_encoding", column, prefix, list(cats)))
        out = self.copy()
        for cat in cats:
            out[f"{prefix}_{cat}"] = (self[column] == cat).astype("int8")
        return out
