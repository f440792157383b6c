// The worksheet: frames, recorded steps, view state, activity log, busy flag.
#include <tuple>

#include "sheetbook.hpp"

namespace sheetbook {
using namespace qvkit;

namespace {

py::object step_type(const char* member) { return import_attr(kSteps, "StepType").attr(member); }
py::object step_param(const char* member) { return import_attr(kSteps, "StepParam").attr(member); }

// The first step when it is a LOAD step, else None.
py::object load_step_of(py::handle self) {
    py::object steps = self.attr("step_list");
    if (py::len(steps) == 0) return none();
    py::object first = steps[py::int_(0)];
    if (py_equal(first.attr("step_type"), step_type("LOAD"))) return first;
    return none();
}

// Joins Python texts: texts may hold lone surrogates (file names read with
// surrogateescape), which a round trip through UTF-8 would refuse.
py::str join(const py::list& parts) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

// Appends `code` and two line feeds unless equal code was taken already.
void take_code(py::handle code, py::list& taken, py::list& out) {
    if (py_contains(taken, code)) return;
    out.append(text(code));
    out.append(py::str("\n\n"));
    taken.append(code);
}

// A worksheet holds frames of the engines the steps know, and pandas
// frames of any class: anything else would be kept and fail every later
// step, save and reset. Refused before anything changes.
void refuse_unknown_frame(py::handle df) {
    if (py::isinstance(df, import_attr("pandas", "DataFrame"))) return;
    try {
        import_attr(kBasetypes, "QVNEng").attr("get_eng")(df);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_AttributeError)) throw;
        refuse_kind(df, "df", "a data frame (pandas, Dask, cuDF, Dask-cuDF or the pandas API on Spark)");
    }
}

}  // namespace

