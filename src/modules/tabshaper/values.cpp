// Steps over cell values: missing-value handling and value updates.
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// Numeric by pandas' own dtype test, truth values excluded, so nullable
// Int64/Float64 columns count too.
bool is_numeric(py::handle col) {
    py::object types = global("pd").attr("api").attr("types");
    py::object dtype = col.attr("dtype");
    return truthy(types.attr("is_numeric_dtype")(dtype)) && !truthy(types.attr("is_bool_dtype")(dtype));
}

// The custom fill value: a whole number when the text reads as one, else a
// floating-point number, else the value unchanged.
py::object custom_fill_value(py::handle custom_value) {
    try {
        py::object as_float = py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type)(custom_value);
        py::object as_int = py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type)(as_float);
        int same = PyObject_RichCompareBool(as_int.ptr(), as_float.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return same ? as_int : as_float;
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(custom_value);
    }
}

// pandas fills the gaps of a column that holds no numbers with an empty
// text, which a Spark column holds only when it holds text: any other one
// (date-times, truth values, categories) would fail at every read after.
// Refused before any column changes.
void refuse_spark_text_fill(py::handle df, py::handle columns, py::handle technique) {
    py::object text_type = import_attr("pyspark.sql.types", "StringType");
    for (py::handle col_name : columns) {
        py::object col = column(df, col_name);
        py::object spark_type = col.attr("spark").attr("data_type");
        if (is_numeric(col) || py::isinstance(spark_type, text_type)) continue;
        raise_text(PyExc_ValueError, py::str("Column {!r} holds Spark {} values: a {!r} fill gives its missing cells an "
                                             "empty text, which a Spark column of that type cannot hold")
                                         .format(col_name, spark_type.attr("simpleString")(), technique));
    }
}

// Whether a dtype is a nullable one of numbers or truth values (Int64,
// Float64, boolean, ...), which refuses fill values of other kinds.
bool nullable_of_kind(py::handle dtype, const char* kinds) {
    return py::isinstance(dtype, global("pd").attr("api").attr("extensions").attr("ExtensionDtype")) &&
           !py::isinstance(dtype, global("pd").attr("CategoricalDtype")) &&
           truthy(py::str(kinds).attr("__contains__")(dtype.attr("kind")));
}

// A lazy frame fills when computed: a fill value the column's type refuses
// would be reported done and fail at every later compute. The value is
// tried on one missing value of a nullable number, truth value or
// categorical column (whose categories are known) instead, which refuses
// it with pandas' own error (pandas refuses it so on a column holding a
// missing value).
void refuse_unfillable_type(py::handle dtype, py::handle value) {
    py::object pd = global("pd");
    bool tried = py::isinstance(dtype, pd.attr("CategoricalDtype"))
                     ? !truthy(dtype.attr("categories").attr("isin")(py::make_tuple("__UNKNOWN_CATEGORIES__")).attr("any")())
                     : nullable_of_kind(dtype, "iufb");
    if (!tried) return;
    py::list missing;
    missing.append(py::none());
    pd.attr("Series")(missing, py::arg("dtype") = dtype).attr("fillna")(py::arg("value") = value);
}

void refuse_unfillable(py::handle df, py::handle columns, py::handle value) {
    if (!eq(engine_of(df), "DASK")) return;
    py::object dtypes = py::len(columns) > 0 ? column(df, columns).attr("dtypes") : df.attr("dtypes");
    for (py::handle dtype : dtypes.attr("tolist")()) refuse_unfillable_type(dtype, value);
}

