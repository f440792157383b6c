from quorvanecore.socketframes import SysCmd

ORDER = [
    "SYS_WORKER_COUNT", "PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_WORKER", "NEW_WORKER_ID",
    "KILL_WORKER", "WORKER_ID_TO_KILL", "KILL_YOURSELF", "GET_SYSTEM_STAT", "TOTAL_MEMORY", "FREE_MEMORY",
    "WORKER_MEMORY_LIST", "MAX_WORKER_COUNT", "DISK_TOTAL", "DISK_FREE", "CPU_CORES", "CREATE_EXT_SVC",
    "CREATE_EXT_SVC_NAME", "EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
    "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_ADDITIONAL_START_ARGS", "CREATE_EXT_SVC_OPTIONS",
    "RESTART_NODE_SVC", "MAX_SYS_DICT_SIZE", "INTERNAL_PORT_RANGE_BEGIN", "BC_MSG", "BC_MSG_VAL",
]
INTEGERS = {"SYS_WORKER_COUNT": 1, "MAX_SYS_DICT_SIZE": 10000, "INTERNAL_PORT_RANGE_BEGIN": 50000}


def test_constants_in_class_order():
    assert [k for k in vars(SysCmd) if not k.startswith("__")] == ORDER
    assert SysCmd.__bases__ == (object,)


def test_values():
    for name in ORDER:
        value = getattr(SysCmd, name)
        if name in INTEGERS:
            assert type(value) is int and value == INTEGERS[name]
        elif name == "CREATE_EXT_SVC_NAME":
            assert value == "EXT_SVC_NAME"
        else:
            assert type(value) is str and value == name
