// Running steps: locally through the step executor, or on the worksheet's
// own worker process.
#include "qvkit/values.hpp"
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// Why `params` holds no mapping of step parameters, in the words of the
// caller that refuses it.
[[noreturn]] void refuse_params_kind(py::handle step, py::handle params, const char* doing, Py_ssize_t place,
                                     const char* because) {
    const char* kind = Py_TYPE(params.ptr())->tp_name;
    if (!doing)
        raise_text(PyExc_TypeError,
                   py::str("step_params has incorrect type (expected a dict or other mapping of step parameters, got "
                           "{}); pass a dict keyed by StepParam members")
                       .format(kind));
    raise_text(PyExc_TypeError,
               py::str("Cannot {}: step {} ({}) keeps its parameters (step_params) as a value of kind {}, {}; pass a "
                       "dict keyed by StepParam members")
                   .format(doing, place, quiet_friendly_name(step), kind, because));
}

// Step parameters that hold column labels, whose refusal says how to make
// labels text; other values (an old value, a fill value) name no column.
constexpr const char* kLabelParams[] = {"COLUMN_NAME",           "COLUMN_LIST",          "FROM_COLUMN_NAME",
                                        "TO_COLUMN_NAME",        "COLUMNS_DICT",         "GROUP_BY_AGG_DICT",
                                        "TIME_SAMPLE_DATE_COL",  "TIME_SAMPLE_SUMMARY_COL", "LEFT_KEY_COLUMN_NAME",
                                        "RIGHT_KEY_COLUMN_NAME", "NEW_COLUMN_NAME"};

bool holds_labels(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return true;
    for (const char* label : kLabelParams)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), label) == 0) return true;
    return false;
}

// A parameter whose value has no kept form, in the rule's words: the step
// (named by its parameters as it keeps them, its own copies), the parameter
// and what the value is.
[[noreturn]] void refuse_param(py::handle step, py::handle key, const Unkept& unkept, const char* doing,
                               Py_ssize_t place) {
    py::object name = py::getattr(key, "value", py::reinterpret_borrow<py::object>(key));
    PyObject* type = unkept.why == Unkept::Why::Kind ? PyExc_TypeError : PyExc_ValueError;
    py::str because = unkept.because(holds_labels(name));
    if (!doing)
        raise_text(type, py::str("step parameter {} (step_params) {} {}{}")
                             .format(clipped(text(name)), unkept.whole ? "is" : "holds", unkept.held(), because));
    raise_text(type, py::str("Cannot {}: step {} ({}) keeps {} as {}{}")
                         .format(doing, place, quiet_friendly_name(step), clipped(text(name)), unkept.held(), because));
}

}  // namespace

PlainParams plain_params(py::handle step, const char* doing, Py_ssize_t place) {
    PlainParams out;
    py::object params = step.attr("step_params");
    if (params.is_none()) return out;
    // An exact dict is the step's own and stays so, its values replaced
    // where they change; any other mapping is read once into a new dict.
    const bool exact = PyDict_CheckExact(params.ptr());
    py::object pairs;
    if (exact) {
        pairs = steal(PyDict_Items(params.ptr()));
    } else if (PyDict_Check(params.ptr()) || py::isinstance(params, import_attr("collections.abc", "Mapping"))) {
        py::object given = params.attr("items")();
        pairs = listed_once(given);
        if (pairs && pairs.ptr() == given.ptr()) pairs = steal(PySequence_List(given.ptr()));
    }
    if (!pairs) refuse_params_kind(step, params, doing, place, "which is no mapping of step parameters");
    py::dict plain;
    py::object method_key = global("StepParam").attr("TIME_SAMPLE_AGG_METHOD");
    for (py::handle pair : pairs) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            refuse_params_kind(step, params, doing, place, "whose items are no (parameter, value) pairs");
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        Unkept unkept;
        py::object kept = py_equal(key, method_key) ? plain_method(value, unkept) : plain_kept(value, unkept);
        if (unkept) refuse_param(step, key, unkept, doing, place);
        if (!exact || kept.ptr() != value.ptr()) plain[key] = kept;
    }
    out.params = std::move(plain);
    out.replace = !exact;
    return out;
}

