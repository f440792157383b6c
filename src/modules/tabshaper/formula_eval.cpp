// Evaluation of formulas: the formula step over a whole frame and the
// one-row preview, with their namespaces.
#include "formula.hpp"
#include "formula_scan.hpp"
#include "formula_tree.hpp"

#include <string>
#include <string_view>

namespace tabshaper {
using namespace qvkit;

namespace {

// Formula code runs with the glue module's one builtin (loaded_only: why
// it is there is said beside it).
py::dict formula_builtins() {
    py::dict b;
    b["__import__"] = dask_glue("loaded_only");
    return b;
}

py::dict no_builtins() {
    py::dict g;
    g["__builtins__"] = formula_builtins();
    return g;
}

// Whole-column code runs over the rows numbered 0..n-1 (numbered_column of
// quorvanecore._daskglue explains why); a frame numbered so is worked in
// place.
// Whole-column code evaluated over `df` (a pandas frame) with `forms` as the
// formula class, its value assigned to column `name` of `df`.
void assign_whole_column(py::handle df, py::handle name, py::handle compiled, py::handle forms) {
    py::object index = df.attr("index");
    py::object range = global("pd").attr("RangeIndex");
    if (py::isinstance(index, range) && index.attr("start").cast<Py_ssize_t>() == 0 &&
        index.attr("step").cast<Py_ssize_t>() == 1) {
        py::dict locals;
        locals["df"] = df;
        locals["TabshaperC2"] = forms;
        set_column(df, name, builtin("eval")(compiled, no_builtins(), locals));
        return;
    }
    set_column(df, name, dask_glue("numbered_column")(df, name, compiled, forms));
}

// The evaluation of one row.
py::object row_function(py::handle compiled, py::handle udf_table) {
    py::dict g;
    g["TabshaperC2"] = global("TabshaperC2");
    g["_qvn_builtins"] = formula_builtins();
    py::object fn = python_function(
        "def _qvn_formula_row(_qvn_row, _qvn_code, _qvn_globals):\n"
        "    return eval(_qvn_code, {'__builtins__': _qvn_builtins} if _qvn_globals is None else _qvn_globals,\n"
        "                {'TabshaperC2': TabshaperC2, '_qvn_row': _qvn_row})\n",
        "_qvn_formula_row", g);
    return import_attr("functools", "partial")(fn, py::arg("_qvn_code") = compiled,
                                               py::arg("_qvn_globals") = udf_table);
}

// A formula reading a column the frame lacks is refused before it runs, with
// the KeyError pandas gives when the code reads it: a lazy frame would only
// fail when computed, after the step was reported done. The names are the
// text subscripts of the row (`holder` "_qvn_row") or of the frame ("df")
// in the checked code; of several missing ones the leftmost is named, as
// the evaluation would meet it.
void refuse_missing_columns(py::handle df, py::handle tree, const char* holder) {
    py::object columns = df.attr("columns");
    py::object ast = py::module_::import("ast");
    py::object subscript = ast.attr("Subscript"), name_node = ast.attr("Name"), constant = ast.attr("Constant");
    py::object missing;
    Py_ssize_t missing_at = 0;
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, subscript)) continue;
        py::object of = node.attr("value"), key = node.attr("slice");
        if (!py::isinstance(of, name_node) || !py::isinstance(key, constant)) continue;
        if (!eq(of.attr("id"), holder)) continue;
        py::object column = key.attr("value");
        if (!PyUnicode_Check(column.ptr())) continue;
        int has = PySequence_Contains(columns.ptr(), column.ptr());
        if (has < 0) {
            PyErr_Clear();  // a name no index can hold: the evaluation tells
            continue;
        }
        Py_ssize_t at = node.attr("col_offset").cast<Py_ssize_t>();
        if (!has && (!missing || at < missing_at)) {
            missing = column;
            missing_at = at;
        }
    }
    if (missing) {
        PyErr_SetObject(PyExc_KeyError, missing.ptr());
        throw py::error_already_set();
    }
}

