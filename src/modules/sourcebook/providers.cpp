// Connection providers of one region: the region's Cloud Workers first, then
// the saved connections, kept by the cluster's console service for a
// Kubernetes region and in core.conf for the other regions.
#include "sourcebook.hpp"

namespace sourcebook {
using namespace qvkit;

namespace {

// The error result of a caught failure, which it carries in its message and details.
py::object op_failure(py::error_already_set& err, py::handle msg) {
    // Runs before the result is built, so an error that it rethrows leaves the calling method as a
    // raised error and never becomes an OPResult.
    rethrow_unless_exception(err);
    // Stays open until the return value is built, so OPResult, asked for exception info, is
    // constructed while the caught error is the one being handled.
    HandledScope handled(err);
    return global("OPResult")(py::arg("error") = true, py::arg("exc_info") = true, py::arg("msg") = msg);
}

py::object node_list(py::handle self) { return self.attr("cloud_manager").attr("get_node_list")(self.attr("region")); }

py::object connection_of(py::handle node) { return global("DefinedConnection").attr("from_node")(node); }

// The tree path trimmed of "/" at both ends, "/" and the name; the name
// alone without a tree path.
py::object form_key(py::handle tree_path, py::handle name) {
    // Only None takes this way out. The path "/a/b/" with the name "x" gives "a/b/x", while an
    // empty path or "/" still gets the separator and gives "/x".
    if (tree_path.is_none()) return py::reinterpret_borrow<py::object>(name);
    return cat({tree_path.attr("strip")("/"), py::str("/"), name});
}

// Serves both create and update, whose argument lists differ only by the uuid near the front.
// Counting from the end makes the positions agree: with five arguments the name is a[1], with six
// it is a[2], and a[n - 4] finds it both times.
py::object new_connection(py::handle self, py::handle conn_uuid, const Args& a) {
    // a: self, [conn_uuid,] name, conn_conf, tree_path, can_write (from the end)
    size_t n = a.size();
    return global("DefinedConnection")(py::arg("uuid") = conn_uuid, py::arg("conn_conf") = a[n - 3],
                                       py::arg("key") = form_key(a[n - 2], a[n - 4]),
                                       py::arg("region") = self.attr("region"), py::arg("can_write") = a[n - 1]);
}

// ---------------------------------------------------------------- base

py::object base_init(const Args& a) {
    // The attributes set here are what the other methods read, so a subclass with its own __init__
    // has to run this first. The reader-writer is created for a Kubernetes region too, though the
    // Kubernetes methods go through the console client instead.
    py::handle self = a[0];
    self.attr("region") = a[1];
    self.attr("cloud_manager") = import_attr("quorvanecore.nimbushost", "cloud_manager_glbl");
    self.attr("conn_reader_writer") = global("DefinedConnectionLocalReaderWriter")();
    self.attr("logger") = import_attr("quorvanecore.basesettings", "log_manager_glbl").attr("get_logger")();
    return py::none();
}

py::object abstract_body(const Args&) { return py::none(); }

// ---------------------------------------------------------------- Kubernetes

py::object k8s_init(const Args& a) {
    py::handle self = a[0];
    // Called directly with the same arguments, which sets the region and the cloud manager that
    // k8s_list needs. The console client is the only state added on top.
    base_init(a);
    py_assert(is_instance(a[1], "K8sRegion"));
    self.attr("_client") = global("K8sConsoleClient")(a[1]);
    return py::none();
}

py::object k8s_list(const Args& a) {
    py::handle self = a[0];
    py::list result;
    // Fetched once and walked twice, so both passes sort the same list. Nodes A (not ready), B
    // (ready) and C (ready) come out as B, C, A.
    py::object nodes = node_list(self);
    // Ready workers first; each group keeps the node manager's order.
    for (bool want_ready : {true, false})
        for (auto node : nodes)
            if (truthy(node.attr("ready")) == want_ready) result.append(connection_of(node));
    // The reply is a pair of connections and an outcome. When the outcome is no success, the saved
    // connections are left out without an error and the caller still gets the workers; an
    // exception from the call is not caught here.
    py::tuple reply = self.attr("_client").attr("get_connections")();
    if (truthy(reply[1].attr("success")))
        for (auto conn : reply[0]) result.append(conn);
    return std::move(result);
}

// The client's answer is returned as it comes, and the name and tree path are sent separately
// rather than joined by form_key. Nothing is caught in the Kubernetes create, update, get and
// delete, so an exception from the client reaches the caller.
py::object k8s_create(const Args& a) {
    return a[0].attr("_client").attr("create_connection")(py::arg("name") = a[1], py::arg("conn_conf") = a[2],
                                                          py::arg("tree_path") = a[3], py::arg("can_write") = a[4]);
}

py::object k8s_update(const Args& a) {
    return a[0].attr("_client").attr("update_connection")(py::arg("conn_uuid") = a[1], py::arg("name") = a[2],
                                                          py::arg("conn_conf") = a[3], py::arg("tree_path") = a[4],
                                                          py::arg("can_write") = a[5]);
}

// Asks the console for the one uuid and does not go through the node list, unlike local_get, which
// searches workers as well.
py::object k8s_get(const Args& a) {
    return a[0].attr("_client").attr("get_connection_by_uuid")(py::arg("conn_uuid") = a[1]);
}

py::object k8s_delete(const Args& a) {
    return a[0].attr("_client").attr("delete_connection")(py::arg("conn_uuid") = a[1]);
}

// ---------------------------------------------------------------- saved in core.conf

py::object local_list(const Args& a) {
    py::handle self = a[0];
    py::list result;
    // Terminated workers are skipped and the rest keep the node manager's order, with no grouping
    // by readiness as in k8s_list.
    for (auto node : node_list(self))
        if (!truthy(node.attr("is_terminated"))) result.append(connection_of(node));
    py::object saved = self.attr("conn_reader_writer").attr("get_connections")(self.attr("region"));
    for (auto conn : saved) result.append(conn);
    return std::move(result);
}

py::object local_create(const Args& a) {
    py::handle self = a[0];
    try {
        // Made inside the try, so a failure at this step also ends as an error result. The text
        // form is what the caller gets back and later passes to update, get or delete.
        py::object conn_uuid = py::str(global("uuid").attr("uuid4")());
        py::object conn = new_connection(self, conn_uuid, a);
        // The uuid is returned only after this call has come back, so a failed write yields None
        // in its place.
        self.attr("conn_reader_writer").attr("add_connection")(conn);
        return py::make_tuple(conn_uuid, success_result());
    } catch (py::error_already_set& e) {
        py::object msg = cat({py::str("Couldn't write conn: "), a[1], py::str(" to conf file.")});
        return py::make_tuple(py::none(), op_failure(e, msg));
    }
}

py::object local_update(const Args& a) {
    py::handle self = a[0];
    try {
        // Builds a complete connection from the arguments, and the reader-writer puts it in place
        // of the saved record without merging. A caller that leaves out tree_path therefore gets a
        // key of the name alone, and leaving out can_write sets it to true.
        py::object conn = new_connection(self, a[1], a);
        // An unknown uuid raises LookupError in the reader-writer, which the catch below turns
        // into an error result.
        self.attr("conn_reader_writer").attr("update_connection")(conn);
        return success_result();
    } catch (py::error_already_set& e) {
        return op_failure(e, cat({py::str("Couldn't update conn: "), a[2], py::str(" ")}));
    }
}

py::object local_get(const Args& a) {
    // Searches the list that get_conn_list returns, workers before saved connections, and the
    // first equal uuid wins. There is no try, so a failure while listing is raised, and only a
    // missing uuid becomes an error result.
    for (auto conn : py::object(a[0].attr("get_conn_list")()))
        if (py_equal(conn.attr("uuid"), a[1])) return py::make_tuple(conn, success_result());
    py::object msg = cat({py::str("Connection with uuid: "), a[1], py::str(" not found")});
    return py::make_tuple(py::none(), error_result(msg));
}

py::object local_delete(const Args& a) {
    try {
        // An unknown uuid removes nothing and still ends in success, whereas local_update reports
        // it as an error.
        a[0].attr("conn_reader_writer").attr("delete_connection")(a[1]);
        return success_result();
    } catch (py::error_already_set& e) {
        return op_failure(e, cat({py::str("Couldn't delete conn with uuid: "), a[1], py::str(" ")}));
    }
}

// The braces in register_providers fill these fields by position. All share one type, so a swapped
// pair would still compile and bind a method to the wrong body; new fields must be added there in
// the same order.
struct Operations {
    Body list, create, update, get, del;
};

// Gives the base and both providers the same names, parameters and defaults, so they can stand in
// for one another. The bodies read their arguments by position, so reordering parameters here
// means changing the indexes in each body and in new_connection.
void add_operations(ClassBuilder& cb, const Operations& ops, bool abstract) {
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object bool_t = py::module_::import("builtins").attr("bool");
    py::object opt_str = import_attr("typing", "Optional")[str_t];
    py::object conn_t = global("DefinedConnection");
    py::object op_t = global("OPResult");
    py::object conf_t = import_attr("quorvanecore.wirebase", "ConnConf");
    py::object tuple_t = import_attr("typing", "Tuple");
    py::object list_t = import_attr("typing", "List");
    py::object none = py::none(), yes = py::bool_(true);
    cb.method("get_conn_list", {"self"}, ops.list, list_t[conn_t], abstract)
        .method("create",
                {req("self"), req("name", str_t).text().or_none(), req("conn_conf", conf_t),
                 opt("tree_path", none, opt_str), opt("can_write", yes, bool_t)},
                ops.create, tuple_t[py::make_tuple(opt_str, op_t)], abstract)
        .method("update",
                {req("self"), req("conn_uuid", str_t).text().or_none(), req("name", str_t).text().or_none(),
                 req("conn_conf", conf_t), opt("tree_path", none, opt_str), opt("can_write", yes, bool_t)},
                ops.update, op_t, abstract)
        .method("get_conn", {req("self"), req("conn_uuid", str_t).text().or_none()}, ops.get,
                tuple_t[py::make_tuple(import_attr("typing", "Optional")[conn_t], op_t)], abstract)
        .method("delete_conn", {req("self"), req("conn_uuid", str_t).text().or_none()}, ops.del, op_t, abstract);
}

}  // namespace

void register_providers(py::module_& m) {
    py::object abc_meta = import_attr("abc", "ABCMeta");
    py::object region_t = m.attr("CloudRegion");

    ClassBuilder base(m, "DefinedConnectionProvider", py::make_tuple(import_attr("abc", "ABC")), abc_meta);
    base.method("__init__", {req("self"), req("region", region_t)}, base_init);
    add_operations(base, {abstract_body, abstract_body, abstract_body, abstract_body, abstract_body}, true);
    // Has to be built before the two providers, which take the finished class as their base.
    py::object base_cls = base.build();

    ClassBuilder k8s(m, "K8sDefinedConnectionProvider", py::make_tuple(base_cls), abc_meta);
    k8s.method("__init__", {req("self"), req("region", m.attr("K8sRegion"))}, k8s_init);
    add_operations(k8s, {k8s_list, k8s_create, k8s_update, k8s_get, k8s_delete}, false);
    k8s.build();

    // Has no __init__ of its own, so the inherited base_init sets up the reader-writer that the
    // local methods use.
    ClassBuilder local(m, "LocalSavedDefinedConnectionProvider", py::make_tuple(base_cls), abc_meta);
    add_operations(local, {local_list, local_create, local_update, local_get, local_delete}, false);
    local.build();
}

}  // namespace sourcebook
