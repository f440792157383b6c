"""What loading the module gives: the globals, the classes and their
interfaces, and the text arguments checked on entry."""
import inspect

import pytest

API_MEMBERS = [
    ("__init__", "self"),
    ("api_get_socketlink", "node, worker_id=None, client_timeout_sec=None"),
    ("get_str", "self, request, node=None, worker_id=None, socketlink=None, reconnect=True, auto_shutdown=True, "
                "compress=True"),
    ("get_response", None), ("ping", "self, node=None, worker_id=None, socketlink=None, reconnect=True, "
                                     "auto_shutdown=True"),
    ("view_logs", "self, view_quorvane_log=True, view_quorvane_audit_log=True, log_size_mb=10, node=None, "
                  "worker_id=None, socketlink=None"),
    ("is_webs_error", None), ("get_df", None), ("get_op_result", None),
    ("start_multipart_node_to_app", "self, request, node_to_app_receive_handler, node=None, worker_id=None, "
                                    "socketlink=None, reconnect=True, compress=True"),
    ("upload_files", "self, client_path_list, node_path, client_path_to_cut=None, recursive=False, "
                     "skip_unmodified_files=True, node=None, socketlink=None"),
    ("download_files", "self, node_path_list, client_dir_path, node_path_to_cut=None, recursive=False, "
                       "skip_unmodified_files=True, node=None, socketlink=None"),
    ("clone_logs", "socketlink=None, node=None, worker_id=None"),
    ("launch_node", "self, region, instance_type_def, instance_config, auth=None, username=None, "
                    "wait_until_ready=False, wait_until_cloud_provider_ready=False, additional_params=None"),
    ("try_launch_node", "self, region, auth, instance_type_def, instance_config, "
                        "wait_until_cloud_provider_ready=False"),
    ("_get_default_instance_template", "self, region, auth, is_gpu"),
    ("wait_until_node_to_be_ready", "self, region, instance_id, auth=None, username=None, initial_wait_secs=None, "
                                    "wait_until_cloud_provider_ready=False"),
    ("start_node", "self, region, auth, instance_id, wait_until_cloud_provider_ready=False, reboot=False"),
    ("stop_node", "self, region, auth, instance_id"),
    ("terminate_node", "self, region, auth, instance_id, stop_reason=None"),
    ("_add_to_worker_pool", "self, node"), ("_add_to_worker_pool_async", "self, node"),
    ("_create_worker", "self, node"), ("create_worker", "self, node, pool=True"),
    ("kill_worker", "self, node, worker_id, kill_async=True, worker_uuid=None"), ("set_node", "self, node"),
    ("_kill_worker_sync", "self, node, worker_id, worker_uuid=None"),
    ("kill_workers", "self, node, worker_id_list, kill_async=True"),
    ("_kill_workers_sync", "self, node, worker_id_list"),
    ("restart_node_svc", "self, node, restart_reason_to_log=None"),
    ("replicate_node", "self, source_node, target_node"),
]


def params(fn):
    return ", ".join(str(p) for p in inspect.signature(fn).parameters.values())


def test_globals_are_the_shared_objects(ch):
    from quorvanecore.basesettings import basesettings_glbl
    from quorvanecore.hostprefs import hostprefs_glbl
    from quorvanecore.nimbushost import cloud_manager_glbl

    hub = ch.callhub_glbl
    assert type(hub) is ch.APIManager
    assert list(vars(hub)) == ["logger", "basesettings", "hostprefs", "cloud_manager"]
    assert hub.cloud_manager is cloud_manager_glbl and hub.basesettings is basesettings_glbl
    assert hub.hostprefs is hostprefs_glbl and hub.logger.logger.name == "quorvane"
    import importlib

    assert importlib.import_module("quorvanecore.callhub").callhub_glbl is hub
    other = ch.APIManager()
    assert other is not hub and other.cloud_manager is hub.cloud_manager
    assert ch.WebsClientManager(object()).callhub is hub


def test_class_layout(ch):
    members = [name for name in vars(ch.APIManager) if not name.startswith("__") or name == "__init__"]
    assert members == [name for name, _ in API_MEMBERS]
    assert ch.APIManager.__bases__ == (object,) and ch.WebsClientManager.__bases__ == (object,)
    relay = API_MEMBERS[2][1]
    for name, expected in API_MEMBERS:
        if name in ("get_response", "get_df", "get_op_result"):
            expected = relay
        if expected is not None:
            assert params(getattr(ch.APIManager, name)) == expected, name
    for name in ("api_get_socketlink", "is_webs_error", "clone_logs"):
        assert isinstance(vars(ch.APIManager)[name], staticmethod)
    assert [n for n in vars(ch.WebsClientManager) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_socketlink", "delete", "delete_async"]


@pytest.mark.parametrize("call, arg, given", [
    (lambda api: api.start_node(None, None, 5), "instance_id", "int"),
    (lambda api: api.stop_node(None, None, b"i-1"), "instance_id", "bytes"),
    (lambda api: api.terminate_node(None, None, 1.5), "instance_id", "float"),
    (lambda api: api.wait_until_node_to_be_ready(None, 7), "instance_id", "int"),
    (lambda api: api.upload_files([], 3), "node_path", "int"),
    (lambda api: api.download_files([], ["x"]), "client_dir_path", "list"),
])
def test_checked_text_arguments_are_refused_first(api, call, arg, given, log, monkeypatch):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("cloud manager reached: " + name)

    monkeypatch.setattr(api, "cloud_manager", Untouchable())
    with pytest.raises(TypeError) as err:
        call(api)
    assert str(err.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (arg, given)
    assert log.records == []


def test_none_passes_the_text_check(api, fake):
    api.start_node("region", None, None)
    assert fake.calls[0][2]["instance_id"] is None


def test_terminate_needs_auth_but_accepts_none(api):
    with pytest.raises(TypeError):
        api.terminate_node(None, instance_id="i-1")


def test_unchecked_declarations(api, node, service):
    # worker_id of kill_worker is declared an integer but not checked on entry
    assert api.kill_worker(node, "7").success


def test_loading_in_a_fresh_interpreter(run_py):
    proc = run_py("""
        import sys, threading
        import quorvanecore.callhub as ch
        import quorvanecore.nimbushost as nh
        assert ch.callhub_glbl.cloud_manager is nh.cloud_manager_glbl
        assert threading.active_count() == 1
        for name in ("CreateWorkerRequest", "KillWorkersRequest", "WebSocketClient", "OPResult", "NodeState",
                     "InstanceFilesManager", "hostprefs_glbl", "log_manager_glbl", "QVNRequest", "DataFrame"):
            assert hasattr(ch, name), name
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"
