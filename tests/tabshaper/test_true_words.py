"""Words that are true to what was written: correct formulas and filters run
as written, patterns run as pandas runs them, and every piece of advice a
refusal gives, followed to the letter, gives what the user meant."""
import ast
import fnmatch
import re

import pandas as pd
import pytest

from quorvanecore.pipecore import DataPipelineInternal

CITIES = ["Oslo", "Rome", "", "  ", "Bergen", "oslo", None, "color", "colour", "Oslo2"]


def frame():
    return pd.DataFrame({"city": CITIES, "qty": range(10), "price": [1.5, 2.5, 3.0, 4.0, 5.5, 6.0, 7.0, 8.0, 9.0, 10.0]})


def refused(call, data=None):
    """The message of a refused call, with the worksheet checked unchanged."""
    pipe = DataPipelineInternal(frame() if data is None else data)
    before = pipe.get_df_copy()
    with pytest.raises(SystemError) as caught:
        call(pipe)
    after = pipe.get_df_copy()
    if hasattr(before, "compute"):  # a Dask worksheet
        before, after = before.compute(), after.compute()
    pd.testing.assert_frame_equal(after, before)
    return str(caught.value)


def quoted(pattern):
    """The pattern as a filter's single-quoted text."""
    return "'" + pattern.replace("\\", "\\\\").replace("'", "\\'") + "'"


def kept(text, data=None):
    pipe = DataPipelineInternal(frame() if data is None else data)
    pipe.filter(text)
    return pipe.get_df_copy().index.tolist()


@pytest.mark.parametrize("pattern", [
    "^$", r"^\s*$", "^(?!Oslo)", "(?i)" + re.escape(""), "^" + re.escape(""), "", "(?i)" + re.escape("OSLO"),
    "colou?r", "Oslo*", "Os?", r"\d", "[BR]", "o|e", "O.lo", "^O", "o$", "(?i)^o", r"^\w+$", ".*", "l{2,}",
])
def test_contains_keeps_the_rows_pandas_keeps(pattern):
    df = frame()
    assert kept(f"col[city].contains({quoted(pattern)})") == \
        df[df["city"].str.contains(pattern, regex=True, na=False)].index.tolist()


def test_an_empty_search_box_keeps_what_the_empty_text_keeps():
    empty = kept("col[city].contains('')")
    for built in ["(?i)" + re.escape(""), "^" + re.escape("")]:
        assert kept(f"col[city].contains({quoted(built)})") == empty


# Plain characters with * or ? that, read as a regular expression, keep
# every row or do not compile ('Os?' or 'colou?r' run as pandas runs them).
@pytest.mark.parametrize("wildcard", ["O*", "*Oslo*", "*", "*lo", "?", "Oslo?*", "?o*"])
def test_a_wildcard_is_refused_and_its_regular_expression_finds_what_it_meant(wildcard):
    meant = [i for i, c in enumerate(CITIES) if isinstance(c, str) and fnmatch.fnmatchcase(c, wildcard)]
    message = refused(lambda p: p.filter(f"col[city].contains('{wildcard}')"))
    assert f"{wildcard!r} is written as a wildcard" in message
    advice = ast.literal_eval(re.search(r"write \.contains\(('[^']*')\), which finds", message).group(1))
    assert kept(f"col[city].contains({quoted(advice)})") == meant


def test_a_wildcard_that_does_not_compile_keeps_the_libraries_error_type(ts, make_step):
    with pytest.raises(re.error, match=r"^nothing to repeat at position 0 in '\*Oslo\*': '\*Oslo\*' is written as a "
                                       r"wildcard.*write \.contains\('Oslo'\)"):
        ts._step_run_filter(frame(), make_step("RUN_FILTER", FILTER_EXPRESSION="col[city].contains('*Oslo*')"))


def sales():
    return pd.DataFrame({"city": ["Oslo", "Rome", "Oslo", None], "qty": [1, 2, 3, 4], "price": [2.0, 3.0, 4.0, 5.0]})


