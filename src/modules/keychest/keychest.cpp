// Module start-up: the names the key pair manager uses, then the class.
#include "keychest.hpp"

namespace keychest {

}  // namespace keychest

// Start-up binds the manager's names as attributes of this module and then registers its class, so
// a failed import ends start-up with no class defined.
QV_MODULE(keychest, m) {
    using namespace keychest;
    for (const char* name : {"os", "stat", "uuid", "datetime", "locale"}) m.attr(name) = py::module_::import(name);
    // Copies the listed attributes of one imported module under their own names; an absent name
    // throws.
    auto bind = [&m](const char* module, std::initializer_list<const char*> names) {
        py::module_ src = py::module_::import(module);
        for (const char* name : names) m.attr(name) = src.attr(name);
    };
    bind("quorvanecore.basetypes", {"OPResult", "OPResultErrorCode"});
    bind("quorvanecore.basesettings", {"log_manager_glbl"});
    bind("quorvanecore.nimbusmodel", {"CloudRegion", "CloudAuth"});
    bind("quorvanecore.nimbushost", {"CloudManager"});
    bind("quorvanecore.toolbelt", {"OSHelper"});
    register_key_pair_manager(m);
}
