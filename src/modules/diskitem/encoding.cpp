// Encoding detection: chardet's universal detector over the given windows,
// and the encoding of a file or a folder of CSV files.
#include <cstring>

#include "diskitem.hpp"
#include "scan.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

// Confidence given to UTF-8 chosen over the detector: the detectors' own
// ceiling for it.
constexpr double kUtf8Confidence = 0.99;

scan::Utf8Reading utf8_of(py::handle block, bool cut_start) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(block.ptr(), &p, &n) < 0) throw py::error_already_set();
    py::gil_scoped_release nogil;
    return scan::read_utf8(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(n), cut_start);
}

bool names_utf8(py::handle encoding) {
    try {
        std::string name = py::cast<std::string>(import_attr("codecs", "lookup")(encoding).attr("name"));
        return name == "utf-8" || name == "utf-8-sig";
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return false;
    }
}

// Text beyond ASCII that decodes as strict UTF-8 is UTF-8 in practice: other
// encodings almost never give such bytes, while the detector, seeing few of
// them, may name a legacy multi-byte encoding that cannot read the file. The
// bottom block starts anywhere in the file, so it may begin inside a
// character; either block may end inside one.
// A detector with no answer leaves "utf-8" at confidence 0, which is no
// answer either: only its own UTF-8 answer is kept as it gave it.
py::object utf8_in_place_of(py::handle encoding, double confidence, py::handle top, py::handle bottom) {
    if (!PyBytes_Check(top.ptr()) || (!bottom.is_none() && !PyBytes_Check(bottom.ptr()))) return py::none();
    if (confidence > 0 && PyUnicode_Check(encoding.ptr()) && names_utf8(encoding)) return py::none();
    scan::Utf8Reading head = utf8_of(top, false);
    scan::Utf8Reading tail = bottom.is_none() ? scan::Utf8Reading{} : utf8_of(bottom, true);
    if (!head.valid || !tail.valid || !(head.non_ascii || tail.non_ascii)) return py::none();
    bool mark = PyBytes_GET_SIZE(top.ptr()) >= 3 && std::memcmp(PyBytes_AS_STRING(top.ptr()), "\xef\xbb\xbf", 3) == 0;
    return text(mark ? "UTF-8-SIG" : "utf-8");
}

}  // namespace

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
    py::object utf8 = utf8_in_place_of(encoding, py::cast<double>(confidence), a[1], a[2]);
    if (!utf8.is_none()) {
        encoding = utf8;
        confidence = py::float_(kUtf8Confidence);
    }
    py::list pair;
    pair.append(encoding);
    pair.append(confidence);
    return pair;
}

py::object detect_encoding_from_path(const Args& a) {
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
        if (listing.empty()) refuse_no_csv(listing, path);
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