void put_plain_params(py::handle step, const PlainParams& plain) {
    if (!plain.params) return;
    if (plain.replace) {
        step.attr("step_params") = plain.params;
        return;
    }
    py::object params = step.attr("step_params");
    if (PyDict_Update(params.ptr(), plain.params.ptr()) != 0) throw py::error_already_set();
}

void refuse_unkept_steps(py::handle steps, const char* doing) {
    Py_ssize_t place = 0;
    for (py::handle step : steps) {
        ++place;
        if (step.is_none()) continue;
        py::object params = step.attr("step_params");
        if (params.is_none()) continue;
        // Anything but a dict would be written as its attribute dictionary,
        // which reads back as no parameters of the step.
        if (!PyDict_Check(params.ptr()))
            refuse_params_kind(step, params, doing, place,
                               "which a worksheet file does not read back (WorksheetManager.run_step and update_steps "
                               "make any mapping a dict)");
        py::object pairs = steal(PyDict_Items(params.ptr()));
        for (py::handle pair : pairs) {
            py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
            if (!PyUnicode_Check(key.ptr()))
                raise_text(PyExc_TypeError,
                           py::str("Cannot {}: step {} ({}) keeps a parameter keyed by a value of kind {}, which a "
                                   "worksheet file reads back as text; pass parameters keyed by StepParam members")
                               .format(doing, place, quiet_friendly_name(step), Py_TYPE(key.ptr())->tp_name));
            Unkept unkept = unkept_part(value);
            if (unkept) refuse_param(step, key, unkept, doing, place);
        }
    }
}

