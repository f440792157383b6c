"""Spreadsheet and SQL habits in formulas and filters: each refusal quotes what
the user wrote (never the code a formula becomes), says what to write
instead, and leaves the worksheet as it was."""
import re

import pandas as pd
import pytest

from quorvanecore.pipecore import DataPipelineInternal


def sales():
    return pd.DataFrame({"city": ["Oslo", "Rome", "Oslo", "Bergen"], "qty": [1, 2, 3, 4],
                         "price": [2.0, 3.0, 4.0, 5.0], "net.price": [1.0, 2.0, 3.0, 4.0],
                         "unit price": [0.5, 1.0, 1.5, 2.0]})


def refused(call):
    """The message of a refused call, with the worksheet checked unchanged."""
    pipe = DataPipelineInternal(sales())
    before = pipe.get_df_copy()
    steps = len(pipe.sheetkeeper.sheetbook.step_list)
    with pytest.raises(SystemError) as caught:
        call(pipe)
    pd.testing.assert_frame_equal(pipe.get_df_copy(), before)
    assert len(pipe.sheetkeeper.sheetbook.step_list) == steps
    return str(caught.value)


REWRITTEN = re.compile(r"df\[|_qvn_row|TabshaperC2|qvn_\w+_fast|'PANDAS'")

# (formula, words the message holds besides the formula itself)
SYNTAX_SLIPS = [
    ("=col[qty] * col[price]", ["invalid syntax", "a formula has no leading =: write col[qty] * col[price]"]),
    ("ROUND(col[price]; 1)", ["arguments are separated by commas, not ;: ROUND(col[price], 1)"]),
    ("IF(col[city] <> 'Oslo', 1, 0)", ["not equal is written !=, not <>: IF(col[city] != 'Oslo', 1, 0)"]),
    ("SUM(A:A)", ["ranges (A:A, col[a]:col[b]) are not read", "totals come from a group-by step"]),
    ("SUM(col[qty]:col[price])", ["ranges (A:A, col[a]:col[b]) are not read"]),
    ("col[price] * 10%", ["a percentage is written as a number: 10% is 10 / 100"]),
    ("IF(col[qty] > 2,, 'small')", ["every argument is written"]),
    ("unit price * 2", ["a column is written col[name], blanks and all: col[unit price]"]),
    ("col[qty] > 1 AND col[price] > 3", ["AND, OR and NOT are written &, | and ~ between tests in brackets",
                                         "(col[qty] > 1) & (col[price] > 3)"]),
    ("col[qty] > 1 OR col[price] > 3", ["AND, OR and NOT are written"]),
    ("NOT col[qty] > 1", ["AND, OR and NOT are written"]),
]


@pytest.mark.parametrize("formula,words", SYNTAX_SLIPS, ids=[f for f, _ in SYNTAX_SLIPS])
def test_syntax_slips_quote_the_formula_and_say_what_to_write(formula, words):
    message = refused(lambda p: p.run_formula("x", formula))
    assert f"in the formula: {formula}" in message
    for w in words:
        assert w in message
    assert not REWRITTEN.search(message), message


def test_a_syntax_error_points_into_the_formula_as_written():
    from quorvanecore.tabshaper import TabshaperC
    from quorvanecore.steps import Step, StepParam, StepType

    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "x",
                                       StepParam.FORMULA_EXPRESSION: "ROUND(col[price]; 1)"})
    with pytest.raises(SyntaxError) as caught:
        TabshaperC._step_run_formula(sales(), step)
    err = caught.value
    assert err.text == "ROUND(col[price]; 1)"
    assert err.filename == "<formula>"
    assert err.text[err.offset - 1] == ";"
    assert err.__cause__ is None


# (formula, the Part's own words kept first, then the note)
USE_SLIPS = [
    ("col[price] * 1,5", "Formulas cannot use a comma outside a call's brackets",
     "decimals are written with a point: 1.5, not 1,5"),
    ("net.price * 2", "Formulas cannot use the attribute .price",
     "a name with a dot is a column written whole in col[...]: col[net.price]"),
    ("Col[price] * 2", "Formulas cannot use a subscript other than a column reference",
     "column references are written col[...] in lower case, not Col[...]"),
    ("col[city] & '-' & col[qty]", "Cannot perform 'and_'",
     "texts are joined with CONCAT, as in CONCAT(col[city], '-', col[qty])"),
    ("col[price]^2", "Cannot perform 'xor'", "a power is written POWER(col[price], 2) or col[price] ** 2"),
]


