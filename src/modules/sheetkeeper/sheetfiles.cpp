// Worksheet files: saving the worksheet with samples of its data, loading it
// back, and moving the file to and from the manager's Cloud Worker through
// local copies in the sync folders.
#include <string>
#include <utility>
#include <vector>

#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

py::object os_path(const char* name) { return import_attr("os.path", name); }

[[noreturn]] void fail(PyObject* type, py::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

// The worker's name as a folder of its own below the sync folders.
py::object worker_folder_name(py::handle node) {
    py::object name = node.attr("name");
    std::string n = py::cast<std::string>(name);
    if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        fail(PyExc_ValueError, cat({py::str("Cloud Worker name cannot name a local folder: "), builtin("repr")(name)}));
    return name;
}

// The worker path below the worker's sync folder: without a leading home
// prefix, or without its leading "/" when it lies elsewhere; never with "..".
py::object relative_worker_path(py::handle worker_path) {
    py::str path = py::reinterpret_borrow<py::str>(text(worker_path));
    py::object prefix = cat({core_def("NODE_HOME_PATH"), py::str("/")});
    py::object rel = path;
    if (truthy(path.attr("startswith")(prefix)))
        rel = path[py::slice(py::len(prefix), PY_SSIZE_T_MAX, 1)];
    else
        rel = path.attr("lstrip")("/");
    for (py::handle part : rel.attr("split")("/"))
        if (py_equal(part, py::str("..")))
            fail(PyExc_ValueError, cat({py::str("Cloud Worker path leaves its sync folder: "), path}));
    return rel;
}

py::object sync_path(py::handle self, const char* folder, py::handle rel) {
    return os_path("join")(core_def(folder), worker_folder_name(self.attr("node")), rel);
}

constexpr const char* kOriginalPart = "original_data.csv";
constexpr const char* kPresentPart = "present_data.csv";
// Metadata key: per data part, each column's type, which CSV text cannot tell.
constexpr const char* kColumnTypes = "csv_column_types";
// An object column of texts only (or of nothing) is read back as text.
constexpr const char* kTextKind = "str";

// Column types read back exactly as written; any other type (object columns
// of other values, categories, durations, periods ...) is inferred as before.
bool typed_on_reload(const std::string& kind) {
    static const char* const kinds[] = {kTextKind, "bool", "boolean", "string", "float32", "float64", "Float32",
                                        "Float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                                        "uint64", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32",
                                        "UInt64"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

bool is_datetime_kind(const std::string& kind) {
    return kind == "datetime64[ns]" || kind.rfind("datetime64[ns, ", 0) == 0;
}

// Each column's type as text, in column order (names may repeat).
py::list column_kinds(py::handle df) {
    py::object infer = import_attr("pandas.api.types", "infer_dtype");
    py::list kinds;
    py::object dtypes = df.attr("dtypes");
    Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string kind = py::cast<std::string>(text(dtypes.attr("iloc")[py::int_(i)]));
        if (kind == "object") {
            py::object column = df.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))];
            std::string held = py::cast<std::string>(infer(column, py::arg("skipna") = true));
            if (held == "string" || held == "empty") kind = kTextKind;
        }
        kinds.append(py::str(kind));
    }
    return kinds;
}

// A part's sample as CSV text, and its column types into `types`.
py::object csv_buffer(py::handle df, py::handle method, py::handle size, py::dict& types, const char* part) {
    if (df.is_none() || py::len(df) <= 0) return py::none();
    py::object sample = global("TabshaperC").attr("sample")(py::arg("df") = df, py::arg("sampling_method") = method,
                                                       py::arg("sample_size") = size);
    if (py::len(sample) <= 0) return py::none();
    py::object buf = import_attr("io", "StringIO")();
    sample.attr("to_csv")(buf, py::arg("index") = false, py::arg("encoding") = "utf-8");
    buf.attr("seek")(0);
    types[py::str(part)] = column_kinds(sample);
    return buf;
}

