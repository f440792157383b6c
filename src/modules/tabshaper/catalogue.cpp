// The instance's formula catalogue (one record per catalogue row of the
// formula class, sorted by name) and the look-ups over that catalogue.
#include <set>

#include "formula.hpp"
#include "formula_scan.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object populate_arr_f(const Args& a) {
    py::object arr_f = a[0].attr("arr_f");
    arr_f.attr("clear")();
    py::object rows = global("TabshaperC2").attr("arr_fn");
    py::object item1 = import_attr("operator", "itemgetter")(1);
    py::object sorted_rows = py::module_::import("builtins").attr("sorted")(rows, py::arg("key") = item1);
    py::object record = global("QVNFunction");
    for (py::handle row : sorted_rows) arr_f.attr("append")(record(row));
    return py::none();
}

}  // namespace

py::object has_fast_f(const Args& a) {
    take_text(a, 0, "f_name");
    py::object name = py::str("qvn_") + py::str(a[0].attr("replace")(".", "_").attr("lower")()) + py::str("_fast");
    py::object listing = import_attr("builtins", "dir")(global("TabshaperC2"));
    int r = PySequence_Contains(listing.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return py::bool_(r != 0);
}

py::object find_f(const Args& a) {
    take_text(a, 0, "f_name");
    py::object record = global("QVNFunction");
    for (py::handle row : global("TabshaperC2").attr("arr_fn")) {
        py::object f = record(row);
        if (PyObject_RichCompareBool(f.attr("name").ptr(), a[0].ptr(), Py_EQ) == 1) return f;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::none();
}

// The calls are those the rewriting sees: at token boundaries, outside
// quoted text and column references. Each name is looked up once: a long
// formula repeats few names, and a look-up walks the catalogue.
py::object all_f_has_fast(const Args& a) {
    take_text(a, 0, "formula_str");
    py::object cls = executor();
    std::set<U32> seen;
    for (const CallName& c : call_names(to_u32(a[0]))) {
        if (!seen.insert(c.name).second) continue;
        py::object f = cls.attr("_find_f")(from_u32(c.name));
        if (!f.is_none() && !truthy(cls.attr("_has_fast_f")(f.attr("name")))) return py::bool_(false);
    }
    return py::bool_(true);
}

void add_catalogue_fill(ClassBuilder& cls, const Anns&) { cls.method("populate_arr_f", {"self"}, populate_arr_f); }

}  // namespace tabshaper
