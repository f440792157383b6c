// The class of each connection kind: the table kinds of connconf.cpp, and a
// plain class holding its fields by name for every other kind. Stored
// configurations come back with their uuid (and conn_type) as keywords.
#include "wirebase.hpp"

#include <cctype>
#include <cstring>

#include "qvkit/values.hpp"

namespace wirebase {
using namespace qvkit;

namespace {

constexpr const char* kModule = "quorvanecore.wirebase";

py::object member_of(const std::string& conn_type) {
    return import_attr("quorvanecore.basetypes", "QVNConn").attr(conn_type.c_str());
}

// A stored conn_type must name the class's own kind, unless validation is bypassed.
void set_kind(py::handle self, const std::string& conn_type, py::handle given, py::handle bypass) {
    py::object member = member_of(conn_type);
    if (!given.is_none() && !truthy(bypass)) {
        int eq = PyObject_RichCompareBool(given.ptr(), member.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) {
            py::object msg = py::str("{} is not a {} connection").attr("format")(given, conn_type);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw py::error_already_set();
        }
    }
    self.attr("conn_type") = member;
}

// What a configuration keeps of a field: the plain value it means, as the
// sampling settings keep theirs, so a worksheet holding it saves and its
// load step replays alike. A path is its text, a whole sample size the plain
// number it is, the worksheet-file flag true or false (anything else is
// refused naming the field); every other field as qvkit::plain_kept gives it.
py::object field_value(const char* name, py::handle value) {
    if (value.is_none()) return py::none();
    if (std::strcmp(name, "file_path") == 0) return path_arg(value, name);
    // A size that is no whole count is the load's and the save's to refuse,
    // in their words.
    if (std::strcmp(name, "sample_size") == 0)
        return is_whole_number(value) ? plain_kept(value, name) : py::reinterpret_borrow<py::object>(value);
    if (std::strcmp(name, "is_qvn_file") == 0) {
        py::object flag = plain_value(value, name);
        if (!PyBool_Check(flag.ptr())) refuse_kind(value, name, "bool");
        return flag;
    }
    return plain_kept(value, name);
}

void set_uuid(py::handle self, py::handle uuid) {
    if (!uuid.is_none()) self.attr("uuid") = uuid;
}

// "CUSTOM_DB" -> "CustomDbConnConf"
std::string class_name_for(const std::string& conn_type) {
    std::string out;
    bool upper = true;
    for (char c : conn_type) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        upper = false;
    }
    return out + "ConnConf";
}

py::object plain_kind(const std::string& conn_type) {
    py::module_ m = py::module_::import(kModule);
    std::string name = class_name_for(conn_type);
    if (py::hasattr(m, name.c_str())) return m.attr(name.c_str());
    ClassBuilder cb(m, name, py::make_tuple(m.attr("ConnConf")));
    cb.doc("A " + conn_type + " connection, read by a Cloud Worker: its fields as keywords, kept by name\n"
           "(uuid: the saved connection's id, when given). conn_type: QVNConn." + conn_type +
           ", set by the class\n(bypass_validation=True takes another stored conn_type).");
    cb.method("__init__",
              {"self", kwonly("uuid", py::none()), kwonly("conn_type", py::none()),
               kwonly("bypass_validation", py::bool_(false)), varkw("fields")},
              [conn_type](const Args& a) {
                  set_kind(a[0], conn_type, a[2], a[3]);
                  for (auto field : py::reinterpret_borrow<py::dict>(a[4])) {
                      const std::string name = py::str(field.first);
                      py::object value = plain_kept(field.second, name.c_str());
                      if (PyObject_SetAttr(a[0].ptr(), field.first.ptr(), value.ptr()) != 0)
                          throw py::error_already_set();
                  }
                  set_uuid(a[0], a[1]);
                  return py::none();
              });
    return cb.build();
}

}  // namespace

void add_conf_init(ClassBuilder& cb, const std::vector<Field>& fields, const std::string& conn_type) {
    std::vector<Param> params{"self"};
    for (const Field& f : fields)
        params.push_back(opt(f.name, f.init == Field::Init::False ? py::object(py::bool_(false)) : py::object(py::none())));
    params.push_back(kwonly("uuid", py::none()));
    params.push_back(kwonly("conn_type", py::none()));
    params.push_back(kwonly("bypass_validation", py::bool_(false)));
    size_t n = fields.size();
    cb.method("__init__", std::move(params), [fields, conn_type, n](const Args& a) {
        py::handle self = a[0];
        set_kind(self, conn_type, a[n + 2], a[n + 3]);
        // Every field is read before any is set: a refused one leaves no half-made configuration.
        std::vector<py::object> values;
        for (size_t i = 0; i < n; ++i) values.push_back(field_value(fields[i].name.c_str(), a[i + 1]));
        for (size_t i = 0; i < n; ++i) self.attr(fields[i].name.c_str()) = values[i];
        set_uuid(self, a[n + 1]);
        return py::none();
    });
}

void register_conn_class_factory(py::module_& m) {
    ClassBuilder cb(m, "ConnConfClassFactory");
    cb.staticmethod("get_conn_conf_class", {"conn_type"}, [](const Args& a) {
        py::object member = import_attr("quorvanecore.basetypes", "QVNConn")(a[0]);
        std::string conn_type = py::cast<std::string>(member.attr("_name_"));
        if (const char* cls = kind_class(conn_type)) return import_attr(kModule, cls);
        return plain_kind(conn_type);
    });
    cb.build();
}

}  // namespace wirebase
