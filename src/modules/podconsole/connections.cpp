// Saved connections on the console: create, change, list, fetch, delete,
// and a stored record turned into a defined connection.
#include "podconsole.hpp"

namespace podconsole {
using namespace qvkit;

namespace {

constexpr const char* kConnections = "conn/connection/";

py::object one_connection_url(py::handle self, py::handle conn_uuid) {
    // Example: a conn_uuid of ab12 gives the path conn/connection/ab12/ with the closing slash
    // that the collection path has too. Fetch, update and delete all build their address here.
    return self.attr("_get_console_api_url")(cat({py::str(kConnections), segment(conn_uuid), py::str("/")}));
}

// The fields create and update share; tree_path only when given.
void add_common_fields(py::dict& form, const Args& a, size_t conf_slot) {
    // conf_slot is the position of the configuration among the arguments, with tree_path and
    // can_write directly after it. Create passes 2 and so uses slots 2, 3 and 4; update has
    // conn_uuid in front and passes 3. The configuration is sent as its instance attributes, which
    // must all be values JSON can hold.
    py::object conf_json = import_attr("json", "dumps")(a[conf_slot].attr("__dict__"));
    form["connection_configuration"] = conf_json;
    // Sent as Python text, so a bool becomes "True" or "False".
    form["can_write"] = steal(PyObject_Str(a[conf_slot + 2].ptr()));
    if (!a[conf_slot + 1].is_none()) form["tree_path"] = a[conf_slot + 1];
}

// cls(**fields), with the interpreter's refusal of fields that are no mapping.
py::object call_with_fields(py::handle cls, py::handle fields) {
    py::dict kw;
    // Accepts a dict or any object with a keys method, the same test Python applies to a **
    // argument.
    if (PyDict_Check(fields.ptr()) || py::hasattr(fields, "keys")) {
        // Merges into a fresh dict, so the caller's mapping stays unchanged.
        if (PyDict_Merge(kw.ptr(), fields.ptr(), 1) < 0) throw py::error_already_set();
    } else {
        // For a list given to a class X the text reads "X() argument after ** must be a mapping,
        // not list".
        py::object text = py::str("{}() argument after ** must be a mapping, not {}")
                              .attr("format")(cls.attr("__qualname__"), py::type::handle_of(fields).attr("__name__"));
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw py::error_already_set();
    }
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

}  // namespace

py::object create_connection(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")(kConnections);
    py::dict form;
    form["name"] = a[1];
    // The type is sent on creation only; update_connection has no such field.
    form["connection_type"] = steal(PyObject_Str(a[2].attr("conn_type").ptr()));
    add_common_fields(form, a, 2);
    py::object response = send(self, "post", url, form);
    if (!ok(response)) return py::make_tuple(py::none(), failure(self, response, "Could not create connection"));
    py::object body = response.attr("json")();
    // A reply without a uuid still counts as success, so a caller may receive None next to a
    // successful result.
    py::object uuid = py_contains(body, "uuid") ? item(body, "uuid") : py::object(py::none());
    return py::make_tuple(uuid, success_result());
}

py::object update_connection(const Args& a) {
    py::handle self = a[0];
    // Checked before the address is built, because an empty value would leave a path that names no
    // single connection.
    py_assert(truthy(a[1]), "conn_uuid must be provided to update");
    py::object url = one_connection_url(self, a[1]);
    py::dict form;
    form["name"] = a[2];
    add_common_fields(form, a, 3);
    py::object response = send(self, "put", url, form);
    if (!ok(response)) return failure(self, response, "Could not update connection");
    return success_result();
}

// An error reply gives an empty list with the failure. Each record is converted with this
// console's region, which the converter needs to work out whether the connection is editable.
py::object get_connections(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")(kConnections);
    py::object response = send(self, "get", url);
    py::list connections;
    if (!ok(response))
        return py::make_tuple(connections, failure(self, response, "Could not get defined connections."));
    py::object convert = self.attr("response_converter").attr("convert_conn_dict_to_defined_connection");
    for (py::handle record : response.attr("json")()) connections.append(convert(record, self.attr("region")));
    return py::make_tuple(connections, success_result());
}

py::object get_connection_by_uuid(const Args& a) {
    py::handle self = a[0];
    py::object response = send(self, "get", one_connection_url(self, a[1]));
    if (!ok(response)) return py::make_tuple(py::none(), failure(self, response, "Could not get defined connection."));
    py::object convert = self.attr("response_converter").attr("convert_conn_dict_to_defined_connection");
    // The single record goes through the same converter as the listing, so both ways of fetching
    // give the same kind of object.
    return py::make_tuple(convert(response.attr("json")(), self.attr("region")), success_result());
}

py::object delete_connection(const Args& a) {
    py::handle self = a[0];
    py::object response = send(self, "delete", one_connection_url(self, a[1]));
    if (!ok(response)) return failure(self, response, "Could not delete connection.");
    return success_result();
}

py::object convert_conn_dict(const Args& a) {
    py::handle d = a[0], region = a[1];
    py::object name = item(d, "name");
    // The key is the name with its folder in front. Name "db" with tree_path "sales/eu" gives
    // "sales/eu/db", "sales/" gives "sales/db", and a missing, None or empty path gives just "db".
    py::object key = name;
    if (py_contains(d, "tree_path")) {
        py::object path = item(d, "tree_path");
        if (truthy(path)) {
            path = steal(PyObject_Str(path.ptr()));
            if (!truthy(path.attr("endswith")("/"))) path = add(path, py::str("/"));
            key = add(path, name);
        }
    }
    // A record that does not mention can_write is treated as read-only.
    py::object can_write = py_contains(d, "can_write") ? item(d, "can_write") : py::object(py::bool_(false));
    py::object conn_type = global("QVNConn").attr("from_value")(item(d, "connection_type"));
    // The stored type is first turned into a QVNConn value, which then selects the configuration
    // class for either branch below.
    py::object cls = global("K8sResponseConverter").attr("_get_conn_conf_class")(conn_type);
    py::object conn_conf;
    if (py_contains(d, "conn_conf")) {
        conn_conf = call_with_fields(cls, item(d, "conn_conf"));
        // Set after construction, so the record's uuid wins over one that may have come with the
        // stored fields.
        conn_conf.attr("uuid") = item(d, "uuid");
    } else {
        // The record has no configuration, so the object carries just its uuid; validation is
        // bypassed because there are no other fields to check.
        conn_conf = cls(py::arg("uuid") = item(d, "uuid"), py::arg("bypass_validation") = true);
    }
    // Editable means that the record's owner has the same e-mail as the region's k8s_config,
    // compared with Python's ==. Without an owner it stays false, and it does not depend on
    // can_write.
    bool editable = false;
    if (py_contains(d, "owner_email")) {
        int r = PyObject_RichCompareBool(item(d, "owner_email").ptr(),
                                         region.attr("k8s_config").attr("email").ptr(), Py_EQ);
        // A comparison that raises returns -1, which would otherwise read as a match.
        if (r < 0) throw py::error_already_set();
        editable = r != 0;
    }
    return global("DefinedConnection")(py::arg("uuid") = item(d, "uuid"), py::arg("conn_conf") = conn_conf,
                                       py::arg("key") = key, py::arg("region") = region,
                                       py::arg("can_write") = can_write, py::arg("editable") = editable);
}

py::object get_conn_conf_class(const Args& a) {
    // A thin step over the factory; convert_conn_dict reaches it through K8sResponseConverter, so
    // a replacement on that class takes effect there.
    return global("ConnConfClassFactory").attr("get_conn_conf_class")(a[0]);
}

}  // namespace podconsole