py::object replace_home_dir(const Args& a) {
    py::handle self = a[0];
    py::object steps = self.attr("sheetbook").attr("step_list");
    py::object load = global("StepType").attr("LOAD"), save = global("StepType").attr("SAVE");
    py::object sep = import_attr("os", "sep");
    Py_ssize_t n = py::len(steps);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object step = steps[py::int_(i)];
        py::object type = step.attr("step_type");
        if (!py_equal(type, load) && !py_equal(type, save)) continue;
        py::object conf = step.attr("get_conn_conf")();
        if (conf.is_none() || !is_a(conf, "LocalFileConnConf")) continue;
        py::str home = text(global("Path").attr("home")());
        py::object path = conf.attr("file_path");
        if (!truthy(path.attr("startswith")(home))) continue;
        // Only a whole folder name counts: /home/anna is not below /home/ann.
        py::object rest = path[py::slice(py::len(home), PY_SSIZE_T_MAX, 1)];
        if (truthy(rest) && !truthy(rest.attr("startswith")(sep)) && !truthy(rest.attr("startswith")("/"))) continue;
        conf.attr("file_path") = cat({py::str("~"), rest});
        step.attr("step_params")[global("StepParam").attr("CONN_CONF")] = conf;
        steps[py::int_(i)] = step;
    }
    return py::none();
}

py::object save_to_local_path(const Args& a) {
    py::handle self = a[0], path = a[1], method = a[2], size = a[3];
    return guarded(
        [&]() -> py::object {
            self.attr("_replace_home_dir")();
            py::object sheetbook = self.attr("sheetbook");
            py::object trimmed = sheetbook.attr("get_trimmed_sheetbook_for_json")();
            py::object original = py::none(), present = py::none();
            py::dict types;
            if (truthy(a[4])) {
                original = csv_buffer(sheetbook.attr("original_df"), method, size, types, kOriginalPart);
                present = csv_buffer(sheetbook.attr("df"), method, size, types, kPresentPart);
            }
            // One key more in the worksheet's JSON; readers that do not know
            // it read the rest as before.
            if (py::len(types) > 0) trimmed.attr(kColumnTypes) = types;
            py::object json_text = import_attr("json", "dumps")(
                trimmed, py::arg("default") = global("Worksheet").attr("json_converter"), py::arg("indent") = 2);
            global("SheetbookFile").attr("save_sheetbook_file")(py::arg("path") = path,
                                                          py::arg("sheetbook_data_json") = json_text,
                                                          py::arg("original_df_str_io") = original,
                                                          py::arg("present_df_str_io") = present);
            logger(self).attr("debug")("Completed saving Worksheet");
            return global("OPResult")(py::arg("msg") = "Completed saving Worksheet", py::arg("success") = true);
        },
        [&](py::error_already_set&) -> py::object {
            log_exc(self, "error", py::str("Could not save Worksheet"));
            return result_from_error(py::str("Could not save Worksheet"));
        });
}

py::object factory() { return import_attr("quorvanecore.moveplanner", "FileTransferManagerFactory"); }

py::object save_sheetbook(const Args& a) {
    py::handle self = a[0], dest = a[1];
    bool local = is_a(dest, "LocalFileConnConf");
    py::object path;
    if (local) {
        path = dest.attr("file_path");
        logger(self).attr("debug")(cat({py::str("Saving Worksheet to "), path}));
    } else if (is_a(dest, "NodeFileConnConf")) {
        path = sync_path(self, "SYNC_UPLOAD_FOLDER_IN_LOCAL", relative_worker_path(dest.attr("file_path")));
    } else {
        raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }
    self.attr("add_sys_log_success")(cat({py::str("Saving to "), dest.attr("friendly_desc")}));
    py::object result = self.attr("save_sheetbook_to_local_path")(
        py::arg("file_path") = path, py::arg("sampling_method") = dest.attr("sampling_method"),
        py::arg("sample_size") = dest.attr("sample_size"), py::arg("include_data") = a[2]);
    if (!truthy(result.attr("success")) || local) return result;
    py::object worker_path = dest.attr("file_path");
    return guarded(
        [&]() -> py::object {
            py::object node = self.attr("node");
            py::object transfer = factory().attr("create_upload_to_node_file_transfer_manager")(
                py::arg("file_path") = path, py::arg("target_dir_path") = os_path("dirname")(worker_path),
                py::arg("node") = node);
            transfer.attr("get_ready")();
            transfer.attr("transfer")();
            if (py::len(transfer.attr("handler").attr("target_file_status_list")) == 0)
                fail(PyExc_SystemError, cat({py::str("Unable to upload file : "), path, py::str(" to node : "),
                                             node.attr("name")}));
            return global("OPResult")(py::arg("success") = true,
                                 py::arg("msg") = cat({py::str("Worksheet successfully saved to location : "), worker_path}));
        },
        [&](py::error_already_set&) -> py::object {
            return result_from_error(cat({py::str("Save to location : "), worker_path, py::str(" failed.")}), true);
        });
}

