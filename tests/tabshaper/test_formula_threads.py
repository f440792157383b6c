"""Formulas checked in many threads at once, as Dask's threads run them."""
import subprocess
import sys
import textwrap

from patience import patient

# Each thread checks formulas (whole-column, per row, with a registered
# function) while the collector runs finalizers of cyclic garbage, which
# hand the GIL to another thread in the middle of building a syntax tree.
CHILD = textwrap.dedent("""
    import gc, sys, threading
    import pandas as pd
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    UDF = "def udf_twice(x):\\n    return len(str(x)) * 2\\n"
    FORMULAS = ["STDEVP(col[n], col[k]) + " * 12 + "1", "MAX(col[n], 3) * 2", "UDF_TWICE(col[k]) + col[n]"]

    class Garbage:
        def __del__(self):
            sum(range(200))

    failures = []

    def work():
        ts = TabshaperC()
        for i in range(30):
            for _ in range(20):
                g = Garbage()
                g.me = g
            step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f",
                                               StepParam.FORMULA_EXPRESSION: FORMULAS[i % 3],
                                               StepParam.UDF_DEF_CODE_LIST: [UDF]}, False)
            try:
                ts.run_step(pd.DataFrame({"n": [1.0, 2.0, 4.0], "k": [3, 5, 8]}), step)
            except Exception as e:
                failures.append(repr(e))
                return

    sys.setswitchinterval(1e-6)
    gc.set_threshold(50)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(failures[:3])
    sys.exit(1 if failures else 0)
""")


def test_formulas_checked_in_many_threads_at_once_all_run():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=patient(300))
    assert done.returncode == 0, done.stdout + done.stderr
