"""Formula translation on long formulas: the text check plus the rewriting
into per-row and whole-column code, the whole-column probe and the Spark
helpers, over formulas of 10 KB, 100 KB and 1 MB made of column references,
quoted texts or function calls, and the registration text of as many bytes
of user-defined function sources. Time per KB should stay flat as the formula
grows. The peer is a plain regular-expression translation of the same
formulas (they hold nothing it gets wrong); outputs are checked equal first,
the ratio is our time / the peer's.

The last column times the formula step itself on a 4-row frame until it
gives up: past a few thousand terms the interpreter's compiler refuses the
expression (RecursionError), which must come after the translation, not
after minutes of it.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_formula_translation.py [KB ...]
"""
import re
import sys
import time

import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

SIZES_KB = [int(a) for a in sys.argv[1:]] or [10, 100, 1024]
PIECES = {
    "column references": "col[Price] + col[Unit Qty] * col[Price] - ",
    "quoted texts": "LEN('several plain words, then more') + LEN(\"a second quoted text\") + ",
    "function calls": "ABS(col[Price]) + ROUND(col[Qty], 2) * SQRT(ABS(col[Qty])) + LOG10(2) + ",
}
FRAME = pd.DataFrame({"Price": [1.5, 2.0, 3.0, 4.0], "Unit Qty": [1, 2, 3, 4], "Qty": [1, 2, 3, 4]})


def formula(piece, kb):
    return (piece * (kb * 1024 // len(piece)))[:-3]  # without the last operator


# ---------------------------------------------------------------- peer

CALL = re.compile(r"(?<![\w.])([A-Z][A-Z0-9._]*)\(")
COLUMN = re.compile(r"col\[([^\]]*)\]")
FORBIDDEN = [((".__", "__.", ")__", "__("), "private"), (("import",), "import"), (("ast.",), "ast"),
             (("lambda",), "lambda"), (("eval(",), "eval"), (("exec(",), "exec")]


def peer_convert(text, use_fast=False, rows=-1):
    checked = CALL.sub(lambda m: "TabshaperC2.qvn_" + m[1].lower() + "(", COLUMN.sub("_col_name_", text))
    for gone in ("'", '"', "\n", "+", " "):
        checked = checked.replace(gone, "")
    for parts, what in FORBIDDEN:
        if any(p in checked for p in parts):
            raise RuntimeError(what)
    target = "df" if use_fast else "_qvn_row"
    code = COLUMN.sub(lambda m: target + "['" + m[1] + "']", text)
    tail = f"_fast('PANDAS', {rows}," if use_fast else "("
    return CALL.sub(lambda m: "TabshaperC2.qvn_" + m[1].lower() + tail, code)


def peer_registration(sources):
    names = [re.match(r"def (\w+)\(", src)[1] for src in sources]
    code = "".join(src + "\n\n" for src in sources)
    if code.find("datetime") > 0:
        code = "from datetime import datetime\n" + code
    return code + "".join(f"__udf_dict['{n}'] = {n}\n" for n in names)


def udf_sources(kb):
    one = "def udf_f{0}(x):\n    return x + {0}\n"
    sources, size = [], 0
    while size < kb * 1024:
        sources.append(one.format(len(sources)))
        size += len(sources[-1])
    return sources


def peer_spark_eval(text):
    index = {}
    return COLUMN.sub(lambda m: "args[%d]" % index.setdefault(m[1], len(index)), text)


def peer_col_args(text):
    return ", ".join(dict.fromkeys(COLUMN.findall(text)))


# ---------------------------------------------------------------- ours

def step(text):
    made = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: text}, False)
    try:
        TabshaperC._step_run_formula(FRAME.copy(), made)
        return "ran"
    except RecursionError:
        return "RecursionError"


OPERATIONS = [
    ("per-row code", lambda f: TabshaperC._convert_to_pandas_function("PANDAS", -1, f), peer_convert),
    ("whole-column code", lambda f: TabshaperC._convert_to_pandas_function("PANDAS", 4, f, True),
     lambda f: peer_convert(f, True, 4)),
    ("Spark eval", TabshaperC._get_spark_eval, peer_spark_eval),
    ("Spark column args", TabshaperC._get_formula_col_args, peer_col_args),
]


def timed(fn, *args):
    best, out = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    print(f"{'formula':18s} {'operation':18s} " + " ".join(f"{kb:>7d} KB" for kb in SIZES_KB)
          + "   (ms per KB; ratio to peer)")
    for kind, piece in PIECES.items():
        texts = {kb: formula(piece, kb) for kb in SIZES_KB}
        for name, ours, peer in OPERATIONS:
            cells = []
            for kb, text in texts.items():
                t_peer, want = timed(peer, text)
                t_ours, got = timed(ours, text)
                assert got == want, (kind, name, kb)
                size = len(text) / 1024
                cells.append(f"{t_ours * 1e3 / size:6.3f} ({t_ours / t_peer:4.1f}x)")
            print(f"{kind:18s} {name:18s} " + " ".join(cells))
        cells = []
        for kb, text in texts.items():
            t, _ = timed(TabshaperC._all_f_has_fast, text)
            cells.append(f"{t * 1e3 / (len(text) / 1024):6.3f}        ")
        print(f"{kind:18s} {'whole-column probe':18s} " + " ".join(cells))
        cells = []
        for kb, text in texts.items():
            start = time.perf_counter()
            outcome = step(text)
            t = time.perf_counter() - start
            cells.append(f"{t:6.2f}s {outcome[:6]:6s}")
        print(f"{kind:18s} {'step (total s)':18s} " + " ".join(cells))
    cells = []
    for kb in SIZES_KB:
        sources = udf_sources(kb)
        t_peer, want = timed(peer_registration, sources)
        t_ours, got = timed(TabshaperC._get_udf_registration_code, sources)
        assert got == want, kb
        cells.append(f"{t_ours * 1e3 / kb:6.3f} ({t_ours / t_peer:4.1f}x)")
    print(f"{'UDF sources':18s} {'registration text':18s} " + " ".join(cells))


if __name__ == "__main__":
    main()
