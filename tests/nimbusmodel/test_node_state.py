import json

import pytest

ROWS = [
    ("UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"),
    ("PENDING", "Pending", "Pending", "Pending", "PENDING"),
    ("STARTING", "Starting", "Starting", "Starting", None),
    ("RUNNING", "Running", "Running", "Running", "RUNNING"),
    ("STOPPING", "Stopping", "Stopping", "Stopping", None),
    ("SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"),
    ("STOPPED", "Stopped", "Stopped", "Stopped", None),
    ("TERMINATED", "Terminated", "Terminated", "Terminated", None),
    ("CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", None, "CAPACITY_NOT_AVAILABLE"),
    ("FAILED", "Failed", "Failed", None, "FAILED"),
]


def test_members(nm):
    import enum

    NodeState = nm.NodeState
    assert NodeState.__bases__ == (str, enum.Enum)
    assert [m.name for m in NodeState] == [r[0] for r in ROWS]
    for name, title, display, aws, k8s in ROWS:
        m = NodeState[name]
        assert isinstance(m, str) and m == title and m.value == title
        assert (m.display_title, m.aws_state, m.k8s_state) == (display, aws, k8s)
        assert str(m) == title and f"{m}" == title and "{}".format(m) == title
        assert json.dumps(m) == json.dumps(title)
        assert not hasattr(m, "title") or callable(m.title)
    assert NodeState.STOPPED == "Stopped" and NodeState.STOPPED != "STOPPED"


@pytest.mark.parametrize("lookup, value, member", [
    ("from_value", "Running", "RUNNING"),
    ("from_value", "Provisioning", "CAPACITY_NOT_AVAILABLE"),
    ("from_value", "Shutting-down", "SHUTTING_DOWN"),
    ("from_aws_value", "Shutting-down", "SHUTTING_DOWN"),
    ("from_aws_value", "Stopped", "STOPPED"),
    ("from_aws_value", None, "CAPACITY_NOT_AVAILABLE"),
    ("from_k8s_value", "TERMINATING", "SHUTTING_DOWN"),
    ("from_k8s_value", "CAPACITY_NOT_AVAILABLE", "CAPACITY_NOT_AVAILABLE"),
    ("from_k8s_value", None, "STARTING"),
])
def test_lookups(nm, lookup, value, member):
    assert getattr(nm.NodeState, lookup)(value) is nm.NodeState[member]


def test_from_value_accepts_member(nm):
    assert nm.NodeState.from_value(nm.NodeState.STOPPED) is nm.NodeState.STOPPED


@pytest.mark.parametrize("lookup, value, message", [
    ("from_value", "RUNNING", "state RUNNING is not a valid Cloud Worker state"),
    ("from_value", "Shutting Down", "state Shutting Down is not a valid Cloud Worker state"),
    ("from_value", None, "state None is not a valid Cloud Worker state"),
    ("from_value", 3, "state 3 is not a valid Cloud Worker state"),
    ("from_aws_value", "shutting-down", "AWS state shutting-down is not a valid Cloud Worker state"),
    ("from_aws_value", "Provisioning", "AWS state Provisioning is not a valid Cloud Worker state"),
    ("from_aws_value", "Failed", "AWS state Failed is not a valid Cloud Worker state"),
    ("from_k8s_value", "STOPPED", "K8s state STOPPED is not a valid Cloud Worker state"),
    ("from_k8s_value", "Running", "K8s state Running is not a valid Cloud Worker state"),
])
def test_lookup_failures(nm, lookup, value, message):
    with pytest.raises(ValueError) as err:
        getattr(nm.NodeState, lookup)(value)
    assert str(err.value) == message


def test_member_constructor_checks_texts(nm):
    with pytest.raises(TypeError, match="Argument 'title' has incorrect type"):
        nm.NodeState.__new_member__(nm.NodeState, 1, "x")
