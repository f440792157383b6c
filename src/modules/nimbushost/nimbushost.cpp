// Module start-up: the names the managers use, then the classes in the
// module's order. A new manager adds its .cpp file, its register function in
// nimbushost.hpp and one line below, at its place in the order.
#include "nimbushost.hpp"

#include "qvkit/binding.hpp"

namespace nimbushost {
using namespace qvkit;

}  // namespace nimbushost

QV_MODULE(nimbushost, m) {
    using namespace nimbushost;
    using qvkit::import_from;
    for (const char* name : {"datetime", "logging", "threading", "copy"}) m.attr(name) = py::module_::import(name);
    import_from(m, "abc", {"ABC", "abstractmethod"});
    import_from(m, "quorvanecore.wiredefs", {"PingRequest"});
    import_from(m, "quorvanecore.nimbussettings", {"CloudConfManager"});
    import_from(m, "quorvanecore.nimbusmodel",
                {"CloudInstanceTypeDef", "CloudRegion", "CloudInstanceConfig", "CloudInstances", "CloudAuth",
                 "AWSCloudAuth", "CloudNode", "AWSCloudNode", "NodeState", "SecurityGroupRule", "SecurityGroupRules",
                 "InstanceTemplate", "CloudRegions", "K8sRegion"});
    import_from(m, "quorvanecore.boxrunner", {"ContainerHelper"});
    import_from(m, "quorvanecore.basesettings", {"basesettings_glbl", "log_manager_glbl"});
    import_from(m, "quorvanecore.basetypes", {"OPResult", "OPResultErrorCode"});
    import_from(m, "quorvanecore.podconsole", {"K8sConsoleClient"});
    import_from(m, "quorvanecore.toolbelt", {"ObjectMetaTextUtil"});
    import_from(m, "quorvanecore.socketlink", {"WebSocketClient"});

    register_node_manager(m);
    m.attr("aws_node_manager_client_lock") = m.attr("threading").attr("Lock")();
    register_aws_manager(m);
    register_local_manager(m);
    register_k8s_manager(m);
    register_cloud_manager(m);
}