namespace {

// Steps of the executor that assign whole columns into the frame they are
// handed; every other step it runs builds a new frame and only reads its
// input, except RUN_CODE, whose user function may write anywhere.
constexpr const char* kColumnAssigningSteps[] = {"CHANGE_COLUMN_TYPE", "RUN_FORMULA", "CATEGORICAL_MAP",
                                                 "HANDLE_MISSING", "UPDATE_VALUES"};

// pandas calls a frame fragmented, and warns on every column inserted into
// it, past 100 blocks of plain arrays; a whole copy joins them again. Each
// column step on a shallow copy leaves a block or two more, so once half
// that many have gathered the next one gets a whole copy.
constexpr Py_ssize_t kBlocksBeforeJoining = 50;

bool fragmented(py::handle df) {
    Py_ssize_t plain = 0;
    for (py::handle block : df.attr("_mgr").attr("blocks"))
        if (!truthy(block.attr("is_extension"))) ++plain;
    return plain > kBlocksBeforeJoining;
}

bool type_is(py::handle step_type, const char* name) {
    int r = PyObject_RichCompareBool(step_type.ptr(), py::str(name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The frame the executor gets, so that a step failing half-way leaves the
// worksheet's frame (and a caller's own frame) as it was, at no more than
// the step's own cost. Column assignment in pandas puts a new array into
// the assigned frame's own block manager, so a shallow copy keeps the
// given arrays untouched and costs no data. A custom function may write
// into any array, and an executor or engine whose steps we do not know may
// do anything: those get the frame's own copy (for Dask, of the graph).
py::object frame_for_step(py::handle df, py::handle step, py::handle dpc) {
    py::object frame = py::reinterpret_borrow<py::object>(df);
    if (!py::type::of(dpc).is(global("TabshaperC")) || !py::isinstance(df, global("pd").attr("DataFrame")))
        return frame.attr("copy")();
    py::object step_type = step.attr("step_type");
    if (type_is(step_type, "RUN_CODE")) return frame.attr("copy")();
    for (const char* name : kColumnAssigningSteps)
        if (type_is(step_type, name))
            return fragmented(df) ? frame.attr("copy")() : frame.attr("copy")(py::arg("deep") = false);
    return frame;
}

// Columns a failure text lists at most: a wide frame would bury the cause.
constexpr Py_ssize_t kColumnsNamed = 20;

// Step parameters that hold column names (texts, lists of texts, or the
// keys of a mapping), and those holding formula or filter text whose
// `col[...]` references name columns.
constexpr const char* kColumnParams[] = {"COLUMN_NAME",          "COLUMN_LIST",          "FROM_COLUMN_NAME",
                                         "COLUMNS_DICT",         "GROUP_BY_AGG_DICT",    "TIME_SAMPLE_DATE_COL",
                                         "TIME_SAMPLE_SUMMARY_COL", "LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME"};
constexpr const char* kExpressionParams[] = {"FORMULA_EXPRESSION", "FILTER_EXPRESSION"};

py::object step_param(py::handle params, const char* name) {
    py::object key = global("StepParam").attr(name);
    if (!PyDict_Check(params.ptr())) return py::object();
    PyObject* value = PyDict_GetItemWithError(params.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value ? py::reinterpret_borrow<py::object>(value) : py::object();
}

bool same_text(py::handle a, py::handle b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

// Whether the step names `key` as a column: pandas' KeyError of a missing
// column carries the bare name, other KeyErrors a sentence of their own
// ("['x'] not found in axis"), which must not be read as a name.
bool step_names_column(py::handle step, py::handle key) {
    py::object params = step.attr("step_params");
    for (const char* name : kColumnParams) {
        py::object value = step_param(params, name);
        if (!value) continue;
        if (same_text(value, key)) return true;
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr()))
            for (py::handle item : value)
                if (same_text(item, key)) return true;
    }
    py::object reference = cat({py::str("col["), py::reinterpret_borrow<py::object>(key), py::str("]")});
    for (const char* name : kExpressionParams) {
        py::object value = step_param(params, name);
        if (value && PyUnicode_Check(value.ptr()) && PySequence_Contains(value.ptr(), reference.ptr()) == 1)
            return true;
    }
    return false;
}

// The join's right-hand frame when `key` is its key (and not the left
// key the worksheet's frame has), else nothing.
py::object right_frame_of(py::handle step, py::handle key, py::handle df) {
    if (!type_is(step.attr("step_type"), "JOIN")) return py::object();
    py::object params = step.attr("step_params");
    py::object right = step_param(params, "RIGHT_KEY_COLUMN_NAME"), left = step_param(params, "LEFT_KEY_COLUMN_NAME");
    if (!right || !same_text(right, key)) return py::object();
    if (left && same_text(left, key) && PySequence_Contains(df.attr("columns").ptr(), key.ptr()) != 1)
        return py::object();
    py::object conf = import_attr("quorvanecore.wirebase", "ConnConfFactory").attr("create_or_get")(
        step.attr("get_conn_conf")());
    py::object frame = py::getattr(conf, "df", py::none());
    return frame.is_none() || !py::hasattr(frame, "columns") ? py::object() : frame;
}

// A group-by aggregation name the frame library does not know: pandas
// answers with an attribute of its group object ("'SeriesGroupBy' object has
// no attribute 'summ'"), Dask with "unknown aggregate summ"; neither names
// the column nor what to pass. The first column whose names hold it is the
// one that failed, since the library takes the columns in the mapping's
// order.
py::object unknown_aggregation_text(py::handle error, py::handle step, const py::object& text) {
    const bool attribute = PyErr_GivenExceptionMatches(error.ptr(), PyExc_AttributeError);
    if ((!attribute && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_ValueError)) ||
        !type_is(step.attr("step_type"), "GROUP_BY"))
        return py::object();
    py::object aggregations = step_param(step.attr("step_params"), "GROUP_BY_AGG_DICT");
    if (!aggregations || !PyDict_Check(aggregations.ptr())) return py::object();
    auto unknown = [&](py::handle name) {
        if (!PyUnicode_Check(name.ptr())) return false;
        if (attribute) return truthy(text.attr("endswith")(py::str("has no attribute {!r}").format(name)));
        return py_equal(text, py::str("unknown aggregate {}").format(name));
    };
    for (auto item : py::reinterpret_borrow<py::dict>(aggregations)) {
        py::handle names = item.second;
        // A text stands for the one name the library was given.
        py::list given;
        if (PyUnicode_Check(names.ptr())) given.append(names);
        else if (PyList_Check(names.ptr())) given = py::reinterpret_borrow<py::list>(names);
        for (py::handle name : given) {
            if (!unknown(name)) continue;
            return py::str("aggregation {!r} of column {!r} is not one the frame library knows ({}): pass "
                           "aggregation names such as ['sum', 'mean', 'min', 'max', 'count']")
                .format(name, item.first, text);
        }
    }
    return py::object();
}

// A tuple of column names where a list belongs: pandas reads the tuple as
// one column name and answers in words of its own (a missing key, a count of
// sort directions), whatever the step. Said once for every step whose column
// list is a tuple the frame has no column of.
py::object tuple_of_names_text(py::handle df, py::handle step) {
    if (!py::hasattr(df, "columns")) return py::object();
    py::object columns = step_param(step.attr("step_params"), "COLUMN_LIST");
    if (!columns || !PyTuple_Check(columns.ptr())) return py::object();
    int has = PySequence_Contains(df.attr("columns").ptr(), columns.ptr());
    if (has != 0) {
        if (has < 0) PyErr_Clear();
        return py::object();
    }
    // The builder's own name of the list, beside the step's.
    const char* arg = type_is(step.attr("step_type"), "GROUP_BY") ? "columns" : "column_list";
    return py::str("column {!r} is missing: a tuple of column names ({}, step parameter COLUMN_LIST) is read as one "
                   "name; pass the names as a list, such as {!r}")
        .format(columns, arg, steal(PySequence_List(columns.ptr())));
}

// The text of a step's error for its message. pandas names a missing
// column by its bare key ("'nope'"), which says nothing of the cause: that
// one is said in words, with the columns of the frame that lacks it. Any
// other KeyError keeps pandas' own sentence; custom code is left alone,
// since its KeyError may come from any mapping.
py::object failure_text_of(py::handle error, py::handle df, py::handle step);

}  // namespace

py::object repeated_columns_note(py::handle df) {
    if (!py::hasattr(df, "columns")) return py::object();
    py::object columns = df.attr("columns");
    if (!py::hasattr(columns, "duplicated") || truthy(columns.attr("is_unique"))) return py::object();
    py::list shown;
    for (py::handle name : columns[columns.attr("duplicated")()].attr("unique")()) shown.append(py::repr(name));
    return py::str("the frame holds {} {} twice or more: a rename to a name the frame held keeps both columns")
        .format(py::len(shown) == 1 ? "column" : "columns", py::str(", ").attr("join")(shown));
}

namespace {

// A frame whose columns repeat a name fails in later steps in words of the
// library that do not say so (a single column set from several): the
// repeated names are said beside them.
py::object failure_text(py::handle error, py::handle df, py::handle step) {
    py::object text = failure_text_of(error, df, step);
    py::object note = repeated_columns_note(df);
    if (!note) return text;
    return py::str("{} ({})").format(text, note);
}

py::object failure_text_of(py::handle error, py::handle df, py::handle step) {
    py::object text = py::str(error);
    if (py::object unknown = unknown_aggregation_text(error, step, text)) return unknown;
    if (py::object tupled = tuple_of_names_text(df, step)) return tupled;
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) || type_is(step.attr("step_type"), "RUN_CODE"))
        return text;
    py::tuple args = error.attr("args");
    if (py::len(args) != 1) return text;
    if (!PyUnicode_Check(args[0].ptr()) || !py::hasattr(df, "columns")) return text;
    py::object key = args[0];
    if (!step_names_column(step, key)) return text;
    py::object frame = right_frame_of(step, key, df);
    const bool right = static_cast<bool>(frame);
    if (!right) frame = py::reinterpret_borrow<py::object>(df);
    py::object columns = frame.attr("columns");
    int has = PySequence_Contains(columns.ptr(), key.ptr());
    if (has != 0) {
        if (has < 0) PyErr_Clear();
        return text;
    }
    const Py_ssize_t count = py::len(columns);
    py::list shown;
    for (Py_ssize_t i = 0; i < count && i < kColumnsNamed; ++i)
        shown.append(py::repr(py::object(columns[py::int_(i)])));
    py::object listed = py::str(", ").attr("join")(shown);
    if (count > kColumnsNamed) listed = py::str("{}, ... ({} columns in all)").format(listed, count);
    if (right) {
        if (count == 0) return py::str("column {!r} is missing from the right frame: it has no columns").format(key);
        return py::str("column {!r} is missing from the right frame; its columns are {}").format(key, listed);
    }
    if (count == 0) return py::str("column {!r} is missing: the frame has no columns").format(key);
    return py::str("column {!r} is missing; the columns are {}").format(key, listed);
}

// Characters of a step's failure that its message quotes, and of each line
// of the traceback given with it.
constexpr Py_ssize_t kFailureQuoted = 500;
constexpr Py_ssize_t kTracebackLineQuoted = 1000;

// A text whose lines longer than `limit` characters are cut (clipped): a
// traceback keeps every frame, not a value its error quotes at length.
py::object lines_clipped(py::handle text, Py_ssize_t limit) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= limit)
        return py::reinterpret_borrow<py::object>(text);
    py::list lines = text.attr("split")("\n");
    bool cut = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
        py::object line = lines[py::int_(i)];
        if (PyUnicode_GET_LENGTH(line.ptr()) <= limit) continue;
        lines[py::int_(i)] = clipped(line, limit);
        cut = true;
    }
    return cut ? py::object(py::str("\n").attr("join")(lines)) : py::reinterpret_borrow<py::object>(text);
}

