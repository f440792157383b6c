// The collection of saved data connections and its stored text form:
// JSON under Base64 (never a pickle, so reading stored text runs no code).
#include "qvkit/recordkit.hpp"
#include "settingshapes.hpp"

namespace settingshapes {
using namespace qvkit;

namespace {

constexpr const char* kListKey = "sourcebook_conf_list";

// A record that knows its own dictionary form is stored through it.
py::object record_to_json(py::handle record) {
    if (py::hasattr(record, "to_dict")) return record.attr("to_dict")();
    return py::reinterpret_borrow<py::object>(record);
}

}  // namespace

void register_connection_configurations(py::module_& m) {
    py::object str_type = py::module_::import("builtins").attr("str");

    // One saved connection.
    ClassBuilder record(m, "DefinedConnectionConfiguration");
    add_record_init(record, {{"uuid"}, {"conn_conf"}, {"key"}, {"cloud"}, {"region_name"}, {"can_write"}});
    record.build();

    ClassBuilder cc(m, "DefinedConnectionConfigurations");
    cc.method("__init__", {"self", opt(kListKey, py::none())},
              [](const Args& a) {
                  py::object records = a[1].is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(a[1]);
                  a[0].attr(kListKey) = records;
                  return py::none();
              })
        .method("to_base64_str", {"self"},
                [](const Args& a) {
                    py::list records;
                    for (auto r : py::object(a[0].attr(kListKey))) records.append(record_to_json(r));
                    py::dict doc;
                    doc[kListKey] = records;
                    py::object text = import_attr("json", "dumps")(doc, py::arg("ensure_ascii") = false);
                    py::object raw = text.attr("encode")("utf-8");
                    return py::object(import_attr("base64", "b64encode")(raw).attr("decode")("ascii"));
                }, str_type)
        .staticmethod("from_base64_str", {req("text", str_type)},
                      [](const Args& a) {
                          check_str(a[0], "text");
                          if (a[0].is_none()) raise(PyExc_ValueError, "No saved connections text");
                          // validate=True: stray characters are an error, not silently dropped.
                          py::object raw = import_attr("base64", "b64decode")(a[0], py::arg("validate") = true);
                          py::object doc = import_attr("json", "loads")(raw.attr("decode")("utf-8"));
                          if (!py::isinstance<py::dict>(doc) || !doc.contains(kListKey) ||
                              !py::isinstance<py::list>(doc[kListKey]))
                              raise(PyExc_ValueError, "Saved connections text has no connection list");
                          py::object cls = import_attr(kModule, "DefinedConnectionConfigurations");
                          return cls(py::arg(kListKey) = doc[kListKey]);
                      });
    cc.build();
}

}  // namespace settingshapes
