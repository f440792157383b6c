// Worker images: the region's images named as workers, in EC2's order.
#include "aws_manager.hpp"

namespace nimbushost::aws {
using namespace qvkit;

namespace {

// The "aws_image_owners" setting as the Owners list: comma-separated account
// ids or "self"/"amazon"; empty when the setting is missing or blank.
py::list image_owners(py::handle self) {
    py::list owners;
    py::object setting = py::getattr(self.attr("basesettings"), "network__aws_image_owners", py::none());
    if (!py::isinstance<py::str>(setting)) return owners;
    for (py::handle part : setting.attr("split")(",")) {
        py::object owner = part.attr("strip")();
        if (py::len(owner) > 0) owners.append(owner);
    }
    return owners;
}

// ISO 8601 text to a date-time without time zone, clock time as written.
py::object creation_date(py::handle text) {
    py::object parsed = global("datetime").attr("datetime").attr("fromisoformat")(text);
    return parsed.attr("replace")(py::arg("tzinfo") = py::none());
}

}  // namespace

py::object list_instance_templates(const Args& a) {
    py::handle self = a[0];
    py::object ec2 = client(self);
    py::list filters;
    add_filter(filters, "name", py::str("QUORVANE_AI_*"));
    if (truthy(a[1])) add_filter(filters, "is-public", py::str("true"));
    py::dict request;
    request["Filters"] = filters;
    // Without owners any account's public image of that name would be offered.
    py::list owners = image_owners(self);
    if (py::len(owners) > 0) request["Owners"] = owners;
    py::object response = ec2.attr("describe_images")(**request);

    py::list templates;
    if (response.contains("Images")) {
        py::object create_from = global("InstanceTemplate").attr("create_from");
        py::object region = self.attr("region");
        for (py::handle image : response["Images"]) {
            py::object made = create_from(py::arg("image_template_id") = image["ImageId"],
                                          py::arg("image_template_name") = image["Name"],
                                          py::arg("creation_date") = creation_date(image["CreationDate"]),
                                          py::arg("region") = region);
            if (!made.is_none()) templates.append(made);
        }
    }
    return py::make_tuple(templates, success_result());
}

}  // namespace nimbushost::aws