py::object run_step(const Args& a) {
    py::handle self = a[0], step = a[1];
    py::object dpc = py::reinterpret_borrow<py::object>(a[2]);
    bool record = truthy(a[3]);
    return guarded(
        [&]() -> py::object {
            if (dpc.is_none()) dpc = global("TabshaperC")();
            put_plain_params(step, plain_params(step));
            py::object timer = self.attr("timer");
            timer.attr("start")();
            py::object sheetbook = self.attr("sheetbook");
            py::object new_df = dpc.attr("run_step")(frame_for_step(sheetbook.attr("df"), step, dpc), step);
            sheetbook.attr("df") = new_df;
            if (record) sheetbook.attr("step_list").attr("append")(step);
            return self.attr("success")(cat({quiet_friendly_name(step), py::str(" completed in "),
                                             timer.attr("seconds_passed"), py::str(" seconds")}));
        },
        [&](py::error_already_set& err) -> py::object {
            py::object why;
            try {
                why = failure_text(err.value(), self.attr("sheetbook").attr("df"), step);
            } catch (py::error_already_set& inner) {
                rethrow_unless_exception(inner);
                why = py::str(err.value());
            }
            // What the frame library says may quote a whole long value (a
            // million names not found): the message quotes its start.
            py::str msg = cat({quiet_friendly_name(step), py::str(" failed ("), clipped(why, kFailureQuoted), py::str(")")});
            py::object details = lines_clipped(global("Err").attr("get_err_traceback")(), kTracebackLineQuoted);
            return self.attr("error")(py::arg("msg") = msg, py::arg("details") = details);
        });
}

