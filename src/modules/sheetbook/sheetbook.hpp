// Worksheet model: the worksheet, its sampling settings, activity log and
// column view state. Each record lives in a file of its own and registers
// itself from the module start-up.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace sheetbook {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.sheetbook");
inline constexpr const char* kBasetypes = "quorvanecore.basetypes";
inline constexpr const char* kSteps = "quorvanecore.steps";
inline constexpr const char* kWirebase = "quorvanecore.wirebase";
inline constexpr const char* kToolbelt = "quorvanecore.toolbelt";
inline constexpr const char* kTabshaper2 = "quorvanecore.tabshaper2";

void register_activity(py::module_& m);
void register_colview(py::module_& m);
void register_sampling(py::module_& m);
void register_worksheet(py::module_& m);

// QvnDeserializer.deserialize(instance, dict, field, ...): reads one field.
void deserialize(py::handle instance, py::handle dict, const char* field, py::handle child_class = py::none(),
                 bool is_list = false, py::handle enum_class = py::none(), bool is_date = false);

inline py::object none() { return py::none(); }

// A new empty data frame of the local engine.
py::object new_empty_frame();

}  // namespace sheetbook
