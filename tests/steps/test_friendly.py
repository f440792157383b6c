"""Friendly step names: step -> one-line text, and the fallback."""
import base64

import pytest

from quorvanecore.steps import Step, StepParam as P, StepType as T
from quorvanecore.wirebase import LocalFileConnConf


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def raw(step_type, params):
    """A step built without validation, as holders may leave it."""
    s = Step()
    s.step_type, s.step_params = step_type, params
    return s


CONN = LocalFileConnConf(file_path="/data/sales.csv")
SQL30 = "select a, b from t where x = 1"
SQL31 = SQL30 + "2"

CASES = [
    (T.LOAD, {P.CONN_CONF: CONN}, "Loading " + CONN.friendly_long_desc),
    (T.LOAD, {P.CONN_CONF: vars(CONN)}, "Loading " + CONN.friendly_long_desc),
    (T.LOAD, {P.CONN_CONF_FILE: "~/c.json"}, "Loading using conn file ~/c.json"),
    (T.SAVE, {P.CONN_CONF: CONN}, "Saving " + CONN.friendly_long_desc),
    (T.SAVE, {P.CONN_CONF_FILE: "/x.json"}, "Saving using conn file /x.json"),
    (T.JOIN, {P.CONN_CONF: CONN, P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "rid",
              P.JOIN_TECHNIQUE: "Left", P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: False},
     "Left join id to rid"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a"]}, "Delete column a"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a", "b"]}, "Delete columns a, b"),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: []}, "Delete columns "),
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: ("a", 1, None)}, "Delete columns a, 1, None"),
    # A text is one column's name (delete_columns("price") keeps it so).
    (T.DELETE_COLUMNS, {P.COLUMN_LIST: "price"}, "Delete column price"),
    (T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "a", P.TO_COLUMN_NAME: "b"}, "Rename column a to b"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: {"a": "x", "b": "y"}}, "Rename columns a to x, b to y"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: {}}, "Rename columns "),
    (T.CHANGE_COLUMN_TYPE, {P.COLUMN_NAME: "a", P.COLUMN_TYPE: "Integer"}, "Change column a type to Integer"),
    (T.RUN_FILTER, {P.FILTER_EXPRESSION: "\n[a] > 1\nAND [b] < 2   "}, "Filter with: [a] > 1 AND [b] < 2"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "[a]+\n[b]"}, "Formula: c=[a]+ [b]"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "1", P.FORMULA_RETURN_TYPE: ""},
     "Formula: c=1 Return Type: auto"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "1", P.FORMULA_RETURN_TYPE: None},
     "Formula: c=1 Return Type: None"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "1", P.FORMULA_RETURN_TYPE: "Text"},
     "Formula: c=1 Return Type: Text"),
    (T.ONE_HOT, {P.COLUMN_NAME: "a", P.COLUMN_PREFIX: "p_"}, "One Hot Encoding for a using prefix p_"),
    (T.CATEGORICAL_MAP, {P.COLUMN_NAME: "a", P.COLUMN_SUFFIX: "_n"}, "Categorical Mapping for a using suffix _n"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ","}, "Splitting column for a using ','"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: -1},
     "Splitting column for a using ','"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: 0},
     "Splitting column for a using ',' number of splits: 0"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "Mean"}, "Handling missing values with technique: Mean"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "Mean", P.COLUMN_LIST: []},
     "Handling missing values with technique: Mean"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "Custom", P.COLUMN_LIST: ["a", "b"],
                        P.HANDLE_MISSING_CUSTOM_VALUE: 0},
     "Handling missing values with technique: Custom for column(s): a, b custom_value: 0"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "Custom", P.HANDLE_MISSING_CUSTOM_VALUE: ""},
     "Handling missing values with technique: Custom"),
    (T.NODE_HANDLE_MISSING_INFER, {}, "Handling missing values using AI (infer)"),
    (T.NODE_HANDLE_MISSING_INFER, {P.COLUMN_LIST: ["a"]}, "Handling missing values using AI (infer) for column(s): a"),
    (T.NODE_PREDICT, {P.NEW_COLUMN_NAME: "y", P.COLUMN_LIST: ["a"], P.MODEL_CONF_FILE: "m.json"},
     "Predicting using AI/ML model "),
    (T.NODE_PREDICT, {P.NODE_MODEL_CONF_PATH: "/m.conf", P.NODE_MODEL_MLFLOW_TRACKING_URI: "http://t",
                      P.NODE_MODEL_MLFLOW_MODEL_URI: "models:/m/1", P.NEW_COLUMN_NAME: "y", P.COLUMN_LIST: ["a"]},
     "Predicting using AI/ML model /m.confmodels:/m/1"),
    (T.UPDATE_VALUES, {P.COLUMN_NAME: "a", P.OLD_VALUE: 1, P.NEW_VALUE: None},
     "Update values a from value: 1 to value: None"),
    (T.RUN_CODE, {P.CODE_BLOCK: b64("# def old(df):\ndef main(df):\n    return df\n"), P.CODE_BLOCK_IS_ENCODED: True},
     "Run custom code main()"),
    (T.RUN_CODE, {P.CODE_BLOCK: "def raw_fn(df):\n    return df", P.CODE_BLOCK_IS_ENCODED: False},
     "Run custom code raw_fn()"),
    (T.RUN_CODE, {P.CODE_BLOCK: "x = 1", P.CODE_BLOCK_IS_ENCODED: 0}, "Run custom code ()"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: b64(SQL30), P.TABLE_NAME: "t"}, f"Run SQL Query ({SQL30})"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: "eA==\n!", P.TABLE_NAME: "t"}, "Run SQL Query (x)"),  # outside the alphabet: skipped
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: b64(SQL31), P.TABLE_NAME: "t"},
     f"Run SQL Query ({SQL31[:15]} ... {SQL31[-15:]})"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: b64("select\n*\nfrom t"), P.TABLE_NAME: "t"}, "Run SQL Query (select*from t)"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"]}, "Sort a Ascending, b Ascending"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: [True, False]}, "Sort a Ascending, b Descending"),
    (T.SORT, {P.COLUMN_LIST: ["a"], P.ASCENDING_LIST: []}, "Sort a Ascending"),
    (T.SORT, {P.COLUMN_LIST: [], P.ASCENDING_LIST: None}, "Sort "),  # no column, so no direction is read
    (T.GROUP_BY, {P.COLUMN_LIST: ["a"], P.GROUP_BY_AGG_DICT: {"b": "sum"}},
     "Group by ['a'] and summarize using {'b': 'sum'}"),
    (T.TIME_SAMPLE, {P.TIME_SAMPLE_DATE_COL: "d", P.TIME_SAMPLE_SUMMARY_COL: "v", P.TIME_SAMPLE_AGG_METHOD: "sum",
                     P.TIME_SAMPLE_FREQUENCY: "M"}, "Time interval for d summarizing v wth sum by M frequency"),
    (T.NODE_MODEL_BUILD, {P.MODEL_CONF: {}}, "Unknown step type"),
    (None, {}, "Unknown step type"),
    ("FOO", None, "Unknown step type"),
]


