"""What a builder call given a large dict costs, and what making a step's
value plain costs, each against json.dumps of the same value.

First, the calls a user makes (USER_CALLS): rename_columns with a map of
100,000 or 200,000 names, and rename_column("absent", d) whose new name is
such a dict, on a pipeline over a frame of 10 columns, the step run and
recorded, the cyclic collector on as the process has it; each call on a
pipeline of its own, median of 5. Figures on this machine (seconds, the
call / json.dumps of its dict, ratio), 3b3cb35 and after, taken side by
side:

    call                                      3b3cb35               after
    rename_columns 100,000 texts to texts     0.084 / 0.027  3.0    0.023 / 0.038  0.62
    rename_columns 200,000 texts to ints      0.318 / 0.056  5.7    0.047 / 0.064  0.73
    rename_column 200,000 texts to texts      0.066 / 0.058  1.1    0.020 / 0.057  0.35
    rename_column 200,000 texts to ints       0.063 / 0.054  1.2    0.030 / 0.077  0.39

The same call given the 200,000 names as another kind of dict (same
machine, heavily loaded; "before" as 73b73b4 read them, through their
items(), a tuple a pair, then a dict made of those):

    kind                 before (call / json.dumps)   after
    dict subclass        1.5 - 2.3                    0.049 / 0.085  0.58   (0.93 - 1.05 in r5's loop of 9)
    defaultdict          1.5 - 2.3                    0.053 / 0.084  0.64   (0.86 - 1.00)
    OrderedDict          1.5 - 2.3                    0.164 / 0.132  1.24   (1.16 - 1.42)

A dict subclass whose keys, items, iteration and look-up are dict's is now
copied as a dict is; an OrderedDict (its own order) is read in its order
with its pairs taken from the dict beneath while the two orders agree, into
a dict sized at once. What is left above json.dumps for an OrderedDict is
its own iteration, a hash look-up a key (list(od) alone costs about 0.3 of
json.dumps(od)), and pandas' rename.

What was left of the call after the walk: a name of the step made from a
list of every pair of the map (200,000 tuples, for the collector to count,
twice a call), a look at numpy for each name of the map, and the rename run
twice (once on a stand-in frame, which a rename never fails on). What is
left now is pandas' own rename.

Then the walk alone: a step holding the value sent to a Cloud Worker (a stand-in hub that
only records the request), which makes every parameter plain (the walk of
plain_kept) and checks that a worksheet file reads it back (the walk of
unkept_part), against json.dumps of the value a step holding the value sent to a Cloud Worker (a stand-in hub that
only records the request), which makes every parameter plain (the walk of
plain_kept) and checks that a worksheet file reads it back (the walk of
unkept_part), against json.dumps of the value (numpy numbers through a
`default` that takes their item, as the file would hold them). Values: flat
lists of ints, floats, texts and numpy ints, flat dicts of text keys and
int values beside them (also through rename_columns, whose builder walks
the dict itself, its step not run), many small dicts, a list that
shares one list down 20 levels (json.dumps writes each of its 2**20 paths),
lists nested 32 deep, and a list and a dict that hold themselves twice
(json.dumps refuses them at once). Each case runs in a process of its own,
stopped after a time limit. The walk's figure is the call's less the same
call with a step holding one number (for a value refused, bytes, which is
refused in the same words: what is left is the walk, not the message).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_plain_walk.py [limit seconds] [case...]

Figures on this machine (8 cores, shared with other builds and heavily
loaded when taken, so a few tens of percent either way are noise; seconds,
median of 3; the walk / json.dumps of the same value). "e476d48" as taken
then (before the dict cases were added); "4384221" and "3b3cb35" taken side
by side then (3b3cb35 paused the collector during a walk; it is left alone
now, and the walk's own copies are kept from its lists until the walk ends):

    case                                      e476d48             4384221          3b3cb35
    1,000,000 ints                            0.028 / 0.11        0.080 / 0.29     0.037 / 0.12
    1,000,000 floats                          0.018 / 0.45        0.079 / 1.8      0.051 / 0.87
    1,000,000 texts                           0.035 / 0.073       0.021 / 0.11     0.035 / 0.083
    1,000,000 numpy ints                      0.082 / 0.51        0.27 / 2.1       0.13 / 0.93
    dict of 100,000 text keys                 -                   0.004 / 0.039    0.004 / 0.026
    dict of 200,000 text keys                 -                   0.008 / 0.078    0.013 / 0.049
    dict of 100,000 text keys, rename_columns -                   0.024 / 0.024    0.003 / 0.030
    dict of 200,000 text keys, rename_columns -                   0.11 / 0.068     0.007 / 0.066
    100,000 small dicts                       0.054 / 0.084       0.046 / 0.13     0.075 / 0.12
    one list shared 20 deep                   0.25 / 0.58         0.16 / 0.59      0.34 / 0.58
    nested 32 deep                            0.000008 / 0.000009 0.000009 / 0.000014  0.000007 / 0.000015
    a list holding itself x2                  stopped after 60 s  0.000008 / 0.000008, both refused  0.000011 / 0.000008, both refused
    1,000,000 ints, then itself x2            stopped after 60 s  0.028 / 0.11, both refused         0.017 / 0.11, both refused
    a dict holding itself x2                  stopped after 60 s  0.000028 / 0.000008, both refused  0.000004 / 0.000007, both refused

Now, the collector on (seconds, the walk / json.dumps):

    dict of 200,000 text keys                        0.013 / 0.073
    dict of 200,000 text keys to lists of one int    0.109 / 0.094 (0.158 / 0.096 with them counted)
    the same, update_steps                           0.108 / 0.100
    dict of 200,000 text keys to small dicts         0.168 / 0.134
    the same, update_steps                           0.153 / 0.151
    100,000 small dicts                              0.057 / 0.104
    one list shared 20 deep                          0.441 / 0.408

Every list and dict the walk keeps is now a copy of its own, so a value
that shares one list along many paths (the "shared 20 deep" case: 2**20
paths, as json.dumps writes them) costs a copy a path; small dicts a copy
each. A builder given a dict of text keys and plain values reads it once.

The walk of a value holding itself stops where it first meets itself again,
as json.dumps does; a few microseconds either way are the refusal's own.
"""
import pickle
import subprocess
import sys