// The header's names as written (read_csv would rename repeated ones); None
// when the part has no header row.
py::object header_names(py::handle buffer) {
    py::object wrapper = import_attr("io", "TextIOWrapper")(buffer, py::arg("encoding") = "utf-8",
                                                            py::arg("newline") = "");
    py::object names = builtin("next")(import_attr("csv", "reader")(wrapper), py::none());
    wrapper.attr("detach")();
    buffer.attr("seek")(0);
    return names.is_none() ? names : py::object(py::list(names));
}

// The column types a part was saved with, when the metadata has them for it.
py::object saved_kinds(py::handle meta, const char* part) {
    if (!PyDict_Check(meta.ptr())) return py::none();
    py::object types = py::reinterpret_borrow<py::dict>(meta).attr("get")(kColumnTypes);
    if (!PyDict_Check(types.ptr())) return py::none();
    py::object kinds = types.attr("get")(part);
    if (!PyList_Check(kinds.ptr())) return py::none();
    for (py::handle kind : kinds)
        if (!PyUnicode_Check(kind.ptr())) return py::none();
    return kinds;
}

// Floats are parsed to the value they were written from (round trip). With
// the saved column types, texts stay texts (only an empty field is missing)
// and numbers, truth values and date-times come back as their own type.
py::object read_csv_part(py::handle buffer, py::handle limit, py::handle kinds) {
    py::object pd = global("pd");
    py::dict kwargs(py::arg("encoding") = "utf-8", py::arg("nrows") = limit,
                    py::arg("float_precision") = "round_trip");
    py::object names = kinds.is_none() ? py::none() : header_names(buffer);
    if (names.is_none() || py::len(names) != py::len(kinds)) {
        return steal(PyObject_Call(pd.attr("read_csv").ptr(), py::make_tuple(buffer).ptr(), kwargs.ptr()));
    }
    py::dict dtypes;
    std::vector<std::pair<Py_ssize_t, std::string>> dates;
    Py_ssize_t n = py::len(kinds);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string kind = py::cast<std::string>(py::handle(PyList_GET_ITEM(kinds.ptr(), i)));
        if (is_datetime_kind(kind)) {
            dtypes[py::int_(i)] = builtin("object");
            dates.emplace_back(i, kind);
        } else if (typed_on_reload(kind)) {
            dtypes[py::int_(i)] = kind == kTextKind ? builtin("object") : py::object(py::str(kind));
        }
    }
    kwargs["header"] = py::int_(0);
    kwargs["names"] = builtin("range")(n);
    kwargs["dtype"] = dtypes;
    kwargs["keep_default_na"] = false;
    kwargs["na_values"] = py::make_tuple("");
    py::object df = steal(PyObject_Call(pd.attr("read_csv").ptr(), py::make_tuple(buffer).ptr(), kwargs.ptr()));
    for (auto& [i, kind] : dates) {
        py::object dtype = import_attr("pandas.api.types", "pandas_dtype")(kind);
        py::object tz = py::getattr(dtype, "tz", py::none());
        py::object when = pd.attr("to_datetime")(df[py::int_(i)], py::arg("format") = "ISO8601",
                                                 py::arg("utc") = !tz.is_none());
        if (!tz.is_none()) when = when.attr("dt").attr("tz_convert")(tz);
        df.attr("isetitem")(i, when.attr("astype")(dtype));
    }
    df.attr("columns") = pd.attr("Index")(names, py::arg("dtype") = builtin("object"));
    return df;
}

