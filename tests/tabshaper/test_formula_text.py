"""Formula rewriting, the text check, the catalogue look-ups and the Spark
naming helpers."""
import pytest

from quorvanecore.basetypes import QVNEng
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2

P = QVNEng.PANDAS
UNKNOWN = "Unknown function {}. \nCan't find a function you need? Please consider using UDFs"
NAMES = [r[1] for r in TabshaperC2.arr_fn]
SLOW = next(n for n in NAMES if not hasattr(TabshaperC2, "qvn_" + n.replace(".", "_").lower() + "_fast"))


def convert(formula, use_fast=False, has_udf=False, engine=P, rows=1000):
    return TabshaperC._convert_to_pandas_function(engine, rows, formula, use_fast, has_udf)


@pytest.mark.parametrize("formula,per_row,whole", [
    ("ABS(col[Price]) + 1", "TabshaperC2.qvn_abs(_qvn_row['Price']) + 1",
     "TabshaperC2.qvn_abs_fast('PANDAS', 1000,df['Price']) + 1"),
    ("ABS(col[A]) + ABS(col[B])", "TabshaperC2.qvn_abs(_qvn_row['A']) + TabshaperC2.qvn_abs(_qvn_row['B'])",
     "TabshaperC2.qvn_abs_fast('PANDAS', 1000,df['A']) + TabshaperC2.qvn_abs_fast('PANDAS', 1000,df['B'])"),
    ("col[Unit Price] * 2", "_qvn_row['Unit Price'] * 2", "df['Unit Price'] * 2"),
    ("COL[A]", "COL[A]", "COL[A]"),
    ("LOG10(col[x])", "TabshaperC2.qvn_log10(_qvn_row['x'])", "TabshaperC2.qvn_log10_fast('PANDAS', 1000,df['x'])"),
    ("TODAY()", "TabshaperC2.qvn_today()", "TabshaperC2.qvn_today_fast('PANDAS', 1000,)"),
    # A call is a name at a token boundary: TODAY( holds no DAY(.
    ("DAY(TODAY())", "TabshaperC2.qvn_day(TabshaperC2.qvn_today())",
     "TabshaperC2.qvn_day_fast('PANDAS', 1000,TabshaperC2.qvn_today_fast('PANDAS', 1000,))"),
    # Column names and quoted text hold no calls.
    ("col[NET(EUR)] + 1", "_qvn_row['NET(EUR)'] + 1", "df['NET(EUR)'] + 1"),
    ("LEN('ABS(x) FOO(')", "TabshaperC2.qvn_len('ABS(x) FOO(')",
     "TabshaperC2.qvn_len_fast('PANDAS', 1000,'ABS(x) FOO(')"),
    # Names in column references are written as escaped literals.
    ("col[it's] + col[a\\b]", "_qvn_row['it\\'s'] + _qvn_row['a\\\\b']", "df['it\\'s'] + df['a\\\\b']"),
])
def test_code_forms(formula, per_row, whole):
    assert TabshaperC._replace_function_names(P, 1000, TabshaperC._replace_column_names_for_pandas(formula), False) \
        == per_row
    assert TabshaperC._replace_function_names(
        P, 1000, TabshaperC._replace_column_names_for_pandas(formula, True), True) == whole


def test_convert_gives_the_same_texts():
    assert convert("ABS(col[Price]) + 1") == "TabshaperC2.qvn_abs(_qvn_row['Price']) + 1"
    assert convert("ABS(col[Price]) + 1", True) == "TabshaperC2.qvn_abs_fast('PANDAS', 1000,df['Price']) + 1"
    assert convert("ABS(col[x])", True, engine=QVNEng.DASK, rows=7) == "TabshaperC2.qvn_abs_fast('DASK', 7,df['x'])"


def test_validation_code():
    strip = TabshaperC._replace_column_names_for_pandas
    assert strip("ABS(col[Price]) + 1", False, True) == "ABS(_col_name_) + 1"
    assert strip("col[A]*col[B]", False, True) == "_col_name_*_col_name_"
    assert strip("col[A]*col[B]", True, True) == "df['A']*df['B']"


def test_column_literal_cannot_end_early():
    name = "x' + __import__('os').getcwd() + '\\"
    code = TabshaperC._replace_column_names_for_pandas("col[%s]" % name)
    assert eval(compile(code, "<formula>", "eval"), {}, {"_qvn_row": {name: 5}}) == 5