LIMIT = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
ONLY = sys.argv[2:]  # case names to run (all when none given)
RUNS = 3

CASE = r"""
import json, pickle, statistics, sys, timeit
import numpy as np
import pandas as pd

from quorvanecore.pipecore import DataPipelineInternal
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.steps import Step, StepParam as P, StepType as T


def value(name):
    if name == "1,000,000 ints":
        return list(range(1_000_000))
    if name == "1,000,000 floats":
        return [i / 7 for i in range(1_000_000)]
    if name == "1,000,000 texts":
        return [f"t{i}" for i in range(1_000_000)]
    if name == "1,000,000 numpy ints":
        return list(np.arange(1_000_000))
    if name.startswith("dict of "):
        n = int(name.split()[2].replace(",", ""))
        if "lists of one int" in name:
            return {f"k{i}": [i] for i in range(n)}
        if "small dicts" in name:
            return {f"k{i}": {"a": i} for i in range(n)}
        return {f"k{i}": i for i in range(n)}
    if name == "100,000 small dicts":
        return [{"a": i, "b": [1.5, "x"]} for i in range(100_000)]
    if name == "one list shared 20 deep":
        v = [1, 2]
        for _ in range(20):
            v = [v, v]
        return v
    if name == "nested 32 deep":
        v = ["x"]
        for _ in range(31):
            v = [v]
        return v
    if name == "a list holding itself x2":
        v = [1]
        v.append(v)
        v.append(v)
        return v
    if name == "1,000,000 ints, then itself x2":
        v = list(range(1_000_000))
        v.append(v)
        v.append(v)
        return v
    if name == "a dict holding itself x2":
        v = {"k": 1}
        v["a"] = v
        v["b"] = v
        return v


class Hub:
    def get_op_result(self, **kw):
        return "sent"


def item(o):
    return o.item()


name = sys.argv[1]
v = value(name)
m = WorksheetManager()
m.callhub = Hub()


pipe = DataPipelineInternal(df=pd.DataFrame({"a": [1]}))
pipe.run_step = lambda step: None


kept = WorksheetManager()
kept.load_df(pd.DataFrame({"a": [1]}))


def walk(v=v):
    if name.endswith("update_steps"):
        # The walk alone: update_steps makes the step's values plain and runs nothing.
        kept.update_steps([Step(T.RENAME_COLUMNS, {P.COLUMNS_DICT: v if isinstance(v, dict) else {"a": "b"}})])
        return "sent"
    if name.endswith("rename_columns"):
        # The builder's own walk of a dict (the step it makes is not run).
        pipe.rename_columns(v if isinstance(v, dict) else {"a": "b"})
        return "sent"
    step = Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "a", P.OLD_VALUE: v, P.NEW_VALUE: 2})
    try:
        m.run_step_list_on_node([step])
        return "sent"
    except (TypeError, ValueError):
        return "refused"


def dumps():
    try:
        json.dumps(v, default=item)
        return "written"
    except ValueError:
        return "refused"


def timed(fn, number=1):
    return statistics.median(timeit.repeat(fn, number=number, repeat=3)) / number


# The call's own cost is taken off: the same step holding one number, or,
# for a value refused, one holding bytes (refused in the same words, the
# step named).
outcome = walk()
base = timed(lambda: walk(1 if outcome == "sent" else b"x"), 1000)
out = {"walk": (max(timed(walk) - base, 0.0), outcome), "json": (timed(dumps), dumps()), "base": base}
pickle.dump(out, sys.stdout.buffer)
"""

