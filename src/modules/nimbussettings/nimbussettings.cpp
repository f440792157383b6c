// Module start-up: the names taken from the settings, the cloud data model
// and the outside toolbelt, then the two classes.
#include "nimbussettings.hpp"

namespace nimbussettings {

}  // namespace nimbussettings

QV_MODULE(nimbussettings, m) {
    using namespace nimbussettings;
    using qvkit::import_attr;
    for (const char* name : {"basesettings_glbl", "log_manager_glbl"})
        m.attr(name) = import_attr("quorvanecore.basesettings", name);
    for (const char* name : {"CloudAuth", "CloudRegion", "CloudRegions", "AWSCloudAuth"})
        m.attr(name) = import_attr("quorvanecore.nimbusmodel", name);
    m.attr("SSOError") = import_attr("quorvanecore.toolbelt", "SSOError");
    register_cloud_conf(m);
    register_manager(m);
}