py::object run_step_list(const Args& a) {
    py::handle self = a[0], steps = a[1], dpc = a[2], reset = a[3], record = a[4];
    py::list results;
    return guarded(
        [&]() -> py::object {
            if (truthy(reset)) self.attr("reset_steps")();
            for (py::handle step : steps) {
                results.append(self.attr("run_step")(py::arg("step") = step, py::arg("dpc") = dpc,
                                                     py::arg("record_step") = record));
                self.attr("refresh_col_view_stat")();
            }
            return std::move(results);
        },
        [&](py::error_already_set& err) -> py::object {
            log_exc(self, "error", py::str("Could not run steps"));
            results.append(global("OPResult")(py::arg("error") = true, py::arg("msg") = "Could not run steps",
                                         py::arg("details") = global("Err").attr("get_ex_details")(err.value())));
            return std::move(results);
        });
}

py::object upload_model_files(const Args& a) {
    py::handle self = a[0];
    py::object parser = global("ModelConfParser")(py::arg("model_conf_path") = a[1]);
    py::object files = parser.attr("get_model_artifact_list")();
    self.attr("callhub").attr("upload_files")(
        py::arg("client_path_list") = files, py::arg("node_path") = core_def("NODE_MODEL_CACHE_PATH"),
        py::arg("client_path_to_cut") = py::none(), py::arg("recursive") = false,
        py::arg("skip_unmodified_files") = true, py::arg("socketlink") = self.attr("socketlink"));
    return success_result();
}