py::object load_sheetbook(const Args& a) {
    py::handle self = a[0], source = a[1];
    py::object saved = py::none();
    return guarded(
        [&]() -> py::object {
            py::object path;
            if (is_a(source, "LocalFileConnConf")) {
                path = source.attr("file_path");
            } else if (is_a(source, "NodeFileConnConf")) {
                py::object worker_path = source.attr("file_path");
                py::object rel = relative_worker_path(worker_path);
                py::object folder = sync_path(self, "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", import_attr("posixpath", "dirname")(rel));
                py::object transfer = factory().attr("create_download_from_node_file_transfer_manager")(
                    py::arg("file_path") = worker_path, py::arg("target_dir_path") = folder,
                    py::arg("node") = self.attr("node"));
                transfer.attr("get_ready")();
                transfer.attr("transfer")();
                py::object statuses = transfer.attr("handler").attr("target_file_status_list");
                if (py::len(statuses) == 0)
                    fail(PyExc_SystemError,
                         cat({py::str("Unable to download file(s) : "),
                              transfer.attr("file_transfer_def").attr("source_path_list"), py::str(" from node")}));
                path = statuses[py::int_(0)].attr("file_path");
                self.attr("_create_socketlink_if_needed")();
            } else {
                fail(PyExc_SystemError, cat({py::str("Loading Quorvane AI worksheet from "),
                                             py::handle((PyObject*)Py_TYPE(source.ptr())), py::str(" is not supported yet")}));
            }
            py::object size = source.attr("sample_size");
            py::object limit = py::none();
            if (!size.is_none() && truthy(steal(PyObject_RichCompare(size.ptr(), py::int_(0).ptr(), Py_GT))))
                limit = size;
            py::object record = global("SheetbookFile").attr("read_sheetbook_file")(path);
            saved = record.attr("saving_core_version");
            // The new worksheet is made whole before it takes the old one's place.
            py::object meta = record.attr("sheetbook_data_dict");
            py::object sheetbook = global("Worksheet").attr("create_from_dict")(meta);
            py::object original = record.attr("original_data_bytes_io");
            if (original.is_none()) {
                sheetbook.attr("original_df") = global("pd").attr("DataFrame")();
                sheetbook.attr("keep_original_df") = false;
            } else {
                sheetbook.attr("original_df") = read_csv_part(original, limit, saved_kinds(meta, kOriginalPart));
                sheetbook.attr("keep_original_df") = true;
                record.attr("original_data_bytes_io") = py::none();
            }
            py::object present = record.attr("present_data_bytes_io");
            if (!present.is_none()) {
                sheetbook.attr("df") = read_csv_part(present, limit, saved_kinds(meta, kPresentPart));
                record.attr("present_data_bytes_io") = py::none();
            }
            self.attr("sheetbook") = sheetbook;
            return success_result();
        },
        [&](py::error_already_set&) -> py::object {
            py::object msg = py::str("Could not load Worksheet");
            if (!saved.is_none()) {
                msg = cat({msg, py::str("\nWorksheet saved by app version: "), saved});
                if (!py_equal(saved, core_def("CORE_VERSION")))
                    msg = cat({msg, py::str(", please consider upgrading your app to the latest version.")});
            }
            log_exc(self, "debug", msg);
            return result_from_error(msg);
        });
}

}  // namespace

void add_sheetfiles(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional");
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool"), none = py::none();
    py::object result_t = global("OPResult"), conn_t = global("ConnConf");
    cb.method("_replace_home_dir", {"self"}, replace_home_dir)
        .method("save_sheetbook", {"self", req("dest_conn_conf", conn_t), opt("include_data", py::bool_(true), bool_t)},
                save_sheetbook, result_t)
        .method("save_sheetbook_to_local_path",
                {"self", req("file_path", str_t), opt("sampling_method", none, optional[str_t]),
                 opt("sample_size", none, optional[int_t]), opt("include_data", py::bool_(true), bool_t)},
                save_to_local_path, result_t)
        .method("load_sheetbook", {"self", req("source_conn_conf", conn_t)}, load_sheetbook, result_t);
}

}  // namespace sheetkeeper
