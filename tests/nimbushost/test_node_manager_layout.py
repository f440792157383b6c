"""The declared operations of the two abstract bases."""
import inspect

import pytest

DECLARED = {
    "launch_node": "(self, instance_type_def, instance_config, auth=None, username=None, dry_run=False, "
                   "wait_until_cloud_provider_ready=False, additional_params=None)",
    "list_instances": "(self)",
    "start_node": "(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False)",
    "stop_node": "(self, instance_id)",
    "terminate_node": "(self, instance_id, stop_reason=None)",
    "list_instance_templates": "(self, is_public=True)",
    "list_instance_types": "(self)",
}


def test_node_manager_operations_in_order(nh):
    assert [n for n in vars(nh.NodeManager) if not n.startswith("_") or n == "__init__"] == [
        "__init__", "get_node_list", "set_node_list", "set_node", "find_node_by_instance_id", "find_node_by_uuid",
        "get_ready_node_next_in_line", "change_node_state", "refresh_node", "refresh_node_list", *DECLARED]
    assert str(inspect.signature(nh.NodeManager.change_node_state)) == "(self, instance_id, node_state, ready=False)"


@pytest.mark.parametrize("operation, signature", DECLARED.items())
def test_declared_signatures_kept_by_the_kubernetes_manager(nh, operation, signature):
    assert str(inspect.signature(getattr(nh.NodeManager, operation))) == signature
    assert str(inspect.signature(getattr(nh.K8sNodeManager, operation))) == signature
    assert getattr(nh.NodeManager, operation).__isabstractmethod__


def test_key_pair_operations(nh):
    assert str(inspect.signature(nh.CloudKeyPairManager.create_key_pair)) == "(self, key_pair_name, username)"
    assert str(inspect.signature(nh.CloudKeyPairManager.delete_key_pair)) == "(self, key_pair_name)"


def test_kubernetes_manager_layout(nh):
    assert nh.K8sNodeManager.__bases__ == (nh.NodeManager,)
    assert [n for n in vars(nh.K8sNodeManager) if not n.startswith("_") or n == "__init__"] == ["__init__", *DECLARED]
    assert not nh.K8sNodeManager.__abstractmethods__


def test_client_lock_is_a_plain_lock(nh):
    import threading

    lock = nh.aws_node_manager_client_lock
    assert isinstance(lock, type(threading.Lock()))
    assert lock.acquire(timeout=0)
    assert not lock.acquire(timeout=0)
    lock.release()
