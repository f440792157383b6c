import configparser
import json
import os
import textwrap

import pytest

from hostile_calls import Text

from quorvanecore.modelspec import ModelConfParser

KEYS = ["name", "desc", "predicted_label_name", "contact", "model_artifacts", "model_artifacts_include_sub_dirs",
        "model_file", "conda_startup_script", "conda_shutdown_script", "conda_env_name", "conda_python_version",
        "conda_requirements", "conda_forced", "conda_no_reuse"]

FULL = """\
[model]
name = churn
desc = Predicts churn
features = age, plan
features_help = years, the plan name
predicted_label_name = churned
contact = ops@example.com
model_file = model.pkl
conda_python_version = 3.11
conda_requirements = requirements.txt
"""


@pytest.fixture
def parse(model_dir):
    """A parser over model_dir/model.conf holding `text` (dedented)."""

    def make(text, **kwargs):
        conf = model_dir / "model.conf"
        conf.write_text(textwrap.dedent(text), encoding="utf-8")
        return ModelConfParser(str(conf), **kwargs)

    return make


def test_attributes_in_order_and_as_the_standard_reader_gives_them(parse, model_dir):
    p = parse(FULL)
    assert list(vars(p)) == ["config", "model_conf_content", "model_conf_path", "model_root_dir", "name", "desc",
                             "features_list", "predicted_label_name", "contact", "features_help_list",
                             *KEYS[4:]]
    assert p.model_conf_content == FULL and p.model_root_dir == str(model_dir)
    assert type(p.config) is configparser.ConfigParser
    reference = configparser.ConfigParser()
    reference.read_string(FULL)
    for key in KEYS:
        assert getattr(p, key) == reference["model"].get(key), key
    assert p.features_list == ["age", "plan"]
    assert p.features_help_list == ["years", "the plan name"]
    assert p.verify_model_conf() == "" and p.verify_conda_conf() == ""


@pytest.mark.parametrize("value,expected", [
    ('"churn"', "churn"),
    ("'churn'", "churn"),
    ("\"' two words '\"", " two words "),     # double around single: both pairs go, inner spaces stay
    ("'\"quoted\"'", '"quoted"'),            # single around double: the double quotes stay
    ('""x""', "x"),                           # every quote at an end, not just one
    ("%%d percent", "%d percent"),
    ("%(contact)s!", "ops!"),
])
def test_single_values_are_trimmed(parse, value, expected):
    p = parse(f"[model]\ncontact = ops\nname = {value}\n")
    assert p.name == expected


@pytest.mark.parametrize("value,expected", [
    ('age, "plan" ,\'region\'', ["age", "plan", "region"]),
    ("a,,b", ["a", "", "b"]),
    ("a,b,", ["a", "b", ""]),
    ("a,\tb", ["a", "\tb"]),                  # tabs are not trimmed from features
    ("a,\n  b,\n  c", ["a", "\nb", "\nc"]),   # a continued value keeps its line breaks
    ("", []),
])
def test_features_list(parse, value, expected):
    assert parse(f"[model]\nfeatures = {value}\n").features_list == expected


def test_feature_help_pieces_are_cleaned_three_times(parse):
    p = parse("""\
        [model]
        features = a, b, c
        features_help = " 'first' ", \t"second"\t,
          'third'
        """)
    assert p.features_help_list == ["first", "second", "third"]


@pytest.mark.parametrize("features,help_text,counts", [
    ("a, b", "one, two, three", (3, 2)),
    ("a, b, c", "one, two", (2, 3)),
    (None, "one", (1, 0)),
])
def test_feature_help_count_mismatch_is_reported_and_ignored(parse, capsys, features, help_text, counts):
    text = "[model]\n" + (f"features = {features}\n" if features else "") + f"features_help = {help_text}\n"
    p = parse(text)
    assert p.features_help_list == []
    err = capsys.readouterr().err
    assert err == (f"Error reading 'features_help' key in model .conf file. Number of help info ({counts[0]}) "
                   f"does not match number of items in 'features' ({counts[1]}). Feature help will be ignored\n")


def test_section_name_is_exact_and_key_names_fold(parse):
    p = parse("[Model]\nname = x\n")
    assert p.name is None
    assert parse("[model]\nNAME = x\nModel_File = m.pkl\n").name == "x"
    assert parse("[DEFAULT]\ncontact = all\n[model]\n").contact == "all"


def test_no_model_section(parse):
    p = parse("[other]\nname = x\n")
    assert all(getattr(p, key) is None for key in KEYS)
    assert p.features_list == [] and p.features_help_list == []
    assert p.verify_model_conf() == (
        "'name' key (model name) is missing.\n"
        "'desc' key (model description) is missing.\n"
        "'features' key with a list of features separated by comma (,) is missing.\n"
        "'predicted_label_name' key is missing.\n"
        "'model_file' key needs to be defined.\n")
    assert p.verify_conda_conf() == "'conda_python_version' key is missing\n'conda_requirements' key is missing\n"
    with pytest.raises(TypeError):
        p.get_model_artifact_list()


