"""Whole-column text forms of tabshaper2 against the expressions they stand
for, on 1,000,000 rows of mostly ASCII text with some non-ASCII words and 1%
missing cells.

For every form with native loops it times, on the same texts:
- ours on an object column and pandas' `.str` on that column;
- ours on a `string[pyarrow]` column and pandas' `.str` on it;
- pyarrow.compute on the Arrow array (the nearest kernel, or kernels, for it).
Our results are checked first: on the object column equal to pandas' (values,
dtype, index, name); on the Arrow column equal to the pandas expression on
the same texts held as Python text (the interpreter's rules), in the column's
own dtype. Where pyarrow's own rules give other values, the row says so.

Targets: object column, measures 10x and transforms 3x pandas, UPPER and
LOWER within 1.3x of the floor; Arrow column,
within 1.5x of pandas' `.str` (ratio >= 0.67), faster where pyarrow.compute has
no single kernel. The floor of a transform on an object column is making one
Python text per row; it is timed on its own.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper2_text.py [rows] [--repeated] [--only=NAME,...]

By default nearly every cell is a text of its own; `--repeated` draws the
cells from a few hundred texts.
"""
import sys
import timeit

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from quorvanecore.tabshaper2 import TabshaperC2 as C

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
REPEATED = "--repeated" in sys.argv
ONLY = next((a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--only=")), None)
ROWS = int(ARGS[0]) if ARGS else 1_000_000
rng = np.random.default_rng(11)

ASCII = ["alpha", "Beta", "gamma ray", "DELTA", "epsilon-7", "x", "", "zeta 42", "Hello World", "note",
         "sigma", "-12", "+7", "Ledger", "north", "apple pie", "queue", "Delta", "olive", "item"]
OTHER = ["Ärger", "über", "straße", "Ωmega", "naïve", "café au lait", "日本語", "Ελλάδα", "𝔘nicode", "İzmir"]
# Mostly ASCII: one cell in five holds a non-ASCII word.
picks = rng.integers(0, len(ASCII), size=(ROWS, 2))
other = rng.integers(0, len(OTHER), size=ROWS)
with_other = rng.random(ROWS) < 0.2
if REPEATED:
    texts = [f"{ASCII[a]} {OTHER[o] if w else ASCII[b]}" for (a, b), o, w in zip(picks, other, with_other)]
else:
    texts = [f"{ASCII[a]} {i} {OTHER[o] if w else ASCII[b]}" for i, ((a, b), o, w) in
             enumerate(zip(picks, other, with_other))]
values = np.array(texts, dtype=object)
values[rng.random(ROWS) < 0.01] = None
obj = pd.Series(values, name="text")
arrow = obj.astype("string[pyarrow]")
arr = arrow.array._pa_array
py_text = obj.astype("string[python]")  # the texts under the interpreter's rules


def pc_find_from(a, sub, start):
    found = pc.find_substring(pc.utf8_slice_codeunits(a, start), sub)
    return pc.if_else(pc.less(found, 0), found, pc.add(found, start))


def pc_zfill(a, width):
    fn = getattr(pc, "utf8_zero_fill", None)
    return fn(a, width) if fn else None


# name, kind ("m" measure, "t" transform), ours(col), pandas expression(col),
# pyarrow.compute expression(arr), whether pyarrow has a single kernel for it.
CASES = [
    ("LEN", "m", lambda c: C.qvn_len_fast("PANDAS", ROWS, c), lambda c: c.str.len(), pc.utf8_length, True),
    ("LEFT", "t", lambda c: C.qvn_left_fast("PANDAS", ROWS, c, 4), lambda c: c.str[:4],
     lambda a: pc.utf8_slice_codeunits(a, 0, 4), True),
    ("MID", "t", lambda c: C.qvn_mid_fast("PANDAS", ROWS, c, 3, 5), lambda c: c.str[2:7],
     lambda a: pc.utf8_slice_codeunits(a, 2, 7), False),
    ("SLICE", "t", lambda c: C.qvn_slice_fast("PANDAS", ROWS, c, 1, -1, None), lambda c: c.str.slice(1, -1, None),
     lambda a: pc.utf8_slice_codeunits(a, 1, -1), True),
    ("FIND", "m", lambda c: C.qvn_find_fast("PANDAS", ROWS, "a", c), lambda c: c.str.find("a", 0) + 1,
     lambda a: pc.add(pc.find_substring(a, "a"), 1), True),
    ("FIND2", "m", lambda c: C.qvn_find2_fast("PANDAS", ROWS, "e", c, 1), lambda c: c.str.find("e", 1, None),
     lambda a: pc_find_from(a, "e", 1), False),
    ("SEARCH", "m", lambda c: C.qvn_search_fast("PANDAS", ROWS, "e", c),
     lambda c: c.str.upper().str.find("E", 0) + 1, lambda a: pc.add(pc.find_substring(pc.utf8_upper(a), "E"), 1),
     False),
    ("STARTSWITH", "m", lambda c: C.qvn_startswith_fast("PANDAS", ROWS, c, "al"), lambda c: c.str.startswith("al"),
     lambda a: pc.starts_with(a, "al"), True),
    ("ENDSWITH", "m", lambda c: C.qvn_endswith_fast("PANDAS", ROWS, c, "ße"), lambda c: c.str.endswith("ße"),
     lambda a: pc.ends_with(a, "ße"), True),
    ("CONTAINS", "m", lambda c: C.qvn_contains_fast("PANDAS", ROWS, c, "ta"),
     lambda c: c.str.contains("ta", regex=False), lambda a: pc.match_substring(a, "ta"), True),
    ("COUNTT", "m", lambda c: C.qvn_countt_fast("PANDAS", ROWS, c, "a"), lambda c: c.str.count("a"),
     lambda a: pc.count_substring(a, "a"), True),
    ("UPPER", "t", lambda c: C.qvn_upper_fast("PANDAS", ROWS, c), lambda c: c.str.upper(), pc.utf8_upper, True),
    ("LOWER", "t", lambda c: C.qvn_lower_fast("PANDAS", ROWS, c), lambda c: c.str.lower(), pc.utf8_lower, True),
    ("PROPER", "t", lambda c: C.qvn_proper_fast("PANDAS", ROWS, c), lambda c: c.str.capitalize(),
     pc.utf8_capitalize, True),
    ("ISALPHA", "m", lambda c: C.qvn_isalpha_fast("PANDAS", ROWS, c), lambda c: c.str.isalpha(), pc.utf8_is_alpha,
     True),
    ("RJUST", "t", lambda c: C.qvn_rjust_fast("PANDAS", ROWS, c, 16, "*"), lambda c: c.str.rjust(16, "*"),
     lambda a: pc.utf8_lpad(a, 16, "*"), False),
    ("PAD both", "t", lambda c: C.qvn_pad_fast("PANDAS", ROWS, c, 16, "both", "·"),
     lambda c: c.str.pad(16, "both", "·"), lambda a: pc.utf8_center(a, 16, "·"), False),
    ("ZFILL", "t", lambda c: C.qvn_zfill_fast("PANDAS", ROWS, c, 14), lambda c: c.str.zfill(14),
     lambda a: pc_zfill(a, 14), False),
    ("REPLACE2", "t", lambda c: C.qvn_replace2_fast("PANDAS", ROWS, c, "a", "€", 1),
     lambda c: c.str.replace("a", "€", n=1, regex=False),
     lambda a: pc.replace_substring(a, "a", "€", max_replacements=1), True),
    ("REPT", "t", lambda c: C.qvn_rept_fast("PANDAS", ROWS, c, 2), lambda c: c.str.repeat(2),
     lambda a: pc.binary_repeat(a, 2), True),
    ("CONCAT", "t", lambda c: C.qvn_concat_fast("PANDAS", ROWS, c, "-", c),
     lambda c: np.add(np.add(c.copy().astype(str), "-"), c.astype(str)),
     lambda a: pc.binary_join_element_wise(a, pa.scalar("-", a.type), a, pa.scalar("", a.type)), False),
]


# Transforms whose object-column form is held to the floor itself.
FLOOR_BOUND = {"UPPER": 1.3, "LOWER": 1.3}


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def python_rules(expr, col):
    """The expression on the texts as Python text, given back in col's dtype."""
    r = expr(py_text)
    return r.astype(col.dtype) if r.dtype == "string" else r


def floor():
    """Making one Python text per row from the Arrow cells (decoded, allocated)."""
    return best(lambda: arr.to_numpy(zero_copy_only=False))


def main():
    kind = "repeated" if REPEATED else "distinct"
    print(f"{ROWS} rows, {kind} texts: {int(obj.isna().sum())} missing, {obj.nunique()} distinct")
    t_floor = floor()
    print(f"floor, one Python text per row: {t_floor:.3f} s")
    head = (f"{'formula':<11}{'obj ours':>9}{'obj pd':>8}{'x':>6}   {'arw ours':>9}{'arw pd':>8}{'x':>6}"
            f"{'pc':>8}{'x':>6}  pyarrow's values")
    print(head)
    missed = []
    for name, kind_, ours, theirs, pc_expr, single in CASES:
        if ONLY and name not in ONLY:
            continue
        pd.testing.assert_series_equal(ours(obj), theirs(obj))
        arrow_ours = ours(arrow)
        if name != "CONCAT":  # a missing cell's text is pandas' own for a string column
            pd.testing.assert_series_equal(arrow_ours, python_rules(theirs, arrow))
        same = arrow_ours.tolist() == theirs(arrow).tolist() if name != "CONCAT" else None
        t_obj, t_obj_pd = best(lambda: ours(obj)), best(lambda: theirs(obj))
        t_arw, t_arw_pd = best(lambda: ours(arrow)), best(lambda: theirs(arrow))
        t_pc = best(lambda: pc_expr(arr)) if pc_expr(arr) is not None else float("nan")
        r_obj, r_arw, r_pc = t_obj_pd / t_obj, t_arw_pd / t_arw, t_pc / t_arw
        note = "" if same is None else "same" if same else "differ"
        print(f"{name:<11}{t_obj:>9.3f}{t_obj_pd:>8.3f}{r_obj:>5.1f}x   {t_arw:>9.3f}{t_arw_pd:>8.3f}{r_arw:>5.2f}x"
              f"{t_pc:>8.3f}{r_pc:>5.2f}x  {note}")
        if name in FLOOR_BOUND:
            to_floor = t_obj / t_floor
            print(f"{'':<11}object column / floor {to_floor:.2f}x (target {FLOOR_BOUND[name]}x)")
            if to_floor > FLOOR_BOUND[name]:
                missed.append(f"{name} object {to_floor:.2f}x the floor")
        if r_obj < (10 if kind_ == "m" else 3):
            missed.append(f"{name} object {r_obj:.1f}x")
        if r_arw < 1 / 1.5 or (not single and r_arw < 1):
            missed.append(f"{name} arrow {r_arw:.2f}x")
    if missed:
        print("below the target:", "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
