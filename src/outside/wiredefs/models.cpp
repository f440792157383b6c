// Model configurations and the factory that reads them back from their
// dictionary or JSON text.
#include "qvkit/values.hpp"
#include "wiredefs.hpp"

namespace wiredefs {
using namespace qvkit;

namespace {

const std::vector<Field>& model_fields() {
    static const std::vector<Field> fields = {
        {"name"},   {"model_type"}, {"problem_type"}, {"features"}, {"label"},       {"model_dir"},
        {"state"},  {"errors"},     {"excel_errors"}, {"score"},    {"excel_score"},
    };
    return fields;
}

py::object create_or_get(const Args& a) {
    py::object cls = import_attr("quorvanecore.wiredefs", "ModelConfig");
    if (py::isinstance(a[0], cls)) return py::reinterpret_borrow<py::object>(a[0]);
    py::dict mapping = record_mapping(a[0], "a model configuration", "conf");
    return record_from_mapping(cls, mapping, model_fields(), {}, "ModelConfig");
}

}  // namespace

void register_models(py::module_& m) {
    ClassBuilder model(m, "ModelConfig");
    add_record_init(model, model_fields());
    model.build();

    // What a model search found: one dictionary per registered model version.
    ClassBuilder results(m, "ModelSearchResults");
    add_record_init(results, {{"models"}});
    results.build();

    ClassBuilder factory(m, "ModelConfFactory");
    factory.staticmethod("create_or_get", {"conf"}, create_or_get);
    factory.build();
}

}  // namespace wiredefs