@pytest.mark.parametrize("text,error", [
    ("name = x\n", configparser.MissingSectionHeaderError),
    ("[model]\n[model]\n", configparser.DuplicateSectionError),
    ("[model]\nname = a\nname = b\n", configparser.DuplicateOptionError),
    ("[model]\nno separator\n", configparser.ParsingError),
    ("[model]\nname = 50% off\n", configparser.InterpolationSyntaxError),
])
def test_malformed_text_fails_construction(parse, text, error):
    with pytest.raises(error):
        parse(text)


def test_read_helper(parse):
    p = parse(FULL)
    assert p._read("model", "name") == "churn"
    assert p._read("model", "missing", "dflt") == "dflt"
    assert p._read("nowhere", "name") is None
    with pytest.raises(TypeError, match="Argument 'section' has incorrect type"):
        p._read(b"model", "name")


@pytest.mark.parametrize("version,requirements,forced,expected", [
    ("3.11", "req.txt", "true", "3.11"),
    ("", "req.txt", None, "req.txt"),
    (None, None, "false", "false"),
    (None, "", "", ""),
    (None, None, None, None),
])
def test_try_conda(parse, version, requirements, forced, expected):
    p = parse("[model]\n")
    p.conda_python_version, p.conda_requirements, p.conda_forced = version, requirements, forced
    assert p.try_conda() == expected


def test_try_conda_gives_only_text(parse):
    p = parse("[model]\n")
    p.conda_forced = 1
    with pytest.raises(TypeError):
        p.try_conda()


def test_content_given_is_parsed_and_the_file_never_opened(model_dir):
    conf = model_dir / "model.conf"
    conf.write_text("[model]\nname = from file\n")
    p = ModelConfParser(str(conf), "[model]\nname = given\n")
    assert p.name == "given"
    assert ModelConfParser(str(conf), "").name == "from file"
    assert ModelConfParser(model_conf_path=str(conf), model_conf_content=None).name == "from file"


@pytest.mark.parametrize("path,content", [
    ("{root}/absent.conf", None),
    ("{root}/absent.conf", "[model]\n"),        # the path is checked even when the content is given
    ("s3://bucket/model.conf", "[model]\n"),    # the text passes, but its folder does not exist here
    ("model.conf", "[model]\n"),                # no folder part
])
def test_path_checks_are_assertions_without_message(model_dir, monkeypatch, path, content):
    monkeypatch.chdir(model_dir)
    with pytest.raises(AssertionError) as err:
        ModelConfParser(path.format(root=model_dir), content)
    assert str(err.value) == ""


def test_empty_content_is_refused(parse):
    with pytest.raises(AssertionError, match="^A local path with model conf or model conf content needs to passed$"):
        parse("")


@pytest.mark.parametrize("args,error,text", [
    ((5,), TypeError, "Argument 'model_conf_path' has incorrect type (expected str, got int)"),
    (("x", b"[model]"), TypeError, "Argument 'model_conf_content' has incorrect type (expected str, got bytes)"),
    ((None,), AttributeError, None),
])
def test_argument_types(args, error, text):
    with pytest.raises(error) as err:
        ModelConfParser(*args)
    if text:
        assert str(err.value) == text


def test_text_subclass_path_and_content_are_read_as_their_text(model_dir):
    conf = model_dir / "model.conf"
    conf.write_text(FULL, encoding="utf-8")
    parsed = ModelConfParser(Text(str(conf)), Text(FULL))
    assert type(parsed.model_conf_path) is str and parsed.model_conf_path == str(conf)
    assert type(parsed.model_conf_content) is str and parsed.name == "churn"


def test_without_assertions(run_py, model_dir):
    proc = run_py(
        f"""
        import json
        from quorvanecore.modelspec import ModelConfParser
        p = ModelConfParser({str(model_dir / "absent.conf")!r}, "[model]\\nname = given\\n")
        empty = ModelConfParser({str(model_dir / "absent.conf")!r}, "[model]\\n")
        try:
            ModelConfParser(None)
        except Exception as e:
            kind = type(e).__name__
        print(json.dumps([p.name, kind]))
        """,
        "-O",
    )
    assert json.loads(proc.stdout) == ["given", "TypeError"]


def test_file_is_read_as_utf8_whatever_the_locale(run_py, model_dir):
    conf = model_dir / "model.conf"
    conf.write_bytes("[model]\nname = Mod\u00e8le \u2713\nfeatures = \u00e2ge, pr\u00eat\n".encode("utf-8"))
    proc = run_py(
        f"""
        import json, locale
        from quorvanecore.modelspec import ModelConfParser
        assert locale.getpreferredencoding(False).lower() not in ("utf-8", "utf8")
        p = ModelConfParser({str(conf)!r})
        print(json.dumps([p.name, p.features_list]))
        """,
        env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
    )
    assert json.loads(proc.stdout) == ["Mod\u00e8le \u2713", ["\u00e2ge", "pr\u00eat"]]
