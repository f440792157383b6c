// Functions applied to column partitions. They are module attributes so a
// Dask task graph holding them pickles them by reference.
#include <pybind11/numpy.h>

#include <cstring>

#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

int text_truth(const char* s, std::size_t n) {
    auto lower_is = [&](const char* word) {
        std::size_t len = std::strlen(word);
        if (n != len) return false;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (lower_is("true") || lower_is("1")) return 1;
    if (lower_is("false") || lower_is("0")) return 0;
    return -1;
}

namespace {

// One cell's truth value: 1, 0, or -1 for a value that is none of the
// accepted texts, truth values or the numbers 1 and 0.
int cell_truth(PyObject* v) {
    if (PyUnicode_Check(v)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (!s) {
            PyErr_Clear();
            return -1;
        }
        return text_truth(s, (std::size_t)n);
    }
    if (PyBool_Check(v)) return v == Py_True ? 1 : 0;
    if (PyLong_Check(v) || PyFloat_Check(v) || PyNumber_Check(v)) {
        int is_one = PyObject_RichCompareBool(v, py::int_(1).ptr(), Py_EQ);
        if (is_one < 0) return PyErr_Clear(), -1;
        if (is_one) return 1;
        int is_zero = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_EQ);
        if (is_zero < 0) return PyErr_Clear(), -1;
        if (is_zero) return 0;
    }
    return -1;
}

// _truth_partition(col, keep_unknown): the column as truth values, missing
// cells kept missing ("boolean" dtype when any is missing, else "bool").
// A cell that is no truth value leaves the column as it was when
// `keep_unknown` is true, and raises ValueError otherwise.
py::object truth_partition(const Args& a) {
    py::handle col = a[0];
    bool keep_unknown = truthy(a[1]);
    py::object np = py::module_::import("numpy");
    py::object pd = mod_attr("pd");
    py::array_t<bool> missing = py::array_t<bool>::ensure(col.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
    py::object cells = col.attr("to_numpy")(py::arg("dtype") = "object");
    py::array objs = py::reinterpret_borrow<py::array>(cells);
    Py_ssize_t n = (Py_ssize_t)objs.size();
    py::array_t<bool> values(n), mask(n);
    auto* out = values.mutable_data();
    auto* out_mask = mask.mutable_data();
    const bool* miss = missing.data();
    PyObject** in = reinterpret_cast<PyObject**>(objs.mutable_data());
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out_mask[i] = miss[i];
        if (miss[i]) {
            out[i] = false;
            any_missing = true;
            continue;
        }
        int t = cell_truth(in[i]);
        if (t < 0) {
            if (keep_unknown) return py::reinterpret_borrow<py::object>(col);
            raise_text(PyExc_ValueError, py::str("Cannot read {!r} as a truth value (expected true, false, 1 or 0)")
                                             .format(py::handle(in[i])));
        }
        out[i] = t == 1;
    }
    py::object data;
    if (any_missing || !keep_unknown)
        data = pd.attr("arrays").attr("BooleanArray")(values, mask);
    else
        data = values;
    return pd.attr("Series")(data, py::arg("index") = col.attr("index"), py::arg("name") = col.attr("name"));
}

}  // namespace

void add_partition_functions(py::module_& m) {
    FnSpec fs;
    fs.name = "_truth_partition";
    fs.module = py::str(m.attr("__name__")).cast<std::string>();
    fs.params = {"col", "keep_unknown"};
    fs.body = truth_partition;
    m.attr("_truth_partition") = make_function(std::move(fs));
}

}  // namespace tabshaper
