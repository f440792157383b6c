// The UDF folder: one source file per user-defined function, read, written
// and deleted by name, and the lists of the functions it holds.
#include "formula.hpp"
#include "qvkit/files.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object os_path(const char* name) { return import_attr("os.path", name); }

// Only builds the path; the folder may not exist yet, which get_udf_lists checks for and save_udf
// remedies.
py::object udf_folder() {
    py::object core = global("CoreDef");
    return os_path("join")(os_path("expanduser")("~"), core.attr("WORKING_DIR"), core.attr("UDF_PATH"));
}

// The file of a UDF name: the name lower-cased, accepted only as a plain
// identifier, and the resolved file inside the UDF folder.
py::object udf_file(py::handle udf_name) {
    // Names that differ only in case share one file: UDF_Tax and udf_tax both lead to udf_tax.py.
    py::object name = udf_name.attr("lower")();
    if (import_attr("re", "fullmatch")("[a-z_][a-z0-9_]*", name).is_none())
        raise_text(PyExc_ValueError, py::str("Invalid UDF name {!r}: letters, digits and _ only").format(udf_name));
    py::object folder = udf_folder();
    py::object path = os_path("join")(folder, name + py::str(".py"));
    // Both sides are resolved, so the folder may itself be a link, while a file in it that links
    // elsewhere is refused. A comparison that fails gives -1 and is refused too.
    py::object real = os_path("realpath");
    if (PyObject_RichCompareBool(os_path("dirname")(real(path)).ptr(), real(folder).ptr(), Py_EQ) != 1)
        raise_text(PyExc_ValueError,
                   py::str("Invalid UDF name {!r}: the file lies outside the UDF folder").format(udf_name));
    return path;
}

bool exists(py::handle path) { return truthy(os_path("exists")(path)); }

}  // namespace

// No encoding is named, so Python's default for text files applies. The file is closed on both
// ways out, and a read error still reaches the caller.
py::object read_text_file(py::handle path) {
    py::object file = import_attr("builtins", "open")(path);
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return text;
}

// The two lists run in step: sources[i] is the text behind rows[i]. Files come in glob's order,
// which is not sorted, and a missing folder gives two empty lists.
py::object get_udf_lists(const Args&) {
    py::list rows, sources;
    py::object folder = udf_folder();
    if (!exists(folder)) return py::make_tuple(rows, sources);
    py::object cls = executor();
    for (py::handle path : import_attr("glob", "glob")(os_path("join")(folder, "*.py"))) {
        py::object pair = cls.attr("_get_udf_function_metadata")(path);
        py::object row = pair[py::int_(0)], source = pair[py::int_(1)];
        // A file that could not be read or described comes back as a pair of None and is left out
        // of both lists.
        if (row.is_none() || source.is_none() || py::len(row) < 1) continue;
        rows.append(row);
        sources.append(source);
    }
    return py::make_tuple(rows, sources);
}

// A valid name without a file gives an empty text, whereas an invalid name raises ValueError.
py::object get_udf_code(const Args& a) {
    take_text(a, 0, "udf_name");
    py::object path = udf_file(a[0]);
    if (!exists(path)) return py::str("");
    return read_text_file(path);
}

// The result tells whether there was a file to remove; an invalid name raises instead of giving
// False.
py::object delete_udf(const Args& a) {
    take_text(a, 0, "udf_name");
    py::object path = udf_file(a[0]);
    if (!exists(path)) return py::bool_(false);
    import_attr("os", "remove")(path);
    return py::bool_(true);
}

py::object save_udf(const Args& a) {
    take_text(a, 0, "udf_name");
    take_text(a, 1, "udf_code");
    py::object folder = udf_folder();
    // os.mkdir makes the last level only, so the folder above must already exist.
    if (!exists(folder)) import_attr("os", "mkdir")(folder);
    py::object path = udf_file(a[0]);
    py::object code = py::reinterpret_borrow<py::object>(a[1]);
    // The locale's encoding is asked for by name so that the text is written as read_text_file's
    // plain open normally reads it.
    std::string encoding = import_attr("locale", "getpreferredencoding")(false).cast<std::string>();
    replace_file(py::str(path), [&](py::handle file) { file.attr("write")(code); },
                 encoding.c_str());
    return py::none();
}

}  // namespace tabshaper