// Calls whose values change with each computation of a lazy frame, where
// pandas takes them once at the step: on Dask every save and export would
// show other values. NOW and TODAY are fixed at the step when the whole
// formula has column forms; per row they are read row by row.
const char* changing_call(py::handle formula, bool use_fast) {
    for (const CallName& c : call_names(to_u32(formula))) {
        for (const char* name : {"RAND", "RANDBETWEEN", "NOW", "TODAY"}) {
            if (use_fast && (std::string_view(name) == "NOW" || std::string_view(name) == "TODAY")) continue;
            if (from_u32(c.name).equal(py::str(name))) return name;
        }
    }
    return nullptr;
}

// Whether the formula calls `name`.
bool calls(py::handle formula, const char* name) {
    for (const CallName& c : call_names(to_u32(formula)))
        if (from_u32(c.name).equal(py::str(name))) return true;
    return false;
}

// A formula of arithmetic and comparisons over columns of numbers, truth
// values, date-times and durations has the dtype numpy's rules give those
// dtypes, whatever the values; any other formula's dtype may depend on them
// (a missing text makes LEN's integers floats, a branch of IF text).
bool typed_by_columns(py::handle df, py::handle formula, py::handle tree, bool use_fast) {
    if (!use_fast || !call_names(to_u32(formula)).empty()) return false;
    py::object dtypes = df.attr("dtypes");
    py::object ast = py::module_::import("ast");
    py::object np_dtype = import_attr("numpy", "dtype");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, ast.attr("Subscript"))) continue;
        py::object key = node.attr("slice");
        if (!py::isinstance(key, ast.attr("Constant"))) return false;
        py::object dtype = dtypes[key.attr("value")];
        if (!py::isinstance(dtype, np_dtype)) return false;
        std::string kind = py::str(dtype.attr("kind"));
        if (kind.size() != 1 || std::string_view("biufmM").find(kind[0]) == std::string_view::npos) return false;
    }
    return true;
}

// The columns whole-column code reads, in their first order (the text
// subscripts of "df"); None when it reads the frame any other way.
py::object columns_read(py::handle tree) {
    py::object ast = py::module_::import("ast");
    py::object subscript = ast.attr("Subscript"), name_node = ast.attr("Name"), constant = ast.attr("Constant");
    py::list read;
    Py_ssize_t frames = 0, subscripts = 0;
    for (py::handle node : ast.attr("walk")(tree)) {
        if (py::isinstance(node, name_node) && eq(node.attr("id"), "df")) ++frames;
        if (!py::isinstance(node, subscript)) continue;
        py::object of = node.attr("value"), key = node.attr("slice");
        if (!py::isinstance(of, name_node) || !eq(of.attr("id"), "df")) continue;
        if (!py::isinstance(key, constant) || !PyUnicode_Check(key.attr("value").ptr())) return py::none();
        ++subscripts;
        py::object column = key.attr("value");
        int has = PySequence_Contains(read.ptr(), column.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) read.append(column);
    }
    if (frames != subscripts) return py::none();
    return std::move(read);
}

