"""Hostile texts for every reader of user text written natively: deep
nesting, long chains and huge inputs. Each runs in a fresh interpreter, so a
crash shows as a signal (a negative return code) instead of ending the run;
each must end in a Python exception or a sound result."""
import json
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


# work() in a thread of the given stack size; its error is raised here.
def in_small_thread(work, stack=512 * 1024):
    import threading

    threading.stack_size(stack)
    got = {}

    def run():
        try:
            got["value"] = work()
        except BaseException as e:
            got["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if "error" in got:
        raise got["error"]
    return got["value"]


def nested_listing(depth):
    node = top = {"name": "x"}
    for _ in range(depth):
        node["children"] = [{"name": "x"}]
        node = node["children"][0]
    return top


def depth_of(meta):
    depth = 0
    while meta.children:
        meta, depth = meta.children[0], depth + 1
    return depth


# A saved object whose child is read back through the dictionary reader, as
# the step and worksheet models read theirs: each level is a Python call and
# a native one.
class Record:
    def __init__(self):
        self.child = None

    @staticmethod
    def create_from_dict(d):
        from quorvanecore.basetypes import QvnDeserializer

        record = Record()
        QvnDeserializer.deserialize(record, d, "child", child_class=Record)
        return record


def stored_records(depth):
    top = node = {"child": None}
    for _ in range(depth):
        node["child"] = {"child": None}
        node = node["child"]
    return top


def record_depth(record):
    depth = 0
    while record.child is not None:
        record, depth = record.child, depth + 1
    return depth


# The reader's reports, kept in a list (the name of the exception each
# carries) instead of the user's log.
def reader_reports():
    import logging, types

    logger, kept = logging.getLogger("hostile"), []
    logger.propagate = False

    class Keep(logging.Handler):
        def emit(self, record):
            kept.append(record.exc_info[0].__name__ if record.exc_info else record.getMessage())

    logger.addHandler(Keep())
    fake = types.ModuleType("quorvanecore.basesettings")
    fake.log_manager_glbl = types.SimpleNamespace(get_logger=lambda: logger)
    sys.modules["quorvanecore.basesettings"] = fake
    return kept


# A listing read by a subclass whose own from_dict hands each node to the
# base class's reader, which asks the subclass for each child.
def subclass_listing():
    from quorvanecore.wiredefs import ObjectStorageMeta

    class Listing(ObjectStorageMeta):
        @classmethod
        def from_dict(cls, d):
            return super().from_dict(d)

    return Listing


try:
{body}
except Exception as e:
    text = str(e)
    print(json.dumps({"error": type(e).__name__, "message": text[:300] + " ... " + text[-300:]}))
"""


def in_fresh_interpreter(run_py, body):
    code = PRELUDE.replace("{body}", textwrap.indent(textwrap.dedent(body).strip(), "    "))
    proc = run_py(code, check=False, timeout=600)
    assert proc.returncode >= 0, f"ended by signal {-proc.returncode}:\n{proc.stderr[-2000:]}"
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


FILTER_ROWS = "outcome(list(run('RUN_FILTER', FILTER_EXPRESSION=text)['a']))"
FORMULA_VALUES = "outcome(list(run('RUN_FORMULA', NEW_COLUMN_NAME='n', FORMULA_EXPRESSION=text)['n']))"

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
    # Formula step: the code's tree check, the native rows, the preview.
    ("formula parentheses", f"text = '(' * 20000 + 'col[a]' + ')' * 20000\n{FORMULA_VALUES}",
     ("SyntaxError", "too many nested parentheses")),
    ("formula sum chain", f"text = 'col[a]' + ' + 1' * 100000\n{FORMULA_VALUES}", ("RecursionError", "")),
    ("formula signs", f"text = '-' * 100000 + 'col[a]'\n{FORMULA_VALUES}", ("MemoryError", "")),
    ("formula nested calls", f"text = 'ABS(' * 5000 + 'col[a]' + ')' * 5000\n{FORMULA_VALUES}",
     ("SyntaxError", "too many nested parentheses")),
    ("formula deepest sum per column", f"text = 'col[a]' + ' + 1' * 2950\n{FORMULA_VALUES}", [2951, 2952, 2953]),
    ("formula deepest sum per row", f"text = 'ISTEXT(col[a]) + col[a]' + ' + 1' * 2950\n{FORMULA_VALUES}",
     [2951, 2952, 2953]),
    ("formula deepest signs per row", f"text = 'ISTEXT(' + '-' * 2950 + 'col[a])'\n{FORMULA_VALUES}",
     [False, False, False]),
    ("formula deepest sum per row in a small thread", f"""
        import threading
        text = 'ISTEXT(col[a]) + col[a]' + ' + 1' * 2950
        threading.stack_size(1024 * 1024)
        got = {{}}

        def work():
            try:
                got['values'] = list(run('RUN_FORMULA', NEW_COLUMN_NAME='n', FORMULA_EXPRESSION=text)['n'])
            except Exception as e:
                got['error'] = e

        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        if 'error' in got:
            raise got['error']
        outcome(got['values'])
     """, [2951, 2952, 2953]),
    ("formula deepest sum per row on dask", """
        import dask.dataframe as dd
        text = 'ISTEXT(col[a]) + col[a]' + ' + 1' * 2950
        out = run('RUN_FORMULA', frame=dd.from_pandas(df, npartitions=2), NEW_COLUMN_NAME='n', FORMULA_EXPRESSION=text)
        outcome(list(out['n'].compute()))
     """, [2951, 2952, 2953]),
    ("formula preview", """
        from quorvanecore.tabshaper import TabshaperC
        outcome(int(TabshaperC.instant_eval('ISTEXT(col[a]) + col[a]' + ' + 1' * 2950, df, 1, [])))
     """, 2952),
    # Data-prep command text.
    ("data-prep many lines", """
        from quorvanecore.sheetkeeper import WorksheetManager
        steps, warnings = WorksheetManager.process_dp_commands('Filter(col[a] > 1)\\n' * 200000 + 'x')
        outcome([len(steps), warnings])
     """, [200000, "Could not process line 200001: x\n"]),
    ("data-prep continuation lines", """
        from quorvanecore.sheetkeeper import WorksheetManager
        steps, warnings = WorksheetManager.process_dp_commands('col[a] = 1\\n' + ' + 1\\n' * 10 ** 6)
        outcome([len(steps), len(steps[0].step_params[list(steps[0].step_params)[1]])])
     """, [1, 1 + 3 * 10 ** 6]),
    ("data-prep huge lines", """
        from quorvanecore.sheetkeeper import WorksheetManager
        text = 'Update(col[a] ' + ' to ' * 10 ** 6 + ')\\nReorder_Columns(' + '(' * 10 ** 6 + ')\\n' + 'Filter(' * 10 ** 6
        steps, warnings = WorksheetManager.process_dp_commands(text)
        outcome([len(steps), len(warnings)])
     """, [2, len("Reordering of columns as the below will be ignored:\n") + 10 ** 6 + 1]),
    # Message footer: nesting inside the footer's JSON, huge bodies.
    ("footer nested list", """
        from quorvanecore.socketframes import APIFooter
        APIFooter.locate('body<)(>' + '[' * 49990 + '<)(>')
     """, ("RecursionError", "maximum recursion depth exceeded")),
    ("footer nested list in bytes", """
        from quorvanecore.socketframes import APIFooter
        APIFooter.locate(b'body<)(>' + b'[' * 49990 + b'<)(>')
     """, ("RecursionError", "maximum recursion depth exceeded")),
    ("footer huge body", """
        from quorvanecore.socketframes import APIFooter
        outcome(APIFooter.locate(b'<' * 10 ** 8 + b'<)(>{}<)(>'))
     """, [{}, 10 ** 8]),
    ("footer huge body without opening tag", """
        from quorvanecore.socketframes import APIFooter
        APIFooter.locate('<' * 10 ** 8 + '<)(>')
     """, ("SystemError", "Found the end tag but not the opening tag")),
    ("footer written for nested values", """
        from quorvanecore.socketframes import APIFooter
        value = []
        for _ in range(100000):
            value = [value]
        APIFooter.generate({'a': value})
     """, ("RecursionError", "maximum recursion depth exceeded")),
    # Records read natively from nested dictionaries (a worker's listing).
    ("listing nested records", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        node = top = {'name': 'x'}
        for _ in range(100000):
            node['children'] = [{'name': 'x'}]
            node = node['children'][0]
        ObjectStorageMeta.from_dict(top)
     """, ("RecursionError", "maximum recursion depth exceeded")),
    ("listing nested records just allowed", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        node = top = {'name': 'x'}
        for _ in range(900):
            node['children'] = [{'name': 'x'}]
            node = node['children'][0]
        meta, depth = ObjectStorageMeta.from_dict(top), 0
        while meta.children:
            meta, depth = meta.children[0], depth + 1
        outcome(depth)
     """, 900),
    # The same readers in a thread with a small stack: a fixed depth, not
    # the thread's stack, decides where nesting stops.
    ("listing nested records in a small thread", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        top = nested_listing(100000)
        in_small_thread(lambda: ObjectStorageMeta.from_dict(top))
     """, ("RecursionError", "maximum recursion depth exceeded")),
    ("listing nested records just allowed in a small thread", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        top = nested_listing(900)
        outcome(in_small_thread(lambda: depth_of(ObjectStorageMeta.from_dict(top))))
     """, 900),
    ("listing nested records written back in a small thread", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        top = nested_listing(900)
        back = in_small_thread(lambda: ObjectStorageMeta.from_dict(top).to_dict())
        outcome(depth_of(ObjectStorageMeta.from_dict(back)))
     """, 900),
    ("listing built too deep written back in a small thread", """
        from quorvanecore.wiredefs import ObjectStorageMeta
        top = node = ObjectStorageMeta(name="x")
        for _ in range(100000):
            node.children = [ObjectStorageMeta(name="x")]
            node = node.children[0]
        in_small_thread(top.to_dict)
     """, ("RecursionError", "maximum recursion depth exceeded")),
    ("listing read by a subclass's own reader in a small thread", """
        from quorvanecore.wiredefs import ObjectStorageMeta

        class Listing(ObjectStorageMeta):
            @classmethod
            def from_dict(cls, d):
                return super().from_dict(d)

        top = nested_listing(100000)
        in_small_thread(lambda: Listing.from_dict(top))
     """, ("RecursionError", "maximum recursion depth exceeded")),
    # Native calls nested through Python calls nest as deep as the
    # interpreter allows, down to a reserve of the thread's stack.
    ("stored records read whole as deep as pure Python reads them", """
        reports = reader_reports()
        outcome([record_depth(Record.create_from_dict(stored_records(300))), reports])
     """, [300, []]),
    ("stored records too deep stop at one reported RecursionError", """
        reports = reader_reports()
        depth = record_depth(Record.create_from_dict(stored_records(1000)))
        outcome([300 <= depth < 1000, reports])
     """, [True, ["RecursionError"]]),
    # A recursion limit raised far above the default: from 3.12 the count of
    # C-level calls, which has a fixed limit of its own, runs out first.
    ("stored records too deep under a raised recursion limit stop at one reported RecursionError", """
        sys.setrecursionlimit(100000)
        reports = reader_reports()
        depth = record_depth(Record.create_from_dict(stored_records(20000)))
        outcome([300 <= depth < 20000, reports])
     """, [True, ["RecursionError"]]),
    *[(f"stored records {depth} deep in a {stack // 1024} KB thread", f"""
        reports = reader_reports()
        top = stored_records({depth})
        depth = in_small_thread(lambda: record_depth(Record.create_from_dict(top)), stack={stack})
        outcome([depth < {depth}, reports])
       """, [True, ["RecursionError"]]) for depth in (1000, 10 ** 6) for stack in (256 * 1024, 512 * 1024)],
    ("stored records too deep in a small thread reported to the real log", """
        top = stored_records(10 ** 6)
        outcome(in_small_thread(lambda: record_depth(Record.create_from_dict(top))) < 10 ** 6)
     """, True),
    ("listing read by a subclass's own reader as deep as pure Python reads it", """
        outcome(depth_of(subclass_listing().from_dict(nested_listing(300))))
     """, 300),
    *[(f"listing {depth} deep read by a subclass's own reader in a {stack // 1024} KB thread", f"""
        top = nested_listing({depth})
        in_small_thread(lambda: subclass_listing().from_dict(top), stack={stack})
       """, ("RecursionError", "maximum recursion depth exceeded"))
      for depth in (1000, 10 ** 6) for stack in (256 * 1024, 512 * 1024)],
    ("filter through the facade", """
        from quorvanecore.pipecore import DataPipelineInternal
        DataPipelineInternal(df=df).filter('(' * 20000 + 'col[a] > 1' + ')' * 20000)
     """, ("SystemError", "nested too deeply")),
]


@pytest.mark.parametrize("snippet,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input(run_py, snippet, expected):
    got = in_fresh_interpreter(run_py, snippet)
    if isinstance(expected, tuple):
        name, text = expected
        assert got.get("error") == name, got
        assert text in got["message"], got
    else:
        assert got == {"result": expected}
