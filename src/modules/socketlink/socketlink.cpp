// Module start-up: the names the client uses, the library's frame-trace
// switch, then the class with its members in order.
#include "socketlink.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <utility>

namespace socketlink {
using namespace qvkit;

// Looks the key up at each call through the module's own APIFooter, so it works only once start-up
// below has imported that name. A misspelt key compiles and fails as a Python attribute error when
// the footer is built or read.
py::object fkey(const char* name) { return global("APIFooter").attr(name); }

}  // namespace socketlink

// Runs at import and fills the module before building the class. The other sources find these
// names by string, as in global("json") or global("OPResult"), so a name dropped or renamed here
// still compiles and fails only when an operation reaches it. An import that throws here makes the
// import of this module fail.
QV_MODULE(socketlink, m) {
    using namespace socketlink;
    using qvkit::opt;
    using qvkit::req;

    for (const char* name : {"json", "os", "ssl", "threading", "io", "uuid", "importlib", "socket"})
        m.attr(name) = py::module_::import(name);
    // Each client's carrying thread (see Carrying), kept beside the client.
    install_connect_hook();
    // Weak keys let a client be collected while it has an entry, and the entry goes with it. An
    // object that cannot be weakly referenced cannot be a key here.
    m.attr("_carried") = py::module_::import("weakref").attr("WeakKeyDictionary")();
    // Each thread's mark (see refusal), in storage of the thread's own.
    m.attr("_thread_marks") = py::module_::import("_thread").attr("_local")();
    // A forked child inherits copies of both tables above, but of the threads only the one that
    // called fork goes on running in it.
    install_fork_reset(m);
    // For transfers of other modules over a client.
    for (auto [name, step] : {std::pair{"_carry_begin", &carry_begin}, std::pair{"_carry_end", &carry_end}}) {
        // A fresh spec for each name, since the last step of the pass moves it away.
        qvkit::FnSpec fs;
        fs.name = name;
        fs.module = "quorvanecore.socketlink";
        fs.params = {"client"};
        // `step` is captured by value because the function outlives this loop. The steps return
        // nothing, so the Python caller gets None.
        fs.body = [step](const qvkit::Args& a) {
            step(a[0]);
            return py::object(py::none());
        };
        m.attr(name) = qvkit::make_function(std::move(fs));
    }
    // Loading the submodule is what makes `lz4.frame` reachable from the package bound next;
    // importing `lz4` alone does not promise it.
    py::module_::import("lz4.frame");
    m.attr("lz4") = py::module_::import("lz4");
    m.attr("pd") = py::module_::import("pandas");
    import_from(m, "websocket",
                {"create_connection", "ABNF", "WebSocket", "WebSocketConnectionClosedException", "enableTrace"});
    import_from(m, "quorvanecore.basesettings", {"basesettings_glbl", "log_manager_glbl"});
    import_from(m, "quorvanecore.hostfiles", {"InstanceFilesManager"});
    import_from(m, "quorvanecore.nimbusmodel", {"CloudNode"});
    import_from(m, "quorvanecore.basetypes", {"CoreDef", "Err", "OPResult"});
    import_from(m, "quorvanecore.wirebase", {"QVNRequest", "QVNResponse", "EmptyResponse"});
    import_from(m, "quorvanecore.wiredefs", {"FileStatus"});
    import_from(m, "quorvanecore.diskitem", {"LocalFile"});
    import_from(m, "quorvanecore.socketframes", {"APIFooter", "SysCmd"});
    // Kept as a whole module: the transfers pick their request classes from it by name at the time
    // of use.
    m.attr("wiredefs") = py::module_::import("quorvanecore.wiredefs");
    import_from(m, "quorvanecore.toolbelt", {"OSHelper"});

    // The switch acts on the whole websocket library, not on one client, and DEBUG_WEBS is read
    // just this once, at import.
    m.attr("enableTrace")(m.attr("CoreDef").attr("DEBUG_WEBS"));
    // Seconds to reach a worker process: TCP connect, TLS handshake (client
    // certificate), proxy tunnel and WebSocket upgrade, each a round trip or
    // two even across continents; the tunnels' ssh uses the same bound
    // (ConnectTimeout=15) to the same workers.
    m.attr("_CONNECT_TIMEOUT_SEC") = py::int_(15);

    py::object none = py::none();
    py::object yes = py::bool_(true);
    py::object no = py::bool_(false);
    // The order is a contract with requests.cpp, which reads arguments by position:
    // api_get_str(request, auto_shutdown=False) arrives with a[2] true, a[3] false and a[4] true.
    std::vector<qvkit::Param> request_params = {"self", "request", opt("reconnect", yes), opt("auto_shutdown", yes),
                                                opt("compress", yes)};
    // Without auto_shutdown, compress moves up to a[3], which is where start() in streams.cpp
    // reads it.
    std::vector<qvkit::Param> start_params = {"self", "request", opt("reconnect", yes), opt("compress", yes)};

    qvkit::ClassBuilder cls(m, "WebSocketClient");
    // carried() claims the connection for the whole call. The api_get_* methods go without it
    // because guarded() makes the claim itself and turns a refusal into an error result instead of
    // an exception; refresh_system_stat gets there through api_get_response. disconnect stays
    // outside so that another thread can cut a running call, and the static methods have no client
    // to claim. Sending a part and stopping pass their own Turn, or they would be refused as
    // separate calls while another thread holds the upload stream open.
    cls.method("__init__", {"self", "node", opt("worker_id", none), opt("client_timeout_sec", none)}, client_init)
        .method("reset_multi_part_state", {"self"}, carried(reset_multi_part_state))
        .method("connect", {"self"}, carried(socketlink::connect))
        .method("disconnect", {"self"}, disconnect)
        .staticmethod("_create_response_obj", {"qvn_response_name", "qvn_response_dict"}, create_response_obj)
        .method("_send_message", {"self", "message", opt("footer_dict", none), opt("compress", yes)}, carried(send_message))
        .method("_api_primitive",
                {"self", "request", opt("reconnect", yes), opt("compress", yes), opt("start_multi_part_app_to_node", no),
                 opt("start_multi_part_node_to_app", no), opt("retry_connecting", yes)},
                carried(api_primitive))
        .method("api_get_response", request_params, api_get_response)
        .method("api_get_op_result", request_params, api_get_op_result)
        .method("api_get_str", request_params, api_get_str)
        .method("api_get_df", request_params, api_get_df)
        .method("api_start_multipart_app_to_node", start_params, carried(api_start_multipart_app_to_node))
        .method("api_start_multipart_node_to_app", start_params, carried(api_start_multipart_node_to_app))
        .method("api_send_multipart_app_to_node", {"self", "message", opt("footer_dict", none), opt("compress", yes)},
                carried(api_send_multipart_app_to_node, Turn::kStream))
        .method("api_stop_multipart_app_to_node", {"self"}, carried(api_stop_multipart_app_to_node, Turn::kStop))
        .staticmethod("_generate_path_for_node", {"node_path", "client_path", opt("client_path_to_cut", none)},
                      generate_path_for_node)
        .staticmethod("_generate_path_for_local", {"node_path", "client_path", opt("node_path_to_cut", none)},
                      generate_path_for_local)
        .method("api_upload_files",
                {"self", req("client_path_list").text_list(), req("node_dir_path").text().or_none(),
                 opt("client_path_to_cut", none).text(), opt("recursive", no),
                 opt("skip_unmodified_files", yes)},
                carried(api_upload_files))
        .method("_send_file_in_chunks", {"self", "client_path", "path_for_node", opt("modified_epoch", none)},
                carried(send_file_in_chunks))
        .method("_api_download_files_request_handler", {"self", "file_data", "_", "footer_dict"},
                carried(download_files_request_handler))
        .method("api_download_files",
                {"self", "node_path_list", "client_dir_path", opt("node_path_to_cut", none), opt("recursive", no),
                 opt("skip_unmodified_files", yes)},
                carried(api_download_files))
        .method("refresh_system_stat", {"self"}, refresh_system_stat)
        .method("__del__", {"self"}, client_del);
    cls.build();
}