// Dask, before any column changes: the fills of a column-by-column
// technique that its type refuses are refused as pandas refuses them. An
// empty text (the fill of every column that holds no numbers) is tried on
// the type; so is the mean of a nullable whole-number column, which pandas
// takes only when it is whole: it is read here (one pass over the column)
// and kept, so later computes do not read it again.
py::dict settled_lazy_fills(py::handle df, py::handle columns, py::handle technique) {
    py::dict settled;
    for (py::handle col_name : columns) {
        py::object col = column(df, col_name);
        py::object dtype = col.attr("dtype");
        if (!is_numeric(col)) {
            refuse_unfillable_type(dtype, py::str(""));
        } else if (eq(technique, "average") && nullable_of_kind(dtype, "iu")) {
            py::object mean = lean_column(df, col_name).attr("mean")().attr("compute")();
            refuse_unfillable_type(dtype, mean);
            settled[col_name] = mean;
        }
    }
    return settled;
}

// Dask: each partition filled with the whole column's value (a lazy
// scalar). Given to fillna itself, a head or tail of the frame would cut
// the scalar as it cuts the column, and fail. An empty partition keeps its
// own type, not the meta's stand-in for categories not read yet.
py::object filled_lazy(py::handle col, py::handle value) {
    return col.attr("map_partitions")(dask_glue("fill_part"), value, py::arg("meta") = col.attr("_meta"),
                                      py::arg("enforce_metadata") = false);
}

const char* const kTechniques = "'delete', 'custom', 'minimum', 'average', 'maximum', 'polynomial'";

// Other tools' names of the techniques, told as the step names them.
py::str technique_meant(py::handle technique) {
    static const char* const kNames[][2] = {{"mean", "average"},   {"avg", "average"},     {"min", "minimum"},
                                            {"max", "maximum"},    {"drop", "delete"},     {"dropna", "delete"},
                                            {"fillna", "custom"},  {"constant", "custom"}};
    if (!PyUnicode_Check(technique.ptr())) return py::str("");
    py::object lower = technique.attr("lower")();
    // pandas' interpolate draws straight lines between neighbours; no
    // technique fills so ('polynomial' fits a curve of order 3).
    if (eq(lower, "interpolate"))
        return py::str(" (no technique fills as pandas' interpolate does, with straight lines between the values "
                       "around a gap; 'polynomial' fits a curve of order 3 through them; the techniques are {})")
            .format(kTechniques);
    for (const auto& n : kNames)
        if (eq(lower, n[0])) return py::str(" ({!r} is written {!r}, one of {})").format(technique, n[1], kTechniques);
    return py::str("");
}

