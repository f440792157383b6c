"""Helpers shared by the step executor tests."""
import pandas as pd


def to_dask(df, parts=2):
    import dask.dataframe as dd

    return dd.from_pandas(df, npartitions=parts)


def frame_equal(got, want, **kw):
    """assert_frame_equal after computing lazy frames."""
    if hasattr(got, "compute"):
        got = got.compute()
    if hasattr(got, "to_pandas") and not isinstance(got, pd.DataFrame):
        got = got.to_pandas()
    pd.testing.assert_frame_equal(got, want, **kw)
