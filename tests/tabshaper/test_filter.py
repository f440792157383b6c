import sqlite3

import pandas as pd
import pytest

from tabshaper_help import frame_equal, to_dask
from quorvanecore.basetypes import QVNEng
from quorvanecore.tabshaper import TabshaperC


@pytest.fixture
def people():
    return pd.DataFrame({"Age": [25, 35, 45, None, 31], "City": ["Austin", None, "Boston", "Aachen", "Cairo"],
                         "Home Town": ["x", "y", "x", "z", "y"], "Score": [1.5, 2.5, 0.5, 3.0, 2.5]})


@pytest.mark.parametrize("text,engine,want", [
    ("col[Age] > 30", QVNEng.PANDAS, "`Age` > 30"),
    ("col[Age] > 30", QVNEng.DASK, "`Age` > 30"),
    ("col[Age] > 30", QVNEng.SPARK, "`Age` > 30"),
    ("col[Age] > 30", QVNEng.RAPIDS, "Age > 30"),
    ("col[Age] > 30", QVNEng.RAPIDS_DASK, "Age > 30"),
    ("col[City] == BLANK", QVNEng.PANDAS, "`City` .isnull()"),
    ("col[City] ==  BLANK", QVNEng.PANDAS, "`City` .isnull()"),
    ("col[City] ==   BLANK", QVNEng.PANDAS, "`City` ==   BLANK"),
    ("col[City] != BLANK", QVNEng.PANDAS, "`City` .notnull()"),
    ("col[City].startswith('A')", QVNEng.PANDAS, "`City`.str.startswith(na=False, pat='A')"),
    ("col[City].endswith('n')", QVNEng.PANDAS, "`City`.str.endswith(na=False, pat='n')"),
    ("col[City].str.contains('A')", QVNEng.PANDAS, "`City`.str.str.contains(na=False, pat='A')"),
    ("\n  col[A] > 1\nand col[B] < 2", QVNEng.PANDAS, "`A` > 1  and `B` < 2"),
    ("col[A] > col[B]", QVNEng.PANDAS, "`A` > `B`"),
])
def test_query_text(text, engine, want):
    assert TabshaperC._convert_filter_to_query(text, engine) == want


def test_query_text_errors():
    with pytest.raises(AttributeError) as e:
        TabshaperC._convert_filter_to_query("col[Age > 3", QVNEng.PANDAS)
    assert str(e.value) == "Formula does not have closing ] for col["
    with pytest.raises(TypeError, match="filter_str"):
        TabshaperC._convert_filter_to_query(5, QVNEng.PANDAS)


@pytest.mark.parametrize("args,want", [(("abc", 1, "X"), "aXc"), (("abc",), "bc"), (("abc", -1, 7), "ab7abc")])
def test_replace_str_index(args, want):
    assert TabshaperC._replace_str_index(*args) == want


# Filters, the pandas query they stand for, and the same test in SQL.
CASES = [
    ("col[Age] > 30", "`Age` > 30", '"Age" > 30'),
    ("col[Age] >= 35 and col[Score] < 3", "`Age` >= 35 and `Score` < 3", '"Age" >= 35 AND "Score" < 3'),
    ("col[Age] < 30 or col[Score] == 2.5", "`Age` < 30 or `Score` == 2.5", '"Age" < 30 OR "Score" = 2.5'),
    ("(col[Age] < 30 | col[Age] > 40) & col[City] != BLANK", "(`Age` < 30 | `Age` > 40) & `City`.notnull()",
     '("Age" < 30 OR "Age" > 40) AND "City" IS NOT NULL'),
    ("not col[Age] > 30", "not `Age` > 30", 'NOT COALESCE("Age" > 30, 0)'),
    ("col[City] == BLANK", "`City`.isnull()", '"City" IS NULL'),
    ("col[Age] == BLANK or col[City] != 'Boston'", "`Age`.isnull() or `City` != 'Boston'",
     '"Age" IS NULL OR "City" IS NOT \'Boston\''),
    ("col[Home Town] == 'x'", "`Home Town` == 'x'", '"Home Town" = \'x\''),
    ("col[City].startswith('A')", "`City`.str.startswith('A', na=False)", '"City" LIKE \'A%\''),
    ("col[City].endswith('n')", "`City`.str.endswith('n', na=False)", '"City" LIKE \'%n\''),
    ("col[City].contains('o')", "`City`.str.contains('o', na=False)", 'instr("City", \'o\') > 0'),
    ("col[Score] > col[Age] / 20", None, None),
    ("1 < col[Score] <= 2.5", "1 < `Score` <= 2.5", '1 < "Score" AND "Score" <= 2.5'),
    ("col[Age] > -1e1 and col[Score] != .5", "`Age` > -1e1 and `Score` != .5", '"Age" > -10 AND "Score" <> .5'),
    ("~(col[Age] > 30)", "~(`Age` > 30)", 'NOT COALESCE("Age" > 30, 0)'),
    ("col[City] == 'it\\'s'", "`City` == \"it's\"", '"City" = \'it\'\'s\''),
]


