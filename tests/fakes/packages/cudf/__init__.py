"""Fake of the GPU data-frame package."""
from pandas import to_datetime, to_numeric  # noqa: F401  (the module functions the steps use)

from fakes.gpuframes import frame_classes

calls = []
Series, DataFrame = frame_classes(__name__, calls)
