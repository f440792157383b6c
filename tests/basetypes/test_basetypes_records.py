"""QVNFunction, ResourceAddress/AWSResourceAddress and CurrentNodeDeployUtil."""
import pytest

from hostile_calls import Text

import quorvanecore.basetypes as bt
from quorvanecore.basetypes import (AWSResourceAddress, CoreDef, CurrentNodeDeployUtil, QVNConn, QVNFunction,
                                    ResourceAddress)

ATTRS = ["category", "name", "description", "example", "help_url", "keywords", "arr_param", "return_type"]


def row(params, name="ABS"):
    return ["MATH", name, "Absolute value", "ABS(-1)", "https://docs.quorvane.example/abs", "", params,
            "Integer, Decimal"]


def test_function_record_keeps_row_items():
    params = [["!Number", "Integer, Decimal", "the number"]]
    r = row(params)
    f = QVNFunction(function_def=r)
    assert list(vars(f)) == ATTRS
    assert [getattr(f, a) for a in ATTRS] == r
    assert f.arr_param is params and f.arr_param[0][0] == "!Number"
    assert QVNFunction.__bases__ == (object,)


@pytest.mark.parametrize("names, ok", [
    ([], True),
    (["!Number"], True),
    (["!Number", "*Number"], False),
    (["Number", "number"], True),
    (["Nu!mber", "Number"], False),
    (["*A*", "A"], False),
    (["!A", "B", "*C", "!B"], False),
    (["!A", "B", "*C"], True),
])
def test_function_duplicate_parameters(names, ok):
    r = row([[n, "Any", ""] for n in names], name="FN")
    if ok:
        assert QVNFunction(r).arr_param == r[6]
    else:
        with pytest.raises(NameError) as info:
            QVNFunction(r)
        assert str(info.value) == "Function FN has two parameters with the same name"


def test_function_bad_rows():
    with pytest.raises(IndexError):
        QVNFunction(row([])[:7])
    with pytest.raises(IndexError):
        QVNFunction(row([["A"], []]))
    with pytest.raises(AttributeError):
        QVNFunction(row([["A"], [5]]))
    # The first duplicate pair is met before a bad later entry.
    with pytest.raises(NameError):
        QVNFunction(row([["A"], ["!A"], [5]]))


@pytest.mark.parametrize("given", ["MATHABS-description-and-more-text", b"12345678", None, 5, {"a": 1}])
def test_function_row_of_the_wrong_kind_is_named(given):
    # A text or bytes is not read char by char as if it were a row.
    with pytest.raises(TypeError, match=r"^Argument 'function_def' has incorrect type \(expected list, got "):
        QVNFunction(given)


@pytest.mark.parametrize("params", ["!A", 5, None, {"!A": 1}])
def test_function_parameter_list_of_the_wrong_kind_is_named(params):
    with pytest.raises(TypeError, match=r"^Argument 'function_def': its parameter list \(item 6\) must be a list"):
        QVNFunction(row(params))


def test_function_row_as_tuple_and_text_subclass_names():
    f = QVNFunction(tuple(row([[Text("!A"), "Any", ""], [Text("*B"), "Any", ""]])))
    assert f.name == "ABS" and len(f.arr_param) == 2
    with pytest.raises(NameError):
        QVNFunction(row([[Text("!A"), "Any", ""], [Text("*A"), "Any", ""]]))


def test_resource_addresses():
    r = ResourceAddress("GCP", "bucket-1", "a/b/c.csv")
    assert vars(r) == {"cloud": "GCP", "bucket": "bucket-1", "key": "a/b/c.csv",
                       "prefix": bt.ObjectMetaTextUtil.split_to_prefix_and_name("a/b/c.csv")[0]}
    aws = AWSResourceAddress("bkt", "data/x.parquet")
    assert isinstance(aws, ResourceAddress) and AWSResourceAddress.__bases__ == (ResourceAddress,)
    assert aws.cloud == "AWS" and list(vars(aws)) == ["cloud", "bucket", "key", "prefix"]
    assert str(aws) == "ResourceAddress - cloud: AWS bucket: bkt key = data/x.parquet"
    assert str(ResourceAddress(None, "b", "k")) == "ResourceAddress - cloud: None bucket: b key = k"


