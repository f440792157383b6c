// Worker types and worker images on the console, and their records turned
// into instance types and instance templates.
#include "podconsole.hpp"

namespace podconsole {
using namespace qvkit;

// Gives back a pair, list and result. On an error reply the list is empty and not None, so a
// caller can loop over it before looking at the result.
py::object list_instance_types(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")("workernode/workernodetype/");
    py::object response = send(self, "get", url);
    py::list types;
    if (!ok(response)) return py::make_tuple(types, failure(self, response, "Could not get Cloud Worker types."));
    py::object convert = self.attr("response_converter").attr("convert_worker_node_type_dict_to_instance_type");
    for (py::handle record : response.attr("json")()) {
        // convert_worker_node_type reads "default" without testing for it, so a record lacking the
        // field gets False first. The record belongs to the reply just parsed, so nobody else sees
        // the change.
        if (!py_contains(record, "default")) record[py::str("default")] = py::bool_(false);
        types.append(convert(record));
    }
    return py::make_tuple(types, success_result());
}

// Follows the same pattern as list_instance_types, an empty list coming with a failure. The
// converter also receives the region, because a template record does not supply one.
py::object list_instance_templates(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")("workernode/workernodetemplate/");
    py::object response = send(self, "get", url);
    py::list templates;
    if (!ok(response))
        return py::make_tuple(templates,
                              failure(self, response, "Could not get current available Cloud Worker versions. "));
    py::object convert =
        self.attr("response_converter").attr("convert_worker_node_template_dict_to_instance_template");
    for (py::handle record : response.attr("json")()) templates.append(convert(record, self.attr("region")));
    return py::make_tuple(templates, success_result());
}

py::object convert_worker_node_type(const Args& a) {
    py::handle d = a[0];
    // Name, cores, memory and the default mark come from the record. The remaining fields get
    // fixed values, so power 0.0, no GPU cores and empty lists say nothing about the actual
    // worker.
    py::dict kw;
    kw["cloud"] = "k8s";
    kw["instance_type"] = item(d, "name");
    kw["power"] = 0.0;
    kw["cpu_cores"] = item(d, "cpu_cores");
    kw["memory_gb"] = item(d, "memory_gb");
    kw["gpu_cores"] = 0;
    kw["local_ssd"] = py::none();
    kw["network"] = py::none();
    kw["instance_family_list"] = py::list();
    kw["available_regions"] = py::list();
    kw["discount"] = 0;
    kw["default"] = item(d, "default");
    py::object cls = global("CloudInstanceTypeDef");
    // Called with keywords only; the C call still requires a tuple for the positional arguments,
    // hence the empty one.
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

py::object convert_worker_node_template(const Args& a) {
    py::handle d = a[0];
    py::dict kw;
    // The record's url serves as the template's identifier, and its version fills both name and
    // version.
    kw["instance_template_id"] = item(d, "url");
    kw["name"] = item(d, "version");
    // This is the moment of conversion, not a date from the console, so two listings of the same
    // template give different values and it cannot be used to compare or sort templates by age.
    kw["created_date"] = global("datetime").attr("now")();
    kw["region"] = a[1];
    kw["version"] = item(d, "version");
    kw["min_app_version"] = item(d, "min_app_version");
    kw["rec_app_version"] = item(d, "rec_app_version");
    py::object cls = global("InstanceTemplate");
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

}  // namespace podconsole
