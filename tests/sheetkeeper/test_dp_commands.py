import pytest

TOO_MANY = '  Too many " characters. Max 4 is supported\n'


def parse(sk, text):
    steps, warnings = sk.WorksheetManager.process_dp_commands(text)
    return [(s.step_type.value, {k.value: v for k, v in s.step_params.items()}, s.run_on_node) for s in steps], warnings


# one logical line (as line 1) -> (steps, warning text)
LINES = [
    ("Rename_Column(col[Price], col[Unit Price])",
     [("RENAME_COLUMN", {"FROM_COLUMN_NAME": "Price", "TO_COLUMN_NAME": "Unit Price"})], ""),
    ("col[Total] = col[Unit Price] * col[Qty]",
     [("RUN_FORMULA", {"NEW_COLUMN_NAME": "Total", "FORMULA_EXPRESSION": "col[Unit Price] * col[Qty]"})], ""),
    ("Filter(col[Qty] > 10)", [("RUN_FILTER", {"FILTER_EXPRESSION": "col[Qty] > 10"})], ""),
    ('Update(col[City] "NY" to "New York")',
     [("UPDATE_VALUES", {"COLUMN_NAME": "City", "OLD_VALUE": "NY", "NEW_VALUE": "New York"})], ""),
    ("Update(col[Qty] 0 to 1)", [("UPDATE_VALUES", {"COLUMN_NAME": "Qty", "OLD_VALUE": "0", "NEW_VALUE": "1"})], ""),
    ('Update(col[Note] "a" to "b" "c")', [],
     'Could not process no 1: Update(col[Note] "a" to "b" "c")\n' + TOO_MANY),
    ("Drop_Column(col[Temp])", [("DELETE_COLUMNS", {"COLUMN_LIST": ["Temp"]})], ""),
    ("Hide_Column(col[Id])", [("DELETE_COLUMNS", {"COLUMN_LIST": ["Id"]})],
     "Deleting hidden column 'Id'. Remove this step if column is needed.\n"),
    ("Reorder_Columns(col[B], col[A])", [], "Reordering of columns as the below will be ignored:\ncol[B], col[A]\n"),
    ("Sort(col[A])", [], "Could not process line 1: Sort(col[A])\n"),
    ("# computed by hand", [], ""),
    ("Input_Columns(col[A], col[B])", [], ""),
    ("", [], ""),
    ("   \t ", [], ""),
    # edge cases: case-sensitive words, prefix tests, removals of every occurrence
    ("rename_column(col[A], col[B])", [], "Could not process line 1: rename_column(col[A], col[B])\n"),
    ("Filtered(col[A] > 1)", [("RUN_FILTER", {"FILTER_EXPRESSION": "Filtered(col[A] > 1"})], ""),
    ("Filter(Filter(x))", [("RUN_FILTER", {"FILTER_EXPRESSION": "x)"})], ""),
    ("Updated(col[A] 1 to 2)", [("UPDATE_VALUES", {"COLUMN_NAME": "A", "OLD_VALUE": "1", "NEW_VALUE": "2"})], ""),
    ("Reorder_Columns(col[a)b], col[c])", [], "Reordering of columns as the below will be ignored:\ncol[ab], col[c]\n"),
    ('Update(col[T] "from A to B" to "C")',
     [("UPDATE_VALUES", {"COLUMN_NAME": "T", "OLD_VALUE": "from A to B", "NEW_VALUE": "C"})], ""),
    ('Update(col[T] " x y " to " z ")',
     [("UPDATE_VALUES", {"COLUMN_NAME": "T", "OLD_VALUE": " x y ", "NEW_VALUE": " z "})], ""),
    # one quote: " to " searched from the last character (-1), so none is
    # found and the new value is cut from position 3
    ('Update(col[T] "a to b)',
     [("UPDATE_VALUES", {"COLUMN_NAME": "T", "OLD_VALUE": "a to b", "NEW_VALUE": "ate(col[T] a to b"})], ""),
    ("col[X] col[Y]", [("RUN_FORMULA", {"NEW_COLUMN_NAME": "X", "FORMULA_EXPRESSION": "col[X] col[Y]"})], ""),
    ("col[X] = a = b", [("RUN_FORMULA", {"NEW_COLUMN_NAME": "X", "FORMULA_EXPRESSION": "a = b"})], ""),
    ("Rename_Column(col[Price])",
     [("RENAME_COLUMN", {"FROM_COLUMN_NAME": "Price", "TO_COLUMN_NAME": "ame_Column(col[Price"})], ""),
    ("Rename_Column(no refs)",
     [("RENAME_COLUMN", {"FROM_COLUMN_NAME": "ame_Column(no refs", "TO_COLUMN_NAME": "ame_Column(no refs"})], ""),
    ("Update(col[A])", [("UPDATE_VALUES", {"COLUMN_NAME": "A", "OLD_VALUE": "", "NEW_VALUE": "ate(col[A]"})], ""),
    ("Drop_Column(col[Straße])", [("DELETE_COLUMNS", {"COLUMN_LIST": ["Straße"]})], ""),
    ("Filter", [("RUN_FILTER", {"FILTER_EXPRESSION": "Filte"})], ""),
]


