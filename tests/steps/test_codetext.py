"""Custom code and type-name helpers, checked against the interpreter's own
str.splitlines(), str.isidentifier() and ast."""
import ast
import textwrap

import pytest

from quorvanecore.steps import Step


def reference_strip(code):
    out = []
    for line in code.splitlines():
        line = line.lstrip()
        if line.startswith("#"):
            continue
        cut = line.find("#")
        out.append((line[:cut] if cut >= 0 else line) + "\n")
    return "".join(out)


BREAKS = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
CODES = [
    "",
    "\n",
    "\n\n",
    "x = 1",
    "    x = 1  # note\n# whole line\n\n",
    "s = 'a#b'\n",
    "\t\u3000  # ideographic space before a comment\n y=2 ",
    "def f(x):\r\n    return x  # tail\r\n",
    "a\r\rb\r\n\nc",
    "#only",
    "   \n  \t\n",
    "\ud800 lone surrogate # kept until here",
] + [f"a{b}  b # c{b}#d{b}e" for b in BREAKS]


@pytest.mark.parametrize("code", CODES)
def test_remove_code_comments_matches_splitlines(code):
    assert Step.remove_code_comments(code) == reference_strip(code)


def test_remove_code_comments_examples():
    assert Step.remove_code_comments("") == ""
    assert Step.remove_code_comments("    x = 1  # note\n# whole line\n\n") == "x = 1  \n\n"
    assert Step.remove_code_comments('s = "a#b"') == 's = "a\n'


NAMES = ["", "f", "_", "f1", "__", "udf_", "def", "class", "1a", "my func", "my.func", "caf\u00e9", "x\n",
         "A_b9", "\u0444", "a-b", " a"]


@pytest.mark.parametrize("name", NAMES)
def test_is_valid_method_name_matches_ascii_identifiers(name):
    assert Step.is_valid_method_name(name) is (name.isascii() and name.isidentifier())


def test_is_valid_method_name_none():
    assert Step.is_valid_method_name(None) is False


def first_def(code, underscore_ok=True):
    """Reference: the first function defined in text order that passes the name test."""
    defs = [n for n in ast.walk(ast.parse(code)) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    defs.sort(key=lambda n: (n.lineno, n.col_offset))
    for n in defs:
        if underscore_ok or not n.name.startswith("_"):
            return n.name
    return ""


SOURCES = [
    "def main(df):\n    return df\n",
    "import pandas as pd\n\ndef _prep(df):\n    return df\n\ndef main(df):\n    return _prep(df)\n",
    "class Helper:\n    def run(self):\n        pass\n\ndef main(df):\n    return df\n",
    "def f(df):\n    return df\n",
    "def _only(df):\n    return df\n",
    "def   spaced   (df):\n    return df\n",
    "# def old(df):\ndef new(df):\n    return df\n",
    "x = 1\n",
    "def outer():\n    def inner():\n        pass\n    return inner\n",
]


@pytest.mark.parametrize("underscore_ok", [True, False])
@pytest.mark.parametrize("code", SOURCES)
def test_method_name_matches_ast(code, underscore_ok):
    assert Step.get_method_name_in_code(code, underscore_ok) == first_def(code, underscore_ok)


@pytest.mark.parametrize("code, kwargs, expected", [
    ("", {}, ""),
    ("x = 1", {}, ""),
    ("def main", {}, ""),                               # no bracket after it
    ("def (x):\n  pass", {}, ""),
    ("def _prep(df): pass\ndef main(df): pass", {}, "_prep"),
    ("def _prep(df): pass\ndef main(df): pass", {"can_start_with_underscore": False}, "main"),
    ("def _helper(df): pass", {"can_start_with_underscore": 0}, ""),      # refused candidates never come back
    ("def f(df): pass", {}, "f"),                       # one character is a valid name
    ("def my func(df): pass", {}, ""),
    ("undef x(y): pass", {}, "x"),                      # "def " inside a longer word counts
    ("s = 'def fake(x)'\ndef real(df): pass", {}, "fake"),
    ("def\nbroken\ndef ok(df): pass", {}, "ok"),
    ("def broken\nx(y)\ndef ok(df): pass", {}, "ok"),   # the bracket on a later line makes a refused candidate
])
def test_method_name_cases(code, kwargs, expected):
    assert Step.get_method_name_in_code(code, **kwargs) == expected


def test_method_name_gives_up_after_1000_refused_candidates():
    assert Step.get_method_name_in_code("def 1(x)\n" * 999 + "def ok(x)") == "ok"
    with pytest.raises(SystemError) as err:
        Step.get_method_name_in_code("def 1(x)\n" * 1000)
    assert str(err.value) == "Could not exit loop.."


def test_method_name_uses_the_class_helpers(monkeypatch):
    monkeypatch.setattr(Step, "remove_code_comments", staticmethod(lambda code: "def patched(x)"))
    assert Step.get_method_name_in_code("anything") == "patched"


@pytest.mark.parametrize("call", [
    lambda: Step.remove_code_comments(None),
    lambda: Step.get_method_name_in_code(None),
    lambda: Step.rename_col_for_spark(None),
])
def test_none_code_is_attribute_error(call):
    with pytest.raises(AttributeError):
        call()


@pytest.mark.parametrize("call, arg", [
    (Step.is_valid_method_name, "method_name"),
    (Step.remove_code_comments, "code"),
    (Step.get_method_name_in_code, "code"),
    (Step.get_developer_friendly_type, "data_type"),
    (Step.rename_col_for_spark, "col_name"),
])
@pytest.mark.parametrize("value", [b"def f(x)", 5, ["x"]])
def test_text_parameters_refuse_other_types(call, arg, value):
    with pytest.raises(TypeError) as err:
        call(value)
    assert arg in str(err.value)


@pytest.mark.parametrize("value, expected", [
    ("Text", "String"), ("Decimal", "Double"), ("Date Time", "DateTime"), ("text", "text"),
    ("DateTime", "DateTime"), ("Integer", "Integer"), ("", ""), (None, None),
])
def test_developer_friendly_type(value, expected):
    assert Step.get_developer_friendly_type(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("Unnamed: 0", "_c0"), ("Unnamed: 0 and Unnamed: 1", "_c0 and _c1"), ("Unnamed:0", "Unnamed:0"),
    ("x Unnamed: 1", "x Unnamed: 1"), ("price", "price"),
])
def test_rename_col_for_spark(value, expected):
    assert Step.rename_col_for_spark(value) == expected


def test_rename_col_for_spark_returns_the_same_object_when_unchanged():
    name = "".join(["pri", "ce"])
    assert Step.rename_col_for_spark(name) is name


def test_helpers_work_on_instances():
    s = Step()
    assert s.get_method_name_in_code(textwrap.dedent("def main(df):\n  pass")) == "main"
    assert s.get_developer_friendly_type("Text") == "String"