// The formula column of a Dask frame, declared with the dtype pandas gives
// the whole frame. Unless the columns alone fix it, that dtype is read at
// the step: each partition's column is computed once, and the dtypes of
// whole-column results are joined as pandas joins columns (integers with
// floats give floats, anything with text objects), while per-row results
// are typed by the kinds of values found, as pandas types a row-wise result.
py::object dask_formula_column(py::handle df, py::handle step, py::handle registration, py::handle formula,
                               py::handle tree, bool use_fast) {
    if (const char* name = changing_call(formula, use_fast))
        raise_text(PyExc_ValueError, py::str("{} gives other values each time a Dask frame is computed: formulas "
                                             "calling it run on pandas frames only")
                                         .format(name));
    py::object new_column = param(step, "NEW_COLUMN_NAME");
    py::object forms = global("TabshaperC2");
    // Each partition computes the column on its own, as the step computes a
    // pandas frame (FormulaColumn of quorvanecore._daskglue), so a partition
    // computed alone (head, tail, a BOTTOM sample) holds the rows the whole
    // frame holds there.
    // The clock is read only for a formula that reads it: it goes into the
    // column's Dask name, which must be the same whenever and wherever the
    // step runs, so what one client persisted another finds.
    const bool clock = use_fast && (calls(formula, "NOW") || calls(formula, "TODAY"));
    py::object form = dask_glue("FormulaColumn")(executor(), forms, py::bool_(use_fast), formula, step, new_column,
                                                 registration,
                                                 clock ? forms.attr("qvn_now_fast")("PANDAS", 0) : py::none(),
                                                 clock ? forms.attr("qvn_today_fast")("PANDAS", 0) : py::none());
    // Whole-column code is handed only the columns it reads, taken from
    // below the steps that set other columns, so computing it (at the step
    // for its dtype, and later) neither runs nor rewrites the steps that
    // made the others. A row is handed whole: its cells' types follow the
    // frame's.
    py::object source = py::reinterpret_borrow<py::object>(df);
    py::object read = use_fast ? columns_read(tree) : py::none();
    py::object all = df.attr("columns");
    if (!read.is_none() && py::len(read) == 0 && py::len(all) > 0) {
        // No column: one keeps the rows (Dask cannot take none out of a
        // concatenation).
        read = py::list();
        read.attr("append")(all[py::int_(0)]);
    }
    bool lean = !read.is_none() && py::len(read) > 0;
    if (lean) source = lean_columns(df, read);
    // The type read at the step depends neither on the rows' order nor on
    // their partitions (read_at_step of quorvanecore._daskglue): it reads
    // no sort's cut, and the filters below it once. Row places
    // (CREATE_INDICES) follow the frame's partitions.
    bool places = use_fast && calls(formula, "CREATE_INDICES");
    py::object typed_source = lean && !places ? dask_glue("read_at_step")(df, read) : source;
    // The place of each row: 1, 2, ... over the whole frame, counted on
    // `counted`.
    auto over_partitions = [&](py::handle frame, const char* fn, py::handle meta, py::handle counted) {
        py::list call;
        call.append(dask_glue(fn));
        call.append(form);
        if (places)
            call.append(counted.attr("map_partitions")(dask_glue("ones"), py::arg("meta") = py::make_tuple(py::none(), "int64"))
                            .attr("cumsum")());
        py::dict kw;
        kw["meta"] = meta;
        return steal(PyObject_Call(frame.attr("map_partitions").ptr(), py::tuple(call).ptr(), kw.ptr()));
    };
    py::object dtype;
    if (typed_by_columns(df, formula, tree, use_fast)) {
        dtype = form.attr("values")(source.attr("_meta")).attr("dtype");
    } else {
        py::object types = over_partitions(typed_source, "formula_types", py::make_tuple(py::none(), "object"), source);
        py::list found = types.attr("compute")().attr("tolist")();
        if (py::len(found) == 0) {
            dtype = form.attr("values")(source.attr("_meta")).attr("dtype");
        } else {
            dtype = form.attr("joined_dtype")(found);
        }
    }
    form = form.attr("typed")(dtype);
    // The rows' places are counted on every column: a few columns of a
    // Parquet read may be read in fewer partitions, whose running count
    // Dask then takes a partition of past their end.
    py::object counted = lean && places ? dask_glue("lean_frame")(df, read) : py::reinterpret_borrow<py::object>(df);
    return over_partitions(source, "formula_rows", py::make_tuple(new_column, dtype), counted);
}

// The frame's row count as a number: a lazy frame's count is computed.
py::object row_count_of(py::handle df) {
    py::object n = df.attr("shape")[py::int_(0)];
    if (!PyLong_Check(n.ptr()) && PyObject_HasAttrString(n.ptr(), "compute") == 1) n = n.attr("compute")();
    return steal(PyNumber_Index(n.ptr()));
}

