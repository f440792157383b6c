// Bases of the worker request and response messages. A message class lists
// its fields in the class attribute `_fields` as (name, codec) pairs; the
// bases write and read every message from that list, so a new message is
// only a class with its fields (see the table in wiredefs).
//
// JSON form: {"meta": {"meta_type": "Request"|"Response", "meta_name": <class
// name without that suffix>}, <field>: <value>, ...}. Codecs: "" a plain JSON
// value; "str", "int", "bool", "dict", "list" a plain value of that JSON
// type; "op_result" an OPResult as its attribute dictionary; "<Class>" a
// record class of wiredefs as its attribute dictionary (or its own to_dict /
// from_dict when it has them); "[<Class>]" a list of them ("[dict]" of plain
// objects); "conn_conf" a connection configuration, read back through
// ConnConfFactory.
#include "wirebase.hpp"

namespace wirebase {
using namespace qvkit;

namespace {

std::string meta_type_of(py::handle cls) { return py::cast<std::string>(cls.attr("_meta_type")); }

// The class name without its "Request"/"Response" suffix.
py::object meta_name_of(py::handle cls) {
    std::string name = py::cast<std::string>(cls.attr("__name__"));
    std::string suffix = meta_type_of(cls);
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return py::str(name);
}

// A plain value of one JSON type: read as it came once its type is checked.
bool is_plain(const std::string& codec) {
    return codec.empty() || codec == "str" || codec == "int" || codec == "bool" || codec == "dict" || codec == "list";
}

py::object plain(py::handle value, const std::string& codec, const char* field) {
    if (codec == "str") return as_str(value, field);
    if (codec == "int") return as_int(value, field);
    if (codec == "bool") return as_bool(value, field);
    if (codec == "dict") return as_dict(value, field);
    if (codec == "list") return as_list(value, field);
    return py::reinterpret_borrow<py::object>(value);
}

py::object record_class(const std::string& codec) {
    return import_attr("quorvanecore.wiredefs", codec);
}

py::object encode(py::handle value, const std::string& codec) {
    if (is_plain(codec) || value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (codec.front() == '[') {
        std::string inner = codec.substr(1, codec.size() - 2);
        py::list out;
        for (py::handle item : value) out.append(encode(item, inner));
        return std::move(out);
    }
    // An engine configuration travels as its engine's value text.
    if (codec == "eng_conf") {
        py::object eng = value.attr("eng_type");
        return eng.is_none() ? eng : py::object(eng.attr("value"));
    }
    // A record class with its own dictionary form (nested records) writes it.
    if (codec != "op_result" && codec != "conn_conf" && py::hasattr(record_class(codec), "from_dict"))
        return value.attr("to_dict")();
    // Records and results travel as their attribute dictionaries; enumeration
    // members (an error code, a connection kind) as their value texts.
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value.attr("__dict__"))) {
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        if (py::hasattr(v, "value") && py::isinstance(v, import_attr("enum", "Enum"))) v = v.attr("value");
        out[item.first] = v;
    }
    return std::move(out);
}

// Fields arrive from a peer: each is checked against its codec's JSON type
// before it is read, so a wrong type is a TypeError naming the field.
py::object decode(py::handle value, const std::string& codec, const std::string& field) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (is_plain(codec)) return plain(value, codec, field.c_str());
    if (codec.front() == '[') {
        std::string inner = codec.substr(1, codec.size() - 2);
        py::list out;
        for (py::handle item : as_list(value, field.c_str())) {
            // A list holds records: a null in it is none.
            if (item.is_none()) as_dict(item, (field + " item").c_str());
            out.append(decode(item, inner, field + " item"));
        }
        return std::move(out);
    }
    if (codec == "conn_conf") return import_attr("quorvanecore.wirebase", "ConnConfFactory").attr("create_or_get")(value);
    if (codec == "eng_conf")
        return import_attr("quorvanecore.wirebase", "EngConf")(
            import_attr("quorvanecore.basetypes", "QVNEng")(value));
    if (codec != "op_result" && py::hasattr(record_class(codec), "from_dict"))
        return record_class(codec).attr("from_dict")(value);
    py::dict kwargs = as_dict(value, field.c_str());
    if (codec == "op_result") {
        kwargs = py::dict(kwargs);
        if (kwargs.contains("error_code") && !kwargs["error_code"].is_none())
            kwargs["error_code"] = import_attr("quorvanecore.basetypes", "OPResultErrorCode")(kwargs["error_code"]);
        return steal(PyObject_Call(import_attr("quorvanecore.basetypes", "OPResult").ptr(), py::tuple().ptr(),
                                   kwargs.ptr()));
    }
    return steal(PyObject_Call(record_class(codec).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object to_dict(const Args& a) {
    py::handle self = a[0];
    py::handle cls = py::type::handle_of(self);
    py::dict meta;
    meta["meta_type"] = py::str(meta_type_of(cls));
    meta["meta_name"] = meta_name_of(cls);
    py::dict out;
    out["meta"] = meta;
    for (py::handle f : cls.attr("_fields")) {
        py::object name = f[py::int_(0)];
        std::string codec = py::cast<std::string>(f[py::int_(1)]);
        out[name] = encode(self.attr(name), codec);
    }
    return std::move(out);
}

py::object from_dict(const Args& a) {
    py::handle cls = a[0];
    py::dict d = as_dict(a[1], "Argument 'd'");
    py::dict kwargs;
    for (py::handle f : cls.attr("_fields")) {
        py::object name = f[py::int_(0)];
        if (d.contains(name))
            kwargs[name] = decode(d[name], py::cast<std::string>(f[py::int_(1)]), py::cast<std::string>(name));
    }
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object build_base(py::module_& m, const char* name, const char* meta_type, py::tuple bases, py::tuple fields,
                      bool with_op_result) {
    ClassBuilder cb(m, name, bases);
    cb.attr("_meta_type", py::str(meta_type)).attr("_fields", fields);
    if (with_op_result) {
        cb.method("__init__", {"self", opt("op_result", py::none())}, [](const Args& a) {
            a[0].attr("op_result") = a[1];
            return py::none();
        });
    }
    cb.property("name", [](const Args& a) { return meta_name_of(py::type::handle_of(a[0])); });
    cb.method("to_dict", {"self"}, to_dict);
    cb.method("to_json", {"self"}, [](const Args& a) {
        return import_attr("json", "dumps")(a[0].attr("to_dict")());
    });
    cb.classmethod("from_dict", {"cls", "d"}, from_dict);
    cb.classmethod("from_json", {"cls", "json_str"}, [](const Args& a) {
        // What json.loads reads: text (a subclass as its plain text) or bytes.
        py::object doc = py::reinterpret_borrow<py::object>(a[1]);
        if (PyUnicode_Check(doc.ptr()))
            doc = exact_text(doc);
        else if (!PyBytes_Check(doc.ptr()) && !PyByteArray_Check(doc.ptr()))
            refuse_kind(doc, "json_str", "str");
        return a[0].attr("from_dict")(import_attr("json", "loads")(doc));
    });
    return cb.build();
}

}  // namespace

void register_messages(py::module_& m) {
    build_base(m, "QVNRequest", "Request", py::tuple(), py::tuple(), false);
    py::object response = build_base(m, "QVNResponse", "Response", py::tuple(),
                                     py::make_tuple(py::make_tuple("op_result", "op_result")), true);
    ClassBuilder empty(m, "EmptyResponse", py::make_tuple(response));
    empty.build();
}

}  // namespace wirebase