def test_resource_address_with_surrogate_escaped_key():
    # Keys listed from a file system may hold undecodable bytes as lone surrogates.
    key = "in/\udcff\udc80/x.csv"
    r = AWSResourceAddress("b\ud800", key)
    assert vars(r) == {"cloud": "AWS", "bucket": "b\ud800", "key": key, "prefix": "in/\udcff\udc80/"}
    assert str(r) == "ResourceAddress - cloud: AWS bucket: b\ud800 key = " + key


def unpack_error(result):
    """What the interpreter's own `prefix, _ = result` raises."""
    try:
        prefix, _ = result
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    raise AssertionError("unpacked")


@pytest.mark.parametrize("result", [("a/",), ("a/", "b", "c"), 5, None])
def test_resource_address_needs_a_pair(monkeypatch, result):
    monkeypatch.setattr(bt.ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda key: result))
    kind, text = unpack_error(result)
    with pytest.raises(kind) as info:
        ResourceAddress("AWS", "b", "k")
    assert str(info.value) == text


@pytest.mark.parametrize("call", [
    lambda: ResourceAddress("AWS", QVNConn.S3, "k"),
    lambda: AWSResourceAddress("b", 5),
    lambda: CurrentNodeDeployUtil.update_current_node(b"r", "i"),
])
def test_text_arguments_checked(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


@pytest.fixture
def node_file(fresh_home):
    return fresh_home / "quorvane_dev" / "scripts" / "quorvanenode_instance.txt"


@pytest.fixture
def debug(monkeypatch):
    monkeypatch.setattr(CoreDef, "DEBUG", True)


def test_hook_does_nothing_without_debug(node_file, capsys):
    node_file.parent.mkdir(parents=True)
    node_file.write_text("old")
    assert CurrentNodeDeployUtil.update_current_node(None, None) is None
    assert CurrentNodeDeployUtil.update_current_node("us-east-1", "i-1") is None
    assert node_file.read_text() == "old" and capsys.readouterr().out == ""


@pytest.mark.parametrize("region, instance, printed", [
    ("", "i-1", "region_name is None or blank\n"),
    (None, "i-1", "region_name is None or blank\n"),
    ("us-east-1", None, "instance_id is None or blank\n"),
    ("us-east-1", "", "instance_id is None or blank\n"),
])
def test_hook_missing_arguments(debug, node_file, capsys, region, instance, printed):
    node_file.parent.mkdir(parents=True)
    node_file.write_text("old")
    CurrentNodeDeployUtil.update_current_node(region, instance)
    assert capsys.readouterr().out == printed and node_file.read_text() == "old"


def test_hook_without_file_creates_nothing(debug, node_file, capsys):
    CurrentNodeDeployUtil.update_current_node("us-east-1", "i-1")
    assert not node_file.parent.exists() and capsys.readouterr().out == ""


def test_hook_rewrites_existing_file(debug, node_file, capsys):
    node_file.parent.mkdir(parents=True)
    node_file.write_text("a much longer previous content\n")
    CurrentNodeDeployUtil.update_current_node(" ", "i-0abc")
    assert node_file.read_text() == " :i-0abc"
    assert capsys.readouterr().out == "Developer mode- Current Node instance updated.   :i-0abc\n"


def test_hook_reports_write_failure(debug, node_file, capsys):
    node_file.mkdir(parents=True)  # a folder where the file should be
    assert CurrentNodeDeployUtil.update_current_node("r", "i") is None
    out = capsys.readouterr().out
    assert out.startswith("Exception occurred while updating current Cloud Worker instance_id. ")
    assert "Is a directory" in out


def test_hook_lets_non_exceptions_through(debug, node_file, monkeypatch):
    node_file.parent.mkdir(parents=True)
    node_file.write_text("")

    def interrupt(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr("builtins.open", interrupt)
    with pytest.raises(KeyboardInterrupt):
        CurrentNodeDeployUtil.update_current_node("r", "i")
