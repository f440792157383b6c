"""The frame classes both fake GPU frame packages share: pandas frames whose
classes carry the fake package's name (the engine is told by that name), plus
the calls the steps make of them."""
import pandas as pd


def frame_classes(module, calls):
    """(Series, DataFrame) named as classes of `module`; one_hot_encoding calls
    are recorded in `calls`."""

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

    for cls in (Series, DataFrame):
        cls.__module__, cls.__qualname__ = module, cls.__name__
    return Series, DataFrame
