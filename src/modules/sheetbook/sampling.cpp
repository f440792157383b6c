// How many rows the desktop and the Cloud Worker hold, and which engine.
#include "sheetbook.hpp"

namespace sheetbook {
using namespace qvkit;

namespace {

// Compares a Python number of whatever kind with a C integer. The comparison reports failure as
// -1, which would read as true if it were turned into a bool directly, so it is rethrown as the
// pending Python error first. None, for example, has no order against an int and raises TypeError.
bool less(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Same handling of a failed comparison as in less.
bool greater(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The share kept within 1 to 100, as the plain number it is.
py::object clamp_percentage(py::handle p) {
    // A share of 0 becomes 1 and one of 250 becomes 100, while 20 passes both tests and is
    // returned as a plain value. Later steps can therefore count on a share that is not zero.
    if (less(p, 1)) return py::int_(1);
    if (greater(p, 100)) return py::int_(100);
    return plain_value(p, "percentage");
}

// An engine's value text given as a text subclass is kept as the text;
// members stay members, which the stored form writes as their text.
py::object plain_engine(py::handle engine) {
    if (py::isinstance(engine, import_attr(kBasetypes, "QVNEng"))) return py::reinterpret_borrow<py::object>(engine);
    return plain_value(engine, "engine");
}

// int(x): truncates toward zero, an integer stays as it is.
py::object int_part(py::handle x) { return steal(PyNumber_Long(x.ptr())); }

// Lets __eq__ treat "top" and "Top" as the same technique. Values that are not text, None among
// them, are returned unchanged and compared as they are.
py::object upper_if_text(py::handle v) {
    if (py::isinstance<py::str>(v)) return v.attr("upper")();
    return py::reinterpret_borrow<py::object>(v);
}

py::object math_util(const char* fn) { return import_attr(kToolbelt, "MathUtil").attr(fn); }

// Pairs a member name of QVNEng with the configuration class that create_eng_conf builds for it.
// An engine without a row here ends up with AutoEngConf.
const char* const kEngConfs[][2] = {{"AUTO", "AutoEngConf"},   {"PANDAS", "PandasEngConf"},
                                    {"DASK", "DaskEngConf"},   {"RAPIDS", "RapidsEngConf"},
                                    {"RAPIDS_DASK", "RapidsDaskEngConf"}, {"SPARK", "SparkEngConf"}};

}  // namespace

void register_sampling(py::module_& m) {
    // Read while registering, because the constructor's signature needs the AUTO member as a
    // default.
    py::object qvn_eng = import_attr(kBasetypes, "QVNEng");
    py::object int_t = builtin("int"), str_t = builtin("str"), bool_t = builtin("bool");

    ClassBuilder cb(m, "SamplingSettings");
    cb.doc("How many rows the desktop and the Cloud Worker sample, and the engine.\n"
           "Counts (total_rows, sample sizes, total_size_in_bytes) take any whole number (int, numpy's,\n"
           "Decimal, Fraction, ...) within 64 bits and keep it as the plain int or float it is; another\n"
           "kind raises TypeError, one past 64 bits OverflowError, each naming the argument.");
    // The arguments are stored first and then _initialize derives the sizes and the share from
    // total_rows. Both of its branches set the technique to "Top", so a value that must outlast
    // construction has to be assigned afterwards, as create_from_dict does.
    cb.method("__init__",
              {"self", opt("total_rows", py::none(), int_t).count(), opt("sample_size_app", py::none(), int_t).count(),
               opt("sample_size_node", py::none(), int_t).count(),
               opt("total_size_in_bytes", py::none(), int_t).count(),
               opt("sampling_technique", py::str("Top"), str_t), opt("engine", qvn_eng.attr("AUTO"), qvn_eng),
               opt("run_steps_only_on_cloud", py::bool_(false), bool_t), varargs("args"), varkw("kwargs")},
              [](const Args& a) {
                  // Runs before the first field is set and may replace argument 5, so a[5] must
                  // not be read earlier.
                  take_text(a, 5, "sampling_technique");
                  py::handle self = a[0];
                  self.attr("sampling_technique") = a[5];
                  self.attr("engine") = plain_engine(a[6]);
                  self.attr("total_rows") = a[1];
                  self.attr("total_size_in_bytes") = a[4];
                  self.attr("sample_size_app") = a[2];
                  self.attr("sample_size_node") = a[3];
                  // Holds its key's place in the stored form; _initialize sets it.
                  self.attr("sample_size_app_percentage") = py::int_(100);
                  self.attr("run_steps_only_on_cloud") = plain_value(a[7], "run_steps_only_on_cloud");
                  // Has to come last: the sizing methods it reaches read total_rows, both sample
                  // sizes and the share, and all of these must exist by then.
                  self.attr("_initialize")();
                  return none();
              })
        .method("_initialize", {"self"},
                [](const Args& a) {
                    py::object total = a[0].attr("total_rows");
                    py::object threshold =
                        import_attr(kBasetypes, "CoreDef").attr("SAMPLING_SIZE_DEFAULT_ALL_THRESHOLD");
                    // An unknown total counts as small enough to take all rows. A failed
                    // comparison gives -1, which is true in the conditional below, so it must be
                    // caught before a branch is chosen.
                    int le = total.is_none() ? 1 : PyObject_RichCompareBool(total.ptr(), threshold.ptr(), Py_LE);
                    if (le < 0) throw py::error_already_set();
                    a[0].attr(le ? "_initialize_for_all" : "_initialize_for_top")();
                    return none();
                })
        .method("_initialize_for_all", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    self.attr("sampling_technique") = py::str("Top");
                    // With the share at 100 before the size is set, the worker size follows the
                    // application size. Rounding is switched off so that the sample is the exact
                    // total: 1234 rows stay 1234. A total of None leaves both sizes None and the
                    // share at 100.
                    self.attr("_set_percentage")(100);
                    self.attr("change_with_sample_size_app")(self.attr("total_rows"), py::arg("round_rows") = false);
                    return none();
                })
        .method("_initialize_for_top", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    self.attr("sampling_technique") = py::str("Top");
                    // The share comes from the size table and change_with_percentage turns it into
                    // row counts. For a total of 200000 the table gives 5.
                    py::object share = self.attr("_calculate_initial_row_count_percentage")(self.attr("total_rows"));
                    self.attr("change_with_percentage")(share);
                    return none();
                })
        .staticmethod("create_default_instance", {}, [](const Args&) { return global("SamplingSettings")(); })
        .staticmethod("create_empty", {},
                      [](const Args&) {
                          // With no total, _initialize takes the branch for all rows, so both
                          // sizes stay None and the share is 100.
                          return global("SamplingSettings")(py::arg("total_rows") = py::none(),
                                                         py::arg("sample_size_app") = py::none(),
                                                         py::arg("sample_size_node") = py::none(),
                                                         py::arg("total_size_in_bytes") = py::none());
                      })
        .staticmethod("create_from_dict", {req("sampling_settings_dict", builtin("dict"))},
                      [](const Args& a) {
                          check_dict(a[0], "sampling_settings_dict");
                          // The stored fields are applied to finished settings and _initialize is
                          // not run again, so the sizes are not derived anew from the stored
                          // total.
                          py::object s = global("SamplingSettings")();
                          for (const char* field :
                               {"total_rows", "sample_size_app", "sample_size_node", "total_size_in_bytes",
                                "sampling_technique"})
                              deserialize(s, a[0], field);
                          deserialize(s, a[0], "engine", py::none(), false, import_attr(kBasetypes, "QVNEng"));
                          deserialize(s, a[0], "run_steps_only_on_cloud");
                          // The stored share describes the stored sizes: keep it (within 1-100)
                          // rather than the 100 of fresh settings, or the worker size would follow
                          // the application size on the next change.
                          if (!a[0].is_none()) {
                              // A dict without this key yields None, which leaves the share at the
                              // 100 set by construction.
                              py::object stored = py::reinterpret_borrow<py::dict>(a[0]).attr("get")(
                                  "sample_size_app_percentage");
                              // Python's bool is a kind of int, so it is ruled out by itself;
                              // otherwise True could pass as a share of 1. An accepted number is
                              // still clamped by _set_percentage.
                              if (!PyBool_Check(stored.ptr()) && is_number(stored) && py_equal(stored, stored))
                                  s.attr("_set_percentage")(stored);
                          }
                          return s;
                      })
        .staticmethod("_round_number", {"number"},
                      [](const Args& a) {
                          return py::object(
                              import_attr(kToolbelt, "NumberUtil").attr("round_number_to_readable_number")(a[0]));
                      })
        .staticmethod(
            "_calculate_initial_row_count_percentage", {req("estimated_total_rows", int_t)},
            [](const Args& a) {
                // Each pair holds an exclusive upper bound and its share, and the first bound
                // above the total wins, so the rows must stay in ascending order. A total of 30000
                // is not below 25000 but is below 50000, giving 20; exactly 10000 already gives
                // 50.
                static const long bounds[][2] = {{10000, 100}, {25000, 50}, {50000, 20}, {100000, 10},
                                                 {250000, 5},  {500000, 2}};
                for (const auto& b : bounds)
                    if (less(a[0], b[0])) return py::object(py::int_(b[1]));
                // Reached from 500000 rows upwards.
                return py::object(py::int_(1));
            },
            int_t)
        .method("change_with_sampling_technique", {"self", req("sampling_technique", str_t)},
                [](const Args& a) {
                    take_text(a, 1, "sampling_technique");
                    a[0].attr("sampling_technique") = a[1];
                    // Only the exact text "All" triggers a resize. _initialize_for_all then sets
                    // both sizes to the total and writes "Top" over the technique just stored.
                    // Other techniques change the field and leave the sizes alone.
                    if (py::isinstance<py::str>(a[1]) && py_equal(a[1], py::str("All"))) a[0].attr("_initialize_for_all")();
                    return none();
                })
        .method("change_with_percentage", {"self", req("percentage", int_t).integer()},
                [](const Args& a) {
                    py::handle self = a[0];
                    // Everything that can fail runs before the first field changes.
                    // The size follows the share that is stored, so it stays within total_rows.
                    py::object share = clamp_percentage(a[1]);
                    py::object rows =
                        int_part(math_util("calculate_with_percentage")(self.attr("total_rows"), share));
                    py::object rounded = self.attr("_round_number")(rows);
                    // Clamps the same argument again, so the stored share equals the one used for
                    // the rows. It must precede the size setter, whose follow test reads the
                    // share: moving to 100 makes the worker size follow, while moving from 100 to
                    // 20 makes it follow only if both sizes were equal.
                    self.attr("_set_percentage")(a[1]);
                    self.attr("_set_sample_size_app_and_node")(rounded, py::arg("round_rows") = true);
                    return none();
                })
        .method("change_with_sample_size_app", {"self", req("sample_size_app", int_t).count().or_none(), opt("round_rows", py::bool_(true), bool_t)},
                [](const Args& a) {
                    py::handle self = a[0];
                    py::object size = py::reinterpret_borrow<py::object>(a[1]);
                    bool round_rows = truthy(a[2]);
                    if (round_rows) size = self.attr("_round_number")(size);
                    self.attr("_set_sample_size_app_and_node")(size, py::arg("round_rows") = a[2]);
                    // Must come after the size is stored, since _calculate_percentage reads
                    // sample_size_app. It also means that the follow test in the setter saw the
                    // old share: starting from 100, a smaller application size takes the worker
                    // size along before the share drops.
                    self.attr("_set_percentage")(self.attr("_calculate_percentage")());
                    return none();
                })
        .method("change_with_sample_size_node", {"self", req("sample_size_node", int_t).count().or_none(), opt("round_rows", py::bool_(true), bool_t)},
                [](const Args& a) {
                    py::object size = py::reinterpret_borrow<py::object>(a[1]);
                    if (truthy(a[2])) size = a[0].attr("_round_number")(size);
                    // Sets the worker size alone. The share describes the application size and
                    // stays as it is. Once the two sizes differ, a later application change leaves
                    // this one in place unless the share is 100.
                    a[0].attr("sample_size_node") = size;
                    return none();
                })
        .method("_set_sample_size_app_and_node",
                {"self", req("sample_size", int_t).count().or_none(), opt("round_rows", py::bool_(true), bool_t)},
                [](const Args& a) {
                    py::handle self = a[0];
                    py::object size = py::reinterpret_borrow<py::object>(a[1]);
                    if (truthy(a[2])) size = self.attr("_round_number")(size);
                    // Both tests read the fields before anything here changes them.
                    bool follow = py_equal(self.attr("sample_size_app"), self.attr("sample_size_node")) ||
                                  py_equal(self.attr("sample_size_app_percentage"), py::int_(100));
                    // With application 1000, worker 1000 and share 10, a new size goes to both.
                    // With worker 5000 and share 10 only the application size changes, and with
                    // share 100 the worker's 5000 is replaced too.
                    if (follow) self.attr("sample_size_node") = size;
                    self.attr("sample_size_app") = size;
                    return none();
                })
        .method(
            "_calculate_percentage", {"self"},
            [](const Args& a) {
                py::object total = a[0].attr("total_rows");
                py::object app = a[0].attr("sample_size_app");
                // Without a total or a sample size there is nothing to relate, and a total of zero
                // cannot be divided by, so these cases count as the full 100.
                if (total.is_none() || app.is_none() || py_equal(total, py::int_(0))) return py::object(py::int_(100));
                // The fraction is cut off, not rounded: 12.9 becomes 12. A result of 0.4 becomes
                // 0, which _set_percentage then raises to 1.
                return int_part(math_util("to_percentage")(app, total));
            },
            int_t)
        .method("_set_percentage", {"self", req("percentage", int_t)},
                [](const Args& a) {
                    // Apart from the fixed 100 in __init__, this class writes the share only here,
                    // which keeps it from 1 to 100. New code should set it through this method
                    // too.
                    a[0].attr("sample_size_app_percentage") = clamp_percentage(a[1]);
                    return none();
                })
        .method("create_eng_conf", {"self"},
                [](const Args& a) {
                    // The engine can be a member or plain text, so the rows are compared by
                    // equality instead of identity. If no row matches, the automatic configuration
                    // is the fallback.
                    py::object engine = a[0].attr("engine");
                    py::object members = import_attr(kBasetypes, "QVNEng");
                    for (const auto& row : kEngConfs)
                        if (py_equal(engine, members.attr(row[0]))) return py::object(import_attr(kWirebase, row[1])());
                    return py::object(import_attr(kWirebase, "AutoEngConf")());
                })
        .method(
            "__eq__", {"self", "o"},
            [](const Args& a) {
                // Another type is answered with False at once, before attributes it may not have
                // are read.
                if (!py::isinstance(a[1], global("SamplingSettings"))) return py::object(py::bool_(false));
                py::handle x = a[0], y = a[1];
                // All five are compared, in this order, before the answer.
                bool same_technique =
                    py_equal(upper_if_text(x.attr("sampling_technique")), upper_if_text(y.attr("sampling_technique")));
                bool same_app = py_equal(x.attr("sample_size_app"), y.attr("sample_size_app"));
                bool same_node = py_equal(x.attr("sample_size_node"), y.attr("sample_size_node"));
                bool same_engine = py_equal(x.attr("engine"), y.attr("engine"));
                bool same_flag = py_equal(x.attr("run_steps_only_on_cloud"), y.attr("run_steps_only_on_cloud"));
                // total_rows, total_size_in_bytes and the share take no part, so settings for
                // tables of different length are equal when their technique, sizes, engine and
                // cloud flag agree.
                return py::object(py::bool_(same_technique && same_app && same_node && same_engine && same_flag));
            },
            bool_t);
    cb.build();
}

}  // namespace sheetbook
