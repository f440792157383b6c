"""A Dask sort's graph grows as Dask's own sort's does: at hundreds of
partitions its tasks stay within 4 times those of Dask's own
`sort_values`, and the peak memory of a compute (whole, and partition by
partition) within 1.5 times, each measured in a fresh process. Never by
time."""
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from patience import patient  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402

ROWS = 20_000

CHILD = """
import json, resource, sys
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

kind, parts, way, rows, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
dask.config.set({"dataframe.convert-string": False})
pdf = pd.DataFrame({"x": np.random.default_rng(89).random(rows), name: np.arange(rows)})
frame = dd.from_pandas(pdf, npartitions=parts)
if kind == "ours":
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    frame = TabshaperC().run_step(frame, Step(StepType.SORT, {StepParam.COLUMN_LIST: ["x"]}, False))
else:
    frame = frame.sort_values("x")
if way == "whole":
    got = frame.compute()
else:
    got = pd.concat(dask.compute(*frame.to_delayed()))
assert len(got) == rows and got["x"].is_monotonic_increasing
print(json.dumps({"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def peaks(parts, name, rows=ROWS):
    """The peak resident memory (MB) of each of four fresh processes: ours
    (the second column named `name`) and Dask's own (on the plain frame),
    computed whole and partition by partition."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    runs = {(kind, way): subprocess.Popen([sys.executable, "-c", CHILD, kind, str(parts), way, str(rows),
                                           name if kind == "ours" else "id"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for kind in ("ours", "own") for way in ("whole", "partitions")}
    found = {}
    for key, run in runs.items():
        out, err = run.communicate(timeout=patient(600))
        assert run.returncode == 0, err
        found[key] = json.loads(out.strip().splitlines()[-1])["peak_mb"]
    return found


@pytest.mark.parametrize("name", ["id", "_partitions"])
@pytest.mark.parametrize("parts", [500, 1000])
def test_peak_memory_stays_near_dask_s_own(parts, name):
    # The graph held a piece for each pair of partitions: at 500 partitions
    # 253,001 tasks and 1,369 MB against Dask's own 366; so did it still
    # for a frame with a column named as the shuffle's own.
    found = peaks(parts, name)
    for way in ("whole", "partitions"):
        ours, own = found[("ours", way)], found[("own", way)]
        assert ours <= 1.5 * own, f"{way}, {parts} partitions: ours {ours:.0f} MB, Dask's own {own:.0f} MB"


def sorted_frame(ts, parts, rows=ROWS, name="id"):
    pdf = pd.DataFrame({"x": np.random.default_rng(89).random(rows), name: np.arange(rows)})
    return pdf, ts.run_step(dd.from_pandas(pdf, npartitions=parts),
                            Step(StepType.SORT, {StepParam.COLUMN_LIST: ["x"]}, False))


@pytest.mark.parametrize("name", ["id", "_partitions"])
@pytest.mark.parametrize("parts", [64, 500, 1000])
def test_tasks_stay_within_four_times_dask_s_own(ts, parts, name):
    import dask

    with dask.config.set({"dataframe.convert-string": False}):
        pdf, ours = sorted_frame(ts, parts, name=name)
        tasks = len(ours.optimize().__dask_graph__())
        plain = pdf.rename(columns={name: "id"})
        own = len(dd.from_pandas(plain, npartitions=parts).sort_values("x").optimize().__dask_graph__())
    assert tasks <= 4 * own, f"{parts} partitions: {tasks} tasks, Dask's own {own}"
