"""Hostile texts for every reader of user text written natively: deep
nesting, long chains and huge inputs. Each runs in a fresh interpreter, so a
crash shows as a signal (a negative return code) instead of ending the run;
each must end in a Python exception or a sound result."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# What a case's snippet may use: `df` (a small frame), `run(step_type,
# **params)` through the step executor, `outcome(value)` to report a result.
PRELUDE = """
import json, sys
import pandas as pd

df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})


def run(step_type, frame=None, **params):
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    step = Step(getattr(StepType, step_type), {StepParam[k]: v for k, v in params.items()})
    return TabshaperC().run_step(df if frame is None else frame, step)


def outcome(value):
    print(json.dumps({"result": value}))


try:
{body}
except Exception as e:
    text = str(e)
    print(json.dumps({"error": type(e).__name__, "message": text[:300] + " ... " + text[-300:]}))
"""


def in_fresh_interpreter(body, home, timeout=600):
    code = PRELUDE.replace("{body}", textwrap.indent(textwrap.dedent(body).strip(), "    "))
    env = dict(os.environ, HOME=str(home))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)
    assert proc.returncode >= 0, f"ended by signal {-proc.returncode}:\n{proc.stderr[-2000:]}"
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


FILTER_ROWS = "outcome(list(run('RUN_FILTER', FILTER_EXPRESSION=text)['a']))"

# (id, snippet, the error it must raise (name, text in its message) or the result)
CASES = [
    # Filter step: parser and evaluation.
    ("filter parentheses", f"text = '(' * 20000 + 'col[a] > 1' + ')' * 20000\n{FILTER_ROWS}",
     ("ValueError", "Filter not understood at position 200: nested too deeply")),
    ("filter invert", f"text = '~' * 50000 + '(col[a]>1)'\n{FILTER_ROWS}",
     ("ValueError", "Filter not understood at position 200: nested too deeply")),
    ("filter not", f"text = 'not ' * 100000 + '(col[a]>1)'\n{FILTER_ROWS}",
     ("ValueError", "Filter not understood at position 800: nested too deeply")),
    ("filter text tests", f"text = 'col[b]' + \".startswith('x')\" * 100000\n{FILTER_ROWS}",
     ("ValueError", "nested too deeply")),
    ("filter blank tests", f"text = 'col[b] == BLANK' + ' == BLANK' * 100000\n{FILTER_ROWS}",
     ("ValueError", "nested too deeply")),
    ("filter nesting just allowed", f"text = '(' * 199 + 'col[a] > 1' + ')' * 199\n{FILTER_ROWS}", [2, 3]),
    ("filter and chain", f"text = '(col[a]>1)' + ' & (col[a]>1)' * 100000\n{FILTER_ROWS}", [2, 3]),
    ("filter mixed chain", f"text = 'col[a] == 1' + ' or col[a] > 5 and not col[a] == 2' * 100000\n{FILTER_ROWS}", [1]),
    ("filter comparison chain", f"text = '0 < col[a]' + ' <= 9' * 100000\n{FILTER_ROWS}", [1, 2, 3]),
    ("filter and chain on dask", """
        import dask.dataframe as dd
        text = '(col[a]>1)' + ' & (col[a]>1)' * 100000
        out = run('RUN_FILTER', frame=dd.from_pandas(df, npartitions=2), FILTER_EXPRESSION=text)
        outcome(list(out.compute()['a']))
     """, [2, 3]),
    ("filter huge open parentheses", f"text = '(' * 10 ** 7\n{FILTER_ROWS}", ("ValueError", "nested too deeply")),
    ("filter huge text", f"text = \"col[b] == '\" + 'x' * 10 ** 7 + \"'\"\n{FILTER_ROWS}", []),
    ("filter huge open text", f"text = \"col[b] == '\" + 'x' * 10 ** 7\n{FILTER_ROWS}",
     ("ValueError", "text without closing quote")),
    ("filter huge column name", f"text = 'col[' + 'x' * 10 ** 7\n{FILTER_ROWS}",
     ("AttributeError", "Formula does not have closing ] for col[")),
    ("filter through the facade", """
        from quorvanecore.pipecore import DataPipelineInternal
        DataPipelineInternal(df=df).filter('(' * 20000 + 'col[a] > 1' + ')' * 20000)
     """, ("SystemError", "nested too deeply")),
]


@pytest.mark.parametrize("snippet,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input(fresh_home, snippet, expected):
    got = in_fresh_interpreter(snippet, fresh_home)
    if isinstance(expected, tuple):
        name, text = expected
        assert got.get("error") == name, got
        assert text in got["message"], got
    else:
        assert got == {"result": expected}