# (written, words, what they say to write): the advice, run as it stands in
# the words, gives what the mended text means.
FORMULA_ADVICE = [
    ("IF(col[qty] = 2, 1, 0)", 'perhaps you meant "=="?', "IF(col[qty] == 2, 1, 0)"),
    ("col[qty] = 2", "a comparison is written ==, not =", "col[qty] == 2"),
    ("IF(col[qty] <> 2, 1, 0)", "not equal is written !=, not <>", "IF(col[qty] != 2, 1, 0)"),
    ("MAX(col[qty]; 3)", "arguments are separated by commas, not ;", "MAX(col[qty], 3)"),
    ("col[price] – 1", "– is written -", "col[price] - 1"),
    ("col[price] − 1", "− is written -", "col[price] - 1"),
    ("col[price] × 2", "× is written *", "col[price] * 2"),
    ("col[price] ÷ 2", "÷ is written /", "col[price] / 2"),
    ("IF(col[city] == ‘Oslo’, 1, 0)", "‘ is written ', ’ is written '", "IF(col[city] == 'Oslo', 1, 0)"),
    ("IF(col[qty] ≥ 2, 1, 0)", "≥ is written >=", "IF(col[qty] >= 2, 1, 0)"),
    ("IF(col[price] > 2,5, 1, 0)", "decimals are written with a point: 2.5, not 2,5", "IF(col[price] > 2.5, 1, 0)"),
]


@pytest.mark.parametrize("written,words,fixed", FORMULA_ADVICE, ids=[w for w, _, _ in FORMULA_ADVICE])
def test_formula_advice_followed_gives_what_was_meant(written, words, fixed):
    message = refused(lambda p: p.run_formula("x", written), sales())
    assert words in message
    if "2,5" not in written:
        assert f": {fixed}" in message or f"in the formula: {written}" in message
    assert "col[–" not in message and "col[×" not in message and "col[‘" not in message
    pipe = DataPipelineInternal(sales())
    pipe.run_formula("x", fixed)
    assert pipe.get_df_copy()["x"].notna().any()


@pytest.mark.parametrize("written,shown", [
    ("col[qty] > 1 AND col[price] > 3", ["(col[qty] > 1) & (col[price] > 3)", "AND(col[qty] > 1, col[price] > 3)"]),
    ("col[qty] < 2 OR col[qty] > 3 OR col[qty] == 2", ["(col[qty] < 2) | (col[qty] > 3) | (col[qty] == 2)",
                                                      "OR(col[qty] < 2, col[qty] > 3, col[qty] == 2)"]),
    ("NOT col[qty] > 1", ["~(col[qty] > 1)", "NOT(col[qty] > 1)"]),
])
def test_and_or_not_are_told_with_the_formula_written_both_ways_and_both_work(written, shown):
    message = refused(lambda p: p.run_formula("x", written), sales())
    values = []
    for fixed in shown:
        assert fixed in message
        pipe = DataPipelineInternal(sales())
        pipe.run_formula("x", fixed)
        values.append([bool(v) for v in pipe.get_df_copy()["x"]])
    assert values[0] == values[1]


def test_an_example_is_the_users_own_formula_mended():
    message = refused(lambda p: p.run_formula("x", "IF(col[qty] <> 2, 1, 0)"), sales())
    assert "col[city] != 'Oslo'" not in message
    message = refused(lambda p: p.run_formula("x", "MAX(col[qty]; 3)"), sales())
    assert "ROUND(col[price], 1)" not in message and "MAX(col[qty], 3)" in message