// Spark, whole-column code: a date-time minus a date-time gives whole
// seconds as numbers in Spark, durations in pandas. Each subtraction of
// the code goes through `_qvn_minus`, which subtracts such operands as
// wall-clock times (pandas' naive values) into Spark durations; the code
// and the helper come back as (compiled code, locals to add).
const char* const kSparkMinus = R"PY(
def _qvn_spark_minus(code):
    class Minus(ast.NodeTransformer):
        def visit_BinOp(self, node):
            self.generic_visit(node)
            if not isinstance(node.op, ast.Sub):
                return node
            call = ast.Call(ast.Name("_qvn_minus", ast.Load()), [node.left, node.right], [])
            return ast.copy_location(call, node)

    tree = ast.fix_missing_locations(Minus().visit(ast.parse(code, mode="eval")))
    return compile(tree, "<formula>", "eval"), {"_qvn_minus": _qvn_minus}


def _qvn_dates(value):
    if isinstance(value, SparkSeries):
        return pd.api.types.is_datetime64_dtype(value.dtype)
    return isinstance(value, datetime.datetime)


def _qvn_minus(left, right):
    if not (isinstance(left, SparkSeries) and _qvn_dates(left) and _qvn_dates(right)):
        return left - right
    other = right.spark.column if isinstance(right, SparkSeries) else F.lit(pd.Timestamp(right).to_pydatetime())
    return left.spark.transform(lambda c: c.cast("timestamp_ntz") - other.cast("timestamp_ntz"))
)PY";

py::object spark_minus_code(py::handle code) {
    py::dict g;
    g["pd"] = global("pd");
    g["ast"] = py::module_::import("ast");
    g["datetime"] = py::module_::import("datetime");
    g["F"] = py::module_::import("pyspark.sql.functions");
    g["SparkSeries"] = import_attr("pyspark.pandas", "Series");
    py::object minus = python_function(kSparkMinus, "_qvn_spark_minus", g);
    AstTurn turn;
    return minus(code);
}

// A registration text run as a module-level program with its own globals;
// the functions it defines land in the returned table.
py::dict udf_table(py::handle registration_code) {
    py::dict table;
    py::dict g;
    g["__udf_dict"] = table;
    builtin("exec")(registration_code, g);
    return table;
}

py::object meta_dtype(const py::object& return_type) {
    if (eq(return_type, "Text") || eq(return_type, "String")) return py::str("object");
    if (eq(return_type, "Integer")) return py::str("i8");
    if (eq(return_type, "Decimal") || eq(return_type, "Double")) return py::str("f8");
    if (eq(return_type, "Date Time") || eq(return_type, "DateTime")) return py::str("datetime64[ns]");
    if (eq(return_type, "Boolean")) return py::str("bool");
    if (eq(return_type, "") || eq(return_type, "None")) return py::str("object");
    return return_type;
}

bool lazy_engine(py::handle engine) { return eq(engine, "DASK") || eq(engine, "RAPIDS_DASK"); }

// Code for `formula`: rewritten, compiled and checked as a tree (returned
// in `tree`). With user-defined functions (`udfs`, the names it calls)
// only those calls are let through, so the built-ins their table carries
// stay out of reach of the formula itself.
py::object formula_code(py::handle engine, py::handle row_count, py::handle formula, bool use_fast,
                        const py::set& udfs, py::object* tree) {
    py::object cls = executor();
    const bool has_udf = py::len(udfs) > 0;
    py::object code = cls.attr("_convert_to_pandas_function")(engine, row_count, formula, use_fast, has_udf);
    py::object compiled = cls.attr("_get_lambda_compiled")(code);
    *tree = checked_formula_tree(code, udfs);
    return compiled;
}

// The user-defined functions a formula calls, when their code is at hand:
// a formula that calls none is a formula without them, whatever travels
// with it.
py::set udfs_called(py::handle formula, bool have_code) { return have_code ? udf_calls(formula) : py::set(); }

}  // namespace

py::object get_lambda_compiled(const Args& a) {
    take_text(a, 0, "eval_statement");
    return builtin("compile")(a[0], "<formula>", "eval");
}