@pytest.mark.parametrize("formula,first,note", USE_SLIPS, ids=[f for f, _, _ in USE_SLIPS])
def test_refused_and_failing_formulas_say_what_to_write(formula, first, note):
    message = refused(lambda p: p.run_formula("x", formula))
    assert first in message
    assert message.index(first) < message.index(note)


@pytest.mark.parametrize("formula,right", [
    ("col[qty] * col[price]", [2.0, 6.0, 12.0, 20.0]),
    ("ROUND(col[price] * 1.5, 1)", [3.0, 4.5, 6.0, 7.5]),
    ("POWER(col[qty], 2)", [1, 4, 9, 16]),
    ("col[qty] ** 2", [1, 4, 9, 16]),
    ("col[net.price] * 2", [2.0, 4.0, 6.0, 8.0]),
    ("col[unit price] * 2", [1.0, 2.0, 3.0, 4.0]),
    ("CONCAT(col[city], '-', col[qty])", ["Oslo-1", "Rome-2", "Oslo-3", "Bergen-4"]),
])
def test_what_the_notes_say_to_write_works(formula, right):
    pipe = DataPipelineInternal(sales())
    pipe.run_formula("x", formula)
    assert pipe.get_df_copy()["x"].tolist() == right


def test_caret_is_xor_on_whole_numbers():
    pipe = DataPipelineInternal(sales())
    pipe.run_formula("x", "col[qty]^2")
    assert pipe.get_df_copy()["x"].tolist() == [3, 0, 1, 6]


def test_the_preview_quotes_the_formula_too():
    from quorvanecore.tabshaper import TabshaperC

    with pytest.raises(SyntaxError, match=r"in the formula: =col\[qty\] \* 2 \(a formula has no leading =") as caught:
        TabshaperC.instant_eval("=col[qty] * 2", sales(), 0, [])
    assert not REWRITTEN.search(str(caught.value))


FILTER_SLIPS = [
    ("col[price] > 2 AND col[qty] < 4", "AND is no column: AND, OR and NOT are written and, or and not"),
    ("col[price] > 2 OR col[qty] < 4", "OR is no column: AND, OR and NOT are written and, or and not"),
    ("NOT col[qty] < 4", "NOT is no column: AND, OR and NOT are written and, or and not"),
    ("col[city] contains 'O'", "contains is no column: a text test is written after the value with a dot: "
                               "col[city].contains('O')"),
    ("col[city] LIKE 'O%'", "LIKE is no column: a text test is written after the value with a dot: "
                            "col[city].startswith('O')"),
    ("col[city] LIKE 'O_lo'", "LIKE is no column: a filter matches texts with col[name].startswith('...')"),
    ("col[city] <> 'Oslo'", "not equal is written !=, not <>: col[city] != 'Oslo'"),
    ("col[city].contains('O*')", "'O*' is written as a wildcard, * for any text and ? for one character, where "
                                 ".contains reads a regular expression"),
    ("col[city].contains('(')", "in '(': .contains reads its text as a regular expression; to match the text "
                                "itself, write a backslash before each of"),
    ("Col[price] > 2", "column references are written col[...] in lower case, not Col[...]"),
    ("COL[price] > 2", "column references are written col[...] in lower case, not COL[...]"),
    ("net.price > 2", "a name with a dot is a column written whole in col[...]: col[net.price]"),
    ("=col[qty] > 1", "unexpected character (a filter has no leading =: write the test itself"),
    ("col[price] > 2,5", "unexpected character (decimals are written with a point: 2.5, not 2,5)"),
    ("col[price] > 10%", "unexpected character (a percentage is written as a number: 10% is 0.10)"),
    ("col[qty]:col[price] > 1", "unexpected character (a filter reads the cells of one row, each written "
                                "col[name]: ranges are not read)"),
    ("col[qty] > 1; col[qty] < 4", "unexpected character (tests are joined with and, or, & or |, not ;)"),
]


@pytest.mark.parametrize("text,words", FILTER_SLIPS, ids=[t for t, _ in FILTER_SLIPS])
def test_filter_slips_say_what_to_write(text, words):
    message = refused(lambda p: p.filter(text))
    assert words in message


def test_a_failing_pattern_keeps_the_libraries_error_type(ts, make_step):
    with pytest.raises(re.error, match=r"^missing \), unterminated subpattern at position 0 in '\('"):
        ts._step_run_filter(sales(), make_step("RUN_FILTER", FILTER_EXPRESSION="col[city].contains('(')"))


