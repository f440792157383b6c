// Column view state and the step list: rebuilding, refreshing and
// renumbering the view entries; resetting, replacing and converting steps
// and frames under the worksheet's busy flag.
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// Rebuilds and renumbers the per-column view entries of a worksheet's sheetbook, and swaps its
// frame and step list. The shared state sits on the Python sheetbook object: df,
// col_view_stat_list, step_list and busy. Functions reach one another by Python method name:
// refreshing ends in reorder_col_view_index, resetting steps in reset_col_view_stat_list. View
// entries are built from df's columns, so the frame has to be in place first. Loading or updating
// a frame and updating steps go through while_busy; the view functions and reset_steps leave that
// flag alone.
constexpr long kMaxPasses = 10000;

// PyObject_RichCompareBool gives -1 when the comparison itself raises; the pending Python error
// has to be thrown before any other Python call.
bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object new_view(py::handle name, Py_ssize_t index) {
    return global("ColViewStat")(py::arg("col_name") = name, py::arg("view_index") = py::int_(index));
}

// Empties and refills the same list object, so its other holders see the new entries. Each column
// gets its frame position as view_index, which discards any earlier display order. Unlike
// refresh_views, this needs a sheetbook with a frame.
py::object reset_views(const Args& a) {
    py::handle self = a[0];
    if (truthy(self.attr("running_on_node"))) return py::none();
    py::object sheetbook = self.attr("sheetbook");
    py::object views = sheetbook.attr("col_view_stat_list");
    views.attr("clear")();
    Py_ssize_t i = 0;
    for (py::handle col : sheetbook.attr("df").attr("columns")) views.attr("append")(new_view(col, i++));
    return py::none();
}

// Matches old entries to columns by name: a known column keeps its entry and view_index, a new one
// gets its column position, and entries of vanished columns drop out. With a:0, b:1, c:2 and
// columns a, c, d the fresh list holds 0, 2, 2, which reordering turns into 0, 1, 2.
py::object refresh_views(const Args& a) {
    py::handle self = a[0];
    if (truthy(self.attr("running_on_node"))) return py::none();
    py::object sheetbook = self.attr("sheetbook");
    if (sheetbook.is_none() || sheetbook.attr("df").is_none()) return py::none();
    py::object old_views = sheetbook.attr("col_view_stat_list");
    py::list fresh;
    Py_ssize_t i = 0;
    for (py::handle col : sheetbook.attr("df").attr("columns")) {
        py::object chosen;
        for (py::handle v : old_views)
            if (py_equal(v.attr("col_name"), col)) {
                chosen = py::reinterpret_borrow<py::object>(v);
                break;
            }
        fresh.append(chosen ? chosen : new_view(col, i));
        ++i;
    }
    // Stored before the call, because reorder reads the list from the sheetbook.
    sheetbook.attr("col_view_stat_list") = fresh;
    self.attr("reorder_col_view_index")();
    return py::none();
}

// Closes gaps and splits repeats in the display positions, one target value
// at a time, keeping the relative order of distinct values.
py::object reorder(const Args& a) {
    py::handle self = a[0];
    py::object views = self.attr("sheetbook").attr("col_view_stat_list");
    Py_ssize_t n = py::len(views);
    // Targets rise, so repeats pushed to target + 1 are settled in the next round: in 0, 0, 1 the
    // second entry becomes 1, then the third becomes 2.
    for (Py_ssize_t target = 0; target < n; ++target) {
        py::int_ i(target);
        for (long passes = 1;; ++passes) {
            // Separate entries with plain integers need at most two passes per target, one to
            // change and one to confirm. If one entry object fills two slots, changing one changes
            // both and the passes would alternate without end; the cap then ends the whole
            // renumbering, keeping the changes made so far.
            if (passes > kMaxPasses) {
                logger(self).attr("debug")("Could not exit loop..");
                return py::none();
            }
            Py_ssize_t len = py::len(views);
            bool present = false, repeated = false;
            py::object next_value;
            Py_ssize_t next_pos = -1;
            for (Py_ssize_t pos = 0; pos < len; ++pos) {
                py::object v = views[py::int_(pos)].attr("view_index");
                if (py_equal(v, i)) {
                    if (present) repeated = true;
                    present = true;
                }
                // Tracks the smallest value above the target, and the earliest slot among equals.
                // next_value is null until next_pos is set, hence the order of the tests.
                if (less(i, v) && (next_pos < 0 || less(v, next_value))) {
                    next_value = v;
                    next_pos = pos;
                }
            }
            if (!present) {
                // A gap is filled by pulling down the next larger entry: 0, 2, 5 becomes 0, 1, 5
                // and then 0, 1, 2.
                Py_ssize_t pos = next_pos >= 0 ? next_pos : len - 1;
                views[py::int_(pos)].attr("view_index") = i;
                continue;
            }
            if (!repeated) break;
            bool first = true;
            for (py::handle e : views) {
                if (!py_equal(e.attr("view_index"), i)) continue;
                if (first)
                    first = false;
                else
                    e.attr("view_index") = py::int_(target + 1);
            }
        }
    }
    return py::none();
}

