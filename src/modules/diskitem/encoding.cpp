// Encoding detection: chardet's universal detector over the given windows,
// and the encoding of a file or a folder of CSV files.
#include "diskitem.hpp"

namespace diskitem {
using namespace qvkit;

py::object detect_encoding(const Args& a) {
    check_exact(a[1], &PyBytes_Type, "bytes_top");
    py::handle self = a[0];
    py::object encoding = text("utf-8");
    py::object confidence = py::float_(0.0);
    py::object result;
    try {
        py::object detector = import_attr("chardet.universaldetector", "UniversalDetector")();
        detector.attr("feed")(a[1]);
        if (!a[2].is_none()) detector.attr("feed")(a[2]);
        detector.attr("close")();
        result = detector.attr("result");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        try {
            self.attr("logger").attr("info")("Can't detect encoding");
        } catch (py::error_already_set& log_err) {
            rethrow_unless_exception(log_err);
        }
    }
    if (result) {
        try {
            py::object value = result[py::str("confidence")];
            if (truthy(steal(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_GT))))
                confidence = builtin("float")(value);
        } catch (py::error_already_set& err) {
            rethrow_unless_exception(err);
        }
        try {
            py::object value = result[py::str("encoding")];
            if (py::len(value) > 0) encoding = value;
        } catch (py::error_already_set& err) {
            rethrow_unless_exception(err);
        }
    }
    py::list pair;
    pair.append(encoding);
    pair.append(confidence);
    return pair;
}

py::object detect_encoding_from_path(const Args& a) {
    check_str(a[1], "file_path");
    py::handle self = a[0];
    py::object path = py::reinterpret_borrow<py::object>(a[1]);
    py::object os_path = global("os").attr("path");
    py::object encoding;
    if (truthy(os_path.attr("isfile")(path))) {
        encoding = self.attr("_get_file_read_stats")(path).attr("encoding");
    } else {
        py::list listing = self.attr("get_file_status")(path, py::arg("recursive") = true);
        // A folder is loaded through its CSV files only, so only they decide.
        if (truthy(os_path.attr("isdir")(path))) {
            py::list csv;
            for (auto entry : listing)
                if (truthy(entry.attr("file_path").attr("endswith")(".csv"))) csv.append(entry);
            listing = csv;
        }
        py::object by_size = import_attr("operator", "attrgetter")("file_size");
        py::object largest = builtin("max")(listing, py::arg("key") = by_size);
        encoding = self.attr("_get_file_read_stats")(largest.attr("file_path")).attr("encoding");
    }
    // Pure ASCII in the windows says nothing of the bytes between them; UTF-8
    // reads ASCII alike and also what the middle of the file may hold.
    if (PyUnicode_Check(encoding.ptr()) && encoding.attr("lower")().equal(text("ascii")))
        return text("utf-8");
    return encoding;
}

}  // namespace diskitem
