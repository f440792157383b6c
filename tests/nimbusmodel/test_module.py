import inspect

IMPORTED = ["datetime", "threading", "ABC", "abstractmethod", "copy", "Enum", "List", "Optional", "Union", "Tuple",
            "cast", "uuid4", "hashlib", "NodeFileConnConf", "ConnConf", "ConnConfFactory", "K8sConfig",
            "DefinedConnectionConfiguration", "basesettings_glbl", "CoreDef", "QVNConn", "K8sTokenManager",
            "SSOError", "SysCmd"]
CLASSES = ["CloudRegion", "AWSRegion", "LocalContainerRegion", "LocalRegion", "K8sRegion", "CloudRegions",
           "CloudInstanceFamily", "CloudInstanceTypeDef", "static_init", "CloudInstances", "CloudInstanceConfig",
           "CloudAuth", "LocalCloudAuth", "AWSCloudAuth", "CloudAuthFactory", "NodeState", "CloudNode",
           "LocalTestCloudNode", "AWSCloudNode", "K8sCloudNode", "CloudNodeFactory", "ActiveNodeConfig",
           "SecurityGroupRule", "SecurityGroupRules", "InstanceTemplate", "DefinedConnection"]


def test_module_globals_in_order(nm):
    assert [k for k in vars(nm) if not k.startswith("__")] == IMPORTED + CLASSES


def test_imported_names(nm):
    import abc
    import copy
    import datetime
    import hashlib
    import threading
    import typing
    import uuid

    from quorvanecore import basesettings, socketframes, toolbelt

    assert nm.datetime is datetime and nm.threading is threading and nm.hashlib is hashlib
    assert nm.ABC is abc.ABC and nm.copy is copy.copy and nm.uuid4 is uuid.uuid4 and nm.cast is typing.cast
    assert nm.basesettings_glbl is basesettings.basesettings_glbl
    assert nm.SysCmd is socketframes.SysCmd and nm.SSOError is toolbelt.SSOError


def test_class_shapes(nm):
    import abc
    import enum

    for name in CLASSES:
        obj = getattr(nm, name)
        if name == "static_init":
            continue
        assert obj.__module__ == "quorvanecore.nimbusmodel" and obj.__qualname__ == name
    plain = ["CloudRegion", "CloudRegions", "CloudInstanceTypeDef", "CloudInstances", "CloudInstanceConfig",
             "CloudAuthFactory", "CloudNodeFactory", "ActiveNodeConfig", "SecurityGroupRule", "SecurityGroupRules",
             "InstanceTemplate", "DefinedConnection"]
    for name in plain:
        assert getattr(nm, name).__bases__ == (object,) and type(getattr(nm, name)) is type
    assert nm.CloudAuth.__bases__ == (abc.ABC,) and nm.CloudNode.__bases__ == (abc.ABC,)
    for kind in ("LocalTestCloudNode", "AWSCloudNode", "K8sCloudNode"):
        assert getattr(nm, kind).__bases__ == (nm.CloudNode,) and type(getattr(nm, kind)) is abc.ABCMeta
    assert nm.NodeState.__bases__ == (str, enum.Enum) == nm.CloudInstanceFamily.__bases__
    assert nm.CloudNode.__abstractmethods__ == frozenset()