py::object pre_processing(const Args& a) {
    py::handle self = a[0];
    py::object predict = global("StepType").attr("NODE_PREDICT");
    py::object conf_key = global("StepParam").attr("NODE_MODEL_CONF_PATH");
    for (py::handle step : a[1]) {
        if (!py_equal(step.attr("step_type"), predict)) continue;
        py::object params = step.attr("step_params");
        if (py_contains(params, conf_key)) self.attr("_upload_model_files")(params[conf_key]);
    }
    return success_result();
}

py::object run_on_node(const Args& a) {
    py::handle self = a[0], steps = a[1];
    // The Cloud Worker reads each step from its dictionary as a worksheet
    // file holds it: a value it would read otherwise is refused before
    // anything is sent, and before any step changes.
    const char* doing = "send the steps to the Cloud Worker";
    std::vector<PlainParams> plain;
    Py_ssize_t place = 0;
    for (py::handle step : steps) plain.push_back(plain_params(step, doing, ++place));
    place = 0;
    for (py::handle step : steps) put_plain_params(step, plain[place++]);
    refuse_unkept_steps(steps, doing);
    self.attr("_run_step_list_on_node_pre_processing")(py::arg("step_list") = steps);
    py::list dicts;
    for (py::handle step : steps) dicts.append(step.attr("__dict__"));
    py::object request = global("RunStepsRequest")(py::arg("step_dict_list") = dicts, py::arg("reset_steps") = a[2]);
    return self.attr("callhub").attr("get_op_result")(py::arg("socketlink") = self.attr("socketlink"),
                                                      py::arg("request") = request);
}

}  // namespace

void add_running(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional"), list_t = import_attr("typing", "List");
    py::object step_t = global("Step"), dpc_t = optional[global("TabshaperC")], result_t = global("OPResult");
    py::object steps_t = list_t[step_t], str_t = builtin("str"), none = py::none();
    py::object yes = py::bool_(true), no = py::bool_(false);
    cb.method("run_step", {"self", req("step", step_t), opt("dpc", none, dpc_t), opt("record_step", yes)}, run_step,
              result_t)
        .method("run_step_list",
                {"self", req("step_list", steps_t), opt("dpc", none, dpc_t), opt("reset_steps", no),
                 opt("record_step", yes)},
                run_step_list, list_t[result_t])
        .method("_upload_model_files", {"self", req("model_conf_path", str_t)}, upload_model_files, result_t)
        .method("_run_step_list_on_node_pre_processing", {"self", req("step_list", steps_t)}, pre_processing, result_t)
        .method("run_step_list_on_node", {"self", req("step_list", steps_t).list(), opt("reset_steps", no)}, run_on_node,
                result_t)
        .staticmethod(
            "has_node_only_step", {req("step_list", steps_t).list()},
            [](const Args& a) { return py::object(global("TabshaperC").attr("has_node_only_step")(a[0])); },
            builtin("bool"));
}

}  // namespace sheetkeeper
