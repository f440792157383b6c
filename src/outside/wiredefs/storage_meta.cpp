// One node of an object-storage listing tree and the loading state of a
// folder's children. Nodes travel as dictionaries: the modification time as
// ISO text, children nested.
#include "qvkit/values.hpp"
#include "wiredefs.hpp"

namespace wiredefs {
using namespace qvkit;

namespace {

const std::vector<Field>& meta_fields() {
    static const std::vector<Field> fields = {{"key"},      {"name"}, {"prefix"},       {"is_folder", Field::Init::False},
                                              {"level"},    {"size"}, {"last_modified"}};
    return fields;
}

// The class's own method `name` as stored in its namespace (the function,
// or the classmethod's function), to tell our walk from a subclass's own.
py::object own_method(const char* name) {
    py::object raw = import_attr("quorvanecore.wiredefs", "ObjectStorageMeta").attr("__dict__")[name];
    return py::hasattr(raw, "__func__") ? py::object(raw.attr("__func__")) : raw;
}

// A node's fields only; its children are filled in by the walk.
py::dict node_dict(py::handle self) {
    py::dict out;
    for (const Field& f : meta_fields()) out[f.name.c_str()] = self.attr(f.name.c_str());
    py::object when = self.attr("last_modified");
    if (!when.is_none()) out["last_modified"] = when.attr("isoformat")();
    return out;
}

void put_loaded(py::handle self, py::dict& out) {
    py::object loaded = self.attr("children_loaded");
    out["children_loaded"] = loaded.is_none() ? loaded : py::object(loaded.attr("value"));
}

// Trees walk with work lists, not native recursion: a listing as deep as a
// worker sends fits any thread's stack. A child whose class writes or reads
// itself in its own way is asked through its own method.
py::object meta_to_dict(const Args& a) {
    py::object own = own_method("to_dict");
    struct Todo {
        py::object node;
        py::dict out;
        size_t depth;
    };
    py::dict top = node_dict(a[0]);
    std::vector<Todo> todo{{py::reinterpret_borrow<py::object>(a[0]), top, 0}};
    while (!todo.empty()) {
        Todo t = std::move(todo.back());
        todo.pop_back();
        py::list children;
        for (py::handle child : t.node.attr("children")) {
            if (!qvkit::builtin("getattr")(py::type::handle_of(child), "to_dict", py::none()).is(own)) {
                children.append(child.attr("to_dict")());
                continue;
            }
            if (t.depth + 1 > kMaxRecordDepth) raise_too_deep();
            py::dict out = node_dict(child);
            children.append(out);
            todo.push_back({py::reinterpret_borrow<py::object>(child), out, t.depth + 1});
        }
        t.out["children"] = children;
        put_loaded(t.node, t.out);
    }
    return std::move(top);
}

// One node from its dictionary; its children are left to the walk.
py::object node_from(py::handle cls, py::handle value, py::dict& d) {
    d = record_mapping(value, "a storage listing node", "d");
    py::dict kwargs;
    for (const Field& f : meta_fields())
        if (d.contains(f.name.c_str())) kwargs[f.name.c_str()] = d[f.name.c_str()];
    if (kwargs.contains("last_modified") && PyUnicode_Check(py::object(kwargs["last_modified"]).ptr()))
        kwargs["last_modified"] = import_attr("datetime", "datetime").attr("fromisoformat")(kwargs["last_modified"]);
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object meta_from_dict(const Args& a) {
    py::handle cls = a[0];
    py::object read_child = cls.attr("from_dict");
    const bool own = PyMethod_Check(read_child.ptr()) &&
                     own_method("from_dict").is(py::handle(PyMethod_GET_FUNCTION(read_child.ptr())));
    struct Todo {
        py::object node;
        py::dict d;
        size_t depth;
    };
    py::dict d;
    py::object top = node_from(cls, a[1], d);
    std::vector<Todo> todo{{top, d, 0}};
    while (!todo.empty()) {
        Todo t = std::move(todo.back());
        todo.pop_back();
        if (t.d.contains("children") && !py::object(t.d["children"]).is_none()) {
            py::list children;
            for (py::handle child : t.d["children"]) {
                if (!own) {
                    children.append(read_child(child));
                    continue;
                }
                if (t.depth + 1 > kMaxRecordDepth) raise_too_deep();
                py::dict cd;
                py::object node = node_from(cls, child, cd);
                children.append(node);
                todo.push_back({node, cd, t.depth + 1});
            }
            t.node.attr("children") = children;
        }
        if (t.d.contains("children_loaded") && !py::object(t.d["children_loaded"]).is_none())
            t.node.attr("children_loaded") =
                import_attr("quorvanecore.wiredefs", "StorageMetaChildrenLoadStatus")(t.d["children_loaded"]);
    }
    return top;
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