@pytest.mark.parametrize("text,cities", [
    ("col[price] > 2 and col[qty] < 4", ["Rome", "Oslo"]),
    ("col[city] != 'Oslo'", ["Rome", "Bergen"]),
    ("col[city].contains('O')", ["Oslo", "Oslo"]),
    ("col[city].contains('\\.')", []),
    ("col[city].contains('\\(')", []),
    ("col[city].contains('.')", ["Oslo", "Rome", "Oslo", "Bergen"]),
    ("col[city].contains('')", ["Oslo", "Rome", "Oslo", "Bergen"]),
])
def test_what_the_filter_notes_say_to_write_works(text, cities):
    pipe = DataPipelineInternal(sales())
    pipe.filter(text)
    assert pipe.get_df_copy()["city"].tolist() == cities


def gaps():
    return pd.DataFrame({"city": ["Oslo", None, "Rome"], "price": [2.0, None, 4.0], "qty": [1.0, 2.0, None]})


@pytest.mark.parametrize("args,words", [
    (("average", None, ""), "'NoneType' object is not iterable: a 'average' fill treats only the columns it is "
                            "given, and column_list (step parameter COLUMN_LIST) is None: pass the columns, such as "
                            "['price'], or use 'delete' or 'custom', which treat every column when none is named"),
    (("minimum", "", None), "a 'minimum' fill treats only the columns it is given, and column_list (step parameter "
                            "COLUMN_LIST) is ''"),
    (("maximum", None, None), "a 'maximum' fill treats only the columns it is given"),
    (("polynomial", None, None), "a 'polynomial' fill treats only the columns it is given"),
    ((None, None, None), "'NoneType' object is not iterable: column_list (step parameter COLUMN_LIST) is None and "
                         "technique None is none of 'delete', 'custom', 'minimum', 'average', 'maximum', "
                         "'polynomial'"),
    ((None, [], None), "Unknown technique None: pass technique (step parameter HANDLE_MISSING_TECHNIQUE), one of "
                       "'delete', 'custom', 'minimum', 'average', 'maximum', 'polynomial'"),
    ((None, ["price"], None), "Unknown technique None: pass technique"),
    (("mean", None, None), "'NoneType' object is not iterable: column_list (step parameter COLUMN_LIST) is None and "
                           "technique 'mean' is none of"),
    (("", None, None), "technique '' is none of"),
    (("AVERAGE", "", None), "Unknown technique AVERAGE: pass one of 'delete', 'custom'"),
])
def test_a_fill_without_its_columns_or_technique_is_refused(args, words):
    pipe = DataPipelineInternal(gaps())
    with pytest.raises(SystemError) as caught:
        pipe.handle_missing(*args)
    assert words in str(caught.value)
    pd.testing.assert_frame_equal(pipe.get_df_copy(), gaps())
    assert pipe.sheetkeeper.sheetbook.step_list == []


@pytest.mark.parametrize("args,expected", [
    (("delete", None, None), gaps().dropna()),
    (("custom", None, "0"), gaps().fillna(0)),
    (("average", ["price"], None), gaps().assign(price=[2.0, 3.0, 4.0])),
    (("average", [], None), gaps()),
])
def test_fills_that_name_their_columns_or_treat_every_one_still_act(args, expected):
    pipe = DataPipelineInternal(gaps())
    pipe.handle_missing(*args)
    pd.testing.assert_frame_equal(pipe.get_df_copy(), expected)


@pytest.mark.parametrize("call,words", [
    (lambda p: p.sort_column(["city", "price"], [False]),
     "Length of ascending (1) != length of by (2): pass one True or False per sorted column (ascending, step "
     "parameter ASCENDING_LIST), in the order of column_list ['city', 'price']"),
    (lambda p: (p.run_formula("s", "'1,000'"), p.change_column_type("s", "Integer")),
     "'1,000' is written with commas between thousands, and numbers are read with a decimal point and nothing "
     "else"),
    (lambda p: (p.run_formula("s", "'12%'"), p.change_column_type("s", "Decimal")),
     'Unable to parse string "12%" at position 0: \'12%\' holds a percent sign'),
])
def test_sort_and_retype_say_what_to_pass(call, words):
    pipe = DataPipelineInternal(sales())
    try:
        call(pipe)
    except SystemError as e:
        assert words in str(e)
    else:
        pytest.fail("not refused")