# (written, words, the filter the words give, the rows it keeps)
FILTER_ADVICE = [
    ("col[qty] = 2", "a comparison is written ==, not =", "col[qty] == 2", [1]),
    ("(col[qty] > 1) AND (col[qty] < 4)", "AND is no column", "(col[qty] > 1) and (col[qty] < 4)", [1, 2]),
    ("(col[qty] < 2) OR (col[qty] > 3)", "OR is no column", "(col[qty] < 2) or (col[qty] > 3)", [0, 3]),
    ("col[city] IN ('Oslo', 'Rome')", "IN is no column",
     "((col[city] == 'Oslo') or (col[city] == 'Rome'))", [0, 1, 2]),
    ("col[qty] BETWEEN 2 AND 3", "BETWEEN is no column", "2 <= col[qty] <= 3", [1, 2]),
    ("col[city] IS NULL", "IS is no column", "col[city] == BLANK", [3]),
    ("col[city] IS NOT NULL", "IS is no column", "col[city] != BLANK", [0, 1, 2]),
    ("col[city] <> 'Oslo'", "not equal is written !=, not <>", "col[city] != 'Oslo'", [1, 3]),
    ("col[city] == ‘Oslo’", "‘ is written ', ’ is written '", "col[city] == 'Oslo'", [0, 2]),
    ("col[city] == “Oslo”", "“ is written ', ” is written '", "col[city] == 'Oslo'", [0, 2]),
    ("col[qty] ≥ 3", "≥ is written >=", "col[qty] >= 3", [2, 3]),
    ("col[qty] ≠ 3", "≠ is written !=", "col[qty] != 3", [0, 1, 3]),
    ("col[qty] > –2", "– is written -", "col[qty] > -2", [0, 1, 2, 3]),
    ("col[price] > 2,5", "decimals are written with a point: 2.5, not 2,5", "col[price] > 2.5", [1, 2, 3]),
    ("col[price] > 250%", "a percentage is written as a number: 250% is 2.50", "col[price] > 2.50", [1, 2, 3]),
    ("=col[qty] > 2", "a filter has no leading =", "col[qty] > 2", [2, 3]),
    ("col[city] contains 'sl'", "contains is no column", "col[city].contains('sl')", [0, 2]),
    ("col[city] startswith 'R'", "startswith is no column", "col[city].startswith('R')", [1]),
    ("col[city] LIKE 'Os%'", "LIKE is no column", "col[city].startswith('Os')", [0, 2]),
    ("col[city] LIKE '%me'", "LIKE is no column", "col[city].endswith('me')", [1]),
    ("col[city] LIKE '%s.%'", "LIKE is no column", "col[city].contains('s\\.')", []),
]


@pytest.mark.parametrize("written,words,fixed,rows", FILTER_ADVICE, ids=[w for w, _, _, _ in FILTER_ADVICE])
def test_filter_advice_followed_gives_what_was_meant(written, words, fixed, rows):
    message = refused(lambda p: p.filter(written), sales())
    assert words in message
    if "2,5" not in written and "%" not in written:  # the words name the number to write
        assert fixed in message
    assert kept(fixed, sales()) == rows


@pytest.mark.parametrize("written,formula,rest,rows", [
    ("col[qty] % 2 == 0", "col[qty] % 2", "col[new] == 0", [1, 3]),
    ("col[qty] + 1 > 3", "col[qty] + 1", "col[new] > 3", [2, 3]),
    ("col[price] × 2 > 7", "col[price] * 2", "col[new] > 7", [2, 3]),
    ("col[qty] – 1 > 1", "col[qty] - 1", "col[new] > 1", [2, 3]),
])
def test_arithmetic_in_a_filter_is_told_as_a_formula_column_first(written, formula, rest, rows):
    message = refused(lambda p: p.filter(written), sales())
    assert "a percentage" not in message
    assert f'run_formula("new", "{formula}"), then filter on that column: {rest}' in message
    pipe = DataPipelineInternal(sales())
    pipe.run_formula("new", formula)
    pipe.filter(rest)
    assert pipe.get_df_copy().index.tolist() == rows


def corpus_frame():
    return pd.DataFrame({"city": ["x", "A;B", "<>", "a AND b", "50%", "a = b", "x IN (1)", "IS NULL",
                                  "SELECT * FROM t WHERE a BETWEEN 1 AND 2"],
                         "AND": range(9), "IN": range(9), "IS": range(9), "BETWEEN": range(9), "NULL": range(9),
                         "LIKE": range(9), "qty": range(1, 10)})


@pytest.mark.parametrize("text,rows", [
    ("col[city] == 'A;B'", [1]), ("col[city] == '<>'", [2]), ("col[city] == 'a AND b'", [3]),
    ("col[city] == '50%'", [4]), ("col[city] == 'a = b'", [5]), ("col[city] == 'x IN (1)'", [6]),
    ("col[city] == 'IS NULL'", [7]), ("col[city].contains('BETWEEN 1 AND')", [8]),
    ("col[city].startswith('SELECT *')", [8]), ("col[city].endswith('%')", [4]),
    ("col[AND] > 7", [8]), ("col[IN] == 1", [1]), ("col[IS] < 1", [0]), ("col[BETWEEN] >= 8", [8]),
    ("col[NULL] == 2", [2]), ("col[LIKE] != 0 and col[AND] < 2", [1]), ("  col[qty] > 8\n", [8]),
])
def test_correct_filters_run_as_written(text, rows):
    assert kept(text, corpus_frame()) == rows


