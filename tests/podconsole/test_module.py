"""What importing podconsole binds, and the two classes' members in order."""
import inspect


def test_module_globals_in_order(pc):
    names = [n for n in vars(pc) if not n.startswith("__")]
    assert names == ["datetime", "requests", "ConnConf", "ConnConfClassFactory", "K8sClusterDefinition", "K8sRegion",
                     "CloudNode", "NodeState", "CloudInstanceTypeDef", "K8sCloudNode", "CloudInstanceConfig",
                     "InstanceTemplate", "DefinedConnection", "log_manager_glbl", "OPResult", "OPResultErrorCode",
                     "QVNConn", "K8sTokenManager", "hostprefs_glbl", "UnauthorizedError", "K8sResponseConverter",
                     "K8sConsoleClient"]
    import datetime

    assert pc.datetime is datetime.datetime


def members(cls):
    return [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]


def test_client_operations_in_order(pc):
    assert members(pc.K8sConsoleClient) == [
        "__init__", "_get_auth_header", "_get_console_api_url", "_get_services_api_url", "get_nimbushosts",
        "launch_node", "terminate_node", "get_cluster_definition", "change_password", "reset_password",
        "list_instance_types", "list_instance_templates", "create_connection", "update_connection",
        "get_connections", "get_connection_by_uuid", "delete_connection", "gpt_get_code"]
    sig = inspect.signature
    assert str(sig(pc.K8sConsoleClient.reset_password)) == "(self, email, temp_code='', new_password=None)"
    assert str(sig(pc.K8sConsoleClient.gpt_get_code)) == "(self, user_query, code_language='python', sample_data=None)"
    assert str(sig(pc.K8sConsoleClient.create_connection)) == "(self, name, conn_conf, tree_path, can_write=True)"


def test_converter_methods_and_kinds(pc):
    assert members(pc.K8sResponseConverter) == [
        "__init__", "convert_pod_dict_to_nimbushost", "convert_pod_state_to_node_state",
        "convert_worker_node_type_dict_to_instance_type", "convert_worker_node_template_dict_to_instance_template",
        "convert_conn_dict_to_defined_connection", "_get_conn_conf_class", "get_response_err_details",
        "get_exception_op_result"]
    static = {n for n, v in vars(pc.K8sResponseConverter).items() if isinstance(v, staticmethod)}
    assert static == {"convert_pod_state_to_node_state", "convert_worker_node_type_dict_to_instance_type",
                      "convert_worker_node_template_dict_to_instance_template",
                      "convert_conn_dict_to_defined_connection", "_get_conn_conf_class", "get_response_err_details"}


def test_import_creates_nothing_else(run_py):
    run_py("""
        import threading
        before = threading.active_count()
        import quorvanecore.podconsole as pc
        assert threading.active_count() == before
        assert not any(isinstance(v, type(threading.Lock())) for v in vars(pc).values())
    """)
