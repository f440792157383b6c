// The worker's system statistics and software version, stored on the node.
#include "socketlink.hpp"

namespace socketlink {
using namespace qvkit;

py::object refresh_system_stat(const Args& a) {
    py::handle self = a[0];
    // Taken at each call, not when the module is imported.
    py::object wiredefs = global("importlib").attr("import_module")("quorvanecore.wiredefs");
    py::object response = self.attr("api_get_response")(wiredefs.attr("GetSystemStatRequest")());
    py::object result = response.attr("op_result");
    py::object node = self.attr("node");
    if (truthy(result.attr("success"))) {
        if (py::isinstance(response, wiredefs.attr("GetSystemStatResponse"))) {
            {
                LockGuard guard(self.attr("refresh_system_stat_lock"), 3.0);
                node.attr("system_stat") = response.attr("system_stat");
                node.attr("version") = response.attr("node_version");
            }
            debug(self, cat({text("Refreshed Cloud Worker system stat. Cloud Worker : "), node.attr("name"),
                             text(" system_stat : "), node.attr("system_stat")}));
        }
    } else {
        node.attr("system_stat") = py::none();
    }
    return result;
}

}  // namespace socketlink