@pytest.mark.parametrize("text,query,sql", [c for c in CASES if c[1]])
@pytest.mark.parametrize("lazy", [False, True])
def test_filter_matches_query_and_sql(ts, make_step, people, text, query, sql, lazy):
    want = people.query(query, engine="python")
    given = to_dask(people) if lazy else people
    out = ts.run_step(given, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    frame_equal(out, want)
    with sqlite3.connect(":memory:") as db:
        people.reset_index().to_sql("t", db, index=False)
        rows = [r[0] for r in db.execute(f"SELECT \"index\" FROM t WHERE {sql} ORDER BY \"index\"")]
    assert rows == list(want.index)


@pytest.mark.parametrize("text,message", [
    ("col[Score] > col[Age] / 20", "position 22"),
    ('col[City] == "Boston"', "single quotes"),
    ("col[City] == BLANKET", "columns are written col\\[BLANKET\\]"),
    ("col[City] ==BLANK", "BLANK"),
    ("Age > 30", "columns are written col\\[Age\\]"),
    ("col[Age] > 30; import os", "unexpected character"),
    ("col[City].str.contains('A')", "startswith"),
    ("col[City].upper() == 'A'", "startswith"),
    ("__import__('os').system('echo hi')", "calls no functions \\(__import__\\)"),
    ("Age(30) > 1", "calls no functions \\(Age\\)"),
    ("col[Age] > 30 and", "ends too early"),
    ("col[City].contains(col[City])", "one text"),
    ("'a' == 'a'", "at least one column"),
    ("col[Age] > (30", "expected \\)"),
])
def test_filter_refused(ts, make_step, people, text, message):
    with pytest.raises(ValueError, match=message):
        ts.run_step(people, make_step("RUN_FILTER", FILTER_EXPRESSION=text))


def udf_net_price(price, qty):
    return price * qty


@pytest.mark.parametrize("text,name,formula", [
    ("UDF_NET_PRICE(col[price], col[qty]) > 3", "UDF_NET_PRICE", "UDF_NET_PRICE(col[price], col[qty])"),
    ("ROUND (col[price], 1) > 3", "ROUND", "ROUND(col[price], 1)"),
])
def test_a_function_in_a_filter_is_refused_with_what_to_do_instead(text, name, formula):
    import pandas as pd
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal(pd.DataFrame({"price": [2.5, 4.0], "qty": [1, 3]}))
    p.register_udf_code(udf_net_price)
    with pytest.raises(SystemError) as e:
        p.filter(text)
    assert (f"Filter not understood at position 0: a filter calls no functions ({name}); make a formula column of "
            f"it first (run_formula(\"new\", \"{name}(...)\")) and filter on that column (col[new]) near "
            f"'{text[:20]}'") in str(e.value)
    assert p.sheetkeeper.sheetbook.step_list == []
    # What the words advise works.
    p.run_formula("new", formula)
    p.filter("col[new] > 3")
    assert p.get_df_copy()["price"].tolist() == [4.0]


def test_filter_quote_cannot_inject(ts, make_step, people, tmp_path):
    marker = tmp_path / "hit"
    text = f"col[City] == 'x\", engine=__import__(\"os\").system(\"touch {marker}\"), b=\"'"
    out = ts.run_step(people, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert len(out) == 0 and not marker.exists()


def test_filter_missing_bracket(ts, make_step, people):
    with pytest.raises(AttributeError) as e:
        ts.run_step(people, make_step("RUN_FILTER", FILTER_EXPRESSION="col[Age > 3"))
    assert str(e.value) == "Formula does not have closing ] for col["


def test_filter_bare_names_for_gpu(ts, make_step, gpu):
    cudf, _ = gpu
    df = cudf.DataFrame({"Age": [20, 40]})
    out = ts.run_step(df, make_step("RUN_FILTER", FILTER_EXPRESSION="col[Age] > 30"))
    assert list(out["Age"]) == [40]


def test_filter_leaves_input(ts, make_step, people):
    before = people.copy()
    out = ts.run_step(people, make_step("RUN_FILTER", FILTER_EXPRESSION="col[Age] > 30"))
    assert out is not people
    pd.testing.assert_frame_equal(people, before)


# Text tests joined with other conditions on text columns with missing
# cells: each filter in both operand orders, against what the frame's own
# query keeps (written in the order the query can evaluate on every dtype).
@pytest.fixture
def shop():
    return pd.DataFrame({"product": ["Kiwi", None, "Apple", "Kale", "Fig", "Kumquat", None, "Date"],
                         "region": ["East", "West", None, None, "West", "East", None, "North"],
                         "n": [1, 2, 3, 4, 5, 6, 7, 8]})


TEXT_CASES = [
    ("col[product].startswith('K') | (col[region] == 'West')",
     "(col[region] == 'West') | col[product].startswith('K')",
     "(region == 'West') | product.str.startswith('K', na=False)"),
    ("col[product].endswith('e') & (col[region] != 'West')",
     "(col[region] != 'West') & col[product].endswith('e')",
     "(region != 'West') & product.str.endswith('e', na=False)"),
    ("col[product].contains('i') or col[region] == 'East'",
     "col[region] == 'East' or col[product].contains('i')",
     "(region == 'East') | product.str.contains('i', na=False)"),
    ("col[product].contains('a') and 'West' != col[region]",
     "'West' != col[region] and col[product].contains('a')",
     "('West' != region) & product.str.contains('a', na=False)"),
    ("~(col[region] == 'West') & col[product].startswith('K')",
     "col[product].startswith('K') & ~(col[region] == 'West')",
     "~(region == 'West') & product.str.startswith('K', na=False)"),
    ("not col[product].contains('a') | (col[region] == BLANK)",
     "(col[region] == BLANK) | not col[product].contains('a')",
     "region.isnull() | ~product.str.contains('a', na=False)"),
    ("~col[product].startswith('K') & (col[region] != BLANK)",
     "(col[region] != BLANK) & ~col[product].startswith('K')",
     "region.notnull() & ~product.str.startswith('K', na=False)"),
    ("col[product] == BLANK | col[region].endswith('t')",
     "col[region].endswith('t') | col[product] == BLANK",
     "product.isnull() | region.str.endswith('t', na=False)"),
    ("col[region] > 'F' | col[product].startswith('A')",
     "col[product].startswith('A') | col[region] > 'F'",
     "(region > 'F') | product.str.startswith('A', na=False)"),
]
TEXT_DTYPES = [object, "string", "string[pyarrow]"]


@pytest.mark.parametrize("dtype", TEXT_DTYPES, ids=str)
@pytest.mark.parametrize("text,swapped,query", TEXT_CASES)
@pytest.mark.parametrize("lazy", [False, True])
def test_text_tests_with_missing_cells(ts, make_step, shop, dtype, text, swapped, query, lazy):
    df = shop.astype({"product": dtype, "region": dtype})
    want = df.query(query, engine="python")
    for given_text in (text, swapped):
        given = to_dask(df) if lazy else df
        out = ts.run_step(given, make_step("RUN_FILTER", FILTER_EXPRESSION=given_text))
        frame_equal(out, want)


@pytest.mark.parametrize("scheduler", ["sync", "threads", "processes"])
def test_text_tests_on_dask_text_columns(ts, make_step, shop, scheduler):
    """Dask's own text columns (pyarrow strings), on each local scheduler."""
    import dask

    want = shop.query("(region == 'West') | product.str.startswith('K', na=False)", engine="python")
    with dask.config.set({"dataframe.convert-string": True}):
        given = to_dask(shop)
        assert str(given["product"].dtype) == "string"
        out = ts.run_step(given, make_step("RUN_FILTER",
                                           FILTER_EXPRESSION="col[product].startswith('K') | (col[region] == 'West')"))
        got = out.compute(scheduler=scheduler)
    assert list(got["n"]) == list(want["n"])


@pytest.mark.parametrize("column", ["product", "n", "ratio"])
@pytest.mark.parametrize("lazy", [False, True])
def test_filter_refuses_values_that_are_no_truth_values(ts, make_step, shop, column, lazy):
    df = shop.assign(ratio=shop["n"] / 2)
    before = df.copy()
    given = to_dask(df) if lazy else df
    with pytest.raises(ValueError, match="True or False for each row"):
        ts.run_step(given, make_step("RUN_FILTER", FILTER_EXPRESSION=f"col[{column}]"))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("dtype", ["bool", "boolean", "bool[pyarrow]"])
@pytest.mark.parametrize("lazy", [False, True])
def test_filter_on_a_truth_value_column(ts, make_step, dtype, lazy):
    flags = [True, False, None, True] if dtype != "bool" else [True, False, False, True]
    df = pd.DataFrame({"ok": pd.Series(flags, dtype=dtype), "n": [1, 2, 3, 4]})
    want = df.query("ok == True", engine="python")
    for text in ("col[ok]", "col[ok] & True", "not ~col[ok]"):
        out = ts.run_step(to_dask(df) if lazy else df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
        frame_equal(out, want)


def _query_text_by_steps(text, quote):
    """The column references rewritten one at a time from the left, each by a
    search of the whole text, as the query text is defined."""
    while True:
        open_at = text.find("col[")
        if open_at < 0:
            return text
        close = text.find("]", open_at)
        if close < 0:
            raise AttributeError("Formula does not have closing ] for col[")
        text = text[:close] + quote + text[close + 1:]
        text = text.replace("col[", quote, 1)


@pytest.mark.parametrize("engine,quote", [(QVNEng.PANDAS, "`"), (QVNEng.RAPIDS, "")])
def test_query_text_references_as_by_steps(engine, quote):
    import random

    rng = random.Random(7)
    pieces = ["col[", "c", "o", "l", "[", "]", "co", "ol[", "x", " ", "]]", "`"]
    for _ in range(3000):
        text = "x" + "".join(rng.choice(pieces) for _ in range(rng.randint(0, 14)))
        try:
            want = _query_text_by_steps(text, quote)
        except AttributeError as e:
            with pytest.raises(AttributeError) as got:
                TabshaperC._convert_filter_to_query(text, engine)
            assert str(got.value) == str(e), text
            continue
        assert TabshaperC._convert_filter_to_query(text, engine) == want, text


@pytest.mark.parametrize("engine", [QVNEng.PANDAS, QVNEng.RAPIDS])
def test_query_text_of_long_filters(engine):
    """Many references, nested ones included, take one pass over the text."""
    text = "(col[a]>1)" + " & (col[a]>1)" * 200000 + " & col[" * 50000 + "]" * 50000
    got = TabshaperC._convert_filter_to_query(text, engine)
    q = "" if engine == QVNEng.RAPIDS else "`"
    assert got.startswith(f"({q}a{q}>1) & ({q}a{q}>1)") and got.count("col[") == 0


# Filters nested `depth` levels deep, and the rows each keeps (pandas' own
# test of the same cells).
NESTINGS = {
    "parentheses": (lambda n: "(" * n + "col[Age] > 30" + ")" * n, lambda df, n: df["Age"] > 30),
    "not": (lambda n: "not " * n + "col[Age] > 30", lambda df, n: (df["Age"] > 30) ^ (n % 2 == 1)),
    "~": (lambda n: "~" * n + "col[City] == BLANK", lambda df, n: df["City"].isna() ^ (n % 2 == 1)),
    "mixed": (lambda n: "not (" * 50 + "~" * (n - 100) + "col[City] == BLANK" + ")" * 50,
              lambda df, n: df["City"].isna() ^ (n % 2 == 1)),
}


@pytest.mark.parametrize("kind", list(NESTINGS))
@pytest.mark.parametrize("lazy", [False, True])
def test_nesting_limit_is_the_same_for_parentheses_not_and_invert(ts, make_step, people, kind, lazy):
    text, keeps = NESTINGS[kind]
    given = to_dask(people) if lazy else people
    for depth in (199, 200):
        out = ts.run_step(given, make_step("RUN_FILTER", FILTER_EXPRESSION=text(depth)))
        frame_equal(out, people[keeps(people, depth)])
    with pytest.raises(ValueError, match="nested too deeply"):
        ts.run_step(given, make_step("RUN_FILTER", FILTER_EXPRESSION=text(201)))


def test_a_long_run_of_not_keeps_each_operand_rule(ts, make_step, people):
    # Inverting a float column fails however many inversions follow.
    for n in (1, 2, 3, 200):
        with pytest.raises(TypeError):
            ts.run_step(people, make_step("RUN_FILTER", FILTER_EXPRESSION="~" * n + "col[Score] > 0"))
    # Integers invert bit by bit: ~~x is x again.
    ints = pd.DataFrame({"n": [1, -3, 4]})
    for n, want in [(1, [False, True, False]), (2, [True, False, True]), (199, [False, True, False])]:
        out = ts.run_step(ints, make_step("RUN_FILTER", FILTER_EXPRESSION="~" * n + "col[n] > 0"))
        assert list(out.index) == [i for i, keep in enumerate(want) if keep]


@pytest.mark.parametrize("text", ["startswith('O') ", "isnull(col[city])", "udf_net_price(col[price], 1) > 3"])
def test_a_lower_case_call_in_a_filter_is_told_how_column_methods_are_written(text):
    import pandas as pd
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal(pd.DataFrame({"city": ["Oslo", "Rome"], "price": [2.5, 4.0]}))
    name = text.split("(")[0]
    with pytest.raises(SystemError) as e:
        p.filter(text)
    assert (f"a filter calls no functions ({name}); a column's own text method is written after it "
            f"(col[name].{name}(...))") in str(e.value)
    # What the words advise works.
    p.filter("col[city].startswith('O')")
    assert p.get_df_copy()["city"].tolist() == ["Oslo"]


@pytest.mark.parametrize("column,text,named", [
    # A bare name beyond ASCII letters is named whole, not cut at its first
    # other letter (col[Stra]).
    ("Straße", "Straße > 2", "col[Straße]"),
    ("prïce", "prïce > 2", "col[prïce]"),
    ("price_€", "price_€ > 2", "col[price_€]"),
])
def test_a_bare_name_in_a_filter_is_told_whole(ts, make_step, column, text, named):
    df = pd.DataFrame({column: [2.5, 4.0]})
    with pytest.raises(ValueError) as e:
        ts.run_step(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert named in str(e.value)
    assert list(df.columns) == [column]


@pytest.mark.parametrize("text,name", [
    ("round(col[price]) > 2", "ROUND"),
    ("Round(col[price], 1) > 2", "ROUND"),
    ("abs(col[price]) > 2", "ABS"),
])
def test_a_lower_case_formula_function_in_a_filter_is_told_in_capitals(ts, make_step, text, name):
    """The filter shares the formula's words: a formula function written in
    small letters is named in capitals, not advised as a text method
    (col[name].round(...)), which the filter refuses."""
    df = pd.DataFrame({"price": [2.5, 4.0]})
    with pytest.raises(ValueError) as e:
        ts.run_step(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert f"{name}(...)" in str(e.value)
    assert f".{text.split('(')[0]}(" not in str(e.value)


@pytest.mark.parametrize("text,advice", [
    # Lower-case truth values and missing-value words are no columns: the
    # words name what the filter takes instead of col[true].
    ("col[flag] == true", "True"),
    ("col[flag] == false", "False"),
    ("col[price] == null", "BLANK"),
    ("col[price] == none", "BLANK"),
    ("col[price] == None", "BLANK"),
])
def test_a_lower_case_constant_in_a_filter_is_not_advised_as_a_column(ts, make_step, text, advice):
    df = pd.DataFrame({"price": [2.5, None], "flag": [True, False]})
    with pytest.raises(ValueError) as e:
        ts.run_step(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    word = text.rsplit(" ", 1)[1]
    assert f"col[{word}]" not in str(e.value) and advice in str(e.value)
