"""Values users pass (numpy scalars, pd.NA, paths, tuples, generators, an
Index, an array, dict keys, dict and text subclasses, enum members, Decimal,
Fraction, bools) through the public callables that declare what they take,
each with the outcome that callable documents: taken and kept as it keeps
them, or refused with its own exception type."""
import collections
import datetime
import enum
import pathlib
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest


class Text(str):
    """A text subclass whose own methods would give no text."""

    def lower(self):
        return 5

    def startswith(self, *a):
        return "yes"


class Colour(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 5000


# ---------------------------------------------------------------- the kit's one number rule

# Whole numbers of every kind a user hands over, each equal to 5000.
WHOLE = {
    "int": 5000, "np.int64": np.int64(5000), "np.uint16": np.uint16(5000), "whole float": 5000.0,
    "whole np.float64": np.float64(5000.0), "np.float32": np.float32(5000.0), "Decimal": Decimal("5000"),
    "Fraction": Fraction(10000, 2), "IntEnum member": Level.HIGH,
}
TRUTHS = {"True": True, "np.True_": np.True_}
FRACTIONAL = {"float": 0.5, "np.float64": np.float64(0.5), "Decimal": Decimal("0.5"), "Fraction": Fraction(1, 2)}
NOT_NUMBERS = {
    "text": "5000", "text subclass": Text("5"), "bytes": b"5", "pd.NA": pd.NA, "path": pathlib.Path("5"),
    "tuple": (5,), "list": [5], "dict": {"a": 5}, "array": np.array([5, 6]), "complex": 5j,
    "text enum member": Colour.RED, "datetime": datetime.datetime(2024, 1, 1),
}


def tp_name(value):
    """The type's name as the interpreter's tp_name gives it: a static C type's with its module (numpy.ndarray)."""
    t = type(value)
    heap = t.__flags__ & (1 << 9)
    return t.__name__ if heap or t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"


def kinds():
    from quorvanecore._kitprobe import Kinds

    return Kinds


GOOD = dict(t="a", l=[1], d={}, i=2, n=1.5, nullable=None)


def plain_of(value):
    """The plain number a whole number is kept as: floats as floats, bools as bools, the rest as ints."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    return int(value)


def assert_plain(got, value):
    want = plain_of(value)
    assert type(got) is type(want) and got == want
    if type(value) in (int, float, bool):
        assert got is value


@pytest.mark.parametrize("value", [*WHOLE.values(), *TRUTHS.values()], ids=[*WHOLE, *TRUTHS])
def test_integers_take_every_whole_number_as_the_plain_number_it_is(value):
    assert_plain(kinds().take(**dict(GOOD, i=value))[3], value)


@pytest.mark.parametrize("value", [*WHOLE.values(), *TRUTHS.values()], ids=[*WHOLE, *TRUTHS])
def test_numbers_take_every_whole_number_unchanged(value):
    assert kinds().take(**dict(GOOD, n=value))[4] is value


@pytest.mark.parametrize("value", FRACTIONAL.values(), ids=list(FRACTIONAL))
def test_a_number_takes_fractions_an_integer_refuses_them(value):
    assert kinds().take(**dict(GOOD, n=value))[4] is value
    with pytest.raises(TypeError, match=r"^Argument 'i' has incorrect type \(expected a whole number, got "):
        kinds().take(**dict(GOOD, i=value))


@pytest.mark.parametrize("value", [float("nan"), float("inf"), Decimal("NaN"), np.float64("-inf")])
def test_no_whole_value_is_no_integer(value):
    with pytest.raises(TypeError, match=r"^Argument 'i' has incorrect type \(expected a whole number"):
        kinds().take(**dict(GOOD, i=value))
    assert kinds().take(**dict(GOOD, n=value))[4] is value


@pytest.mark.parametrize("value", NOT_NUMBERS.values(), ids=list(NOT_NUMBERS))
@pytest.mark.parametrize("slot,expected", [("i", "int"), ("n", "float")])
def test_what_is_no_number_is_refused_naming_the_argument(slot, expected, value):
    with pytest.raises(TypeError) as e:
        kinds().take(**dict(GOOD, **{slot: value}))
    assert str(e.value) == f"Argument '{slot}' has incorrect type (expected {expected}, got {tp_name(value)})"


# ---------------------------------------------------------------- number arguments of the modules


def sampling(**kw):
    from quorvanecore.sheetbook import SamplingSettings

    return SamplingSettings(**kw)


def settings_at(total_rows):
    return sampling(total_rows=total_rows)


def read_stats(sec=1.0, confidence=0.9, rows=10):
    from quorvanecore.diskitem import LocalFileReadStats

    return LocalFileReadStats(100, rows, sec, "utf-8", confidence)


def instance_type(power=1.0, memory_gb=2.0, discount=0.0):
    from quorvanecore.nimbusmodel import CloudInstanceTypeDef

    return CloudInstanceTypeDef("aws", "t3.micro", power, 2, memory_gb, 0, None, None, [], ["eu-west-1"], discount)


def cached_token_manager():
    from quorvanecore.passmint import K8sTokenManager

    m = K8sTokenManager(None)
    m._access_token = "cached"
    m._access_token_valid_until = datetime.datetime.now() + datetime.timedelta(hours=1)
    return m


def k8s_node(port):
    from quorvanecore.podconsole import K8sRegion, K8sResponseConverter
    from quorvanecore.wirepods import K8sConfig

    region = K8sRegion(K8sConfig(host_url="http://127.0.0.1:9", host_dns="c.test", ssl=True, email="a@b.c",
                                 password="pw"))
    pod = {"instance_id": "wk-1", "name": "pod-wk-1", "wn_type": {"name": "small", "cpu_cores": 2, "memory_gb": 4},
           "state": "RUNNING"}
    return K8sResponseConverter().convert_pod_dict_to_nimbushost(pod=pod, port=port, region=region, passmint=None)


def local_pipeline():
    from quorvanecore.pipecore import DataPipelineInternal

    return DataPipelineInternal(pd.DataFrame({"a": [1, 2]}))


# (label, call with the value, what the call keeps of it, the argument's name)
KEEPS_PLAIN = [
    ("SamplingSettings(total_rows)", lambda v: sampling(total_rows=v).total_rows, "total_rows"),
    ("SamplingSettings(total_size_in_bytes)", lambda v: sampling(total_size_in_bytes=v).total_size_in_bytes,
     "total_size_in_bytes"),
    ("SamplingSettings.change_with_sample_size_app",
     lambda v: (s := settings_at(20000), s.change_with_sample_size_app(v, round_rows=False))[0].sample_size_app,
     "sample_size_app"),
    ("SamplingSettings.change_with_sample_size_node",
     lambda v: (s := settings_at(20000), s.change_with_sample_size_node(v, round_rows=False))[0].sample_size_node,
     "sample_size_node"),
    ("K8sResponseConverter.convert_pod_dict_to_nimbushost(port)", lambda v: k8s_node(v).port, "port"),
]


@pytest.mark.parametrize("value", [*WHOLE.values(), *TRUTHS.values()], ids=[*WHOLE, *TRUTHS])
@pytest.mark.parametrize("label,call,arg", KEEPS_PLAIN, ids=[k[0] for k in KEEPS_PLAIN])
def test_whole_number_arguments_are_stored_as_plain_numbers(fresh_home, label, call, arg, value):
    assert_plain(call(value), value)


@pytest.mark.parametrize("value", [*NOT_NUMBERS.values(), 0.5], ids=[*NOT_NUMBERS, "fraction"])
@pytest.mark.parametrize("label,call,arg", KEEPS_PLAIN, ids=[k[0] for k in KEEPS_PLAIN])
def test_whole_number_arguments_refuse_the_rest_naming_themselves(fresh_home, label, call, arg, value):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        call(value)


NUMBERS = {**WHOLE, **TRUTHS, **FRACTIONAL, "np.float16": np.float16(2.5), "longdouble": np.longdouble(2.5)}

# Number arguments held as floats: (label, call, what it holds, argument name).
HELD_AS_FLOAT = [
    ("CloudInstanceTypeDef(power)", lambda v: instance_type(power=v).power, "power"),
    ("CloudInstanceTypeDef(memory_gb)", lambda v: instance_type(memory_gb=v).memory_gb, "memory_gb"),
    ("CloudInstanceTypeDef(discount)", lambda v: instance_type(discount=v).discount, "discount"),
    ("LocalFileReadStats(estimated_sec_to_process_1_mb)", lambda v: read_stats(sec=v).estimated_sec_to_process_1_mb,
     "estimated_sec_to_process_1_mb"),
    ("LocalFileReadStats(encoding_confidence)", lambda v: read_stats(confidence=v).encoding_confidence,
     "encoding_confidence"),
]


@pytest.mark.parametrize("value", NUMBERS.values(), ids=list(NUMBERS))
@pytest.mark.parametrize("label,call,arg", HELD_AS_FLOAT, ids=[k[0] for k in HELD_AS_FLOAT])
def test_number_arguments_held_as_floats_take_every_number(fresh_home, label, call, arg, value):
    held = call(value)
    assert type(held) is float and held == float(value)


@pytest.mark.parametrize("value", [*NOT_NUMBERS.values(), None], ids=[*NOT_NUMBERS, "None"])
@pytest.mark.parametrize("label,call,arg", HELD_AS_FLOAT, ids=[k[0] for k in HELD_AS_FLOAT])
def test_number_arguments_held_as_floats_refuse_what_is_no_number(fresh_home, label, call, arg, value):
    # Documented: a value that is not a number, None included, is a TypeError.
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type \\(expected float, got "):
        call(value)


def test_read_statistics_take_no_row_estimate(fresh_home):
    assert read_stats(rows=None).estimated_rows is None


TIMEOUTS = {**TRUTHS, "np.float64": np.float64(0.5), "Decimal": Decimal("1.5"), "Fraction": Fraction(1, 2),
            "np.int64": np.int64(3)}


@pytest.mark.parametrize("value", TIMEOUTS.values(), ids=list(TIMEOUTS))
def test_a_local_pipeline_takes_any_number_of_minutes(fresh_home, value):
    p = local_pipeline()
    assert p.wait_until_sheetbook_is_free(value) is None
    copy = p.get_df_copy(value)
    pd.testing.assert_frame_equal(copy, pd.DataFrame({"a": [1, 2]}))


@pytest.mark.parametrize("method", ["wait_until_sheetbook_is_free", "get_df_copy"])
def test_minutes_that_are_no_number_are_refused(fresh_home, method):
    with pytest.raises(TypeError, match=r"^Argument 'timeout_min' has incorrect type \(expected float, got str\)"):
        getattr(local_pipeline(), method)("10")


MARGINS = {**WHOLE, **TRUTHS, "np.float64": np.float64(7.5), "Fraction": Fraction(15, 2)}
del MARGINS["int"], MARGINS["np.int64"], MARGINS["np.uint16"]  # 5000 is above the allowed margin


@pytest.mark.parametrize("value", [5, np.int64(5), np.uint16(5), *MARGINS.values()],
                         ids=["int", "np.int64", "np.uint16", *MARGINS])
def test_a_token_margin_takes_any_number(fresh_home, value):
    m = cached_token_manager()
    if value >= 300:
        if __debug__:
            with pytest.raises(AssertionError, match="token_validity_sec must be under 300"):
                m.get_access_token(value)
        return
    assert m.get_access_token(value) == "cached"
    assert m.get_access_token(token_validity_sec=value) == "cached"


def test_a_token_margin_that_is_no_number_is_refused(fresh_home):
    with pytest.raises(TypeError, match=r"^Argument 'token_validity_sec' has incorrect type \(expected float, got "):
        cached_token_manager().get_access_token("5")


SHARES = {"int": 50, "np.int64": np.int64(50), "whole float": 50.0, "whole np.float64": np.float64(50.0),
          "Decimal": Decimal("50"), "Fraction": Fraction(100, 2), "True": True, "np.True_": np.True_}


@pytest.mark.parametrize("value", SHARES.values(), ids=list(SHARES))
def test_a_share_in_per_cent_takes_every_whole_number(fresh_home, value):
    s = settings_at(20000)
    s.change_with_percentage(value)
    assert_plain(s.sample_size_app_percentage, value)
    assert s.sample_size_app == s.sample_size_node == (200 if value == 1 else 10000)


@pytest.mark.parametrize("value", NUMBERS.values(), ids=list(NUMBERS))
def test_the_percentage_helpers_take_every_number(fresh_home, value):
    from quorvanecore.toolbelt import MathUtil

    expected = float(value) * 50 / 100
    got = MathUtil.calculate_with_percentage(value, 50)
    assert type(got) is float and got == expected


# ---------------------------------------------------------------- lists of texts: any iterable, read once


def iterables(paths):
    """Every iterable kind a user hands over, each giving `paths`."""
    return {
        "list": list(paths), "tuple": tuple(paths), "generator": (p for p in paths), "iterator": iter(list(paths)),
        "pd.Index": pd.Index(paths), "np.array": np.array(paths), "dict keys": dict.fromkeys(paths).keys(),
        "pd.Series": pd.Series(paths), "text subclasses": [Text(p) for p in paths],
    }


KINDS = list(iterables(["a"]))
NO_LISTS = {"text": "abc", "text subclass": Text("abc"), "bytes": b"abc", "dict": {"a": 1},
            "OrderedDict": collections.OrderedDict(a=1), "int": 5, "None": None, "path": pathlib.Path("abc")}


def files(tmp_path, n=2):
    out = []
    (tmp_path / "files").mkdir()
    for i in range(n):
        f = tmp_path / "files" / f"f{i}.txt"
        f.write_text("x")
        out.append(str(f))
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_delete_keys_takes_any_iterable_once(fresh_home, tmp_path, kind):
    from quorvanecore.diskitem import LocalFile

    paths = files(tmp_path)
    LocalFile().delete_keys(iterables(paths)[kind])
    assert list((tmp_path / "files").iterdir()) == []


@pytest.mark.parametrize("kind", KINDS)
def test_file_status_loader_takes_any_iterable_once(fresh_home, tmp_path, kind):
    from quorvanecore.movejobs import LocalFileStatusLoader

    paths = files(tmp_path)
    result, statuses = LocalFileStatusLoader().load(iterables(paths)[kind])
    assert result.success
    assert sorted(s.file_path for s in statuses) == sorted(paths)


@pytest.mark.parametrize("kind", KINDS)
def test_transfer_handlers_take_any_iterable_once(fresh_home, tmp_path, kind):
    from quorvanecore.movejobs import LocalToLocalFileTransferHandler

    paths = files(tmp_path)
    target = tmp_path / "out"
    handler = LocalToLocalFileTransferHandler(iterables(paths)[kind], str(target))
    assert handler.source_path_list == paths and type(handler.source_path_list) is list
    assert handler.load_source_file_status().success and handler.load_target_file_status().success
    handler.transfer()
    assert sorted(p.name for p in target.rglob("*.txt")) == ["f0.txt", "f1.txt"]


LIST_TAKERS = [
    ("LocalFile.delete_keys", lambda v: __import__("quorvanecore.diskitem").diskitem.LocalFile().delete_keys(v), "keys"),
    ("LocalFileStatusLoader.load", lambda v: __import__("quorvanecore.movejobs").movejobs.LocalFileStatusLoader().load(v),
     "path_list"),
    ("LocalToLocalFileTransferHandler", lambda v: __import__("quorvanecore.movejobs").movejobs
     .LocalToLocalFileTransferHandler(v, "out"), "source_path_list"),
    ("WebSocketClient.api_upload_files", lambda v: __import__("quorvanecore.socketlink").socketlink
     .WebSocketClient.api_upload_files(None, v, "/n"), "client_path_list"),
]


@pytest.mark.parametrize("value", NO_LISTS.values(), ids=list(NO_LISTS))
@pytest.mark.parametrize("label,call,arg", LIST_TAKERS, ids=[k[0] for k in LIST_TAKERS])
def test_what_gives_no_list_of_texts_is_refused_saying_what_is_taken(fresh_home, label, call, arg, value):
    with pytest.raises(TypeError) as e:
        call(value)
    assert str(e.value) == f"Argument '{arg}' has incorrect type (expected an iterable of str, got {tp_name(value)})"


@pytest.mark.parametrize("label,call,arg", LIST_TAKERS, ids=[k[0] for k in LIST_TAKERS])
def test_an_item_that_is_no_text_is_named_by_its_place(fresh_home, label, call, arg):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' item 1 has incorrect type \\(expected str, got int\\)$"):
        call(x for x in ["a", 5])


# ---------------------------------------------------------------- outcomes stated for a wrong kind or None


def test_a_temporary_key_pair_test_on_none_is_an_attribute_error(fresh_home):
    from quorvanecore.keychest import KeyPairManager

    with pytest.raises(AttributeError):
        KeyPairManager.is_key_pair_temp(None)
    with pytest.raises(TypeError, match=r"^Argument 'key_pair_name' has incorrect type \(expected str, got int\)"):
        KeyPairManager.is_key_pair_temp(5)
    assert KeyPairManager.is_key_pair_temp(Text("temp_quorvane_1")) is True


@pytest.mark.parametrize("value, error", [(None, AttributeError), (5, AttributeError), (["jupyter"], AttributeError)])
def test_the_default_port_checks_no_kind(fresh_home, value, error):
    from quorvanecore.portbridge import TCPTunnelManager

    with pytest.raises(error):
        TCPTunnelManager.get_default_port(value)
    assert TCPTunnelManager.get_default_port(Text("Jupyter")) == 8888


LOCAL_FILE_TEXT_OPS = [
    ("create_folder", lambda lf: lf.create_folder(None)),
    ("get_file_read_stats", lambda lf: lf.get_file_read_stats(None)),
    ("get_file_status", lambda lf: lf.get_file_status(None, True)),
    ("get_full_path", lambda lf: lf.get_full_path(None, "dir")),
    ("is_cloud_file", lambda lf: lf.is_cloud_file(None)),
    ("load_csv", lambda lf: lf.load_csv(None)),
    ("load_non_csv", lambda lf: lf.load_non_csv(None)),
]


@pytest.mark.parametrize("name,call", LOCAL_FILE_TEXT_OPS, ids=[k[0] for k in LOCAL_FILE_TEXT_OPS])
def test_local_file_text_arguments_take_none_which_fails_where_it_is_used(fresh_home, name, call):
    from quorvanecore.diskitem import LocalFile

    with pytest.raises((TypeError, AttributeError)) as e:
        call(LocalFile())
    assert "has incorrect type" not in str(e.value)
    with pytest.raises(TypeError, match="has incorrect type \\(expected str, got int\\)"):
        call_with = {"get_full_path": lambda lf: lf.get_full_path(5, "dir"),
                     "get_file_status": lambda lf: lf.get_file_status(5, True)}.get(name)
        (call_with or (lambda lf: getattr(lf, name)(5)))(LocalFile())


def test_a_worksheet_file_save_takes_none_and_writes_nothing(fresh_home, tmp_path):
    from quorvanecore.diskitem import SheetbookFile

    with pytest.raises((TypeError, AttributeError)) as e:
        SheetbookFile.save_sheetbook_file(str(tmp_path / "out" / "w.qvn"), None)
    assert "has incorrect type" not in str(e.value)
    assert not (tmp_path / "out").exists()


def test_a_dict_subclass_for_an_active_node_is_refused_under_its_own_name(fresh_home):
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal()
    with pytest.raises(TypeError) as e:
        p.connect_to_existing_node(collections.OrderedDict(node={}, auth={}))
    assert str(e.value) == ("Argument 'active_node_config_dict' has incorrect type "
                            "(expected dict, got collections.OrderedDict)")
    assert p.active_node_config_dict is None and p.sheetkeeper is None


def test_an_instance_type_refuses_what_is_no_number(fresh_home):
    with pytest.raises(TypeError):
        instance_type(power="fast")


def test_steps_from_no_dictionaries_are_none(fresh_home):
    from quorvanecore.sheetkeeper import WorksheetManager

    assert WorksheetManager().get_steps_from_dict(None) == []
