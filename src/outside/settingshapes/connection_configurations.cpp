// The collection of saved data connections and its stored text form:
// JSON under Base64 (never a pickle, so reading stored text runs no code).
#include "qvkit/values.hpp"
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

const std::vector<Field> kRecordFields = {{"uuid"}, {"conn_conf"}, {"key"}, {"cloud"}, {"region_name"}, {"can_write"}};

// A connection configuration as its attribute mapping, its kind as the kind's text.
py::object conn_conf_to_json(py::handle conf) {
    if (conf.is_none() || PyDict_Check(conf.ptr())) return py::reinterpret_borrow<py::object>(conf);
    py::dict out;
    py::object enum_t = import_attr("enum", "Enum");
    for (auto item : py::reinterpret_borrow<py::dict>(conf.attr("__dict__"))) {
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        if (py::isinstance(v, enum_t)) v = v.attr("value");
        out[item.first] = v;
    }
    return std::move(out);
}

}  // namespace

void register_connection_configurations(py::module_& m) {
    py::object str_type = py::module_::import("builtins").attr("str");

    // One saved connection.
    ClassBuilder record(m, "DefinedConnectionConfiguration");
    add_record_init(record, kRecordFields);
    record.method("to_dict", {"self"},
                  [](const Args& a) {
                      py::dict out;
                      for (const Field& f : kRecordFields) out[f.name.c_str()] = a[0].attr(f.name.c_str());
                      out["conn_conf"] = conn_conf_to_json(a[0].attr("conn_conf"));
                      return py::object(std::move(out));
                  });
    // The connection configuration stays in its mapping form: its reader
    // (ConnConfFactory.create_or_get) takes either form.
    record.staticmethod("from_dict", {"d"}, [](const Args& a) {
        return record_from_mapping(import_attr(kModule, "DefinedConnectionConfiguration"),
                                   record_mapping(a[0], "a saved connection", "d"), kRecordFields, {},
                                   "a saved connection");
    });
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
                          py::object from_dict = import_attr(kModule, "DefinedConnectionConfiguration").attr("from_dict");
                          py::list records;
                          for (auto item : py::object(doc[kListKey])) records.append(from_dict(item));
                          py::object cls = import_attr(kModule, "DefinedConnectionConfigurations");
                          return cls(py::arg(kListKey) = records);
                      });
    cc.build();
}

}  // namespace settingshapes