@pytest.mark.parametrize("line, steps, warnings", LINES, ids=range(len(LINES)))
def test_lines(sk, line, steps, warnings):
    got_steps, got_warnings = parse(sk, line)
    assert got_steps == [(t, p, None) for t, p in steps]
    assert got_warnings == warnings


def test_search_and_cut_match_python_slicing(sk):
    """The rules are Python's find and slicing: checked against them on a
    rename line without a second reference."""
    line = "Rename_Column(col[Price])"
    fb = line.find("col[") + 4
    fe = line.find("]", fb)
    tb = line.find("col[", fe) + 4
    te = line.find("]", tb)
    steps, _ = parse(sk, line)
    assert steps[0][1] == {"FROM_COLUMN_NAME": line[fb:fe], "TO_COLUMN_NAME": line[tb:te]}
    assert tb == 3


def test_continuation_lines(sk):
    text = 'col[Size] = IF(col[Qty] > 10,\n    "big", "small")'
    steps, warnings = parse(sk, text)
    assert steps == [("RUN_FORMULA", {"NEW_COLUMN_NAME": "Size",
                                      "FORMULA_EXPRESSION": 'IF(col[Qty] > 10,"big", "small")'}, None)]
    assert warnings == ""


@pytest.mark.parametrize("text, warnings, n_steps", [
    # an indented line after a comment belongs to the comment
    ("# note\n\tSort(x)\nDrop_Column(col[A])", "", 1),
    # an indented first line is a line of its own
    ("  Sort(x)", "Could not process line 1: Sort(x)\n", 0),
    # only space and tab continue a line
    ("Drop_Column(col[A])\n\x0cSort(x)", "Could not process line 3: Sort(x)\n", 1),
    # logical line numbers: physical line 5 is line 4 after one continuation
    ("# a\n# b\ncol[X] = 1 +\n  2\nSort(x)", "Could not process line 4: Sort(x)\n", 1),
    # an all-blank continuation changes nothing
    ("Drop_Column(col[A])\n   \nSort(x)", "Could not process line 2: Sort(x)\n", 1),
    # every line boundary of the text splits, "\r\n" being one
    ("Sort(a)\r\nSort(b)\rSort(c)\x1eSort(d)\u2028Sort(e)\x85Sort(f)",
     "".join(f"Could not process line {i}: Sort({c})\n" for i, c in enumerate("abcdef", 1)), 0),
])
def test_line_structure(sk, text, warnings, n_steps):
    steps, got = parse(sk, text)
    assert got == warnings and len(steps) == n_steps


def test_blank_text_and_order(sk):
    assert parse(sk, "") == ([], "")
    assert parse(sk, "\n\n# x\n") == ([], "")
    steps, warnings = parse(sk, "Drop_Column(col[A])\nSort(x)\n# c\nHide_Column(col[B])\nFilter(y)")
    assert [s[0] for s in steps] == ["DELETE_COLUMNS", "DELETE_COLUMNS", "RUN_FILTER"]
    assert warnings == ("Could not process line 2: Sort(x)\n"
                        "Deleting hidden column 'B'. Remove this step if column is needed.\n")


def test_missing_text_fails(sk):
    with pytest.raises(AttributeError):
        sk.WorksheetManager.process_dp_commands(None)


# Run in a fresh interpreter: a value read as text without a check ends the
# process. The text subclass's own splitlines gives bytes; the command text is
# what it holds.
WRONG_KINDS = """
import json
from quorvanecore.sheetkeeper import WorksheetManager


class Lines(str):
    def splitlines(self, *a, **k):
        return [b"Hide_Column(col[a])", bytearray(b"x")]


for value in [b"Hide_Column(col[a])", bytearray(b"Hide_Column(col[a])\\nFilter(x)"), 7, ["Filter(x)"],
              Lines("Hide_Column(col[b])\\nSort(x)")]:
    try:
        steps, warnings = WorksheetManager.process_dp_commands(value)
        got = [[s.step_type.value for s in steps], warnings]
    except TypeError as e:
        got = str(e)
    print(json.dumps(got), flush=True)
"""