def test_member_order(nm):
    def own(cls):
        return [k for k in vars(cls)
                if k != "_abc_impl" and (not k.startswith("__") or k in ("__init__", "__str__", "__eq__"))]

    assert own(nm.CloudRegion) == ["__init__", "to_dict", "from_dict", "__str__", "is_local", "is_local_container",
                                   "is_aws", "is_k8s", "hash_key", "__eq__"]
    assert own(nm.CloudRegions) == ["_region_list", "_region_list_lock", "get_aws_regions", "get_k8s_regions",
                                    "get_available_regions_list", "get_local_container_region", "_set_region_list",
                                    "reset_region_list", "find_with_hash_key", "find", "get_local_region",
                                    "get_default_aws_region", "are_region_lists_same"]
    assert own(nm.CloudInstances) == ["instance_type_def_list", "instance_type_list", "static_init",
                                      "add_dev_instances", "find", "get_default_local_instance_type",
                                      "get_default_instance_type_def", "filter"]
    assert own(nm.AWSCloudAuth) == ["__init__", "get_ready", "is_ready", "aws_access_key_id",
                                    "aws_secret_access_key", "aws_session_token", "to_dict", "__str__",
                                    "_populate_keys_from_profile", "_needs_populating_access_key"]
    assert own(nm.CloudNode)[:12] == ["__init__", "is_running", "is_inactive", "is_active", "is_terminated",
                                      "can_be_terminated", "can_start", "can_stop", "can_reboot", "can_reset",
                                      "to_dict", "ready"]
    assert own(nm.InstanceTemplate) == ["DATE_FORMAT", "NAME_GROUP_PROCESSOR_TYPE_INDEX", "NAME_GROUP_VERSION_INDEX",
                                        "NAME_GROUP_MIN_APP_VERSION_INDEX", "NAME_GROUP_REC_APP_VERSION_INDEX",
                                        "__init__", "__str__", "friendly_name", "create_from"]
    assert own(nm.DefinedConnection) == ["__init__", "is_worker_node", "from_node", "from_sourcebook_conf",
                                         "to_sourcebook_conf", "friendly_desc", "name", "tree_path"]


def test_signatures(nm):
    sig = inspect.signature(nm.CloudNode.__init__)
    assert list(sig.parameters) == ["self", "region", "instance_id", "instance_type_def", "uuid", "name",
                                    "dns_address", "port", "state", "instance_profile_name", "key_pair_name"]
    assert sig.parameters["port"].default == 443 and sig.parameters["state"].default is nm.NodeState.UNKNOWN
    local = inspect.signature(nm.LocalTestCloudNode.__init__).parameters
    assert [(p, local[p].default) for p in ("instance_id", "uuid", "port", "use_proxy")] == \
        [("instance_id", "localhost"), ("uuid", "localhost"), ("port", 80), ("use_proxy", False)]
    assert "port" not in inspect.signature(nm.AWSCloudNode.__init__).parameters
    k8s = list(inspect.signature(nm.K8sCloudNode.__init__).parameters)
    assert k8s[7:9] == ["passmint", "port"]
    flt = inspect.signature(nm.CloudInstances.filter).parameters
    assert (flt["region_name"].default, flt["include_development_instances"].default) == (None, False)
    assert isinstance(vars(nm.CloudInstances)["filter"], classmethod)
    assert isinstance(vars(nm.CloudInstances)["find"], staticmethod)
    assert isinstance(vars(nm.CloudNode)["ready"], property) and vars(nm.CloudNode)["ready"].fset is not None


def test_import_state(run_py):
    run_py("""
        import sys
        from quorvanecore import nimbusmodel as nm
        assert nm.CloudRegions._region_list is None
        assert not nm.CloudRegions._region_list_lock.locked()
        lock, types = nm.CloudRegions._region_list_lock, nm.CloudInstances.instance_type_list
        import importlib
        from quorvanecore import nimbusmodel as again
        assert again is nm and nm.CloudRegions._region_list_lock is lock
        assert nm.CloudInstances.instance_type_list is types and len(types) == 69
        assert "boto3" not in sys.modules
    """)


def test_missing_outside_name_fails_import(run_py, tmp_path):
    proc = run_py("""
        import quorvanecore.toolbelt as tb
        del tb.SSOError
        try:
            import quorvanecore.nimbusmodel
        except ImportError as e:
            print(e)
        else:
            raise SystemExit("imported")
    """)
    assert proc.stdout.startswith("cannot import name 'SSOError' from 'quorvanecore.toolbelt'")
