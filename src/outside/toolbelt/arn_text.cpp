// Cloud identifier texts: S3 ARNs to S3 URIs, instance profile ARNs to names, last-occurrence search.
#include "toolbelt.hpp"

namespace toolbelt {
using namespace qvkit;

namespace {

// Finds `sub` in `text` from the right; -1 when absent.
Py_ssize_t rfind(py::handle text, py::handle sub) {
    Py_ssize_t pos = PyUnicode_Find(text.ptr(), sub.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (pos == -2) throw py::error_already_set();
    return pos;
}

}  // namespace

void add_arn_text(ClassBuilder& text_util) {
    text_util.staticmethod("convert_s3_arn_to_s3_uri", {"s3_arn"}, [](const Args& a) -> py::object {
        // "arn:<partition>:s3:::<bucket>/<key>" -> "s3://<bucket>/<key>"; None stays None.
        check_str(a[0], "s3_arn");
        if (a[0].is_none()) return py::none();
        py::str arn = py::reinterpret_borrow<py::str>(a[0]);
        py::list parts = arn.attr("split")(":", 5);
        if (py::len(parts) != 6 || !py::str(parts[0]).equal(py::str("arn")) || !py::str(parts[2]).equal(py::str("s3")) ||
            py::len(parts[5]) == 0)
            raise(PyExc_ValueError, py::str("Not an S3 ARN: {!r}").attr("format")(arn).cast<std::string>());
        return steal(PyUnicode_Concat(py::str("s3://").ptr(), parts[5].ptr()));
    });
    text_util.staticmethod("get_profile_name_from_arn", {"arn"}, [](const Args& a) -> py::object {
        // "arn:<partition>:iam::<account>:instance-profile/<path/><name>" -> "<name>"; None stays None.
        check_str(a[0], "arn");
        if (a[0].is_none()) return py::none();
        py::str arn = py::reinterpret_borrow<py::str>(a[0]);
        py::list parts = arn.attr("split")(":", 5);
        if (py::len(parts) == 6 && py::str(parts[0]).equal(py::str("arn")) &&
            truthy(parts[5].attr("startswith")("instance-profile/"))) {
            py::object name = parts[5].attr("rsplit")("/", 1)[py::int_(1)];
            if (py::len(name) > 0) return name;
        }
        // Kept as Python text: an ARN read from elsewhere may not convert to UTF-8.
        PyErr_SetObject(PyExc_ValueError, py::str("Not an instance profile ARN: {!r}").attr("format")(arn).ptr());
        throw py::error_already_set();
    });
}

void register_core_text(py::module_& m) {
    ClassBuilder core_text(m, "CoreTextUtil");
    core_text.staticmethod("get_last_index_of", {"text", "sub"}, [](const Args& a) -> py::object {
        check_str(a[0], "text");
        check_str(a[1], "sub");
        if (a[0].is_none() || a[1].is_none()) return py::none();
        Py_ssize_t pos = rfind(a[0], a[1]);
        if (pos < 0) return py::none();
        return py::int_(pos);
    });
    core_text.build();
}

}  // namespace toolbelt
