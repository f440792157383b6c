// SysCmd: names of the worker's system commands and statistics keys.
#include "socketframes.hpp"

namespace socketframes {
using namespace qvkit;

// Builds the SysCmd class, a set of constants with no behaviour. Most are strings equal to their
// own attribute name, set through the text helper; the numbers and the one string that differs are
// set directly. Renaming an entry passed to text therefore changes its value too.
void register_sys_cmd(py::module_& m) {
    ClassBuilder cls(m, "SysCmd");
    auto text = [&cls](const char* name) { cls.attr(name, py::str(name)); };
    cls.attr("SYS_WORKER_COUNT", py::int_(1));
    for (const char* name : {"PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_WORKER", "NEW_WORKER_ID",
                             "KILL_WORKER", "WORKER_ID_TO_KILL", "KILL_YOURSELF", "GET_SYSTEM_STAT", "TOTAL_MEMORY",
                             "FREE_MEMORY", "WORKER_MEMORY_LIST", "MAX_WORKER_COUNT", "DISK_TOTAL", "DISK_FREE",
                             "CPU_CORES", "CREATE_EXT_SVC"})
        text(name);
    // The value lacks the CREATE_ prefix of the attribute, so the text helper, which uses one
    // string for both, cannot set it.
    cls.attr("CREATE_EXT_SVC_NAME", py::str("EXT_SVC_NAME"));
    for (const char* name : {"EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
                             "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_ADDITIONAL_START_ARGS",
                             "CREATE_EXT_SVC_OPTIONS", "RESTART_NODE_SVC"})
        text(name);
    cls.attr("MAX_SYS_DICT_SIZE", py::int_(10000));
    cls.attr("INTERNAL_PORT_RANGE_BEGIN", py::int_(50000));
    text("BC_MSG");
    text("BC_MSG_VAL");
    cls.build();
}

}  // namespace socketframes
