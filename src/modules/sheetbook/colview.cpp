// Grid view state of one column, and one column's statistics.
#include "sheetbook.hpp"

namespace sheetbook {
using namespace qvkit;

namespace {
// The order is tied to the constructor's: field i takes argument i + 1, as argument 0 is self. The
// same names serve as attribute names and as the fields create_from_dict asks for, so a new column
// property needs a matching place in both lists.
const char* const kViewFields[] = {"col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"};
}

void register_colview(py::module_& m) {
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");

    ClassBuilder view(m, "ColViewStat");
    view.doc("How the grid shows one column. view_index, width and select_order given as numbers must be\n"
             "whole and within 64 bits (else TypeError or OverflowError naming the argument); numpy\n"
             "values and text kinds are kept as the plain values they are.");
    view.method("__init__",
                {"self", opt("col_name", py::none(), str_t), opt("view_index", py::none(), int_t),
                 opt("is_hidden", py::bool_(false), bool_t), opt("is_selected", py::bool_(false), bool_t),
                 opt("width", py::int_(-1), int_t), opt("select_order", py::int_(-1), int_t), varargs("args"),
                 varkw("kwargs")},
                [](const Args& a) {
                    // Kept as the worksheet file writes them. Anything but a number is
                    // kept as given; a number must be a whole one that fits in 64 bits.
                    py::object kept[6];
                    // All six values are converted before the second loop assigns the first, so an
                    // argument that raises leaves the object without half of its fields changed.
                    for (size_t i = 0; i < 6; ++i) {
                        // Positions 1, 4 and 5 are view_index, width and select_order. For i = 4
                        // the value is a[5], the width, whose default of -1 is a number and goes
                        // through plain_count; the default None of view_index is not one and goes
                        // through plain_value.
                        const bool count = i == 1 || i == 4 || i == 5;
                        kept[i] = count && is_number(a[i + 1]) ? plain_count(a[i + 1], kViewFields[i])
                                                               : plain_value(a[i + 1], kViewFields[i]);
                    }
                    for (size_t i = 0; i < 6; ++i) a[0].attr(kViewFields[i]) = kept[i];
                    return py::none().cast<py::object>();
                })
        .staticmethod("create_from_dict", {req("col_view_stat_dict", builtin("dict"))}, [](const Args& a) {
            check_dict(a[0], "col_view_stat_dict");
            // Starts with the constructor's defaults, such as -1 for width, and then handles each
            // field in the order of kViewFields.
            py::object record = global("ColViewStat")();
            for (const char* field : kViewFields) deserialize(record, a[0], field);
            return record;
        });
    view.build();

    ClassBuilder stats(m, "ColStats");
    stats.method("__init__",
                 {"self", req("col_name", str_t), "stats", "hist_values", "hist_labels",
                  opt("is_boolean_field", py::bool_(false), bool_t)},
                 [](const Args& a) {
                     // Checked before the first assignment, so a wrong name raises while the
                     // object is still empty.
                     check_str(a[1], "col_name");
                     py::handle self = a[0];
                     self.attr("col_name") = a[1];
                     // The statistics and both histogram arguments are stored as received, without
                     // a check or a copy here, so the record shares them with whoever passed them
                     // in.
                     self.attr("stats") = a[2];
                     self.attr("hist_values") = a[3];
                     // Readers know the edges as bin_edges.
                     self.attr("bin_edges") = a[4];
                     self.attr("is_boolean_field") = a[5];
                     return py::none().cast<py::object>();
                 });
    stats.build();
}

}  // namespace sheetbook
