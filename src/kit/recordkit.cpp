// Plain record classes from field lists.
#include "qvkit/recordkit.hpp"

namespace qvkit {

void raise_too_deep() { raise(PyExc_RecursionError, "maximum recursion depth exceeded"); }

// Every field becomes an optional parameter, in list order after self; one left out is still
// assigned, as False for Init::False and None otherwise.
void add_record_init(ClassBuilder& cb, std::vector<Field> fields, std::function<void(py::handle self)> before) {
    std::vector<Param> params{"self"};
    for (const Field& f : fields)
        params.push_back(opt(f.name, f.init == Field::Init::False ? py::object(py::bool_(false)) : py::object(py::none())));
    // fields and before are captured by copy, since the method outlives this call.
    cb.method("__init__", std::move(params), [fields, before](const Args& a) {
        py::handle self = a[0];
        // Runs ahead of the assignments, so a field of the same name overwrites what it sets.
        if (before) before(self);
        for (size_t i = 0; i < fields.size(); ++i) self.attr(fields[i].name.c_str()) = a[i + 1];
        return py::none();
    });
}

py::dict record_mapping(py::handle value, const char* what, const char* arg_name) {
    py::object m = py::reinterpret_borrow<py::object>(value);
    // A text subclass is read as the text it holds, not through its own methods.
    if (PyUnicode_Check(value.ptr())) m = import_attr("json", "loads")(exact_text(value));
    // Text is judged by what it decodes to: "[1]" is reported as list, not str. A dict passed in
    // comes back as the same object, not a copy.
    if (!PyDict_Check(m.ptr())) {
        std::string msg = std::string("Argument '") + arg_name + "': cannot read " + what + " from " +
                          Py_TYPE(m.ptr())->tp_name;
        raise(PyExc_TypeError, msg);
    }
    return py::reinterpret_borrow<py::dict>(m);
}

py::object record_from_mapping(py::handle cls, const py::dict& mapping, const std::vector<Field>& fields,
                               const std::vector<std::string>& skip, const char* what) {
    py::dict kwargs;
    py::list unknown;
    for (auto item : mapping) {
        // Compared as Python texts: outside keys may hold code points (lone
        // surrogates) that have no UTF-8 form.
        py::str key(item.first);
        bool known = false;
        for (const Field& f : fields) known = known || key.equal(py::str(f.name));
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || key.equal(py::str(s));
        // A field name wins over skip. With fields a and b, skip x and mapping {"a": 1, "x": 2,
        // "y": 3}, kwargs gets a, x is dropped and y is reported.
        if (known)
            kwargs[key] = item.second;
        else if (!skipped)
            unknown.append(key);
    }
    // Checked after the loop so that one error names all the unknown keys, before cls is called.
    if (py::len(unknown) > 0) {
        py::object names = py::str(", ").attr("join")(unknown);
        py::str head(std::string("Unknown field(s) for ") + what + ": ");
        py::object msg = steal(PyUnicode_Concat(head.ptr(), names.ptr()));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw py::error_already_set();
    }
    // Fields absent from the mapping are not passed, which leaves their defaults to cls.
    return py::reinterpret_borrow<py::object>(cls)(**kwargs);
}

py::object quiet_friendly_name(py::handle step) {
    py::object quiet = import_attr("quorvanecore.steps", "_quiet_friendly_fallback");
    // The token from set is what reset needs to bring back the earlier value, whether the name is
    // returned or a Python error is raised.
    py::object token = quiet.attr("set")(true);
    py::object name;
    try {
        name = step.attr("get_friendly_name")();
    } catch (py::error_already_set&) {
        quiet.attr("reset")(token);
        throw;
    }
    quiet.attr("reset")(token);
    return name;
}

}  // namespace qvkit
