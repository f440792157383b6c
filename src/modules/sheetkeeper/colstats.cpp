// Column statistics: distinct values, their number, and descriptive
// statistics with a histogram.
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

py::object column(py::handle self, py::handle name) { return self.attr("sheetbook").attr("df")[name]; }

py::object col_stats(const Args& a) {
    py::handle self = a[0], name = a[1];
    return guarded(
        [&]() -> py::object {
            py::object values = column(self, name);
            bool is_bool = truthy(text(values.attr("dtype")).attr("startswith")("bool"));
            if (is_bool) {
                py::dict data;
                data[name] = values;
                py::object frame = global("pd").attr("DataFrame")(data);
                // Cast on a copy; values that cannot be cast stay as they are.
                try {
                    frame = frame.attr("astype")(builtin("int"));
                } catch (py::error_already_set& err) {
                    rethrow_unless_exception(err);
                }
                values = frame[name];
            }
            py::object stats = values.attr("describe")();
            py::object np = global("np");
            py::object arr = values.attr("values");
            arr = arr[np.attr("logical_not")(np.attr("isnan")(arr))];
            py::tuple hist = np.attr("histogram")(arr);
            return global("ColStats")(py::arg("col_name") = name, py::arg("stats") = stats,
                                 py::arg("hist_values") = hist[0], py::arg("hist_labels") = hist[1],
                                 py::arg("is_boolean_field") = is_bool);
        },
        [&](py::error_already_set&) -> py::object {
            log_exc(self, "debug", cat({py::str("Could not generate histogram for column "), name}));
            return py::none();
        });
}

}  // namespace

void add_colstats(ClassBuilder& cb) {
    py::object str_t = builtin("str"), int_t = builtin("int");
    cb.method(
          "get_unique_values", {"self", req("col_name", str_t).text(), req("rows_to_return", int_t).index().or_none()},
          [](const Args& a) {
              py::object unique = column(a[0], a[1]).attr("unique")();
              return py::object(unique[py::slice(py::none(), a[2], py::none())]);
          },
          global("pd").attr("Series"))
        .method(
            "get_unique_values_count", {"self", req("col_name", str_t).text()},
            [](const Args& a) { return py::object(builtin("int")(column(a[0], a[1]).attr("nunique")())); }, int_t)
        .method("get_col_stats", {"self", req("col_name", str_t)}, col_stats,
                import_attr("typing", "Optional")[global("ColStats")]);
}

}  // namespace sheetkeeper
