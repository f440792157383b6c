// Loading data on the Cloud Worker and having it export the prepared data;
// finding the .conn files that scripts name.
#include "pipecore.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// Uses Python's own os.path, so paths from scripts follow the rules the interpreter applies on
// this platform.
py::object os_path(const char* fn) { return import_attr("os.path", fn); }

// Resolves symbolic links and relative parts. inside() compares paths as text, so both of its
// arguments have to come through here, or a linked library folder would not be recognised.
py::object real(py::handle path) { return os_path("realpath")(path); }

bool inside(py::handle path, py::handle folder) {
    try {
        py::object common = os_path("commonpath")(py::make_tuple(path, folder));
        return common.equal(folder);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;  // different drives
        return false;
    }
}

// Folders whose code never names a script's .conn file: the interpreter's
// libraries and this package.
py::list library_folders() {
    py::list folders;
    py::object paths = import_attr("sysconfig", "get_paths")();
    // Keys absent from this interpreter's paths are passed over. Two keys may name the same
    // folder, as purelib and platlib often do; the repeat is harmless because the list is only
    // searched.
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
        if (paths.contains(key)) folders.append(real(paths[py::str(key)]));
    // A package's __path__ can hold more than one folder, so each is added.
    for (py::handle dir : import_attr("quorvanecore", "__path__")) folders.append(real(dir));
    return folders;
}

// Decides whether a stack frame's file may stand for a user's script. Code without a file, such as
// "<stdin>" or "<string>", fails the isfile test; the rest must lie outside all the library
// folders, which are expected to be resolved already.
bool beside_script(py::handle source, const py::list& libraries) {
    if (!truthy(os_path("isfile")(source))) return false;
    py::object path = real(source);
    for (py::handle folder : libraries)
        if (inside(path, folder)) return false;
    return true;
}

// Finds the file and returns its text unparsed. The name is tried as given first, then beside the
// scripts on the call stack. With "sales.conn" absent from the current directory and a frame from
// /work/jobs/run.py, the second stage tries /work/jobs/sales.conn. This is registered as a static
// method, so a[0] is the file name and not self.
py::object read_conn_conf_json(const Args& a) {
    py::handle name = a[0];
    py::object found = py::none();
    // A relative name is resolved against the current directory here, so a file there wins over
    // one of the same name beside a script.
    if (truthy(os_path("exists")(name))) {
        found = py::reinterpret_borrow<py::object>(name);
    } else {
        // The folder list is built once, before the walk, and only when the direct lookup has
        // failed.
        py::list libraries = library_folders();
        py::list stack = import_attr("inspect", "stack")();
        // inspect.stack() lists frames from the innermost outwards, so the nearest script that has
        // the file beside it wins and the search stops.
        for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(stack)); ++i) {
            py::object source = stack[py::int_(i)].attr("filename");
            if (!beside_script(source, libraries)) continue;
            // Built from the frame's path as reported, not the resolved one, so a script run
            // through a link is searched beside the link. An absolute name makes join drop the
            // folder; the same missing path is then tested again and the search ends in
            // FileNotFoundError.
            py::object candidate = os_path("join")(os_path("dirname")(source), name);
            if (truthy(os_path("exists")(candidate))) {
                found = candidate;
                break;
            }
        }
    }
    if (found.is_none())
        raise_text(PyExc_FileNotFoundError,
                   cat({py::str("load(conn_conf_file="), name,
                        py::str(" could not be located. Please provide file path using conn_conf_file=\nYou can also "
                                "provide the json contents of .conn file using load(conn_conf_json=")}));
    py::object file = builtin("open")(found);
    py::object content;
    // Does the work of a Python with block: the file is closed when reading fails too, and the
    // original error goes on to the caller.
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return content;
}

// Passes at once in local mode, where using_node is false. Otherwise a sheetkeeper with a node
// must exist; the None test on the keeper comes first because None has no node attribute to read.
// Callers supply the message so that it names their own method.
void require_worker(py::handle self, const char* message) {
    if (!truthy(self.attr("using_node"))) return;
    py::object keeper = self.attr("sheetkeeper");
    if (keeper.is_none() || keeper.attr("node").is_none()) raise(PyExc_ConnectionError, message);
}

// Enforces that exactly one source is given, judging by truthiness: an empty text counts as not
// given, so ("a.conn", "") reads the file. json_text is handed back untouched, which lets a
// connection object through as well as JSON text. The file is read through the Python attribute,
// so an override in a subclass takes effect.
py::object conn_conf_json(py::handle self, py::handle file, py::handle json_text) {
    py_assert(truthy(file) || truthy(json_text), "conn_conf_file or conn_conf_json must be provided");
    py_assert(!(truthy(file) && truthy(json_text)), "Only conn_conf_file OR conn_conf_json must be provided, and not both");
    if (truthy(json_text)) return py::reinterpret_borrow<py::object>(json_text);
    return self.attr("_read_conn_conf_json")(file);
}

