// Rebuilds stored objects attribute by attribute from their dictionaries.
#include "basetypes.hpp"

namespace basetypes {
using namespace qvkit;

namespace {

// Logs through the settings module's main logger, looked up when called: that
// module imports this one while it loads. Without it the text goes to stderr.
void report(py::handle msg, py::handle exc_info, const char* level) {
    try {
        py::object manager = import_attr("quorvanecore.basesettings", "log_manager_glbl");
        py::object logger = manager.attr("get_logger")();
        logger.attr(level)(msg, py::arg("exc_info") = exc_info);
    } catch (py::error_already_set& e) {
        // Errors that get past this call fall back to printing the bare message; exc_info is
        // dropped on that path, so no traceback appears there.
        rethrow_unless_exception(e);
        print_to("stderr", py::make_tuple(msg));
    }
}

// builtins.hasattr: only AttributeError means "absent"; other errors propagate.
bool has_attr(py::handle obj, py::handle name) { return truthy(builtin("hasattr")(obj, name)); }

// The "Unknown" default keeps message building from failing on an object that has no __name__,
// since the callers are already on a failure path.
py::object class_name(py::handle cls) {
    return py::reinterpret_borrow<py::object>(builtin("getattr")(cls, "__name__", "Unknown"));
}

// Both helpers look the class up in the module when called, so replacing report_warning or
// report_error on QvnDeserializer also changes what deserialize reports. error() passes exc_info
// as false because it reports a failed check, where no exception is being handled.
void warn(const py::object& text) { global("QvnDeserializer").attr("report_warning")(text); }
void error(const py::object& text) { global("QvnDeserializer").attr("report_error")(text, py::arg("exc_info") = false); }

// The order must match the parameter list given to c.staticmethod("deserialize", ...): each value
// is an index into Args, from new_instance at 0 to is_date at 6. Inserting a parameter there
// without a matching entry here would shift the later reads.
enum Slot : size_t { kInstance, kDict, kProperty, kChild, kIsList, kEnum, kIsDate };

// Copies one stored value onto an attribute of the instance and returns None whether or not it
// worked, so callers learn about trouble through the reports. The type checks stand before the try
// block, so a wrongly typed dictionary or property name raises to the caller instead of being
// logged.
py::object deserialize(const Args& a) {
    check_dict(a[kDict], "serialized_dict");
    check_str(a[kProperty], "property_name");
    py::handle instance = a[kInstance], stored = a[kDict], prop = a[kProperty];
    py::handle child = a[kChild], enum_cls = a[kEnum];
    try {
        if (stored.is_none()) {
            warn(py::str("Potential deserialization issue: serialized_dict is none"));
            return py::none();
        }
        // The C API answers 1, 0 or -1; -1 means a Python error is pending and must be thrown
        // before the result is used as a yes or no.
        int has_key = PySequence_Contains(stored.ptr(), prop.ptr());
        if (has_key < 0) throw py::error_already_set();
        if (!has_key) {
            warn(add(add(py::str("Potential deserialization issue: "), text(prop)),
                     py::str(" is not in serialized_dict\nAre you using a newer version of the App to load .qvn file?")));
            return py::none();
        }
        // A stored None leaves the attribute at whatever the instance already holds. As this test
        // comes before the attribute lookup, a None stored for an unknown property gives no
        // warning.
        if (steal(PyObject_GetItem(stored.ptr(), prop.ptr())).is_none()) return py::none();
        // The attribute must already exist on the instance, so its constructor has to set a
        // default for each property that is to be loaded.
        if (!has_attr(instance, prop)) {
            py::object message = add(py::str("Potential deserialization issue: Cannot find "), text(prop));
            message = add(add(message, py::str(" in ")), py::type::handle_of(instance).attr("__name__"));
            warn(add(message, py::str("\nAre you using an older App version to load a newer .qvn file?")));
            return py::none();
        }
        if (!child.is_none()) {
            py_assert(enum_cls.is_none(), "Cannot use both child_class and enum_class");
            if (!has_attr(child, py::str("create_from_dict"))) {
                error(add(add(py::str("Deserialization failed for "), text(class_name(child))),
                          py::str(" since it did not implement create_from_dict")));
                return py::none();
            }
        }
        if (!enum_cls.is_none()) {
            py_assert(child.is_none(), "Cannot use both child_class and enum_class");
            if (truthy(a[kIsList])) {
                error(py::str("Enum lists are not implemented"));
                return py::none();
            }
            if (!has_attr(enum_cls, py::str("from_value"))) {
                error(add(add(py::str("Deserialization failed for "), text(class_name(enum_cls))),
                          py::str(" enum since it did not implement from_value")));
                return py::none();
            }
        }

        py::object value = steal(PyObject_GetItem(stored.ptr(), prop.ptr()));
        py::object result;
        // The order of the branches sets the precedence: list, child class, enum, date, then the
        // raw value. With is_list set, items go through create_from_dict when a child class is
        // given and are otherwise kept as stored.
        if (truthy(a[kIsList])) {
            // The whole list is built before the attribute is assigned, so an item that fails
            // halfway leaves the old attribute value in place.
            py::list items;
            for (py::handle item : value)
                items.append(child.is_none() ? py::reinterpret_borrow<py::object>(item)
                                             : child.attr("create_from_dict")(item));
            result = items;
        } else if (!child.is_none()) {
            result = child.attr("create_from_dict")(value);
        } else if (!enum_cls.is_none()) {
            result = enum_cls.attr("from_value")(value);
        } else if (truthy(a[kIsDate])) {
            result = global("DateUtil").attr("parse")(value);
            // A None from parse counts as an unreadable date: it is reported with the stored text
            // and the attribute stays untouched.
            if (result.is_none()) {
                error(add(py::str("Couldn't convert date value : "), text(value)));
                return py::none();
            }
        } else {
            result = value;
        }
        if (PyObject_SetAttr(instance.ptr(), prop.ptr(), result.ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // Here an exception does exist, so exc_info is passed as true. The scope object must stay
        // alive until report_error returns.
        HandledScope scope(e);
        global("QvnDeserializer")
            .attr("report_error")(add(py::str("Deserialization failed for property "), text(prop)),
                                  py::arg("exc_info") = true);
    }
    return py::none();
}

}  // namespace

// The trailing varargs and varkw entries accept surplus arguments from callers; deserialize has no
// slots for them and does not read them.
void register_deserializer(py::module_& m) {
    ClassBuilder c(m, "QvnDeserializer");
    py::object str_t = builtin("str");
    py::object none = py::none();
    c.staticmethod("deserialize",
                   {"new_instance", req("serialized_dict", optional_of(builtin("dict"))), req("property_name", str_t),
                    opt("child_class", none), opt("is_list", py::bool_(false)), opt("enum_class", none),
                    opt("is_date", py::bool_(false)), varargs("args"), varkw("kwargs")},
                   deserialize, none);
    c.staticmethod("report_error", {req("msg", str_t), opt("exc_info", py::bool_(true))}, [](const Args& a) -> py::object {
        check_str(a[0], "msg");
        report(a[0], a[1], "error");
        return py::none();
    }, none);
    c.staticmethod("report_warning", {req("msg", str_t), opt("exc_info", py::bool_(false))}, [](const Args& a) -> py::object {
        check_str(a[0], "msg");
        report(a[0], a[1], "warning");
        return py::none();
    }, none);
    c.build();
}

}  // namespace basetypes
