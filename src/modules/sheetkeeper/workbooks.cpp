// Workbook and profile requests answered by the worksheet's worker process.
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// Turns worksheet calls into requests to the Cloud Worker, sent through callhub over a socketlink,
// and unpacks the replies. The two workbook calls first check that their local input exists, so a
// missing file raises FileNotFoundError before anything is sent, and they upload files before the
// request that refers to them. When the worker reports failure they return None in place of the
// content or path, with the OPResult last, so callers need to look at that result. The profile
// call uploads nothing and returns its result directly.
void require_file(py::handle path, const char* what) {
    if (truthy(import_attr("os.path", "exists")(path))) return;
    PyErr_SetObject(PyExc_FileNotFoundError, cat({py::str(what), path, py::str(" not found")}).ptr());
    throw py::error_already_set();
}

py::object wiredefs(const char* name) { return import_attr("quorvanecore.wiredefs", name); }

py::object import_from_xl(const Args& a) {
    py::handle self = a[0], path = a[1];
    require_file(path, "Excel file ");
    py::object link = self.attr("socketlink");
    py_assert(!link.is_none(),
              "No Cloud Worker connected. Load the worksheet through a Cloud Worker first: an edited workbook is "
              "read by the Cloud Worker");
    // ntpath splits at both slashes and backslashes on any platform: C:\data\in.xlsx gives C:\data
    // and in.xlsx. The folder goes to the upload as the part to cut, and the request names the
    // file alone.
    py::tuple parts = global("ntpath").attr("split")(path);
    py::object callhub = self.attr("callhub");
    callhub.attr("upload_files")(py::arg("client_path_list") = py::list(py::make_tuple(path)),
                                 py::arg("client_path_to_cut") = parts[0],
                                 py::arg("node_path") = core_def("EXCEL_CACHE_ON_NODE"), py::arg("socketlink") = link);
    py::object request = wiredefs("XLImportRequest")(py::arg("file_name") = parts[1]);
    py::object reply = callhub.attr("get_response")(py::arg("request") = request, py::arg("socketlink") = link);
    py::object result = reply.attr("op_result");
    if (truthy(result.attr("success")))
        return py::make_tuple(reply.attr("dp_content"), reply.attr("dp_err_warning"), result);
    return py::make_tuple(py::none(), py::none(), result);
}

// Local mode has no Cloud Worker, and only a Cloud Worker makes these.
const char* const kNoWorkerForModel =
    "No Cloud Worker connected. A model's Excel workbook is made by the Cloud Worker, which local mode does not "
    "have: load the worksheet through a Cloud Worker first";
const char* const kNoWorkerForProfile =
    "No Cloud Worker connected (socketlink is None). A data profile report is made by the Cloud Worker, which local "
    "mode does not have: pass the socketlink of a connected Cloud Worker";

// Only the base name of xl_path is used, to build the name sent to the worker; nothing is written
// to xl_path here. The path returned is the one in the worker's reply.
py::object export_to_xl_model(const Args& a) {
    py::handle self = a[0], conf = a[1];
    require_file(conf, "Model conf file ");
    py::object reply;
    try {
        self.attr("_upload_model_files")(conf);
        // For out\model.xlsx the base is model and the name sent is model_<uuid4>.xlsx, so
        // repeated exports under one name do not collide.
        py::object base = global("ntpath").attr("basename")(a[2]).attr("replace")(".xlsx", "");
        py::object name = cat({base, py::str("_"), global("uuid").attr("uuid4")(), py::str(".xlsx")});
        py::object request = wiredefs("XLModelRequest")(py::arg("model_conf_path") = conf, py::arg("xl_name") = name,
                                                        py::arg("num_rows") = a[3]);
        reply = self.attr("callhub").attr("get_response")(py::arg("request") = request,
                                                          py::arg("socketlink") = self.attr("socketlink"));
    } catch (py::error_already_set& e) {
        // Without a Cloud Worker the upload or the request asserts, in
        // words of the API manager or none.
        if (!e.matches(PyExc_AssertionError) || !self.attr("socketlink").is_none()) throw;
        // Reached only for an assertion raised while socketlink is None; other errors pass on
        // unchanged. A message of its own is kept in front of the explanation, and an empty one is
        // replaced by it.
        py::str own = py::str(e.value());
        raise_text(PyExc_AssertionError,
                   py::len(own) > 0 ? py::str("{}. {}").format(own, kNoWorkerForModel) : py::str(kNoWorkerForModel));
    }
    py::object result = reply.attr("op_result");
    if (truthy(result.attr("success"))) return py::make_tuple(reply.attr("xl_path"), result);
    return py::make_tuple(py::none(), result);
}

// Uses the socketlink passed in, not the worksheet's own as the workbook calls do.
py::object create_profile(const Args& a) {
    py::handle self = a[0], link = a[1];
    py_assert(!link.is_none(), kNoWorkerForProfile);
    py::object request = global("ProfileSheetbookRequest")(py::arg("profile_uuid") = a[2], py::arg("title") = a[3],
                                                      py::arg("compare_to_original") = a[4]);
    return self.attr("callhub").attr("get_op_result")(py::arg("request") = request, py::arg("socketlink") = link);
}

}  // namespace

void add_workbooks(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional"), tuple_t = import_attr("typing", "Tuple");
    py::object str_t = builtin("str"), int_t = builtin("int"), result_t = global("OPResult");
    py::object opt_str = optional[str_t];
    // The order of the names in each parameter list fixes the a[n] indexes the functions read,
    // with self as a[0]; num_rows, for example, has to stay fourth to be a[3].
    cb.method("import_from_xl", {"self", req("import_file_path", str_t).text()}, import_from_xl,
              tuple_t[py::make_tuple(opt_str, opt_str, result_t)])
        .method("export_to_xl_model",
                {"self", req("model_conf_path", str_t).text(), req("xl_path", str_t).text(), req("num_rows", int_t)},
                export_to_xl_model, tuple_t[py::make_tuple(opt_str, result_t)])
        .method("create_profile",
                {"self", req("socketlink", global("WebSocketClient")), req("profile_uuid", str_t),
                 req("profile_title", str_t), opt("compare_to_original", py::bool_(false))},
                create_profile, result_t);
}

}  // namespace sheetkeeper