void register_worksheet(py::module_& m) {
    py::object bool_t = builtin("bool"), str_t = builtin("str"), int_t = builtin("int");

    ClassBuilder cb(m, "Worksheet");
    cb.method("__init__", {"self", opt("keep_original_df", py::bool_(true), bool_t), varargs("args"), varkw("kwargs")},
              [](const Args& a) {
                  py::handle self = a[0];
                  self.attr("sheetbook_uuid") = text(import_attr("uuid", "uuid4")());
                  self.attr("activity_log_list") = py::list();
                  self.attr("df") = new_empty_frame();
                  self.attr("original_df") = new_empty_frame();
                  self.attr("keep_original_df") = a[1];
                  self.attr("step_list") = py::list();
                  self.attr("col_view_stat_list") = py::list();
                  self.attr("export_data_step") = py::none();
                  self.attr("build_model_step") = py::none();
                  self.attr("busy_internal") = py::bool_(false);
                  self.attr("busy_internal_lock") = new_lock();
                  self.attr("sampling_settings") = py::none();
                  return none();
              })
        .staticmethod("create_from_dict", {req("sheetbook_dict", builtin("dict"))},
                      [](const Args& a) {
                          check_dict(a[0], "sheetbook_dict");
                          py::object ws = global("Worksheet")();
                          py::object step = import_attr(kSteps, "Step");
                          deserialize(ws, a[0], "sheetbook_uuid");
                          deserialize(ws, a[0], "step_list", step, true);
                          deserialize(ws, a[0], "export_data_step", step);
                          deserialize(ws, a[0], "build_model_step", step);
                          deserialize(ws, a[0], "sampling_settings", global("SamplingSettings"));
                          deserialize(ws, a[0], "activity_log_list", global("ActivityLog"), true);
                          deserialize(ws, a[0], "col_view_stat_list", global("ColViewStat"), true);
                          ws.attr("original_df") = py::none();
                          ws.attr("df") = py::none();
                          return ws;
                      })
        .method("get_trimmed_sheetbook_for_json", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    py::object copy = global("Worksheet")();
                    copy.attr("sheetbook_uuid") = self.attr("sheetbook_uuid");
                    self.attr("secure_load_step")();
                    // The same lists and records, not copies.
                    for (const char* field : {"step_list", "activity_log_list", "export_data_step", "build_model_step",
                                              "col_view_stat_list", "sampling_settings"})
                        copy.attr(field) = self.attr(field);
                    for (const char* field : {"df", "original_df", "busy_internal", "busy_internal_lock"})
                        copy.attr(field) = py::none();
                    return copy;
                })
        .property("load_step", [](const Args& a) { return load_step_of(a[0]); })
        .property("steps_without_load_step",
                  [](const Args& a) {
                      py::object steps = a[0].attr("step_list");
                      if (load_step_of(a[0]).is_none()) return steps;
                      return py::object(steps[py::slice(1, py::len(steps), 1)]);
                  })
        .property("load_step_conn_conf",
                  [](const Args& a) {
                      py::object load = load_step_of(a[0]);
                      if (load.is_none()) return none();
                      py::object params = load.attr("step_params");
                      py::object key = step_param("CONN_CONF");
                      if (!py_contains(params, key)) return none();
                      return py::object(
                          import_attr(kWirebase, "ConnConfFactory").attr("create_or_get")(params[key]));
                  })
        .method("secure_load_step", {"self"},
                [](const Args& a) {
                    // Every connection configuration a saved step holds is replaced by its
                    // secure copy: the load step, LOAD/SAVE/JOIN steps later in the list
                    // (load_df appends its load step last) and the two kept steps. A step
                    // that names a configuration file holds no secret and stays as it is.
                    py::handle self = a[0];
                    py::list steps;
                    for (py::handle s : self.attr("step_list")) steps.append(s);
                    for (const char* kept : {"export_data_step", "build_model_step"}) {
                        py::object s = self.attr(kept);
                        if (!s.is_none()) steps.append(s);
                    }
                    if (py::len(steps) == 0) return none();
                    py::object conn_conf_key = step_param("CONN_CONF");
                    py::object conn_conf_cls = import_attr(kWirebase, "ConnConf");
                    py::object factory = import_attr(kWirebase, "ConnConfFactory");
                    // All secure copies are made first: a failure changes no step.
                    std::vector<std::tuple<py::object, py::object, py::object>> plan;
                    for (py::handle s : steps) {
                        py::object params = s.attr("step_params");
                        if (!PyDict_Check(params.ptr())) continue;
                        for (auto item : py::reinterpret_borrow<py::dict>(params.attr("copy")())) {
                            py::handle key = item.first, value = item.second;
                            if (value.is_none()) continue;
                            py::object conf;
                            if (py_equal(key, conn_conf_key))
                                conf = factory.attr("create_or_get")(value);
                            else if (py::isinstance(value, conn_conf_cls))
                                conf = py::reinterpret_borrow<py::object>(value);
                            else
                                continue;
                            plan.emplace_back(params, py::reinterpret_borrow<py::object>(key),
                                              conf.attr("copy_secure")());
                        }
                    }
                    for (auto& [params, key, secure] : plan) params[key] = secure;
                    return none();
                })
        .classmethod("json_converter", {"cls", "o"},
                     [](const Args& a) {
                         py::handle o = a[1];
                         if (py::isinstance(o, import_attr("datetime", "datetime"))) return py::object(o.attr("timestamp")());
                         py::object type_text = text(py::handle((PyObject*)Py_TYPE(o.ptr()))).attr("lower")();
                         for (const char* part : {"dataframe", "thread", "logging"})
                             if (py_contains(type_text, py::str(part))) return py::object(py::str(""));
                         return py::object(o.attr("__dict__"));
                     })
        .property(
            "busy",
            [](const Args& a) {
                LockGuard guard(a[0].attr("busy_internal_lock"));
                return py::object(a[0].attr("busy_internal"));
            },
            [](const Args& a) {
                LockGuard guard(a[0].attr("busy_internal_lock"));
                a[0].attr("busy_internal") = a[1];
                return none();
            })
        .property(
            "row_count", [](const Args& a) { return py::object(a[0].attr("df").attr("shape")[py::int_(0)]); }, nullptr,
            int_t)
        .method("load_df", {"self", "df", opt("load_step", py::none())},
                [](const Args& a) {
                    py::handle self = a[0];
                    py_assert(!a[1].is_none(), "Dataframe to load = None");
                    refuse_unknown_frame(a[1]);
                    if (!a[2].is_none() && !py::isinstance(a[2], import_attr(kSteps, "Step")))
                        refuse_kind(a[2], "load_step", "Step or None");
                    // The copy comes first: a frame that cannot be copied leaves the worksheet as it was.
                    py::object original = truthy(self.attr("keep_original_df")) ? a[1].attr("copy")() : py::object();
                    self.attr("df") = a[1];
                    if (original) self.attr("original_df") = original;
                    if (!a[2].is_none()) self.attr("step_list").attr("append")(a[2]);
                    return none();
                })
        .method("delete", {"self"},
                [](const Args& a) {
                    a[0].attr("df") = new_empty_frame();
                    a[0].attr("original_df") = new_empty_frame();
                    return none();
                })
        .method("update_col_view_stat_list_for_new_columns", {"self"},
                [](const Args& a) {
                    py::object views = a[0].attr("col_view_stat_list");
                    py::object columns = a[0].attr("df").attr("columns");
                    Py_ssize_t next_index = py::len(views);
                    py::object view_cls = global("ColViewStat");
                    for (py::handle col : columns) {
                        bool found = false;
                        for (py::handle v : views)
                            if (py_equal(v.attr("col_name"), col)) {
                                found = true;
                                break;
                            }
                        if (found) continue;
                        views.attr("append")(view_cls(col, next_index, false, false));
                        ++next_index;
                    }
                    return none();
                })
        .method(
            "get_all_custom_code_to_review", {"self"},
            [](const Args& a) {
                py::list out, taken;
                py::object run_code = step_type("RUN_CODE"), run_formula = step_type("RUN_FORMULA");
                py::object code_block = step_param("CODE_BLOCK"), udf_list = step_param("UDF_DEF_CODE_LIST");
                for (py::handle s : a[0].attr("step_list")) {
                    py::object type = s.attr("step_type");
                    py::object params = s.attr("step_params");
                    if (py_equal(type, run_code)) {
                        take_code(text(params[code_block]), taken, out);
                    } else if (py_equal(type, run_formula) && py_contains(params, udf_list)) {
                        for (py::handle code : params[udf_list]) take_code(code, taken, out);
                    }
                }
                return py::object(join(out));
            },
            str_t)
        .method(
            "get_activity_text", {"self", opt("use_markdown", py::bool_(false), bool_t)},
            [](const Args& a) {
                const bool markdown = truthy(a[1]);
                py::object error = global("ActivityState").attr("ERROR");
                py::object escape = import_attr("html", "escape");
                py::list out;
                for (py::handle entry : a[0].attr("activity_log_list")) {
                    py::str time = entry.attr("log_time").attr("strftime")("%Y-%m-%d %I:%M:%S");
                    py::str body = text(entry.attr("activity_text"));
                    // Entry texts come from users and from error messages: escaped in
                    // every markdown line, not only in error lines.
                    if (markdown) body = py::str(escape(body));
                    py::list line;
                    if (py_equal(entry.attr("activity_state"), error)) {
                        if (markdown) {
                            time = join(py::list(py::make_tuple(py::str("<span style='color:red'>"), time,
                                                                py::str("</span>"))));
                            line.append(py::str("<span style='color:red'>ERROR:</span>\n"));
                        } else {
                            line.append(py::str("ERROR: "));
                        }
                    }
                    line.append(body);
                    if (markdown) {
                        out.append(py::str("*"));
                        out.append(time);
                        out.append(py::str("* : "));
                    } else {
                        out.append(time);
                        out.append(py::str(" : "));
                    }
                    out.append(join(line));
                    out.append(py::str("\n\n"));
                }
                return py::object(join(out));
            },
            str_t);
    cb.build();
}

}  // namespace sheetbook