@pytest.mark.parametrize("formula,expected", [
    ("IF(col[city] == 'a = b', 1, 0)", lambda f: (f["city"] == "a = b").astype(int)),
    ("IF(col[city] == '<>', 1, 0)", lambda f: (f["city"] == "<>").astype(int)),
    ("CONCAT(col[city], ';', col[qty])", lambda f: f["city"] + ";" + f["qty"].astype(str)),
    ("col[qty] % 2", lambda f: f["qty"] % 2),
    ("col[qty] % 3 == 0", lambda f: f["qty"] % 3 == 0),
    ("col[AND] + col[IN] + col[IS] + col[BETWEEN] + col[NULL]", lambda f: f["AND"] * 5),
    ("IF(col[city] == 'SELECT * FROM t WHERE a BETWEEN 1 AND 2', 'sql', 'no')",
     lambda f: (f["city"] == "SELECT * FROM t WHERE a BETWEEN 1 AND 2").map({True: "sql", False: "no"})),
    (" col[qty] * 2", lambda f: f["qty"] * 2),
    ("\tcol[qty] * 2\n", lambda f: f["qty"] * 2),
    ("\ncol[qty] *\t2  ", lambda f: f["qty"] * 2),
    ("IF(col[qty] >= 2, 1, 0)", lambda f: (f["qty"] >= 2).astype(int)),
])
def test_correct_formulas_run_as_written(formula, expected):
    pipe = DataPipelineInternal(corpus_frame())
    pipe.run_formula("new", formula)
    assert pipe.get_df_copy()["new"].tolist() == expected(corpus_frame()).tolist()


def test_a_syntax_error_after_leading_blanks_points_into_the_formula_as_written():
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    written = "  \n  MAX(col[qty]; 3)"
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "x", StepParam.FORMULA_EXPRESSION: written})
    with pytest.raises(SyntaxError) as caught:
        TabshaperC._step_run_formula(sales(), step)
    err = caught.value
    assert err.lineno == 2
    assert err.text == "  MAX(col[qty]; 3)"
    assert err.text[err.offset - 1] == ";"


@pytest.mark.parametrize("run,written,mended", [
    ("run_formula", "col[qty] * 2 + " * 100 + "MAX(col[qty]; 3)", "MAX(col[qty], 3)"),
    ("run_formula", "col[qty] * 2 + " * 100 + "IF(col[qty] = 2, 1, 0)", "IF(col[qty] == 2, 1, 0)"),
    ("filter", "col[qty] > 0 and " * 100 + "col[qty] <> 2", "col[qty] != 2"),
    ("filter", "col[qty] > 0 and " * 100 + "col[qty] = 2", "col[qty] == 2"),
])
def test_a_long_formula_or_filter_keeps_its_note_and_the_place_mended(run, written, mended):
    message = refused(lambda p: getattr(p, run)(*(["x"] if run == "run_formula" else []), written), sales())
    failure = message.split(" failed (", 1)[1].split("\n")[0]
    assert mended in failure


@pytest.mark.parametrize("values,retype,meant", [
    (["12,5", "3,25"], "Decimal", [12.5, 3.25]),
    (["2,75", "12,5"], "Decimal", [2.75, 12.5]),
    (["1.000,50", "2,75"], "Decimal", [1000.5, 2.75]),
    (["1.234.567,8", "0,5"], "Decimal", [1234567.8, 0.5]),
    (["1,000", "2,500"], "Integer", [1000, 2500]),
    (["1,234,567", "12"], "Decimal", [1234567, 12]),
    (["1,000.50", "2.25"], "Decimal", [1000.5, 2.25]),
    (["12%", "3.5%"], "Decimal", [0.12, 0.035]),
])
def test_retype_advice_followed_keeps_the_numbers_meant(values, retype, meant):
    message = refused(lambda p: p.change_column_type("amount", retype), pd.DataFrame({"amount": values}))
    calls = re.findall(r"(run_formula|change_column_type)\(('[^']*', (?:\"[^\"]*\"|'[^']*'))\)", message)
    assert calls, message
    pipe = DataPipelineInternal(pd.DataFrame({"amount": values}))
    for name, args in calls:
        getattr(pipe, name)(*ast.literal_eval(f"({args},)"))
    last = pipe.get_df_copy().iloc[:, -1].tolist()
    assert last == pytest.approx(meant)