def test_command_text_of_the_wrong_kind(run_py):
    import json

    proc = run_py(WRONG_KINDS, check=False)
    assert proc.returncode == 0, f"ended with {proc.returncode}:\n{proc.stderr[-2000:]}"
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [
        "Argument 'dp_content' has incorrect type (expected str, got bytes)",
        "Argument 'dp_content' has incorrect type (expected str, got bytearray)",
        "Argument 'dp_content' has incorrect type (expected str, got int)",
        "Argument 'dp_content' has incorrect type (expected str, got list)",
        [["DELETE_COLUMNS"], "Deleting hidden column 'b'. Remove this step if column is needed.\n"
                             "Could not process line 2: Sort(x)\n"],
    ]


def test_steps_run_on_a_frame(sk, make_step):
    """Parsed steps are ordinary steps that the manager can run."""
    import pandas as pd

    m = sk.WorksheetManager()
    m.load_df(df=pd.DataFrame({"Price": [1, 2], "Temp": [0, 0], "City": ["NY", "LA"]}))
    steps, _ = sk.WorksheetManager.process_dp_commands(
        'Rename_Column(col[Price], col[Unit])\nDrop_Column(col[Temp])\nUpdate(col[City] "NY" to "New York")')
    results = m.run_step_list(steps)
    assert all(r.success for r in results)
    assert m.sheetbook.df.to_dict("list") == {"Unit": [1, 2], "City": ["New York", "LA"]}


def reference(text):
    """The search-and-cut rules written with Python's own find and slicing."""
    joined = ""
    for line in text.splitlines():
        if line[:1] in (" ", "\t"):
            joined = joined[:-1]
        joined += line.strip() + "\n"
    steps, warnings = [], ""
    for n, raw in enumerate(joined.splitlines(), 1):
        t = raw.strip()
        if not t or t.startswith("#") or t.startswith("Input_Columns"):
            continue
        if t.startswith("Rename_Column"):
            fb = t.find("col[") + 4
            fe = t.find("]", fb)
            tb = t.find("col[", fe) + 4
            steps.append(("RENAME_COLUMN", {"FROM_COLUMN_NAME": t[fb:fe], "TO_COLUMN_NAME": t[tb:t.find("]", tb)]}))
        elif t.startswith("col["):
            ne = t.find("]", 4)
            steps.append(("RUN_FORMULA", {"NEW_COLUMN_NAME": t[4:ne], "FORMULA_EXPRESSION": t[t.find("=", ne) + 1:].lstrip()}))
        elif t.startswith("Filter"):
            steps.append(("RUN_FILTER", {"FILTER_EXPRESSION": t.replace("Filter(", "")[:-1]}))
        elif t.startswith("Update"):
            cb = t.find("col[") + 4
            ce = t.find("]", cb)
            q = t.count('"')
            if q >= 5:
                warnings += f"Could not process no {n}: {t}\n" + TOO_MANY
                continue
            start = ce if q == 0 else (t.find('"', t.find('"') + 1))
            to = t.find(" to ", start)
            close = t.rfind(")")
            steps.append(("UPDATE_VALUES", {"COLUMN_NAME": t[cb:ce], "OLD_VALUE": t[ce + 1:to].strip().replace('"', ""),
                                            "NEW_VALUE": t[to + 4:close].strip().replace('"', "")}))
        elif t.startswith("Reorder_Columns"):
            warnings += ("Reordering of columns as the below will be ignored:\n"
                         + t.replace("Reorder_Columns(", "").replace(")", "") + "\n")
        elif t.startswith("Drop_Column"):
            steps.append(("DELETE_COLUMNS", {"COLUMN_LIST": [t.replace("Drop_Column(col[", "").replace("])", "")]}))
        elif t.startswith("Hide_Column"):
            name = t.replace("Hide_Column(col[", "").replace("])", "")
            steps.append(("DELETE_COLUMNS", {"COLUMN_LIST": [name]}))
            warnings += f"Deleting hidden column '{name}'. Remove this step if column is needed.\n"
        else:
            warnings += f"Could not process line {n}: {t}\n"
    return [(a, b, None) for a, b in steps], warnings


def test_random_texts_match_the_rules(sk):
    import random

    rng = random.Random(7)
    pieces = ["Rename_Column(", "col[", "]", "Update(", "Filter(", ")", '"', " to ", "=", "Drop_Column(col[",
              "Hide_Column(col[", "Reorder_Columns(", "#", "x", "Ä", "\u00a0", " ", "\t", "\n", "\r\n", "\x0b", "])"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 14)))
        assert parse(sk, text) == reference(text), repr(text)
