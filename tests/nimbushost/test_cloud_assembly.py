import inspect

import pytest

OPERATIONS = [
    ("__init__", "self"),
    ("get_node_list", "self, region"),
    ("set_node", "self, node"),
    ("get_node_manager", "self, region"),
    ("get_ready_node_next_in_line", "self, region"),
    ("add_to_socketlink_pool", "self, socketlink"),
    ("get_from_socketlink_pool", "self, node_uuid"),
    ("find_node_by_instance_id", "self, instance_id, region"),
    ("find_node_by_uuid", "self, uuid, region"),
    ("refresh_node", "self, node"),
    ("refresh_node_list", "self, region, auth=None, username=None"),
    ("_get_node_manager", "self, region, auth=None, username=None"),
    ("_get_cached_node_manager", "self, region"),
    ("_cache_node_manager", "self, region, node_manager"),
    ("launch_node", "self, region, auth, instance_type_def, instance_config, username, "
                    "wait_until_cloud_provider_ready=False, additional_params=None"),
    ("try_launching_node", "self, region, auth, instance_type_def, instance_config, "
                           "wait_until_cloud_provider_ready=False"),
    ("list_instances", "self, region, auth=None, username=None"),
    ("start_node", "self, region, auth, instance_id, wait_until_cloud_provider_ready=False, reboot=False"),
    ("stop_node", "self, region, auth, instance_id"),
    ("terminate_node", "self, region, auth, instance_id, stop_reason=None"),
    ("create_key_pair", "self, region, auth, key_pair_name, username"),
    ("delete_key_pair", "self, region, auth, key_pair_name"),
    ("list_current_instance_templates", "self, region, auth=None, is_public=True"),
    ("list_instance_types", "self, region"),
]


def test_class_layout(nh):
    names = [n for n in vars(nh.CloudManager) if not n.startswith("__") or n == "__init__"]
    assert names[0] == "quorvane_security_group_name"
    assert names[1:25] == [name for name, _ in OPERATIONS]
    assert names[25:] == ["drop_from_socketlink_pool"]
    assert nh.CloudManager.quorvane_security_group_name == "quorvane-security-group"
    for name, params in OPERATIONS + [("drop_from_socketlink_pool", "self, node_uuid, worker_ids=None")]:
        assert str(inspect.signature(getattr(nh.CloudManager, name))) == f"({params})", name


def region(nm):
    return nm.CloudRegion("gcp", "x", "long", "short")  # would fail in the registry if reached


CHECKED = [
    ("get_from_socketlink_pool", "node_uuid", lambda r: (5,)),
    ("find_node_by_instance_id", "instance_id", lambda r: (5, r)),
    ("find_node_by_uuid", "uuid", lambda r: (b"u", r)),
    ("launch_node", "username", lambda r: (r, None, None, None, 7)),
    ("start_node", "instance_id", lambda r: (r, None, 1.5)),
    ("stop_node", "instance_id", lambda r: (r, None, ["i"])),
    ("terminate_node", "instance_id", lambda r: (r, None, 3)),
    ("create_key_pair", "key_pair_name", lambda r: (r, None, 3, "u")),
    ("create_key_pair", "username", lambda r: (r, None, "k", 3)),
    ("delete_key_pair", "key_pair_name", lambda r: (r, None, object())),
]


@pytest.mark.parametrize("operation, argument, args", CHECKED)
def test_checked_text_arguments(nm, cloud, operation, argument, args):
    with pytest.raises(TypeError) as err:
        getattr(cloud, operation)(*args(region(nm)))
    assert f"'{argument}'" in str(err.value) and "expected str" in str(err.value)
    assert cloud._node_manager_hashset == {}


def test_none_passes_the_entry_check(nm, cloud):
    with pytest.raises(NotImplementedError):
        cloud.find_node_by_instance_id(None, region(nm))
    with pytest.raises(NotImplementedError):
        cloud.terminate_node(region(nm), None, None, stop_reason=5)  # optional texts are not checked


def test_required_arguments(nm, cloud):
    with pytest.raises(TypeError, match="username"):
        cloud.launch_node(region(nm), None, None, None)
    with pytest.raises(TypeError, match="auth"):
        cloud.terminate_node(region(nm), instance_id="i-1")
    with pytest.raises(TypeError):
        cloud.get_node_list(region(nm), None)
    with pytest.raises(TypeError, match="unexpected keyword"):
        cloud.stop_node(region(nm), None, "i", reboot=True)


def test_region_required_before_the_registry(cloud):
    cloud._node_manager_hashset_lock.acquire()  # the registry would time out if consulted
    try:
        for call in (lambda: cloud.find_node_by_instance_id("i-1", None),
                     lambda: cloud.get_ready_node_next_in_line(None)):
            with pytest.raises(AssertionError) as err:
                call()
            assert err.value.args == ()
    finally:
        cloud._node_manager_hashset_lock.release()
    with pytest.raises(AttributeError):  # the uuid finder does not check: the registry fails
        cloud.find_node_by_uuid("u-1", None)


def test_node_manager_classes(nh):
    with pytest.raises(TypeError):
        nh.NodeManager(None)
    with pytest.raises(TypeError):
        nh.CloudKeyPairManager()
    assert nh.AWSNodeManager.__bases__ == (nh.NodeManager, nh.CloudKeyPairManager)
    for cls in (nh.LocalContainerNodeManager, nh.K8sNodeManager):
        assert cls.__bases__ == (nh.NodeManager,)
        assert not issubclass(cls, nh.CloudKeyPairManager)


def test_loading(run_py):
    out = run_py("""
        import threading
        before = threading.active_count()
        import quorvanecore.nimbushost as nh
        import importlib
        again = importlib.import_module("quorvanecore.nimbushost")
        g = nh.cloud_manager_glbl
        assert again is nh and again.cloud_manager_glbl is g
        assert type(g) is nh.CloudManager
        assert g._node_manager_hashset == {} and g.socketlink_pool == []
        assert type(nh.aws_node_manager_client_lock) is type(threading.Lock())
        assert not nh.aws_node_manager_client_lock.locked()
        assert threading.active_count() == before
        assert nh.CloudManager() is not g
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


def test_loading_with_unusable_default_account(run_py, fresh_home):
    run_py("import quorvanecore.basesettings")  # writes the user's core.conf
    conf = fresh_home / ".quorvane" / "core.conf"
    text = conf.read_text()
    conf.write_text(text + "\n[cloud_config_0]\ncloud = AWS\ncloud_region = us-east-1\nprofile = missing\n")
    out = run_py("""
        import quorvanecore.nimbushost as nh
        g = nh.cloud_manager_glbl
        assert g._node_manager_hashset == {} and g.socketlink_pool == []
        print("ok")
    """, env={"AWS_SHARED_CREDENTIALS_FILE": str(fresh_home / "none"), "AWS_CONFIG_FILE": str(fresh_home / "none")})
    assert out.stdout.strip() == "ok"
