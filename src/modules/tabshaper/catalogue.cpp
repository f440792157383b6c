// The instance's formula catalogue: one record per catalogue row of the
// formula class, sorted by name.
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object populate_arr_f(const Args& a) {
    py::object arr_f = a[0].attr("arr_f");
    arr_f.attr("clear")();
    py::object rows = mod_attr("TabshaperC2").attr("arr_fn");
    py::object item1 = import_attr("operator", "itemgetter")(1);
    py::object sorted_rows = py::module_::import("builtins").attr("sorted")(rows, py::arg("key") = item1);
    py::object record = mod_attr("QVNFunction");
    for (py::handle row : sorted_rows) arr_f.attr("append")(record(row));
    return py::none();
}

}  // namespace

void add_catalogue_fill(ClassBuilder& cls, const Anns&) { cls.method("populate_arr_f", {"self"}, populate_arr_f); }

}  // namespace tabshaper