py::object reset_steps(const Args& a) {
    py::handle self = a[0];
    py::object sheetbook = self.attr("sheetbook");
    // Drops this reference to the old frame before copying, so both need not be in memory at once.
    // The copy keeps changes to df out of original_df.
    sheetbook.attr("df") = py::none();
    sheetbook.attr("df") = sheetbook.attr("original_df").attr("copy")();
    py::list kept;
    py::object is_load = global("StepType").attr("is_load_step");
    for (py::handle s : sheetbook.attr("step_list"))
        if (truthy(is_load(s.attr("step_type")))) kept.append(s);
    sheetbook.attr("step_list") = kept;
    self.attr("reset_col_view_stat_list")();
    return py::none();
}

// Marks the worksheet busy around `change`; only the call that found the
// flag clear clears it again, also when the change fails.
void while_busy(py::handle self, const std::function<void(py::handle)>& change) {
    // Fetched once, so the flag is cleared on the object that was marked even if the change puts
    // another sheetbook on self. In a nested call earlier is true, and the clearing is left to the
    // outer call.
    py::object sheetbook = self.attr("sheetbook");
    bool earlier = truthy(sheetbook.attr("busy"));
    sheetbook.attr("busy") = true;
    try {
        change(sheetbook);
    } catch (...) {
        if (!earlier) sheetbook.attr("busy") = false;
        throw;
    }
    if (!earlier) sheetbook.attr("busy") = false;
}

}  // namespace

void add_viewstate(ClassBuilder& cb) {
    py::object list_t = import_attr("typing", "List"), optional = import_attr("typing", "Optional");
    py::object step_t = global("Step"), dict_t = builtin("dict");
    cb.method("reset_col_view_stat_list", {"self"}, reset_views)
        .method("refresh_col_view_stat", {"self"}, refresh_views)
        .method("reorder_col_view_index", {"self"}, reorder)
        .method("reset_steps", {"self"}, reset_steps)
        .method("load_df", {"self", "df", opt("load_step", py::none(), optional[step_t])},
                [](const Args& a) {
                    py::object df = py::reinterpret_borrow<py::object>(a[1]), step = py::reinterpret_borrow<py::object>(a[2]);
                    while_busy(a[0], [&](py::handle ws) {
                        ws.attr("load_df")(py::arg("df") = df, py::arg("load_step") = step);
                    });
                    return py::object(py::none());
                })
        .method("update_df", {"self", req("df", global("pd").attr("DataFrame"))},
                [](const Args& a) {
                    py_assert(!a[1].is_none(), "Dataframe to update = None");
                    py::object df = py::reinterpret_borrow<py::object>(a[1]);
                    while_busy(a[0], [&](py::handle ws) { ws.attr("df") = df; });
                    return py::object(py::none());
                })
        .method("update_steps", {"self", req("new_step_list", list_t[step_t]).list()},
                [](const Args& a) {
                    // Every item is checked before the list is replaced: a step dictionary
                    // (get_steps_dict's form) kept as a step would break every later save
                    // and reset; get_steps_from_dict turns such dictionaries into steps.
                    // Their parameters are made the plain values they mean, as run_step
                    // makes them (the steps a Cloud Worker reports come this way too):
                    // every step is read before any changes.
                    py::list copy;
                    py::object step_cls = global("Step");
                    std::vector<PlainParams> plain;
                    Py_ssize_t i = 0;
                    for (py::handle s : a[1]) {
                        if (!py::isinstance(s, step_cls))
                            refuse_item_kind(s, "new_step_list", i, "Step",
                                             "get_steps_from_dict turns step dicts into steps");
                        copy.append(s);
                        ++i;
                        // i is already raised here, so the second step is reported as 2, while
                        // refuse_item_kind above counts from 0 and would call it 1.
                        plain.push_back(plain_params(s, "update the steps", i));
                    }
                    for (size_t k = 0; k < plain.size(); ++k) put_plain_params(copy[k], plain[k]);
                    while_busy(a[0], [&](py::handle ws) { ws.attr("step_list") = copy; });
                    return py::object(py::none());
                })
        .method(
            "get_steps_dict", {"self"},
            [](const Args& a) {
                py::list out;
                // Gives out each step's own __dict__ uncopied, so writing to a returned dictionary
                // changes the step.
                for (py::handle s : a[0].attr("sheetbook").attr("step_list")) out.append(s.attr("__dict__"));
                return py::object(std::move(out));
            },
            list_t[dict_t])
        .method(
            "get_steps_from_dict", {"self", req("step_dict_list", list_t[dict_t]).list().or_none()},
            [](const Args& a) {
                py::list out;
                if (a[1].is_none()) return py::object(std::move(out));
                for (py::handle d : a[1]) {
                    // Each dictionary is guarded separately: one that raises a Python error is
                    // logged and left out. Three dictionaries with a bad second one give two
                    // steps, so positions may differ from the input.
                    guarded(
                        [&]() -> py::object {
                            out.append(global("Step").attr("create_from_dict")(d));
                            return py::none();
                        },
                        [&](py::error_already_set&) -> py::object {
                            log_exc(a[0], "error", py::str("Could not load step from dict"));
                            return py::none();
                        });
                }
                return py::object(std::move(out));
            },
            list_t[step_t]);
}

}  // namespace sheetkeeper