def test_a_decimal_comma_is_told_as_one_and_a_thousands_separator_as_one():
    comma = refused(lambda p: p.change_column_type("amount", "Decimal"), pd.DataFrame({"amount": ["12,5"]}))
    assert "'12,5' is written with a decimal comma" in comma and "thousands" not in comma
    thousands = refused(lambda p: p.change_column_type("amount", "Integer"), pd.DataFrame({"amount": ["1,000"]}))
    assert "'1,000' is written with commas between thousands" in thousands


def test_the_sort_words_say_what_works():
    message = refused(lambda p: p.sort_column(["city", "qty"], [True]), sales())
    assert "or an empty list, [], to sort by every column ascending" in message
    pipe = DataPipelineInternal(sales())
    pipe.sort_column(["qty", "price"], [])
    assert pipe.get_df_copy()["qty"].tolist() == [1, 2, 3, 4]


# Functions whose results differ from a spreadsheet's, as the docs list them,
# and the function the docs name for the spreadsheet's result.
@pytest.mark.parametrize("formula,ours,theirs,spreadsheet", [
    ("INT(-2.5)", -2, "FLOOR2(-2.5)", -3),
    ("CEILING(2.3, 1)", 2.3, "CEILING2(2.3)", 3),
    ("FLOOR(2.5, 1)", 2.5, "FLOOR2(2.5)", 2),
    ("CEILING(2.34, 0.1)", 2.4, "CEILING2(7 / 5) * 5", 10),
    ("FLOOR(2.36, 0.1)", 2.3, "FLOOR2(7 / 5) * 5", 5),
    ("PROPER('new york')", "New york", "TITLE('new york')", "New York"),
    ("TRIM('a  b ')", "a  b", None, None),
    ("TEXT(2.5, '0.00')", "2.5", None, None),
])
def test_functions_that_differ_from_a_spreadsheet_give_what_the_docs_say(formula, ours, theirs, spreadsheet):
    def value(f):
        pipe = DataPipelineInternal(sales())
        pipe.run_formula("v", f)
        return pipe.get_df_copy()["v"].tolist()[0]

    assert value(formula) == ours
    if theirs:
        assert value(theirs) == spreadsheet


def test_if_takes_three_arguments_and_the_docs_third_gives_the_spreadsheets_false():
    assert "IF() takes exactly 3 arguments (2 given)" in refused(lambda p: p.run_formula("v", "IF(col[qty] > 2, 'big')"),
                                                                sales())
    pipe = DataPipelineInternal(sales())
    pipe.run_formula("v", "IF(col[qty] > 2, 'big', False)")
    assert pipe.get_df_copy()["v"].tolist() == [False, False, "big", "big"]


def days():
    return pd.DataFrame({"day": ["2024-01-05", "2024-02-07", "2024-02-09"], "qty": [1.0, None, 3.0],
                         "city": ["Oslo", "Rome", "Oslo"]})


def test_a_time_sample_of_a_text_date_column_says_to_retype_it_and_that_works():
    message = refused(lambda p: p.time_sample("day", "qty", "sum", "MS"), days())
    assert "the date column 'day' holds object, not dates: retype it first, " \
           "change_column_type('day', 'DateTime')" in message
    pipe = DataPipelineInternal(days())
    pipe.change_column_type("day", "DateTime")
    pipe.time_sample("day", "qty", "sum", "MS")
    assert pipe.get_df_copy()["qty"].tolist() == [1.0, 3.0]


@pytest.mark.parametrize("method,frequency,words", [
    ("average", "MS", "the summary method is one of 'sum', 'mean' (the average)"),
    ("sum", "month", "the frequency is written as pandas writes it: 'D' (day), 'W' (week), 'MS' (month"),
])
def test_a_time_samples_method_and_frequency_are_told_in_the_names_that_work(method, frequency, words):
    data = days().assign(day=pd.to_datetime(days()["day"]))
    message = refused(lambda p: p.time_sample("day", "qty", method, frequency), data)
    assert words in message and f"got {method if words.startswith('the summary') else frequency!r}" in message
    pipe = DataPipelineInternal(data)
    pipe.time_sample("day", "qty", "mean", "MS")
    assert pipe.get_df_copy()["qty"].tolist() == [1.0, 3.0]