py::object handle_missing(const Args& a) {
    py::handle given = a[0], step = a[1];
    py::object df = py::reinterpret_borrow<py::object>(given);
    py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
    py::object columns = has_param(step, "COLUMN_LIST") ? param(step, "COLUMN_LIST") : py::list();
    py::object custom_value =
        has_param(step, "HANDLE_MISSING_CUSTOM_VALUE") ? param(step, "HANDLE_MISSING_CUSTOM_VALUE") : py::str("0");
    // A technique left out (None) would fill text columns with "" and stop
    // at the first numeric one; refused before any column changes.
    const bool per_column = technique.is_none() || (!eq(technique, "delete") && !eq(technique, "custom"));
    const bool known = eq(technique, "minimum") || eq(technique, "average") || eq(technique, "maximum") ||
                       eq(technique, "polynomial");
    // A list of None fails as its iteration does (TypeError) before any
    // technique is looked at, whatever the technique's name.
    if (columns.is_none() && per_column && !known)
        raise_text(PyExc_TypeError,
                   py::str("'NoneType' object is not iterable: column_list (step parameter COLUMN_LIST) is None and "
                           "technique {!r} is none of {}: pass one of them, and the columns for a fill column by "
                           "column, such as ['price']")
                       .format(technique, kTechniques));
    if (technique.is_none())
        raise_text(PyExc_AttributeError,
                   py::str("Unknown technique None: pass technique (step parameter HANDLE_MISSING_TECHNIQUE), one "
                           "of {}").format(kTechniques));
    // A column-by-column technique treats only the columns named: a list
    // left as None or as an empty text would report a fill that changed
    // nothing (an empty list keeps its reading: no column, nothing done).
    if ((columns.is_none() || (PyUnicode_Check(columns.ptr()) && PyUnicode_GET_LENGTH(columns.ptr()) == 0)) &&
        !eq(technique, "delete") && !eq(technique, "custom")) {
        if (!eq(technique, "minimum") && !eq(technique, "average") && !eq(technique, "maximum") &&
            !eq(technique, "polynomial"))
            raise_text(PyExc_AttributeError,
                       py::str("Unknown technique {}: pass one of {}").format(technique, kTechniques));
        raise_text(PyExc_TypeError,
                   py::str("{}a {!r} fill treats only the columns it is given, and column_list (step parameter "
                           "COLUMN_LIST) is {!r}: pass the columns, such as ['price'], or use 'delete' or 'custom', "
                           "which treat every column when none is named")
                       .format(columns.is_none() ? "'NoneType' object is not iterable: " : "", technique, columns));
    }
    // None names no column, as a list left out. A text, or any value pandas
    // reads as one label (a number of a frame read without a header), is
    // one column's name, as pandas' dropna reads it, not the letters it is
    // made of (an empty text names none, as an empty list).
    if (columns.is_none() || (PyUnicode_Check(columns.ptr()) && PyUnicode_GET_LENGTH(columns.ptr()) == 0)) {
        columns = py::list();
    } else if (!truthy(import_attr("pandas.api.types", "is_list_like")(columns))) {
        py::list one;
        one.append(columns);
        columns = std::move(one);
    }
    bool any_column = py::len(columns) > 0;
    if (eq(technique, "delete")) {
        // Categories not read yet are read before rows are dropped (see the filter).
        if (eq(engine_of(df), "DASK")) df = with_known_categories(df, df.attr("columns"));
        py::object kept = any_column ? df.attr("dropna")(py::arg("subset") = columns) : df.attr("dropna")();
        return eq(executor().attr("get_eng")(df), "DASK") ? ends_filled(kept) : kept;
    }
    // A fill value is tried on a categorical column's categories: those Dask
    // has not read yet are read first (its stand-in would refuse any value).
    if (eq(engine_of(df), "DASK")) df = with_known_categories(df, any_column ? columns : df.attr("columns"));
    if (eq(technique, "custom")) {
        py::object value = custom_fill_value(custom_value);
        refuse_unfillable(df, columns, value);
        if (!any_column) return df.attr("fillna")(py::arg("value") = value);
        py::object filled = column(df, columns).attr("fillna")(py::arg("value") = value);
        set_column(df, columns, filled);
        return py::reinterpret_borrow<py::object>(df);
    }
    if (eq(executor().attr("get_eng")(df), "SPARK")) refuse_spark_text_fill(df, columns, technique);
    bool dask = eq(engine_of(df), "DASK");
    py::dict settled = dask ? settled_lazy_fills(df, columns, technique) : py::dict();
    for (py::handle col_name : columns) {
        py::object col = column(df, col_name);
        py::object fill_with;
        if (is_numeric(col)) {
            if (eq(technique, "minimum")) {
                fill_with = col.attr("min")();
            } else if (eq(technique, "average")) {
                fill_with = settled.contains(col_name) ? py::object(settled[col_name]) : col.attr("mean")();
            } else if (eq(technique, "maximum")) {
                fill_with = col.attr("max")();
            } else if (eq(technique, "polynomial")) {
                set_column(df, col_name, col.attr("interpolate")(py::arg("method") = "polynomial", py::arg("order") = 3));
            } else {
                raise_text(PyExc_AttributeError,
                           py::str("Unknown technique {}{}").format(technique, technique_meant(technique)));
            }
        } else {
            fill_with = py::str("");
        }
        if (!fill_with) continue;
        bool lazy = dask && truthy(import_attr("dask", "is_dask_collection")(fill_with));
        set_column(df, col_name, lazy ? filled_lazy(col, fill_with) : col.attr("fillna")(py::arg("value") = fill_with));
    }
    return py::reinterpret_borrow<py::object>(df);
}

