// Plain record classes from field lists.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace qvkit {

void raise_too_deep() { raise(PyExc_RecursionError, "maximum recursion depth exceeded"); }

void add_record_init(ClassBuilder& cb, std::vector<Field> fields, std::function<void(py::handle self)> before) {
    std::vector<Param> params{"self"};
    for (const Field& f : fields)
        params.push_back(opt(f.name, f.init == Field::Init::False ? py::object(py::bool_(false)) : py::object(py::none())));
    cb.method("__init__", std::move(params), [fields, before](const Args& a) {
        py::handle self = a[0];
        if (before) before(self);
        for (size_t i = 0; i < fields.size(); ++i) self.attr(fields[i].name.c_str()) = a[i + 1];
        return py::none();
    });
}

py::dict record_mapping(py::handle value, const char* what, const char* arg_name) {
    py::object m = py::reinterpret_borrow<py::object>(value);
    // A text subclass is read as the text it holds, not through its own methods.
    if (PyUnicode_Check(value.ptr())) m = import_attr("json", "loads")(exact_text(value));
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
    // Read from pairs of its own: a key's __str__ or __eq__ may change the
    // caller's dict, and its borrowed items with it.
    py::object pairs = steal(PyDict_Items(mapping.ptr()));
    for (py::handle pair : pairs) {
        const std::pair<py::handle, py::handle> item{PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)};
        // Compared as Python texts: outside keys may hold code points (lone
        // surrogates) that have no UTF-8 form.
        py::str key(item.first);
        bool known = false;
        for (const Field& f : fields) known = known || key.equal(py::str(f.name));
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || key.equal(py::str(s));
        if (known)
            kwargs[key] = item.second;
        else if (!skipped)
            unknown.append(key);
    }
    if (py::len(unknown) > 0) {
        py::object names = py::str(", ").attr("join")(unknown);
        py::str head(std::string("Unknown field(s) for ") + what + ": ");
        py::object msg = steal(PyUnicode_Concat(head.ptr(), names.ptr()));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(cls)(**kwargs);
}

namespace {

// A long list, tuple or dict cut to its first `keep` items (pairs); null for
// anything else.
py::object cut_short(py::handle value, Py_ssize_t keep) {
    PyObject* v = value.ptr();
    if (PyList_CheckExact(v) && PyList_GET_SIZE(v) > keep) return steal(PyList_GetSlice(v, 0, keep));
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) > keep) return steal(PyTuple_GetSlice(v, 0, keep));
    if (PyDict_CheckExact(v) && PyDict_GET_SIZE(v) > keep) {
        // The first pairs only, read in place: no tuple a pair of a map of
        // 200,000 for the collector to count. Each is held while put, since
        // a key's own hash or equality may run code.
        py::dict out;
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        while (PyDict_GET_SIZE(out.ptr()) < keep && PyDict_Next(v, &pos, &k, &item)) {
            py::object key = py::reinterpret_borrow<py::object>(k), held = py::reinterpret_borrow<py::object>(item);
            if (PyDict_SetItem(out.ptr(), key.ptr(), held.ptr()) != 0) throw py::error_already_set();
        }
        return std::move(out);
    }
    return py::object();
}

// The step to name: the step itself, or, when a parameter is a list, tuple
// or dict of more items than a name quotes characters, a copy of it whose
// such parameters hold their first items only. Each item takes a character
// and a separator at least, so the copy's name begins as the step's own
// does for longer than is quoted, and costs no more to make than that.
py::object step_to_name(py::handle step) {
    py::object params = py::getattr(step, "step_params", py::none());
    if (!PyDict_CheckExact(params.ptr())) return py::reinterpret_borrow<py::object>(step);
    py::object pairs = steal(PyDict_Items(params.ptr()));
    py::dict shorter;
    bool cut = false;
    for (py::handle pair : pairs) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object kept = cut_short(value, kFriendlyNameQuoted);
        cut = cut || kept;
        shorter[key] = kept ? kept : py::reinterpret_borrow<py::object>(value);
    }
    if (!cut) return py::reinterpret_borrow<py::object>(step);
    // A step that cannot be copied is named as it is.
    PyObject* copy = PyObject_CallOneArg(import_attr("copy", "copy").ptr(), step.ptr());
    if (!copy || PyObject_SetAttrString(copy, "step_params", shorter.ptr()) != 0) {
        Py_XDECREF(copy);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(step);
    }
    return steal(copy);
}

}  // namespace

py::object quiet_friendly_name(py::handle step) {
    py::object quiet = import_attr("quorvanecore.steps", "_quiet_friendly_fallback");
    py::object token = quiet.attr("set")(true);
    py::object name;
    try {
        name = step_to_name(step).attr("get_friendly_name")();
    } catch (py::error_already_set&) {
        quiet.attr("reset")(token);
        throw;
    }
    quiet.attr("reset")(token);
    // A name that quotes a long value (a million items to update) is quoted
    // in part: every message that names the step stays short.
    return PyUnicode_Check(name.ptr()) ? py::object(clipped(name, kFriendlyNameQuoted)) : name;
}

}  // namespace qvkit