@pytest.mark.parametrize("as_texts", [False, True], ids=["members", "texts"])
@pytest.mark.parametrize("step_type, params, expected", CASES)
def test_friendly_name(step_type, params, expected, as_texts, capsys):
    if as_texts:
        step_type = step_type.value if isinstance(step_type, T) else step_type
        params = {str(k): v for k, v in params.items()} if params is not None else None
    assert raw(step_type, params).get_friendly_name() == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("step_type, params, returned", [
    (T.JOIN, {P.CONN_CONF: CONN, P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "rid"}, "JOIN"),
    (T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "Mean", P.COLUMN_LIST: None}, "HANDLE_MISSING"),
    (T.NODE_HANDLE_MISSING_INFER, {P.COLUMN_LIST: None}, "NODE_HANDLE_MISSING_INFER"),
    (T.RENAME_COLUMN, {P.TO_COLUMN_NAME: "b"}, "RENAME_COLUMN"),
    (T.LOAD, {P.NODE_ENG_CONF: None}, "LOAD"),
    (T.SAVE, None, "SAVE"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: None}, "RENAME_COLUMNS"),
    (T.RENAME_COLUMNS, {P.COLUMNS_DICT: [("a", "b")]}, "RENAME_COLUMNS"),
    (T.SPLIT_COLUMN, {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: "2"}, "SPLIT_COLUMN"),
    (T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: [True]}, "SORT"),
    (T.SORT, {P.COLUMN_LIST: ["a"], P.ASCENDING_LIST: None}, "SORT"),
    (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "1", P.FORMULA_RETURN_TYPE: 5}, "RUN_FORMULA"),
    (T.RUN_CODE, {P.CODE_BLOCK: "***a", P.CODE_BLOCK_IS_ENCODED: True}, "RUN_CODE"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: "eA", P.TABLE_NAME: "t"}, "NODE_RUN_SQL"),
    (T.NODE_RUN_SQL, {P.CODE_BLOCK: base64.b64encode(b"\xff\xfe").decode(), P.TABLE_NAME: "t"}, "NODE_RUN_SQL"),
    (T.LOAD, {P.CONN_CONF: {"conn_type": "NOPE"}}, "LOAD"),
    ("LOAD", {"CONN_CONF": "{not json"}, "LOAD"),
])
def test_fallback_prints_and_returns_type_text(step_type, params, returned, capsys):
    assert raw(step_type, params).get_friendly_name() == returned
    out = capsys.readouterr().out
    assert out.startswith("Could not get friendly name: ") and out.endswith("\n") and out.count("\n") == 1


def test_fallback_uses_patched_function_name_finder(monkeypatch, capsys):
    def boom(code, can_start_with_underscore=True):
        raise RuntimeError("finder broke")

    monkeypatch.setattr(Step, "get_method_name_in_code", staticmethod(boom))
    s = raw(T.RUN_CODE, {P.CODE_BLOCK: "def f(): pass", P.CODE_BLOCK_IS_ENCODED: False})
    assert s.get_friendly_name() == "RUN_CODE"
    assert capsys.readouterr().out == "Could not get friendly name: finder broke\n"


def test_step_without_type_attribute_raises():
    s = Step()
    del s.step_type
    with pytest.raises(AttributeError):
        s.get_friendly_name()


def test_interrupts_are_not_swallowed(monkeypatch):
    def stop(code, can_start_with_underscore=True):
        raise KeyboardInterrupt

    monkeypatch.setattr(Step, "get_method_name_in_code", staticmethod(stop))
    with pytest.raises(KeyboardInterrupt):
        raw(T.RUN_CODE, {P.CODE_BLOCK: "", P.CODE_BLOCK_IS_ENCODED: False}).get_friendly_name()


# A handle_missing step reads a text in COLUMN_LIST as one column's name:
# its name says that column, not the text's letters.
@pytest.mark.parametrize("step_type, want", [
    (T.HANDLE_MISSING, "Handling missing values with technique: average for column(s): price"),
    (T.NODE_HANDLE_MISSING_INFER, "Handling missing values using AI (infer) for column(s): price"),
])
def test_missing_values_step_names_one_text_column_whole(step_type, want):
    params = {P.COLUMN_LIST: "price"}
    if step_type is T.HANDLE_MISSING:
        params[P.HANDLE_MISSING_TECHNIQUE] = "average"
    assert raw(step_type, params).get_friendly_name() == want
