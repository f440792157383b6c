// Engine configurations: which data-frame engine a Cloud Worker loads with.
#include "wirebase.hpp"

namespace wirebase {
using namespace qvkit;

namespace {

struct EngKind {
    const char* cls;
    const char* eng_type;  // QVNEng member
};

const EngKind kEngKinds[] = {
    {"AutoEngConf", "AUTO"},   {"PandasEngConf", "PANDAS"},          {"DaskEngConf", "DASK"},
    {"RapidsEngConf", "RAPIDS"}, {"RapidsDaskEngConf", "RAPIDS_DASK"}, {"SparkEngConf", "SPARK"},
};

}  // namespace

void register_engines(py::module_& m) {
    ClassBuilder base(m, "EngConf");
    base.method("__init__", {"self", opt("eng_type", py::none())}, [](const Args& a) {
        a[0].attr("eng_type") = a[1];
        return py::none();
    });
    py::object base_cls = base.build();

    for (const EngKind& k : kEngKinds) {
        ClassBuilder cb(m, k.cls, py::make_tuple(base_cls));
        std::string eng_type = k.eng_type;
        cb.method("__init__", {"self"}, [eng_type](const Args& a) {
            // The engine travels as its QVNEng member, written out as its value text.
            py::object member = import_attr("quorvanecore.basetypes", "QVNEng").attr(eng_type.c_str());
            import_attr("quorvanecore.wirebase", "EngConf").attr("__init__")(a[0], member);
            return py::none();
        });
        cb.build();
    }

    // An engine configuration from its engine (a QVNEng member or its value
    // text); a name that is no engine fails as QVNEng(name) does.
    ClassBuilder factory(m, "EngConfFactory");
    factory.staticmethod("create", {"eng_type"}, [](const Args& a) {
        py::object member = import_attr("quorvanecore.basetypes", "QVNEng")(a[0]);
        std::string value = py::cast<std::string>(member.attr("value"));
        for (const EngKind& k : kEngKinds)
            if (value == k.eng_type) return import_attr("quorvanecore.wirebase", k.cls)();
        return import_attr("quorvanecore.wirebase", "EngConf")(member);
    });
    factory.build();
}

}  // namespace wirebase
