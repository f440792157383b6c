// Module start-up: the names the definitions and the manager look up at
// call time, then the types in their order.
#include "moveplanner.hpp"
#include "qvkit/binding.hpp"

// Runs when the module is first imported. It binds os and the quorvanecore names as module
// attributes and then hands the same module object to the three register calls. If importing os
// fails, the exception ends the start-up before a single type is registered.
QV_MODULE(moveplanner, m) {
    using namespace qvkit;
    m.attr("os") = py::module_::import("os");
    import_from(m, "quorvanecore.basetypes", {"OPResult"});
    import_from(m, "quorvanecore.wirebase", {"ConnConf", "LocalFileConnConf", "NodeFileConnConf", "S3ConnConf"});
    import_from(m, "quorvanecore.nimbusmodel", {"CloudNode"});
    import_from(m, "quorvanecore.socketlink", {"WebSocketClient"});
    import_from(m, "quorvanecore.movejobs",
                {"FileTransferHandler", "LocalToNodeFileTransferHandler", "NodeToLocalFileTransferHandler",
                 "LocalToLocalFileTransferHandler", "LocalToCloudFileTransferHandler", "CloudToCloudFileTransferHandler",
                 "CloudToLocalFileTransferHandler", "NodeToSameNodeFileTransferHandler", "NodeToCloudFileTransferHandler"});
    import_from(m, "quorvanecore.callhub", {"callhub_glbl"});
    // Registration comes after the imports, so the names bound above are already on the module
    // while the types are being set up.
    moveplanner::register_definitions(m);
    moveplanner::register_manager(m);
    moveplanner::register_factory(m);
}