# The calls a user makes, the step run, the collector on as the process
# leaves it: each beside json.dumps of the same dict.
USER_CALL = r"""
import collections, gc, json, pickle, statistics, sys, timeit
import pandas as pd

from quorvanecore.pipecore import DataPipelineInternal

name = sys.argv[1]
n = int(name.split()[1].replace(",", ""))
to_ints = "to ints" in name
d = {f"column name {i}": (i if to_ints else f"new name {i}") for i in range(n)}


class Subclass(dict):
    pass


kind = name.split(", ")[1] if ", " in name else "dict"
d = {"dict": dict, "dict subclass": Subclass, "OrderedDict": collections.OrderedDict,
     "defaultdict": lambda pairs: collections.defaultdict(str, pairs)}[kind](d)
frame = pd.DataFrame({f"column name {i}": [i, i + 1] for i in range(0, 40, 4)})
assert gc.isenabled()


def call(p):
    if name.startswith("rename_columns"):
        p.rename_columns(d)
    else:
        p.rename_column("absent", d)


times = []
for _ in range(5):
    p = DataPipelineInternal(df=frame.copy())
    times.append(timeit.timeit(lambda: call(p), number=1))
    assert len(p.sheetkeeper.sheetbook.step_list) == 1 and gc.isenabled()
dumps = statistics.median(timeit.repeat(lambda: json.dumps(d), number=1, repeat=5))
pickle.dump({"call": statistics.median(times), "json": dumps}, sys.stdout.buffer)
"""

USER_CALLS = ["rename_columns 100,000 texts to texts", "rename_columns 200,000 texts to ints",
              "rename_columns 200,000 texts to texts, dict subclass", "rename_columns 200,000 texts to texts, OrderedDict",
              "rename_columns 200,000 texts to texts, defaultdict",
              "rename_column 200,000 texts to texts", "rename_column 200,000 texts to ints"]

CASES = ["1,000,000 ints", "1,000,000 floats", "1,000,000 texts", "1,000,000 numpy ints", "dict of 100,000 text keys",
         "dict of 200,000 text keys", "dict of 100,000 text keys, rename_columns",
         "dict of 200,000 text keys, rename_columns", "dict of 200,000 text keys to lists of one int",
         "dict of 200,000 text keys to lists of one int, update_steps", "dict of 200,000 text keys to small dicts",
         "dict of 200,000 text keys to small dicts, update_steps", "100,000 small dicts",
         "one list shared 20 deep", "nested 32 deep", "a list holding itself x2", "1,000,000 ints, then itself x2",
         "a dict holding itself x2"]


def figure(seconds, outcome):
    text = f"{seconds:.2g}" if seconds < 0.001 else f"{seconds:.3f}"
    return text if outcome in ("sent", "written") else f"{text} ({outcome})"


def measured(script, name):
    """What a case's own process pickled, or None (said) when it failed or
    was stopped."""
    try:
        proc = subprocess.run([sys.executable, "-c", script, name], capture_output=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        print(f"{name:42} stopped after {LIMIT:g} s")
        return None
    if proc.returncode != 0:
        print(f"{name:42} failed: {proc.stderr.decode()[-300:]}")
        return None
    return pickle.loads(proc.stdout)


def main():
    calls = [n for n in ONLY if n in USER_CALLS] if ONLY else USER_CALLS
    if calls:
        print("the call a user makes (pipeline over 10 columns, step run and recorded, collector on) beside "
              "json.dumps of its dict; median of 5, seconds")
    for name in calls:
        got = measured(USER_CALL, name)
        if got:
            print(f"{name:42} call {got['call']:.3f}   json {got['json']:.3f}   ratio {got['call'] / got['json']:.2f}")
    walks = [n for n in ONLY if n not in USER_CALLS] if ONLY else CASES
    if walks:
        print(f"walk: run_step_list_on_node of one step holding the value, less the same call with a number (bytes "
              f"when refused); json: json.dumps of it; median of {RUNS}, seconds")
    for name in walks:
        got = measured(CASE, name)
        if got:
            walk, dumps = got["walk"], got["json"]
            print(f"{name:42} walk {figure(*walk):>18}   json {figure(*dumps):>18}   (the call alone {got['base']:.2g})")


if __name__ == "__main__":
    main()