namespace {
// A failure of `formula` again with what to write instead: a syntax error
// quotes the formula as written (not its code), and a refusal or a
// failure of the evaluation gets the notes of the habits the formula shows
// (formula functions written as Python keywords, not(...), if(...), which
// the interpreter reads as its own words; & between texts; ^ for powers).
// False when there is nothing to add.
bool raise_with_notes(py::error_already_set& e, py::handle formula) {
    if (!PyUnicode_Check(formula.ptr())) return false;
    if (e.matches(PyExc_SyntaxError) && eq(py::getattr(e.value(), "filename", py::none()), "<formula>"))
        raise_formula_syntax(e, formula);
    py::list notes;
    py::str keywords = keyword_call_note(to_u32(formula));
    if (py::len(keywords) > 0) notes.append(keywords);
    if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_TypeError) || e.matches(PyExc_NotImplementedError))
        for (py::handle note : formula_slips(formula, false, e.value())) notes.append(note);
    if (py::len(notes) == 0) return false;
    py::object err;
    try {
        err = e.type()(py::str("{} ({})").format(e.value(), py::str("; ").attr("join")(notes)));
    } catch (py::error_already_set&) {
        return false;  // a type that takes more than a message keeps its words
    }
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(e.type().ptr(), err.ptr());
    return true;
}

py::object instant_value(const Args& a);
}  // namespace

py::object instant_eval(const Args& a) {
    take_text(a, 0, "formula_statement");
    try {
        return instant_value(a);
    } catch (py::error_already_set& e) {
        if (raise_with_notes(e, a[0])) throw py::error_already_set();
        throw;
    }
}

namespace {
py::object instant_value(const Args& a) {
    py::handle formula = a[0], row_no = a[2], arr_udf_code = a[3];
    py::object df = py::reinterpret_borrow<py::object>(a[1]);
    py::object cls = executor();
    const py::set udfs = udfs_called(formula, py::len(arr_udf_code) > 0);
    const bool has_udf = py::len(udfs) > 0;
    py::object engine = cls.attr("get_eng")(df);
    const bool use_fast = !has_udf && truthy(cls.attr("_all_f_has_fast")(formula));
    py::object row_count = use_fast ? row_count_of(df) : py::int_(-1);
    py::object tree;
    py::object compiled = formula_code(engine, row_count, formula, use_fast, udfs, &tree);
    // The functions are defined only once the formula passed its checks.
    py::dict udf_dict;
    if (has_udf) {
        py::dict g;
        g["__udf_dict"] = udf_dict;
        builtin("exec")(cls.attr("_get_udf_registration_code")(arr_udf_code), g);
    }
    py::object formula_class = global("TabshaperC2");
    py::object eval = builtin("eval");
    int no_row = PyObject_RichCompareBool(row_no.ptr(), py::int_(-1).ptr(), Py_EQ);
    if (no_row < 0) throw py::error_already_set();
    if (no_row) {
        py::dict locals;
        locals["TabshaperC2"] = formula_class;
        return eval(compiled, has_udf ? py::object(udf_dict) : py::object(no_builtins()), locals);
    }
    py::object end = steal(PyNumber_Add(row_no.ptr(), py::int_(1).ptr()));
    df = df.attr("iloc")[py::slice(py::reinterpret_borrow<py::object>(row_no), end, py::none())].attr("copy")();
    const char* result_column = "__QVN_FORMULA_RESULT__";
    if (use_fast) {
        assign_whole_column(df, py::str(result_column), compiled, formula_class);
    } else {
        py::object values = df.attr("apply")(row_function(compiled, has_udf ? py::object(udf_dict) : py::none()),
                                             py::arg("axis") = 1);
        df.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), result_column)] = values;
    }
    return df.attr("iloc")[py::int_(0)][py::str(result_column)];
}

py::object run_formula_step(const Args& a);
}  // namespace

py::object run_formula(const Args& a) {
    try {
        return run_formula_step(a);
    } catch (py::error_already_set& e) {
        py::object formula;
        try {
            formula = exact_text(param(a[1], "FORMULA_EXPRESSION"));
        } catch (py::error_already_set&) {
        }
        if (formula && raise_with_notes(e, formula)) throw py::error_already_set();
        throw;
    }
}

