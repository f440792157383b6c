// Call-time module globals and text joined as Python strings.
#include "qvkit/pytext.hpp"

#include "qvkit/kit.hpp"

namespace qvkit {

py::object module_global(const char* module, const char* name) {
    return py::module_::import("sys").attr("modules")[py::str(module)].attr(name);
}

namespace {

template <typename Part>
py::object str_cat_of(std::initializer_list<Part> parts) {
    py::list items;
    for (const auto& part : parts) items.append(py::str(part));
    return steal(PyUnicode_Join(py::str("").ptr(), items.ptr()));
}

}  // namespace

py::object str_cat(std::initializer_list<py::handle> parts) { return str_cat_of(parts); }
py::object str_cat(std::initializer_list<py::object> parts) { return str_cat_of(parts); }

}  // namespace qvkit