@pytest.mark.parametrize("call,words,then,qty", [
    (lambda p: p.change_column_type("city", "int"),
     "Unknown data type int ('int' is written 'Integer'; the types are 'Text', 'Integer', 'Decimal', 'DateTime' and "
     "'Boolean')", lambda p: p.change_column_type("city", "Text"), [1.0, None, 3.0]),
    (lambda p: p.handle_missing("mean", ["qty"], None),
     "Unknown technique mean ('mean' is written 'average', one of 'delete', 'custom', 'minimum', 'average'",
     lambda p: p.handle_missing("average", ["qty"], None), [1.0, 2.0, 3.0]),
])
def test_other_tools_names_are_told_in_the_steps_own(call, words, then, qty):
    assert words in refused(call, days())
    pipe = DataPipelineInternal(days())
    then(pipe)
    got = pipe.get_df_copy()["qty"].tolist()
    assert [None if pd.isna(v) else v for v in got] == qty


def test_a_dask_frame_joined_to_a_pandas_worksheet_is_told_to_be_given_as_pandas():
    import dask.dataframe as dd
    from quorvanecore.wirebase import InMemoryConnConf

    right = pd.DataFrame({"city": ["Oslo"], "land": ["NO"]})
    message = refused(lambda p: p.join("city", "city", conn_conf_json=InMemoryConnConf(
        df=dd.from_pandas(right, npartitions=1))), days())
    assert "The join's right-hand frame is a Dask frame (DataFrame) and the worksheet's a pandas one: give it as " \
           "pandas, InMemoryConnConf(df=frame.compute())" in message
    pipe = DataPipelineInternal(days())
    pipe.join("city", "city", conn_conf_json=InMemoryConnConf(df=dd.from_pandas(right, npartitions=1).compute()))
    assert pipe.get_df_copy()["land"].fillna("-").tolist() == ["NO", "-", "NO"]


def test_texts_joined_with_and_on_a_dask_worksheet_get_the_concat_note():
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": True}):
        message = refused(lambda p: p.run_formula("x", "col[city] & '-x'"),
                          dd.from_pandas(days(), npartitions=1))
    assert "texts are joined with CONCAT, as in CONCAT(col[city], '-', col[qty])" in message


# Advice and words checked against what they are said of: a whole column,
# the example followed as written, the other engine, the documented recipe.

def follow_retype_advice(values, retype, column="amount"):
    """Every call the retype's words give, run to the letter; the frame after."""
    pipe = DataPipelineInternal(pd.DataFrame({column: values}))
    with pytest.raises(SystemError) as caught:
        pipe.change_column_type(column, retype)
    words = str(caught.value)
    advice = re.search(r"run_formula\(('[^']*'), (\"[^\"]*\"|'[^']*')\), then change_column_type\(('[^']*'), ('[^']*')\)",
                       words)
    assert advice, words
    name, formula, retyped, kind = (ast.literal_eval(advice.group(k)) for k in range(1, 5))
    rename = re.search(r"rename_column\(('[^']*'), ('[^']*')\), then run_formula", words)
    if rename:
        pipe.rename_column(ast.literal_eval(rename.group(1)), ast.literal_eval(rename.group(2)))
    pipe.run_formula(name, formula)
    pipe.change_column_type(retyped, kind)
    share = re.search(r"run_formula\(('[^']*'), ('[^']*')\) gives the shares", words)
    if share:
        pipe.run_formula(ast.literal_eval(share.group(1)), ast.literal_eval(share.group(2)))
    return pipe.get_df_copy()


def test_retype_advice_reads_the_whole_column_not_its_first_refused_text():
    # "2,5" has one digit after its comma: a decimal comma, never 25.
    out = follow_retype_advice(["1,000", "2,5"], "Decimal")
    assert out.iloc[1, -1] == pytest.approx(2.5)


@pytest.mark.parametrize("values,retype,column,meant", [
    (["1,000.50"], "Integer", "amount_number", [1000.5]),
    (["1,5%"], "Decimal", "amount_share", [0.015]),
    (["0,500", "-0,250"], "Decimal", "amount_number", [0.5, -0.25]),  # no thousands group starts with 0
])
def test_retype_advice_followed_to_the_letter_works(values, retype, column, meant):
    out = follow_retype_advice(values, retype)
    assert out[column].astype(float).tolist() == pytest.approx(meant)


