"""Every response class read back from a body whose field holds a value of
the wrong JSON type. Each case runs in a child interpreter, so a crash fails
that case instead of the run; a wrong type is an ordinary exception."""
import pytest

from hostile_json import HOSTILE, PLAIN, REPLY_TYPES, field_cases, no_signal, run_cases, wanted_type, wrong_kind
from quorvanecore import wiredefs
from quorvanecore.wirebase import QVNResponse

CASES = field_cases(wiredefs)
PLAIN_CODECS = ("", *PLAIN, "[dict]")

CHILD = """
import quorvanecore.wiredefs as wiredefs


def case(cls_name, field, value, whole=False):
    cls = getattr(wiredefs, cls_name)
    body = value if whole else {"meta": {"meta_type": "Response", "meta_name": cls_name[:-len("Response")]},
                                field: value}
    got = cls.from_dict(body)
    read = getattr(got, field)
    return {"class": type(got).__name__, "type": type(read).__name__, "plain": read if field != "op_result" else None}
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    cases = [(cid, [cls, field, value]) for cid, cls, field, _, value in CASES]
    cases += [(f"whole body {kind}", ["GetSystemStatResponse", "system_stat", value, True])
              for kind, value in HOSTILE.items()]
    return run_cases(CHILD, cases, home)


def test_every_response_class_is_swept():
    classes = {c[1] for c in CASES}
    assert len(classes) == 11 and "EmptyResponse" not in classes
    assert {"op_result", "file_status_list", "meta_list", "model_config"} <= {c[2] for c in CASES}


def test_every_plain_reply_field_has_its_json_type():
    fields = {(cls.__name__, field): codec for cls in vars(wiredefs).values()
              if isinstance(cls, type) and issubclass(cls, QVNResponse) for field, codec in cls._fields}
    assert {key: codec for key, codec in fields.items() if codec in ("", *PLAIN, "[dict]")} == REPLY_TYPES


@pytest.mark.parametrize("case_id, cls, field, codec, value", CASES, ids=[c[0] for c in CASES])
def test_a_field_of_the_wrong_type_raises_an_ordinary_error(outcomes, case_id, cls, field, codec, value):
    got = no_signal(outcomes[case_id], case_id)
    if wrong_kind(codec, value):
        assert got.get("error") in ("TypeError", "ValueError", "JSONDecodeError"), got
        if not codec.startswith("[") or not isinstance(value, list):
            assert got["error"] == "TypeError", got
            assert f"{field} must be {wanted_type(codec)}, not {type(value).__name__}" in got["message"], got
    elif codec in PLAIN_CODECS or value is None:
        # Plain fields of the right JSON type keep what came, as JSON gave it.
        assert got["result"]["class"] == cls and got["result"]["plain"] == (value if field != "op_result" else None)
        if value is not None:
            assert got["result"]["type"] == type(value).__name__
    else:
        # The right JSON type: read, or refused for unknown keys as an ordinary error.
        assert "result" in got or got["error"] in ("TypeError", "ValueError"), got


@pytest.mark.parametrize("kind", HOSTILE)
def test_a_body_that_is_not_an_object_raises_type_error(outcomes, kind):
    got = no_signal(outcomes[f"whole body {kind}"], kind)
    if isinstance(HOSTILE[kind], dict):
        assert got["result"]["class"] == "GetSystemStatResponse"
    else:
        assert got == {"error": "TypeError", "message": f"Argument 'd' must be a dict, not {type(HOSTILE[kind]).__name__}"}