@pytest.mark.parametrize("use_fast,remove", [(False, False), (True, False), (False, True)])
def test_unclosed_column(use_fast, remove):
    with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for col\[$"):
        TabshaperC._replace_column_names_for_pandas("ABS(col[A) + 1", use_fast, remove)


def test_user_defined_calls():
    assert convert("UDF_SCORE(col[A])", has_udf=True) == "udf_score(_qvn_row['A'])"
    assert convert("UDF_SCORE(col[A]) + ABS(1)", True, has_udf=True) == \
        "udf_score(df['A']) + TabshaperC2.qvn_abs_fast('PANDAS', 1000,1)"
    with pytest.raises(NameError) as e:
        convert("UDF_SCORE(col[A])")
    assert str(e.value) == UNKNOWN.format("UDF_SCORE")
    # The text check depends on the formula's calls, not on the flag.
    with pytest.raises(RuntimeError, match="^Importing libraries is not supported$"):
        convert("LEN('import') + udf_score(1)", has_udf=True)
    assert convert("UDF_SCORE('import')", has_udf=True) == "udf_score('import')"


@pytest.mark.parametrize("formula,code", [
    # A reference runs to the first "]", whatever it holds.
    ("col[A + ABS(1) + col[B] + ABS(2)", "col[A + ABS(1) + col[B] + TabshaperC2.qvn_abs(2)"),
    # "col[" with no "]" after it is plain text: the calls around it count.
    ("ABS(1) + col[A + col[B + LEN(2) + xcol[C",
     "TabshaperC2.qvn_abs(1) + col[A + col[B + TabshaperC2.qvn_len(2) + xcol[C"),
    ("LEN('col[') + col[x] + ABS(col[y)", "TabshaperC2.qvn_len('col[') + col[x] + TabshaperC2.qvn_abs(col[y)"),
])
def test_calls_around_column_references(formula, code):
    assert TabshaperC._replace_function_names(P, -1, formula) == code


@pytest.mark.parametrize("formula,name", [("FOO(1)", "FOO"), ("ABS(1) + BAR.X(2) + FOO(3)", "BAR.X")])
def test_unknown_function(formula, name):
    with pytest.raises(NameError) as e:
        TabshaperC._replace_function_names(P, -1, formula)
    assert str(e.value) == UNKNOWN.format(name)


def test_unclosed_column_is_reported_before_unknown_names():
    with pytest.raises(AttributeError):
        convert("FOO(1) + col[A")


@pytest.mark.parametrize("formula,message", [
    ("LEN('important')", "Importing libraries is not supported"),
    ("LEN('breakfast.')", "Using ast is not supported"),
    ("x . __class__", "Accessing private members with __ is not supported"),
    ("'ev' + 'al('", "Using eval is not supported"),
    ("'exec' + '(1)'", "Using exec is not supported"),
    ("'lambda'", "Using lambda functions is not supported"),
    ("'__(' + 'import'", "Accessing private members with __ is not supported"),
])
def test_text_check_refuses(formula, message):
    with pytest.raises(RuntimeError) as e:
        TabshaperC._validate_eval(formula)
    assert str(e.value) == message
    with pytest.raises(RuntimeError):
        convert(formula)


@pytest.mark.parametrize("formula", ["ABS(col[A]) + ROUND(col[B], 2)", "col[__import__] * col[x.__class__]",
                                     "'LAMBDA'"])
def test_text_check_passes(formula):
    assert TabshaperC._validate_eval(formula) is None


def test_text_check_names_unknown_functions():
    with pytest.raises(NameError):
        TabshaperC._validate_eval("LAMBDA(1)")


def test_catalogue_look_ups(ts):
    arr_f = ts.arr_f
    ts.populate_arr_f()
    ts.populate_arr_f()
    assert ts.arr_f is arr_f
    assert [f.name for f in arr_f] == sorted(NAMES)
    assert TabshaperC._find_f("ABS").name == "ABS"
    assert TabshaperC._find_f("abs") is None
    assert TabshaperC._has_fast_f("ABS") is TabshaperC._has_fast_f("abs") is TabshaperC._has_fast_f("Abs") is True
    assert TabshaperC._has_fast_f(SLOW) is False


@pytest.mark.parametrize("formula,fast", [
    ("col[A] * 2", True),
    ("ABS(col[A])", True),
    (f"ABS(col[A]) + {SLOW}(col[A])", False),
    ("UDF_X(col[A]) + ABS(1)", True),
    (f"abs(1) + {SLOW} (1)", True),
    (f"col[{SLOW}(x)] + LEN('{SLOW}(')", True),  # column names and quoted text hold no calls
])
def test_all_f_has_fast(formula, fast):
    assert TabshaperC._all_f_has_fast(formula) is fast


def test_text_arguments_are_checked():
    with pytest.raises(TypeError, match=r"Argument 'formula_str' has incorrect type \(expected str, got int\)"):
        TabshaperC._replace_column_names_for_pandas(5)
    with pytest.raises(TypeError, match="Argument 'formula' has"):
        TabshaperC._validate_eval(b"x")
    for call in (lambda: TabshaperC._all_f_has_fast(None), lambda: TabshaperC._replace_function_names(P, 1, None)):
        with pytest.raises(TypeError, match="^expected string or bytes-like object, got 'NoneType'$"):
            call()


def test_spark_helpers():
    assert TabshaperC._get_spark_eval("col[A] + col[B] * col[A]") == "args[0] + args[1] * args[0]"
    assert TabshaperC._get_formula_col_args("col[A] + col[B] * col[A]") == "A, B"
    assert TabshaperC._get_formula_col_args("1 + 2") == ""
    assert TabshaperC._get_spark_eval("1 + 2") == "1 + 2"
    assert TabshaperC._get_spark_eval("col[B] + col[A] * col[B] - col[]") == "args[0] + args[1] * args[0] - args[2]"
    assert TabshaperC._get_formula_col_args("col[] + col[B] + col[] + col[A]") == ", B, A"
    assert TabshaperC._get_spark_final_formula_name("Unit Price (EUR)") == "_qvn_formula_unit_price_eur_"
    assert TabshaperC._get_spark_final_formula_name("%%") == "_qvn_formula__"
    assert TabshaperC._get_python_safe_name("Unit Price") == "Unit_Price"
    for fn in (TabshaperC._get_spark_eval, TabshaperC._get_formula_col_args):
        with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for column statement col\[$"):
            fn("col[A")


FORMULA_METHODS = {
    "populate_arr_udf_related": "(self)",
    "_get_udf_registration_code": "(arr_udf_code: List[str]) -> str",
    "validate_udf": "(code: str) -> str",
    "_replace_function_names": "(engine: QVNEng, row_count: int, formula_str: str, use_fast: bool = False, "
                               "has_udf: bool = False) -> str",
    "_has_fast_f": "(f_name: str) -> bool",
    "_replace_column_names_for_pandas": "(formula_str: str, use_fast: bool = False, remove_col_names: bool = False)"
                                        " -> str",
    "_find_f": "(f_name: str) -> QVNFunction",
    "_all_f_has_fast": "(formula_str: str) -> bool",
    "_validate_eval": "(formula: str)",
    "instant_eval": "(formula_statement: str, df: DataFrame, row_no: int, arr_udf_code: List[str])",
    "_get_lambda_compiled": "(eval_statement: str)",
    "_get_udf_name": "(udf_code: str) -> str",
    "register_udf_code": "(self, udf)",
    "get_registered_udf_code_list": "(self) -> List[str]",
    "reset_registered_udf_code_list": "(self)",
    "_get_python_safe_name": "(statement: str) -> str",
    "_get_udf_function_metadata": "(udf_file_path: str) -> Tuple[Optional[list], Optional[str]]",
    "_get_udf_lists": "() -> Tuple[list, list]",
    "get_udf_code": "(udf_name: str) -> str",
    "delete_udf": "(udf_name: str) -> bool",
    "save_udf": "(udf_name: str, udf_code: str)",
}


@pytest.mark.parametrize("name", list(FORMULA_METHODS))
def test_formula_method_signatures(name):
    import inspect
    import re

    text = str(inspect.signature(getattr(TabshaperC, name)))
    # Classes show as their bare names: <class 'x.Y'> and module prefixes dropped.
    text = re.sub(r"<class '(?:[\w.]+\.)?(\w+)'>", r"\1", text)
    text = re.sub(r"\b(?:typing|pandas\.core\.frame|quorvanecore\.\w+)\.", "", text)
    assert text == FORMULA_METHODS[name]
    assert isinstance(inspect.getattr_static(TabshaperC, name), staticmethod) == ("self" not in text)