@pytest.mark.parametrize("values", [["1,000,000", "2,5"], ["2.5", "3,25"], ["1,000.5", "1.000,5"]])
def test_retype_words_for_texts_that_write_their_commas_two_ways_give_no_advice(values):
    words = refused(lambda p: p.change_column_type("amount", "Decimal"), pd.DataFrame({"amount": values}))
    assert "no one change reads both" in words and "run_formula" not in words, words


def test_a_time_sample_of_a_text_column_does_not_call_a_listed_method_wrong():
    data = pd.DataFrame({"day": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-02-01"]), "note": ["a", "b", "c"]})
    words = refused(lambda p: p.time_sample("day", "note", "mean", "MS"), data)
    assert "the summary method is one of" not in words, words


def test_a_time_sample_on_dask_does_not_call_a_valid_frequency_wrong():
    import dask.dataframe as dd

    data = pd.DataFrame({"day": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-02-01"]), "v": [1, 2, 3]})
    pipe = DataPipelineInternal(dd.from_pandas(data, npartitions=1))
    try:
        pipe.time_sample("day", "v", "mean", "MS")
    except SystemError as e:
        assert "got 'MS'" not in str(e), str(e)


def test_the_fill_named_for_interpolate_fills_as_interpolate_does():
    values = [0.0, None, 8.0, 27.0, 64.0, None, 216.0]
    words = refused(lambda p: p.handle_missing("interpolate", ["qty"], None),
                    pd.DataFrame({"qty": values}))
    told = re.search(r"'interpolate' is written '(\w+)'", words)
    if told:
        pipe = DataPipelineInternal(pd.DataFrame({"qty": values}))
        pipe.handle_missing(told.group(1), ["qty"], None)
        assert pipe.get_df_copy()["qty"].tolist() == pytest.approx(pd.Series(values).interpolate().tolist())


@pytest.mark.parametrize("x,significance", [(0.3, 0.1), (0.7, 0.1), (2.3, 0.1)])
def test_the_documented_recipe_for_a_spreadsheets_floor_gives_its_value(x, significance):
    # docs: FLOOR2(ROUND(x / s, 9)) * s gives a spreadsheet's FLOOR(x, s); 0.3 is a multiple of 0.1
    # (0.3 / 0.1 alone is 2.9999999999999996, whose FLOOR2 is 2).
    pipe = DataPipelineInternal(pd.DataFrame({"x": [x]}))
    pipe.run_formula("n", f"FLOOR2(ROUND(col[x] / {significance}, 9)) * {significance}")
    assert pipe.get_df_copy()["n"].tolist() == pytest.approx([x])


@pytest.mark.parametrize("written", ["\u00a0col[price] * 2", "col[price] * 2\u00a0", "\ufeffcol[price] * 2"])
def test_a_pasted_formula_with_a_non_breaking_blank_or_mark_around_it_runs(written):
    pipe = DataPipelineInternal(frame())
    pipe.run_formula("n", written)
    assert pipe.get_df_copy()["n"].tolist() == (frame()["price"] * 2).tolist()


@pytest.mark.parametrize("written", ["\u00a0col[qty] > 2", "col[qty] > 2\u00a0", "\ufeffcol[qty] > 2"])
def test_a_pasted_filter_with_a_non_breaking_blank_or_mark_around_it_runs(written):
    assert kept(written) == kept("col[qty] > 2")


def filter_example(words):
    """The filter a refusal's words give as what to write."""
    found = re.search(r"(?:joined with or|and not \(or &, \| and ~\)): (.*) near '", words)
    assert found, words
    return found.group(1)


@pytest.mark.parametrize("written,reference", [
    ("col[city] IN ('it''s')", lambda d: d["city"] == "it's"),
    ("col[city] NOT IN ('Oslo')", lambda d: d["city"].notna() & (d["city"] != "Oslo")),
    ("col[qty] NOT BETWEEN 2 AND 4", lambda d: ~d["qty"].between(2, 4)),
    ("col[city] IN (\"Bergen\")", lambda d: d["city"] == "Bergen"),
    ("col[city] NOT LIKE 'O%'", lambda d: d["city"].notna() & ~d["city"].str.startswith("O", na=False)),
])
def test_a_filter_example_followed_as_written_keeps_what_was_meant(written, reference):
    data = frame()
    data.loc[2, "city"] = "it's"
    words = refused(lambda p: p.filter(written), data.copy())
    example = filter_example(words)
    pipe = DataPipelineInternal(data.copy())
    pipe.filter(example)
    assert pipe.get_df_copy()["qty"].tolist() == data[reference(data)]["qty"].tolist()


@pytest.mark.parametrize("written", ["col[qty] = = 2", "col[qty] == = 2", "col[qty] => 2", "col[qty] =< 2",
                                     "IF(col[qty] => 2, 1, 0)"])
def test_a_formula_example_for_a_lone_equals_sign_runs(written):
    words = refused(lambda p: p.run_formula("n", written))
    example = re.search(r"a comparison is written ==, not =: (.*?)\) \(<formula>", words)
    assert example, words
    pipe = DataPipelineInternal(frame())
    pipe.run_formula("n", example.group(1))


def test_a_filters_remainder_example_writes_its_comparison_as_a_filter_does():
    words = refused(lambda p: p.filter("col[qty] % 2 = 0"))
    assert "col[new] = 0" not in words, words


def test_retype_advice_does_not_write_over_a_column_the_worksheet_holds():
    data = pd.DataFrame({"amount": ["12,5", "3,25"], "amount_number": ["kept", "too"]})
    words = refused(lambda p: p.change_column_type("amount", "Decimal"), data.copy())
    advised = re.search(r"run_formula\(('[^']*')", words)
    assert advised, words
    assert ast.literal_eval(advised.group(1)) not in data.columns, words


def test_retype_advice_for_a_column_whose_name_holds_a_bracket_can_be_followed():
    # A reference ends at its first "]": the words rename the column first.
    out = follow_retype_advice(["12,5", "3,25"], "Decimal", column="price [EUR]")
    assert out.iloc[:, -1].tolist() == [12.5, 3.25]


@pytest.mark.parametrize("written,meant", [("col[qty] => 2", "col[qty] >= 2"), ("col[qty] =< 2", "col[qty] <= 2"),
                                           ("col[qty] === 2", "col[qty] == 2")])
def test_a_filter_example_for_an_equals_sign_in_another_order_keeps_what_was_meant(written, meant):
    words = refused(lambda p: p.filter(written))
    example = re.search(r"a comparison is written ==, not =: (.*)\) near '", words)
    assert example, words
    assert kept(example.group(1)) == kept(meant)


@pytest.mark.parametrize("written", ["col[city] LIKE \"O%\"", "col[city] LIKE \u2018O%\u2019", "col[city] LIKE",
                                     "col[city] contains \"O\""])
def test_a_text_test_example_is_a_filter_that_runs(written):
    words = refused(lambda p: p.filter(written))
    example = re.search(r"a text test is written after the value with a dot: (.*) near '", words)
    if example:
        assert ".like(" not in example.group(1), words
        kept(example.group(1))


@pytest.mark.parametrize("pattern", ["^(?!Oslo)", "a{,2}", "(?<=O)s"])
def test_contains_on_a_dask_worksheet_with_dasks_own_text_type_keeps_pandas_rows(pattern):
    # docs: .contains keeps the rows pandas keeps for every pattern pandas runs
    # ('^(?!Oslo)' is the page's own example); Dask's default reads text as
    # pyarrow strings, whose expressions are another dialect.
    import dask
    import dask.dataframe as dd

    data = pd.DataFrame({"city": ["Oslo", "Rome", "", None, "aa", "Bergen"], "qty": range(6)})
    with dask.config.set({"dataframe.convert-string": None}):
        pipe = DataPipelineInternal(dd.from_pandas(data, npartitions=1))
        pipe.filter(f"col[city].contains({quoted(pattern)})")
        got = pipe.get_df_copy().compute()["qty"].tolist()
    assert got == data[data["city"].str.contains(pattern, na=False)]["qty"].tolist()


@pytest.mark.parametrize("written", ["IF(qty = 2, 1, 0)", "IF(A1 = 2, 1, 0)"])
def test_a_spreadsheets_comparison_on_a_bare_name_inside_a_call_is_told_too(written):
    # IF takes no keyword arguments: the = compares, as in a spreadsheet.
    words = refused(lambda p: p.run_formula("n", written))
    assert "==" in words, words
