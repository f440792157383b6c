// Engine configurations: which data-frame engine a Cloud Worker loads with.
#include "wirebase.hpp"

namespace wirebase {
using namespace qvkit;

namespace {

struct EngKind {
    const char* cls;
    const char* eng_type;  // QVNEng member
    const char* doc;
};

// eng_type has two uses: __init__ looks it up as an attribute name on QVNEng, and create compares
// it with a member's value. A row is found by create only if that member's name and value are the
// same text.
const EngKind kEngKinds[] = {
    {"AutoEngConf", "AUTO", "The Cloud Worker picks the engine; made without arguments. eng_type: QVNEng.AUTO."},
    {"PandasEngConf", "PANDAS", "Load with pandas; made without arguments. eng_type: QVNEng.PANDAS."},
    {"DaskEngConf", "DASK", "Load with Dask; made without arguments. eng_type: QVNEng.DASK."},
    {"RapidsEngConf", "RAPIDS", "Load with cuDF; made without arguments. eng_type: QVNEng.RAPIDS."},
    {"RapidsDaskEngConf", "RAPIDS_DASK",
     "Load with Dask-cuDF; made without arguments. eng_type: QVNEng.RAPIDS_DASK."},
    {"SparkEngConf", "SPARK",
     "Load with the pandas API on Spark; made without arguments. eng_type: QVNEng.SPARK."},
};

}  // namespace

void register_engines(py::module_& m) {
    ClassBuilder base(m, "EngConf");
    base.doc("The data-frame engine a Cloud Worker loads data with: EngConf(eng_type=None). Field: eng_type, a\n"
             "QVNEng member (AUTO, PANDAS, DASK, RAPIDS, RAPIDS_DASK, SPARK) or None. One subclass per engine\n"
             "(AutoEngConf, PandasEngConf, ...) sets it; EngConfFactory.create(eng_type) makes the matching one.");
    // The argument is stored as given, with no check that it is a QVNEng member. Left out, it is
    // None.
    base.method("__init__", {"self", opt("eng_type", py::none())}, [](const Args& a) {
        a[0].attr("eng_type") = a[1];
        return py::none();
    });
    py::object base_cls = base.build();

    for (const EngKind& k : kEngKinds) {
        ClassBuilder cb(m, k.cls, py::make_tuple(base_cls));
        cb.doc(k.doc);
        std::string eng_type = k.eng_type;
        // Takes no engine argument, unlike the base initialiser. QVNEng and EngConf are looked up
        // when an instance is made, not while this module is being registered.
        cb.method("__init__", {"self"}, [eng_type](const Args& a) {
            // The engine travels as its QVNEng member, written out as its value text.
            py::object member = import_attr("quorvanecore.basetypes", "QVNEng").attr(eng_type.c_str());
            // Called on the class, so the instance is passed explicitly as the first argument.
            // Going through the base keeps the storing of eng_type in one place.
            import_attr("quorvanecore.wirebase", "EngConf").attr("__init__")(a[0], member);
            return py::none();
        });
        cb.build();
    }

    // An engine configuration from its engine (a QVNEng member or its value
    // text); a name that is no engine fails as QVNEng(name) does.
    ClassBuilder factory(m, "EngConfFactory");
    factory.doc("create(eng_type): the engine configuration of a QVNEng member or its value text; another name\n"
                "raises ValueError as QVNEng(name) does.");
    factory.staticmethod("create", {"eng_type"}, [](const Args& a) {
        // Calling the enumeration accepts a member or its value and raises ValueError for anything
        // else, so the loop below sees only real members. For "DASK" the member's value is "DASK",
        // and the result is a DaskEngConf.
        py::object member = import_attr("quorvanecore.basetypes", "QVNEng")(a[0]);
        std::string value = py::cast<std::string>(member.attr("value"));
        for (const EngKind& k : kEngKinds)
            if (value == k.eng_type) return import_attr("quorvanecore.wirebase", k.cls)();
        // Reached by a member that has no row in the table: it still gets a configuration, of the
        // plain base class.
        return import_attr("quorvanecore.wirebase", "EngConf")(member);
    });
    factory.build();
}

}  // namespace wirebase
