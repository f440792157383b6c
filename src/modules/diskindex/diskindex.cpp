// Module start-up: the names the folder tree looks up at call time, then the class.
#include "diskindex.hpp"
#include "qvkit/binding.hpp"

QV_MODULE(diskindex, m) {
    using namespace qvkit;
    m.attr("os") = py::module_::import("os");
    m.attr("ctypes") = py::module_::import("ctypes");
    import_from(m, "pathlib", {"Path"});
    import_from(m, "dateutil.tz", {"tzutc", "gettz"});
    import_from(m, "quorvanecore.basetypes", {"CoreDef"});
    import_from(m, "quorvanecore.basesettings", {"log_manager_glbl"});
    import_from(m, "quorvanecore.wiredefs", {"ObjectStorageMeta", "StorageMetaChildrenLoadStatus"});
    import_from(m, "quorvanecore.toolbelt", {"OSHelper"});
    diskindex::register_tree(m);
}
