// Object-store key texts.
#include "toolbelt.hpp"

namespace toolbelt {
using namespace qvkit;

void register_text(py::module_& m) {
    ClassBuilder text_util(m, "ObjectMetaTextUtil");
    text_util.staticmethod("split_to_prefix_and_name", {"key"}, [](const Args& a) {
        // "a/b/c.txt" -> ("a/b/", "c.txt"); a key without a folder has prefix "".
        // Worked on the text itself: any key the interpreter holds (lone surrogates too) splits.
        PyObject* key = a[0].ptr();
        if (!PyUnicode_Check(key)) refuse_kind(a[0], "key", "str");
        Py_ssize_t len = PyUnicode_GetLength(key);
        if (len < 0) throw py::error_already_set();
        Py_ssize_t pos = PyUnicode_FindChar(key, '/', 0, len, -1);
        if (pos == -2) throw py::error_already_set();
        Py_ssize_t cut = pos < 0 ? 0 : pos + 1;
        return py::object(py::make_tuple(steal(PyUnicode_Substring(key, 0, cut)), steal(PyUnicode_Substring(key, cut, len))));
    });
    text_util.staticmethod("get_extension", {"file_path"}, [](const Args& a) {
        // "dir/data.csv" -> ".csv", case kept; a name without one (or a dot-file) gives "".
        PyObject* path = a[0].ptr();
        if (!PyUnicode_Check(path)) refuse_kind(a[0], "file_path", "str");
        return py::object(import_attr("posixpath", "splitext")(a[0])[py::int_(1)]);
    });
    add_arn_text(text_util);
    text_util.build();
}

}  // namespace toolbelt
