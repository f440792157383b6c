// Worksheet files: a ZIP archive of the library version, the worksheet
// description (base64 twice) and the original and present data as CSV.
#include "qvkit/files.hpp"
#include "diskitem.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

constexpr const char* kCoreVersion = "core_version";
constexpr const char* kMetaData = "meta_data";
constexpr const char* kOriginal = "original_data.csv";
constexpr const char* kPresent = "present_data.csv";

py::object b64encode(py::handle data) { return global("base64").attr("b64encode")(data); }

// Text of `value` as the message shows it ("None" when missing).
py::object shown(py::handle value) { return py::str(value); }

// Reads the members a worksheet file is made of, by name only: members
// nobody asked for are never inflated (limits: read_zip_members). Every
// entry's name is checked, as a renamed member would go missing unseen.
py::dict read_members(py::handle path, bool preview_only) {
    py::dict members;
    with_zip(path, [&](const ZipArchive& zip) {
        check_local_names(zip);
        py::list present = zip.zf.attr("namelist")();
        py::list wanted;
        for (const char* name : {kCoreVersion, kMetaData, kOriginal, kPresent}) {
            py::str key(name);
            if (preview_only && std::string(name) == kOriginal) continue;
            if (present.contains(key)) wanted.append(key);
        }
        members = read_zip_members(zip, wanted, true);
    });
    if (preview_only) members[py::str(kOriginal)] = py::none();
    return members;
}

// The saved version is newer than ours, compared as versions; any doubt
// (no version, not a version) counts as not newer.
bool saved_is_newer(py::handle saved) {
    try {
        py::object parse = import_attr("packaging.version", "parse");
        return truthy(steal(PyObject_RichCompare(parse(saved).ptr(), parse(core_def("CORE_VERSION")).ptr(), Py_GT)));
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return false;
    }
}

// One data member as a byte buffer and its size, when the archive had it.
void set_data(py::handle record, const py::dict& members, const char* name, const char* io_field,
              const char* size_field) {
    py::str key(name);
    if (!members.contains(key)) return;
    py::object data = members[key];
    if (truthy(data)) record.attr(size_field) = py::len(data);
    record.attr(io_field) = data.is_none() ? global("BytesIO")() : global("BytesIO")(data);
}

}  // namespace

py::object sheetbook_init(const Args& a) {
    py::handle self = a[0];
    self.attr("saving_core_version") = py::none();
    self.attr("sheetbook_data_dict") = py::none();
    self.attr("original_data_bytes_io") = py::none();
    self.attr("original_data_size") = py::int_(0);
    self.attr("present_data_bytes_io") = py::none();
    self.attr("present_data_size") = py::int_(0);
    return py::none();
}

py::object save_sheetbook_file(const Args& a) {
    check_str(a[0], "path");
    check_str(a[1], "sheetbook_data_json");
    py::object path = user_path(a[0]);
    py::object once = b64encode(a[1].attr("encode")("utf-8"));
    py::object meta = b64encode(once).attr("decode")("utf-8");

    py::object zipfile = py::module_::import("zipfile");
    py::object buffer = global("BytesIO")();
    py::object zf = zipfile.attr("ZipFile")(buffer, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"));
    zf.attr("writestr")(kCoreVersion, core_def("CORE_VERSION"));
    zf.attr("writestr")(kMetaData, meta);
    for (auto [stream, name] : {std::pair{a[2], kOriginal}, std::pair{a[3], kPresent}}) {
        if (stream.is_none()) continue;
        stream.attr("seek")(0);
        zf.attr("writestr")(name, stream.attr("read")());
    }
    zf.attr("close")();
    py::object data = buffer.attr("getvalue")();

    py::object os = global("os");
    py::object os_path = os.attr("path");
    py::object folder = os_path.attr("dirname")(path);
    // A path ending in a separator, "." or ".." names a folder, where no
    // file can be written: refused as writing a file there is, before a
    // folder is made.
    py::object base = os_path.attr("basename")(path);
    if (!truthy(base) || py_equal(base, ".") || py_equal(base, "..")) {
        py::object code = import_attr("errno", "EISDIR");
        PyErr_SetObject(PyExc_IsADirectoryError, py::make_tuple(code, os.attr("strerror")(code), path).ptr());
        throw py::error_already_set();
    }
    if (truthy(folder) && !truthy(os_path.attr("exists")(folder)))
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    // Written beside the target under a name of its own and moved over it:
    // the old file stays whole until the new one is complete, and no other
    // file of the folder (a "<path>.temp" included) is touched.
    replace_file(py::str(path), [&](py::handle file) { file.attr("write")(data); }, nullptr,
                 kUserFileMode);
    return py::none();
}

py::object read_sheetbook_file(const Args& a) {
    check_str(a[0], "path");
    py::handle path = a[0];
    py::dict members = read_members(path, truthy(a[1]));
    py::object record = global("SheetbookFile")();

    py::object version = py::none();
    try {
        version = members[py::str(kCoreVersion)].attr("decode")("utf-8");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        version = py::none();
    }
    record.attr("saving_core_version") = version;

    if (!members.contains(kMetaData))
        raise_text(PyExc_SystemError,
                   cat({text("Could not find worksheet meta_data. File was saved with version:"), shown(version)}));
    py::object meta = members[py::str(kMetaData)].attr("decode")("utf-8");
    if (!truthy(meta))
        raise_text(PyExc_SystemError,
                   cat({text("Could not find worksheet meta data. File was saved with version:"), shown(version)}));

    py::object json_text;
    try {
        py::object b64decode = global("base64").attr("b64decode");
        json_text = b64decode(b64decode(meta).attr("decode")("utf-8")).attr("decode")("utf-8");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        if (saved_is_newer(version))
            raise_text(PyExc_SystemError,
                       cat({text("File was saved with a newer version "), shown(version), text(" and you have "),
                            core_def("CORE_VERSION"),
                            text("\n\nPlease upgrade Quorvane AI app and try opening the file again.")}));
        raise_text(PyExc_SystemError,
                   cat({text("Could not load worksheet meta data. File was saved with version:"), shown(version),
                        text("\n\nPlease consider upgrading or re-installing Quorvane AI app.")}));
    }
    record.attr("sheetbook_data_dict") = import_attr("json", "loads")(json_text);
    set_data(record, members, kOriginal, "original_data_bytes_io", "original_data_size");
    set_data(record, members, kPresent, "present_data_bytes_io", "present_data_size");
    return record;
}

}  // namespace diskitem
