// Module start-up: the names the handlers use, then the loaders, the base
// and one handler class per transfer kind.
#include "movejobs.hpp"

namespace {

// Binds the names on this module, where global() finds them later. A missing module or name fails
// here, at import, and not in the middle of a transfer.
void import_names(pybind11::module_& m, const char* module, std::initializer_list<const char*> names) {
    pybind11::module_ src = pybind11::module_::import(module);
    for (const char* name : names) m.attr(name) = src.attr(name);
}

}  // namespace

QV_MODULE(movejobs, m) {
    using namespace movejobs;
    m.attr("os") = py::module_::import("os");
    import_names(m, "abc", {"ABC", "abstractmethod"});
    import_names(m, "quorvanecore.basesettings", {"basesettings_glbl", "log_manager_glbl"});
    import_names(m, "quorvanecore.basetypes", {"OPResult"});
    import_names(m, "quorvanecore.diskitem", {"LocalFile"});
    import_names(m, "quorvanecore.socketframes", {"APIFooter"});
    import_names(m, "quorvanecore.toolbelt", {"OSHelper"});
    import_names(m, "quorvanecore.wirebase", {"ConnConf", "S3ConnConf", "LocalFileConnConf", "NodeFileConnConf", "QVNRequest"});
    import_names(m, "quorvanecore.wiredefs", {"FileStatus", "ObjectStorageMeta"});
    // Kept as a whole module, since the loaders pick their request classes from it by name.
    m.attr("wiredefs") = py::module_::import("quorvanecore.wiredefs");
    import_names(m, "quorvanecore.socketlink", {"WebSocketClient"});

    // Order matters: the imports above supply ABC for the loaders and the base, and
    // FileTransferHandler must exist before the handlers that derive from it are registered.
    register_loaders(m);
    register_base(m);
    register_uploads(m);
    register_download(m);
    register_local_copy(m);
    register_object_storage(m);
    register_worker_side(m);
}
