import enum
import json
import types

import pytest

from quorvanecore.settingkinds import ConfType, QVNEnvironment


@pytest.mark.parametrize("cls,members", [
    (ConfType, [("APP", 0), ("CORE", 1), ("NODE", 2)]),
    (QVNEnvironment, [("APP", 0), ("NODE", 1)]),
])
def test_plain_integer_enumerations(cls, members):
    assert cls.__bases__ == (enum.Enum,) and type(cls) is enum.EnumMeta
    assert [(m.name, m.value) for m in cls] == members
    assert cls.__module__ == "quorvanecore.settingkinds"
    first = next(iter(cls))
    assert first != 0 and not isinstance(first, int)  # compared by identity, not by value
    assert cls(0) is first
    assert not hasattr(cls, "from_value")


@pytest.mark.parametrize("env,kinds", [
    (QVNEnvironment.APP, [ConfType.APP, ConfType.CORE]),
    (QVNEnvironment.NODE, [ConfType.NODE, ConfType.CORE]),
])
def test_supported_conf_types(env, kinds):
    got = env.supported_conf_types()
    assert got == kinds and all(a is b for a, b in zip(got, kinds))
    got.append("x")
    assert env.supported_conf_types() == kinds  # a new list each time


def test_an_environment_without_a_mapping_is_refused():
    with pytest.raises(EnvironmentError) as err:
        QVNEnvironment.supported_conf_types(types.SimpleNamespace(name="CLOUD"))
    assert type(err.value) is OSError
    assert str(err.value) == "Environment : CLOUD is not known"


@pytest.mark.parametrize("member,text", [
    (ConfType.APP, "app"), (ConfType.CORE, "core"), (ConfType.NODE, "node"),
    (QVNEnvironment.APP, "app"), (QVNEnvironment.NODE, "node"),
])
def test_name_to_lower(member, text):
    assert member.name_to_lower() == text


def test_import_touches_nothing_else_of_the_package(run_py, fresh_home):
    proc = run_py(
        """
        import json, sys
        import quorvanecore.settingkinds as k
        print(json.dumps({"modules": sorted(m for m in sys.modules if m.startswith("quorvanecore.")),
                          "globals": sorted(n for n in vars(k) if not n.startswith("__"))}))
        """
    )
    report = json.loads(proc.stdout)
    assert report["modules"] == ["quorvanecore.settingkinds"]
    assert report["globals"] == ["ConfType", "QVNEnvironment"]
    assert not (fresh_home / ".quorvane").exists()
