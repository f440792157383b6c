// A cluster's own description as its console reports it.
#include "wirepods.hpp"

namespace wirepods {
using namespace qvkit;

void register_cluster_definition(py::module_& m) {
    ClassBuilder cb(m, "K8sClusterDefinition");
    cb.method("__init__", {"self"}, [](const Args& a) {
        a[0].attr("name") = py::none();
        a[0].attr("region_name") = py::none();
        return py::none();
    });
    cb.build();
}

}  // namespace wirepods
