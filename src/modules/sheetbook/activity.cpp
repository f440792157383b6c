// Activity log entries and their two text enumerations.
#include "sheetbook.hpp"

namespace sheetbook {
using namespace qvkit;

namespace {

// A text enumeration whose text form is its value and whose from_value
// walks the members in declaration order.
py::object text_enum(py::module_& m, const char* name, std::initializer_list<const char*> members) {
    // The lambdas below run long after this call has returned, so they capture an owned copy of
    // the name instead of the caller's pointer.
    std::string cls_name = name;
    return make_enum(m, name, py::tuple(), same_named(members), [cls_name](ClassBuilder& cb) {
        cb.method("__str__", {"self"}, [](const Args& a) {
            return py::object(py::str(a[0].attr("_value_")).attr("upper")());
        });
        cb.staticmethod("from_value", {"value"}, [cls_name](const Args& a) {
            // The class is looked up by name at call time, since it does not exist yet while this
            // lambda is being created. The first member equal to the argument is returned; if none
            // is equal, the loop falls through to the ValueError.
            py::object cls = global(cls_name.c_str());
            for (py::handle member : cls)
                if (py_equal(member, a[0])) return py::reinterpret_borrow<py::object>(member);
            // Built as a Python text: the value's text form may hold lone surrogates.
            py::object msg = steal(PyUnicode_Concat(text(a[0]).ptr(), py::str(" is not a valid " + cls_name).ptr()));
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw py::error_already_set();
        });
    });
}

}  // namespace

void register_activity(py::module_& m) {
    // Both enumerations must exist before ActivityLog is described, because its signature uses
    // their members as defaults.
    py::object activity_type = text_enum(m, "ActivityType", {"SYS_LOG", "COMMENT"});
    py::object activity_state = text_enum(m, "ActivityState", {"IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"});

    ClassBuilder log(m, "ActivityLog");
    log.method(
           "__init__",
           {"self", opt("activity_state", activity_state.attr("SUCCESSFUL"), activity_state),
            opt("activity_text", py::none(), builtin("str")),
            opt("activity_type", activity_type.attr("SYS_LOG"), activity_type),
            opt("username", py::none(), builtin("str")), varargs("args"), varkw("kwargs")},
           [](const Args& a) {
               py::handle self = a[0];
               // Stamped when the entry is constructed, in local time and without a time zone.
               self.attr("log_time") = import_attr("datetime", "datetime").attr("now")();
               self.attr("activity_state") = a[1];
               self.attr("activity_text") = a[2];
               self.attr("activity_type") = a[3];
               // The argument is called username but the field is activity_username, the name that
               // belongs_to reads and create_from_dict fills. Renaming the field means changing
               // all three places.
               self.attr("activity_username") = a[4];
               return py::none().cast<py::object>();
           })
        .staticmethod("create_from_dict", {req("activity_log_dict", builtin("dict"))},
                      [](const Args& a) {
                          check_dict(a[0], "activity_log_dict");
                          // Begins with a default entry, which already carries the current time,
                          // SUCCESSFUL and SYS_LOG. The calls below then work on that entry one
                          // field at a time, using the same field names that __init__ sets.
                          py::object entry = global("ActivityLog")();
                          deserialize(entry, a[0], "log_time", py::none(), false, py::none(), true);
                          deserialize(entry, a[0], "activity_state", py::none(), false, global("ActivityState"));
                          deserialize(entry, a[0], "activity_text");
                          deserialize(entry, a[0], "activity_type", py::none(), false, global("ActivityType"));
                          deserialize(entry, a[0], "activity_username");
                          return entry;
                      })
        .method(
            "belongs_to", {"self", req("username", builtin("str"))},
            [](const Args& a) {
                check_str(a[1], "username");
                // An entry without a user holds None here, which equals no text, so it belongs to
                // nobody who is named.
                return py::object(py::bool_(py_equal(a[0].attr("activity_username"), a[1])));
            },
            builtin("bool"))
        .property(
            "is_comment",
            [](const Args& a) {
                // Evaluated from the current activity_type at each read, so a later change of the
                // field shows at once. An entry whose type is None is neither a comment nor a
                // system log, so do not treat the two properties as opposites.
                return py::object(py::bool_(py_equal(a[0].attr("activity_type"), global("ActivityType").attr("COMMENT"))));
            },
            nullptr, builtin("bool"))
        .property(
            "is_sys_log",
            [](const Args& a) {
                return py::object(py::bool_(py_equal(a[0].attr("activity_type"), global("ActivityType").attr("SYS_LOG"))));
            },
            nullptr, builtin("bool"));
    log.build();
}

}  // namespace sheetbook