def test_a_join_of_a_number_key_with_a_text_key_says_to_retype_one():
    from quorvanecore.wirebase import InMemoryConnConf

    pipe = DataPipelineInternal(sales())
    before = pipe.get_df_copy()
    other = pd.DataFrame({"qty": ["1", "2"], "label": ["one", "two"]})
    with pytest.raises(SystemError) as caught:
        pipe.join("qty", "qty", conn_conf_json=InMemoryConnConf(df=other))
    message = str(caught.value)
    assert "You are trying to merge on int64 and object columns for key 'qty': retype one of the keys first " \
           "(change_column_type), so that the left key 'qty' and the right key 'qty' both hold numbers or both " \
           "hold text" in message
    assert "pd.concat" not in message
    pd.testing.assert_frame_equal(pipe.get_df_copy(), before)
    pipe.change_column_type("qty", "Text")
    pipe.join("qty", "qty", conn_conf_json=InMemoryConnConf(df=other), join_technique="Inner")
    assert pipe.get_df_copy()["label"].tolist() == ["one", "two"]


def test_after_a_rename_to_a_taken_name_later_steps_name_the_repeated_column(tmp_path):
    pipe = DataPipelineInternal(sales())
    pipe.rename_column("price", "qty")
    note = "the frame holds column 'qty' twice or more: a rename to a name the frame held keeps both columns"
    with pytest.raises(SystemError) as formula:
        pipe.run_formula("d", "col[qty] * 2")
    assert note in str(formula.value)
    with pytest.raises(SystemError) as kept:
        pipe.filter("col[qty] > 2")
    assert note in str(kept.value)
    result = pipe.sheetkeeper.export_to_json(str(tmp_path / "out.json"))
    assert not result.success
    assert note in " ".join(map(str, result.msgs)) + str(getattr(result, "details", ""))


# A list of None fails as its iteration does, before the technique's name
# is looked at; a technique that is none of the six, with columns, in the
# step's own type.
@pytest.mark.parametrize("technique,columns,error,first", [
    ("average", None, TypeError, "'NoneType' object is not iterable: "),
    ("polynomial", None, TypeError, "'NoneType' object is not iterable: "),
    ("median", None, TypeError, "'NoneType' object is not iterable: "),
    (None, None, TypeError, "'NoneType' object is not iterable: "),
    (None, ["price"], AttributeError, "Unknown technique None"),
    ("median", ["price"], AttributeError, "Unknown technique median"),
    ("median", "", AttributeError, "Unknown technique median"),
])
def test_a_refused_fill_keeps_the_steps_error_type(ts, make_step, technique, columns, error, first):
    frame = gaps()
    with pytest.raises(error) as caught:
        ts._step_handle_missing(frame, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique,
                                                 COLUMN_LIST=columns))
    assert str(caught.value).startswith(first)
    pd.testing.assert_frame_equal(frame, gaps())


# Slip characters inside quoted texts and columns named like the words of
# other tools are the user's own: taken as written.
@pytest.mark.parametrize("text,kept", [
    ("col[city] == 'A;B'", [1]), ("col[city] == '<>'", [2]), ("col[city] == 'a AND b'", [3]),
    ("col[city] == '50%'", [4]), ("col[city] == '='", [5]), ("col[city] == '1,5'", [6]),
    ("col[AND] > 5", [6]), ("col[Col] > 5", [6]), ("col[net.price] > 5", [6]),
])
def test_slip_characters_in_texts_and_names_are_taken_as_written(text, kept):
    frame = pd.DataFrame({"city": ["x", "A;B", "<>", "a AND b", "50%", "=", "1,5"], "AND": range(7),
                          "Col": range(7), "net.price": range(7)})
    pipe = DataPipelineInternal(frame)
    pipe.filter(text)
    assert pipe.get_df_copy().index.tolist() == kept


@pytest.mark.parametrize("formula,expected", [
    ("IF(col[city] == 'A;B', 1, 0)", [0, 1, 0]), ("IF(col[city] == '<>', 1, 0)", [0, 0, 1]),
    ("CONCAT(col[city], ' AND ')", ["x AND ", "A;B AND ", "<> AND "]),
    ("CONCAT('=', col[city], '50%')", ["=x50%", "=A;B50%", "=<>50%"]),
    ("col[AND] * 2", [0, 2, 4]), ("col[Col] + 1", [1, 2, 3]), ("col[qty] % 2", [1, 0, 1]),
])
def test_slip_characters_in_formula_texts_and_names_are_taken_as_written(formula, expected):
    frame = pd.DataFrame({"city": ["x", "A;B", "<>"], "AND": range(3), "Col": range(3), "qty": [1, 2, 3]})
    pipe = DataPipelineInternal(frame)
    pipe.run_formula("new", formula)
    assert pipe.get_df_copy()["new"].tolist() == expected
