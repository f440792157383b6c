// One node of an object-storage listing tree and the loading state of a
// folder's children. Nodes travel as dictionaries: the modification time as
// ISO text, children nested.
#include "qvkit/recordkit.hpp"
#include "wiredefs.hpp"

namespace wiredefs {
using namespace qvkit;

namespace {

const std::vector<Field>& meta_fields() {
    static const std::vector<Field> fields = {{"key"},      {"name"}, {"prefix"},       {"is_folder", Field::Init::False},
                                              {"level"},    {"size"}, {"last_modified"}};
    return fields;
}

py::object meta_to_dict(const Args& a) {
    py::handle self = a[0];
    py::dict out;
    for (const Field& f : meta_fields()) out[f.name.c_str()] = self.attr(f.name.c_str());
    py::object when = self.attr("last_modified");
    if (!when.is_none()) out["last_modified"] = when.attr("isoformat")();
    py::list children;
    for (py::handle child : self.attr("children")) children.append(child.attr("to_dict")());
    out["children"] = children;
    py::object loaded = self.attr("children_loaded");
    out["children_loaded"] = loaded.is_none() ? loaded : py::object(loaded.attr("value"));
    return std::move(out);
}

py::object meta_from_dict(const Args& a) {
    py::handle cls = a[0];
    py::dict d = record_mapping(a[1], "a storage listing node");
    py::dict kwargs;
    for (const Field& f : meta_fields())
        if (d.contains(f.name.c_str())) kwargs[f.name.c_str()] = d[f.name.c_str()];
    if (kwargs.contains("last_modified") && PyUnicode_Check(py::object(kwargs["last_modified"]).ptr()))
        kwargs["last_modified"] = import_attr("datetime", "datetime").attr("fromisoformat")(kwargs["last_modified"]);
    py::object node = steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
    if (d.contains("children") && !py::object(d["children"]).is_none()) {
        py::list children;
        for (py::handle child : d["children"]) children.append(cls.attr("from_dict")(child));
        node.attr("children") = children;
    }
    if (d.contains("children_loaded") && !py::object(d["children_loaded"]).is_none())
        node.attr("children_loaded") =
            import_attr("quorvanecore.wiredefs", "StorageMetaChildrenLoadStatus")(d["children_loaded"]);
    return node;
}

}  // namespace

void register_storage_meta(py::module_& m) {
    make_enum(m, "StorageMetaChildrenLoadStatus", py::tuple(), same_named({"NOT_LOADED", "LOADING", "LOADED"}));

    ClassBuilder meta(m, "ObjectStorageMeta");
    std::vector<Param> params{"self"};
    for (const Field& f : meta_fields())
        params.push_back(opt(f.name, f.init == Field::Init::False ? py::object(py::bool_(false)) : py::object(py::none())));
    // A folder's children start as an empty, unloaded list.
    meta.method("__init__", std::move(params), [](const Args& a) {
        py::handle self = a[0];
        const auto& fields = meta_fields();
        for (size_t i = 0; i < fields.size(); ++i) self.attr(fields[i].name.c_str()) = a[i + 1];
        self.attr("children") = py::list();
        self.attr("children_loaded") = import_attr("quorvanecore.wiredefs", "StorageMetaChildrenLoadStatus").attr("NOT_LOADED");
        return py::none();
    });
    meta.method("to_dict", {"self"}, meta_to_dict);
    meta.classmethod("from_dict", {"cls", "d"}, meta_from_dict);
    meta.build();
}

}  // namespace wiredefs