namespace {
py::object run_formula_step(const Args& a) {
    py::handle df = a[0], step = a[1], registration = a[2];
    py::object cls = executor();
    py::object engine = cls.attr("get_eng")(df);
    const bool have_code = py::len(registration) > 0;
    // Text subclasses (numpy.str_) are read as the text they hold.
    py::object new_column = exact_text(param(step, "NEW_COLUMN_NAME"));
    py::object formula = exact_text(param(step, "FORMULA_EXPRESSION"));
    // The parser's own words for a blank formula point at line 0.
    if (PyUnicode_Check(formula.ptr()) && !truthy(formula.attr("strip")()))
        raise_text(PyExc_SyntaxError, py::str("The formula is empty: formula_expression (step parameter "
                                              "FORMULA_EXPRESSION) needs an expression, such as col[price] * 2"));
    const py::set udfs = udfs_called(formula, have_code);
    const bool has_udf = py::len(udfs) > 0;
    py::object return_type = py::str("");
    if (has_param(step, "FORMULA_RETURN_TYPE"))
        return_type = global("Step").attr("get_developer_friendly_type")(param(step, "FORMULA_RETURN_TYPE"));
    if (lazy_engine(engine)) return_type = meta_dtype(return_type);
    const bool use_fast = !has_udf && truthy(cls.attr("_all_f_has_fast")(formula));
    // The formula and the columns it names are checked before a lazy
    // frame's rows are counted (which computes it); the count is written
    // into the whole-column code afterwards.
    py::object row_count = py::int_(-1);
    py::object tree;
    py::object compiled = formula_code(engine, row_count, formula, use_fast, udfs, &tree);
    refuse_missing_columns(df, tree, use_fast ? "df" : "_qvn_row");
    if (eq(engine, "DASK")) {
        // The user's functions are defined at the step, as on pandas, so
        // their registration fails there.
        if (has_udf) udf_table(registration);
        py::object values = dask_formula_column(df, step, registration, formula, tree, use_fast);
        set_column(df, new_column, values);
        return py::reinterpret_borrow<py::object>(df);
    }
    if (use_fast) {
        row_count = row_count_of(df);
        compiled = formula_code(engine, row_count, formula, use_fast, udfs, &tree);
    }
    py::object eval = builtin("eval");
    if (use_fast) {
        if (eq(engine, "PANDAS")) {
            assign_whole_column(df, new_column, compiled, global("TabshaperC2"));
            return py::reinterpret_borrow<py::object>(df);
        }
        py::dict locals;
        locals["df"] = df;
        locals["TabshaperC2"] = global("TabshaperC2");
        if (eq(engine, "SPARK")) {
            py::tuple minus = spark_minus_code(cls.attr("_convert_to_pandas_function")(engine, row_count, formula, use_fast,
                                                                                      has_udf));
            compiled = minus[0];
            locals.attr("update")(minus[1]);
        }
        py::object value = eval(compiled, no_builtins(), locals);
        set_column(df, new_column, value);
        return py::reinterpret_borrow<py::object>(df);
    }
    py::object table = has_udf ? py::object(udf_table(registration)) : py::none();
    if (eq(engine, "PANDAS") || eq(return_type, "")) {
        py::object values;
        // No row to evaluate: apply would hand back a copy of the frame
        // when the code fails on its probe row, and a column of floats when
        // it does not; the column is empty either way.
        if (eq(engine, "PANDAS") && py::len(df.attr("index")) == 0)
            values = global("pd").attr("Series")(py::list(), py::arg("index") = df.attr("index"),
                                                 py::arg("dtype") = "float64");
        else if (eq(engine, "PANDAS"))
            values = evaluate_rows(df, tree, global("TabshaperC2"), table);
        if (!values) values = df.attr("apply")(row_function(compiled, table), py::arg("axis") = 1);
        set_column(df, new_column, values);
    } else if (lazy_engine(engine)) {
        py::object meta = py::make_tuple(new_column, return_type);
        set_column(df, new_column,
                   df.attr("apply")(row_function(compiled, table), py::arg("axis") = 1, py::arg("meta") = meta));
    } else {
        raise_text(PyExc_AttributeError, py::str("Wrong engine ") + py::str(engine));
    }
    return py::reinterpret_borrow<py::object>(df);
}
}  // namespace

}  // namespace tabshaper
