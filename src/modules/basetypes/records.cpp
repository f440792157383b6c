// The formula function record, storage object addresses and the developer node hook.
#include "basetypes.hpp"

#include <map>

namespace basetypes {
using namespace qvkit;

// Turns one positional row into named attributes, then refuses a function in which two parameters
// share a base name. The attributes are assigned first, so the checks can read arr_param and name
// back from self.
void register_function(py::module_& m) {
    ClassBuilder c(m, "QVNFunction");
    c.method("__init__", {"self", req("function_def").list()}, [](const Args& a) -> py::object {
        py::handle self = a[0];
        py::handle row = a[1];
        static const char* const names[] = {"category", "name",      "description", "example",
                                            "help_url", "keywords",  "arr_param",   "return_type"};
        // The position in names is the row layout: item 0 becomes category, item 6 arr_param and
        // item 7 return_type. Reordering the names would silently put values under the wrong
        // attributes. Items after the eighth are not read.
        for (Py_ssize_t i = 0; i < 8; ++i) self.attr(names[i]) = steal(PyObject_GetItem(row.ptr(), py::int_(i).ptr()));

        py::object params = self.attr("arr_param");
        if (!PyList_Check(params.ptr()) && !PyTuple_Check(params.ptr()))
            raise(PyExc_TypeError, std::string("Argument 'function_def': its parameter list (item 6) must be a list, not ") +
                                       Py_TYPE(params.ptr())->tp_name);
        Py_ssize_t n = PyObject_Length(params.ptr());
        if (n < 0) throw py::error_already_set();
        // Base names are worked out when a comparison first needs them, so a bad
        // entry fails at the same pair as a plain pairwise walk would.
        std::map<Py_ssize_t, py::object> base;
        // Computes the base name of parameter i once and keeps it in the map. The returned
        // reference stays valid while further names are added, because inserting into a std::map
        // does not move its existing elements.
        auto base_of = [&](Py_ssize_t i) -> py::object& {
            auto it = base.find(i);
            if (it != base.end()) return it->second;
            // Each parameter entry is itself indexable, with its name as item 0. The marks "*" and
            // "!" are stripped wherever they occur, so "*col" and "col!" both become "col" and
            // count as duplicates.
            py::object entry = steal(PyObject_GetItem(params.ptr(), py::int_(i).ptr()));
            py::object name = steal(PyObject_GetItem(entry.ptr(), py::int_(0).ptr()));
            // A name that is not text fails here, as its marks cannot be removed.
            name = exact_text(name).attr("replace")("*", "").attr("replace")("!", "");
            return base.emplace(i, std::move(name)).first->second;
        };
        // Visits each unordered pair once: for n = 3 the pairs are (0,1), (0,2) and (1,2). With
        // zero or one parameter there is no pair, so base_of is not called and the entry's name is
        // not examined.
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            for (Py_ssize_t j = i + 1; j < n; ++j) {
                py::object left = base_of(i);
                if (py_equal(left, base_of(j))) {
                    // The name attribute was set from item 1 of the row above, so the message can
                    // already say which function is at fault.
                    py::object text = steal(PyUnicode_Format(
                        py::str("Function %s has two parameters with the same name").ptr(),
                        py::make_tuple(self.attr("name")).ptr()));
                    raise_text(PyExc_NameError, text);
                }
            }
        }
        return py::none();
    });
    c.build();
}