// Checks run from cheap to costly: the worker first, then the connection and engine settings, and
// only then the load, so a bad argument raises before any data is touched. The encoding is not
// passed on and stays at the "utf-8" default of _load_from_node.
py::object load(const Args& a) {
    py::handle self = a[0];
    require_worker(self,
                   "load() requires a Cloud Worker and no Cloud Worker defined. To load dataframes locally use "
                   "__init__() e.g. DataPipeline(df=your_df_here)");
    py::object json_text = conn_conf_json(self, a[1], a[2]);
    py::object conf = global("ConnConfFactory").attr("create_or_get")(json_text);
    py::object eng = global("EngConfFactory").attr("create")(a[3]);
    // pool is passed explicitly because _load_from_node defaults it to true.
    self.attr("_load_from_node")(py::arg("conn_conf") = conf, py::arg("node_eng_conf") = eng, py::arg("pool") = false);
    return py::none();
}

// The result's details without what its message already says (the
// error's summary, and the traceback's last line where the error came
// without frames): a missing file is named once.
py::object details_beyond(py::handle msg, py::handle details) {
    // Only texts can be compared; any other kind of details is returned unchanged.
    if (!PyUnicode_Check(msg.ptr()) || !PyUnicode_Check(details.ptr())) return py::reinterpret_borrow<py::object>(details);
    // Both sides are brought to one spelling before comparing, so "KeyError occurred: 'x'" in the
    // message matches "KeyError: 'x'" in the details.
    py::object said = msg.attr("replace")(" occurred: ", ": ");
    py::list kept;
    for (py::handle part : details.attr("split")("\n\n")) {
        py::object plain = part.attr("strip")().attr("replace")(" occurred: ", ": ");
        // For Python texts this is a substring test. With the message "FileNotFoundError occurred:
        // a.csv" and details made of "FileNotFoundError: a.csv", a blank line and a traceback,
        // only the traceback is kept. The part is appended in its original spelling, and blank
        // parts are dropped.
        if (truthy(plain) && PySequence_Contains(said.ptr(), plain.ptr()) == 0) kept.append(part);
    }
    return py::str("\n\n").attr("join")(kept);
}

// The manager reports failure in its result object rather than by raising, so success has to be
// tested here; this is where a failed load turns into the SystemError a script sees.
py::object load_from_node(const Args& a) {
    py::object result = manager(a[0]).attr("load")(py::arg("conn_conf") = a[1], py::arg("node_eng_conf") = a[2],
                                                   py::arg("encoding") = a[3], py::arg("estimated_row_count") = a[4],
                                                   py::arg("pool") = a[5]);
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Couldn't load data. Error: "), result.attr("msg"), py::str(" "),
                                           details_beyond(result.attr("msg"), result.attr("details"))}));
    return py::none();
}

py::object save(const Args& a) {
    py::handle self = a[0];
    require_worker(self, "save() requires a Cloud Worker and no Cloud Worker defined.");
    py::object json_text = conn_conf_json(self, a[1], a[2]);
    py::object conf = global("ConnConfFactory").attr("create_or_get")(json_text);
    // Lets steps already sent finish first, so that the export includes their effect.
    self.attr("wait_until_sheetbook_is_free")(a[3]);
    self.attr("_save_on_node")(py::arg("conn_conf") = conf);
    // Waits again so that save returns only once the worker is free after the export. Each wait
    // gets the full timeout_min: with the default 600, one call can take up to about 1200 minutes.
    self.attr("wait_until_sheetbook_is_free")(a[3]);
    return py::none();
}

// Only the target connection is filled in; the source, engine and step list are sent as None. A
// refusal by the worker comes back as an unsuccessful result and is raised here.
py::object save_on_node(const Args& a) {
    py::object keeper = manager(a[0]);
    py::object request = global("ExportDataRequest")(py::arg("source_conn_conf") = py::none(), py::arg("conn_conf") = a[1],
                                                py::arg("eng_conf") = py::none(), py::arg("step_dict_list") = py::none());
    py::object result = keeper.attr("callhub").attr("get_op_result")(py::arg("socketlink") = keeper.attr("socketlink"),
                                                                     py::arg("request") = request);
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Couldn't save data. Error: "), result.attr("msgs")}));
    return py::none();
}

}  // namespace

// The order of parameters in each list fixes the indexes the bodies read: in load, a[1] is the
// file, a[2] the JSON and a[3] the engine. Inserting a parameter anywhere but at the end means
// renumbering the body.
void add_loadsave(ClassBuilder& cb) {
    py::object optional = global("Optional"), str_t = builtin("str"), none = py::none();
    py::object opt_str = optional[str_t];
    cb.method("_load_from_node",
              {"self", req("conn_conf", optional[global("ConnConf")]), opt("node_eng_conf", none, optional[global("EngConf")]),
               opt("encoding", py::str("utf-8"), opt_str), opt("estimated_row_count", py::int_(0)),
               opt("pool", py::bool_(true))},
              load_from_node)
        .method("_save_on_node", {"self", req("conn_conf", global("ConnConf"))}, save_on_node)
        .staticmethod("_read_conn_conf_json", {req("conn_conf_file", str_t)}, read_conn_conf_json, str_t)
        .method("load",
                {"self", opt("conn_conf_file", none, opt_str), opt("conn_conf_json", none, opt_str),
                 opt("engine", py::str("PANDAS"))},
                load)
        .method("save",
                {"self", opt("conn_conf_file", none, opt_str), opt("conn_conf_json", none, opt_str),
                 opt("timeout_min", py::int_(600))},
                save);
}

}  // namespace pipecore