py::object node_handle_missing_infer(const Args&) {
    raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Cloud Worker");
}

// The column's kind of value, which says how an old or new value is read.
enum class ValueKind { Float, Whole, Truth, Other };

ValueKind value_kind(py::handle d_type) {
    py::object np = py::module_::import("numpy");
    py::object builtins = py::module_::import("builtins");
    auto equals_any = [&](std::initializer_list<py::object> types) {
        for (const py::object& t : types) {
            int r = PyObject_RichCompareBool(d_type.ptr(), t.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) return true;
        }
        return false;
    };
    if (equals_any({builtins.attr("float"), np.attr("double"), np.attr("longdouble")})) return ValueKind::Float;
    if (equals_any({builtins.attr("int"), np.attr("int_"), np.attr("int8"), np.attr("int16"), np.attr("int32"),
                    np.attr("int64"), np.attr("uint"), np.attr("uint8"), np.attr("uint16"), np.attr("uint32"),
                    np.attr("uint64")}))
        return ValueKind::Whole;
    if (equals_any({builtins.attr("bool")})) return ValueKind::Truth;
    return ValueKind::Other;
}

// Conversion of one old or new value to the column's kind of value; a
// plain float or int is already its own reading.
py::object convert_one(py::handle value, ValueKind kind) {
    PyObject* v = value.ptr();
    if (v == Py_None) return py::none();
    switch (kind) {
        case ValueKind::Float:
            if (PyFloat_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
            return steal(PyObject_CallOneArg((PyObject*)&PyFloat_Type, v));
        case ValueKind::Whole:
            if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
            return steal(PyObject_CallOneArg((PyObject*)&PyLong_Type, v));
        case ValueKind::Truth: {
            py::object lower = value.attr("lower")();
            return py::bool_(!(eq(lower, "false") || eq(lower, "0")));
        }
        case ValueKind::Other: break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Conversion of an old or new value: a list (values the replace reads one
// by one) item by item, each as one value is, into a new list (the step's
// own is never changed; an item that is itself a list is converted as one).
// The column's kind is learnt once, not for every item.
py::object convert_value(py::handle value, py::handle d_type) {
    const bool list = PyList_Check(value.ptr());
    if (!list && value.is_none()) return py::none();
    const ValueKind kind = value_kind(d_type);
    if (!list) return convert_one(value, kind);
    py::object items = steal(PySequence_List(value.ptr()));
    if (kind == ValueKind::Other) return items;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        py::object made = convert_one(item, kind);
        if (made.ptr() != item && PyList_SetItem(items.ptr(), i, made.release().ptr()) < 0) throw py::error_already_set();
    }
    return items;
}

// Dask declares an updated column with the column's type, while pandas may
// change it where the update meets a value (a whole number replaced by a
// missing value becomes a decimal; texts left as numbers become numbers).
// When a one-value sample shows the update can change the type, the
// column is typed as computed.
py::object settled_lazy_update(py::handle result, py::handle old_value, py::handle new_value, bool fill) {
    py::dict g;
    g["pd"] = global("pd");
    g["warnings"] = py::module_::import("warnings");
    python_function(
        "def _qvn_may_retype(meta, old, new, fill):\n"
        "    with warnings.catch_warnings():\n"
        "        warnings.simplefilter('ignore')\n"
        "        try:\n"
        "            sample = pd.Series([None if fill else old], dtype=meta.dtype)\n"
        "            done = sample.fillna(new) if fill else sample.replace(old, new)\n"
        "        except Exception:\n"
        "            return True\n"
        "    return done.dtype != meta.dtype\n",
        "_qvn_may_retype", g);
    if (!truthy(g["_qvn_may_retype"](result.attr("_meta"), old_value, new_value, py::bool_(fill))))
        return py::reinterpret_borrow<py::object>(result);
    return typed_as_computed(result);
}

// Spark compares a text with numbers as a number ("1" matches 1), where
// pandas matches a text in a number column nowhere: the old value of a
// nullable number column stays text (see convert_value), so pandas leaves
// the column as it was, and so does Spark.
py::object spark_update_as_pandas(py::handle col, py::handle result, py::handle old_value) {
    if (is_numeric(col) && PyUnicode_Check(old_value.ptr())) return col.attr("copy")();
    return py::reinterpret_borrow<py::object>(result);
}

py::object update_values(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object column_name = param(step, "COLUMN_NAME");
    py::object old_value = param(step, "OLD_VALUE");
    py::object new_value = param(step, "NEW_VALUE");
    py::object d_type = column(df.attr("dtypes"), column_name);
    py::object np = py::module_::import("numpy");
    old_value = convert_value(old_value, d_type);
    new_value = convert_value(new_value, d_type);
    // On Dask a changed type is read at the step: from the column alone.
    py::object col = eq(engine_of(df), "DASK") ? lean_column(df, column_name) : column(df, column_name);
    py::object result;
    if (!old_value.is_none() && !new_value.is_none()) {
        result = col.attr("replace")(old_value, new_value);
    } else if (!old_value.is_none()) {
        py::object engine = executor().attr("get_eng")(df);
        if (eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK"))
            result = col.attr("replace")(old_value, py::none());
        else
            result = col.attr("replace")(old_value, np.attr("nan"));
    } else {
        result = col.attr("fillna")(py::arg("value") = new_value);
    }
    if (eq(executor().attr("get_eng")(df), "DASK"))
        result = settled_lazy_update(result, old_value, new_value.is_none() ? np.attr("nan") : new_value,
                                     old_value.is_none());
    if (eq(executor().attr("get_eng")(df), "SPARK")) result = spark_update_as_pandas(col, result, old_value);
    set_column(df, column_name, result);
    return py::reinterpret_borrow<py::object>(df);
}

}  // namespace

py::dict computed_types(py::handle lazy) {
    py::object first_row = dask_glue("first_row");
    py::object meta = lazy.attr("_meta");
    py::object rows = lazy.attr("map_partitions")(first_row, py::arg("meta") = meta).attr("compute")();
    py_assert(py::isinstance(meta, global("pd").attr("DataFrame")), "computed_types reads a frame's columns");
    // Categories are left as declared: the first rows hold some of them only.
    py::object categorical = global("pd").attr("CategoricalDtype");
    py::dict retyped;
    py::list names = meta.attr("columns").attr("tolist")();
    py::list declared = meta.attr("dtypes").attr("tolist")(), computed = rows.attr("dtypes").attr("tolist")();
    for (Py_ssize_t i = 0; i < py::len(names); ++i) {
        py::object was = declared[i], is = computed[i];
        if (py::isinstance(was, categorical) || py::isinstance(is, categorical) || py_equal(was, is)) continue;
        retyped[names[i]] = is;
    }
    return retyped;
}

py::object typed_as_computed(py::handle lazy) {
    py::object meta = lazy.attr("_meta");
    if (!py::isinstance(meta, global("pd").attr("DataFrame"))) {
        py::object rows = lazy.attr("map_partitions")(dask_glue("first_row"), py::arg("meta") = meta).attr("compute")();
        py::object dtype = rows.attr("dtype");
        return py_equal(dtype, meta.attr("dtype")) ? py::reinterpret_borrow<py::object>(lazy) : lazy.attr("astype")(dtype);
    }
    py::dict retyped = computed_types(lazy);
    return py::len(retyped) ? lazy.attr("astype")(retyped) : py::reinterpret_borrow<py::object>(lazy);
}

void add_missing(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_handle_missing", df_step, handle_missing);
    cls.staticmethod("_step_node_handle_missing_infer", df_step, node_handle_missing_infer);
}

void add_update_values(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_update_values", {req("df", a.frame), req("step", a.step)}, update_values);
}

}  // namespace tabshaper