void register_resource_address(py::module_& m) {
    ClassBuilder c(m, "ResourceAddress");
    py::object str_t = builtin("str");
    c.method("__init__", {"self", req("cloud", str_t), req("bucket", str_t), req("key", str_t)},
             [](const Args& a) -> py::object {
                 check_str(a[1], "cloud");
                 check_str(a[2], "bucket");
                 check_str(a[3], "key");
                 py::handle self = a[0];
                 self.attr("cloud") = a[1];
                 self.attr("bucket") = a[2];
                 self.attr("key") = a[3];
                 // Only the key is split; the prefix is derived once here, so assigning a new key
                 // later does not update it.
                 py::object parts = global("ObjectMetaTextUtil").attr("split_to_prefix_and_name")(a[3]);
                 // Unpack exactly two items, as `prefix, _ = ...` would.
                 PyObject* raw_it = PyObject_GetIter(parts.ptr());
                 // The wording is replaced only when the type offers neither tp_iter nor the
                 // sequence protocol. A TypeError raised inside an object's own __iter__ keeps its
                 // text and is thrown unchanged below.
                 if (!raw_it) {
                     // Worded as the interpreter words a failed unpacking.
                     if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(parts.ptr())->tp_iter &&
                         !PySequence_Check(parts.ptr())) {
                         PyErr_Clear();
                         raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                                    Py_TYPE(parts.ptr())->tp_name + " object");
                     }
                     throw py::error_already_set();
                 }
                 py::object it = py::reinterpret_steal<py::object>(raw_it);
                 std::vector<py::object> got;
                 // Stops after three items: the third is enough to prove there are too many, and
                 // an endless iterator cannot hang the constructor.
                 while (got.size() < 3) {
                     PyObject* next = PyIter_Next(it.ptr());
                     // A null from PyIter_Next means either the end of the items or a failure, and
                     // only the error indicator tells them apart.
                     if (!next) {
                         if (PyErr_Occurred()) throw py::error_already_set();
                         break;
                     }
                     got.push_back(py::reinterpret_steal<py::object>(next));
                 }
                 if (got.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
                 if (got.size() < 2)
                     raise(PyExc_ValueError,
                           "not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
                 // The second item must be present but is not stored.
                 self.attr("prefix") = got[0];
                 return py::none();
             });
    // Gives text such as "ResourceAddress - cloud: AWS bucket: b1 key = k1"; the prefix is left
    // out.
    c.method("__str__", {"self"}, [](const Args& a) -> py::object {
        py::handle self = a[0];
        py::object out = add(py::str("ResourceAddress - cloud: "), text(self.attr("cloud")));
        out = add(add(out, py::str(" bucket: ")), text(self.attr("bucket")));
        return add(add(out, py::str(" key = ")), text(self.attr("key")));
    });
    c.build();
}

void register_aws_resource_address(py::module_& m) {
    // The base class is looked up in the module at registration, so register_resource_address must
    // have run before this function.
    ClassBuilder c(m, "AWSResourceAddress", py::make_tuple(global("ResourceAddress")));
    py::object str_t = builtin("str");
    c.method("__init__", {"self", req("bucket", str_t), req("key", str_t)}, [](const Args& a) -> py::object {
        check_str(a[1], "bucket");
        check_str(a[2], "key");
        // Names the class explicitly instead of using the type of self. For an instance of a
        // further subclass, the type of self would lead super back to this same __init__ and
        // recurse without end.
        py::object parent = builtin("super")(global("AWSResourceAddress"), a[0]);
        parent.attr("__init__")("AWS", a[1], a[2]);
        return py::none();
    });
    c.build();
}

// Writes "region:instance" into a marker file under the home directory, and does so only in debug
// mode. Missing input and caught errors are printed instead of raised.
void register_node_deploy(py::module_& m) {
    ClassBuilder c(m, "CurrentNodeDeployUtil");
    py::object str_t = builtin("str");
    c.staticmethod(
        "update_current_node", {req("region_name", str_t), req("instance_id", str_t)},
        [](const Args& a) -> py::object {
            // The argument checks come before the DEBUG test, so a wrongly typed argument raises
            // even when the rest would be skipped.
            check_str(a[0], "region_name");
            check_str(a[1], "instance_id");
            if (!truthy(global("CoreDef").attr("DEBUG"))) return py::none();
            if (!truthy(a[0])) {
                print_out("region_name is None or blank");
                return py::none();
            }
            if (!truthy(a[1])) {
                print_out("instance_id is None or blank");
                return py::none();
            }
            try {
                py::object home = text(import_attr("pathlib", "Path").attr("home")());
                py::object path = import_attr("os.path", "join")(home, "quorvane_dev", "scripts",
                                                                 "quorvanenode_instance.txt");
                // The file is never created here: if it does not already exist, nothing is
                // written. If it does, opening it with "w" discards the previous line, so it holds
                // only the latest node.
                if (!truthy(import_attr("os.path", "exists")(path))) return py::none();
                py::object line = add(add(a[0], py::str(":")), a[1]);
                py::object file = builtin("open")(path, "w");
                // There is no with statement here, so the file is closed by hand on both paths.
                // After a failed write, the rethrow passes the error to the outer handler, which
                // prints it, and the success message is skipped.
                try {
                    file.attr("write")(line);
                } catch (py::error_already_set&) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
                print_to("stdout", py::make_tuple(add(py::str("Developer mode- Current Node instance updated.  "), line)));
            } catch (py::error_already_set& e) {
                rethrow_unless_exception(e);
                print_to("stdout", py::make_tuple(py::str("Exception occurred while updating current Cloud Worker instance_id."),
                                                  e.value()));
            }
            return py::none();
        },
        py::none());
    c.build();
}

}  // namespace basetypes
