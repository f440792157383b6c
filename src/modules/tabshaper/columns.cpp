// Steps over whole columns: deletion, renaming, type change, one-hot and
// categorical encoding, splitting.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "qvkit/values.hpp"
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object delete_columns(const Args& a) {
    return a[0].attr("drop")(py::arg("columns") = param(a[1], "COLUMN_LIST"));
}

// A Spark frame cannot hold two columns of one name: its rename reports
// success and leaves a frame that no later step can read. Dask's steps pick
// columns by name: a later step would take one such column for the other
// (a delete wrote the second one's values over the first), and a compute
// with categorical columns fails. Such a rename is refused before anything
// changes; pandas keeps both columns.
py::object renamed(py::handle df, py::handle mapping) {
    bool spark = eq(engine_of(df), "SPARK");
    if ((spark || eq(engine_of(df), "DASK")) && py::hasattr(mapping, "get")) {
        py::list names;
        for (py::handle name : df.attr("columns")) names.append(mapping.attr("get")(name, name));
        for (py::handle name : df.attr("columns")) {
            py::object to = mapping.attr("get")(name, name);
            if (py_equal(to, name) || truthy(names.attr("count")(to).attr("__le__")(1))) continue;
            const char* why = spark ? "a Spark frame holds one column per name" : "a Dask frame holds one column per name";
            raise_text(PyExc_ValueError, py::str("Column {!r} cannot be renamed to {!r}: the frame already has a "
                                                 "column {!r}, and {}")
                                             .format(name, to, to, why));
        }
    }
    return df.attr("rename")(py::arg("columns") = mapping);
}

py::object rename_column(const Args& a) {
    py::object from = param(a[1], "FROM_COLUMN_NAME");
    py::object to = param(a[1], "TO_COLUMN_NAME");
    py::dict mapping;
    mapping[from] = to;
    return renamed(a[0], mapping);
}

py::object rename_columns(const Args& a) {
    py::object mapping = param(a[1], "COLUMNS_DICT");
    // pandas would call a list or a text as a function of each name.
    if (!py::hasattr(mapping, "keys"))
        raise_text(PyExc_TypeError, py::str("The new column names (columns_dict, step parameter COLUMNS_DICT) must "
                                            "be a dict from current to new names, such as {{'a': 'x'}}; got {}")
                                        .format(py::type::of(mapping).attr("__name__")));
    return renamed(a[0], mapping);
}

// Dask, "DateTime": pandas reads a text column in the one format it guesses
// from the column's first value, where Dask would guess per partition. The
// first value is found from the leading partitions only; its format (or,
// when none is found, a reading of each value on its own, as pandas falls
// back to) is handed to every partition.
// The format pandas reads a text column in, guessed from its first value;
// "mixed" (each value read on its own) when none is guessed.
py::object date_format_of(py::handle first) {
    if (!first.is_none() && PyUnicode_CheckExact(first.ptr())) {
        py::object guessed = import_attr("pandas.tseries.api", "guess_datetime_format")(first);
        if (!guessed.is_none()) return guessed;
    }
    return py::str("mixed");
}

bool holds_text(py::handle dtype) {
    py::object types = global("pd").attr("api").attr("types");
    return truthy(types.attr("is_object_dtype")(dtype)) || truthy(types.attr("is_string_dtype")(dtype));
}

py::object dates_from_text_lazy(py::handle col) {
    py::object pd = global("pd");
    py::object dtype = col.attr("dtype");
    py::object to_dates = dask_glue("to_datetime");
    py::object fmt = py::none();
    py::object sample = col.attr("_meta");
    if (holds_text(dtype)) {
        py::object first = dask_glue("first_value")(col);
        fmt = date_format_of(first);
        if (!first.is_none()) {
            py::list one;
            one.append(first);
            sample = pd.attr("Series")(one, py::arg("dtype") = dtype, py::arg("name") = col.attr("name"));
        }
    }
    py::object meta = to_dates(sample, fmt).attr("iloc")[py::slice(0, 0, 1)];
    return col.attr("map_partitions")(to_dates, fmt, meta.attr("dtype"), py::arg("meta") = meta);
}

// The library whose to_numeric/to_datetime serve the frame's engine.
py::object engine_module(py::handle engine) {
    static const char* const kModules[][2] = {{"PANDAS", "pandas"},
                                             {"DASK", "dask.dataframe"},
                                             {"RAPIDS", "cudf"},
                                             {"RAPIDS_DASK", "dask_cudf"},
                                             {"SPARK", "pyspark.pandas"}};
    for (const auto& row : kModules)
        if (eq(engine, row[0])) return py::module_::import(row[1]);
    raise_text(PyExc_AttributeError, py::str("Unsupported engine type {}").format(engine.attr("value")));
}

// Engines whose frames are task graphs: a column is never written in
// place, and their astype takes the dtype alone.
bool lazy_frames(py::handle engine) { return eq(engine, "DASK") || eq(engine, "RAPIDS_DASK") || eq(engine, "SPARK"); }

// The column's astype to `dtype` as a copy, asked to leave the column as it
// was on failure when `keep_on_failure`; lazy engines take the dtype alone.
py::object retyped(py::handle col, const char* dtype, py::handle engine, bool keep_on_failure) {
    if (lazy_frames(engine)) return col.attr("astype")(dtype);
    if (keep_on_failure) return col.attr("astype")(dtype, py::arg("copy") = true, py::arg("errors") = "ignore");
    return col.attr("astype")(dtype, py::arg("copy") = true);
}

// Dask, "Text" of a date-time column: pandas writes a whole column in one
// form, chosen from all its values (the date alone when every time is
// midnight, else down to the finest part of a second any value has), while
// Dask would choose per partition. The whole column's unit is found first;
// each partition is then written with a first row that carries that unit,
// dropped again.
py::object dates_as_text_lazy(py::handle col) {
    py::object as_text = dask_glue("dates_as_text");
    const char* unit = date_column_units({py::reinterpret_borrow<py::object>(col)})[0];
    return col.attr("map_partitions")(as_text, unit, py::arg("meta") = py::make_tuple(col.attr("name"), "object"));
}

py::object spark_functions() { return py::module_::import("pyspark.sql.functions"); }

bool has_dtype(py::handle col, const char* test) {
    return truthy(global("pd").attr("api").attr("types").attr(test)(col.attr("dtype")));
}

bool is_categorical(py::handle col) { return py::isinstance(col.attr("dtype"), global("pd").attr("CategoricalDtype")); }

py::object spark_category_values(py::handle col, bool as_text);

// Spark, "Text" of date-times: Spark writes each value in its own form;
// pandas writes the whole column in one (see dates_as_text_lazy), found
// here with one pass over the column.
py::object spark_dates_as_text(py::handle col) {
    std::string unit = date_column_units({py::reinterpret_borrow<py::object>(col)})[0];
    std::string pattern = unit == "D" ? "yyyy-MM-dd" : unit == "s" ? "yyyy-MM-dd HH:mm:ss"
                          : unit == "ms" ? "yyyy-MM-dd HH:mm:ss.SSS" : "yyyy-MM-dd HH:mm:ss.SSSSSS";
    py::object F = spark_functions();
    py::cpp_function as_text([F, pattern](py::object c) {
        return F.attr("when")(c.attr("isNull")(), "NaT").attr("otherwise")(F.attr("date_format")(c, pattern));
    });
    return col.attr("spark").attr("transform")(as_text);
}

// Spark, "Text" of durations, in pandas' words: "1 days" for a column of
// whole days, else "0 days 00:00:01" ("-1 days +23:59:59" below zero) with
// the microseconds where a value has any; missing is "NaT".
py::object spark_durations_as_text(py::handle col) {
    bool long_form = std::string_view(duration_column_forms({py::reinterpret_borrow<py::object>(col)})[0]) == "long";
    py::object F = spark_functions();
    py::cpp_function as_text([F, long_form](py::object c) {
        auto lit = [&](py::handle v) { return F.attr("lit")(v); };
        auto div = [&](py::handle a, long long b) { return F.attr("call_function")("div", a, lit(py::int_(b))); };
        auto pmod = [&](py::handle a, long long b) { return F.attr("pmod")(a, lit(py::int_(b))); };
        auto two = [&](py::handle v) { return F.attr("lpad")(v.attr("cast")("string"), 2, "0"); };
        py::object micros = spark_duration_micros(c);
        py::object rest = pmod(micros, 86400000000LL);
        py::object days = div(micros.attr("__sub__")(rest), 86400000000LL);
        py::object text = F.attr("concat")(days.attr("cast")("string"), lit(py::str(" days")));
        if (long_form) {
            py::object fraction = pmod(rest, 1000000);
            py::object micro_text = F.attr("when")(fraction.attr("__ne__")(0),
                                                   F.attr("concat")(lit(py::str(".")),
                                                                    F.attr("lpad")(fraction.attr("cast")("string"), 6, "0")))
                                        .attr("otherwise")("");
            text = F.attr("concat")(text, lit(py::str(" ")), F.attr("when")(days.attr("__lt__")(0), "+").attr("otherwise")(""),
                                    two(div(rest, 3600000000LL)), lit(py::str(":")), two(pmod(div(rest, 60000000), 60)),
                                    lit(py::str(":")), two(pmod(div(rest, 1000000), 60)), micro_text);
        }
        return F.attr("when")(c.attr("isNull")(), "NaT").attr("otherwise")(text);
    });
    return col.attr("spark").attr("transform")(as_text);
}

py::object to_text(py::handle col, py::handle engine) {
    if (eq(engine, "DASK") && has_dtype(col, "is_datetime64_dtype")) return dates_as_text_lazy(col);
    if (eq(engine, "SPARK") && has_dtype(col, "is_datetime64_dtype")) return spark_dates_as_text(col);
    if (eq(engine, "SPARK") && has_dtype(col, "is_timedelta64_dtype")) return spark_durations_as_text(col);
    if (eq(engine, "SPARK") && is_categorical(col)) return spark_category_values(col, true);
    return retyped(col, "str", engine, true);
}

// Spark, "Integer" of date-times and durations: Spark's astype counts
// seconds and keeps missing values; pandas counts nanoseconds and gives a
// missing value its NaT number. Spark keeps microseconds; date-times count
// from the epoch in wall-clock time, as the naive values pandas gets back.
py::object spark_nanoseconds(py::handle col) {
    bool dates = has_dtype(col, "is_datetime64_dtype");
    py::object F = spark_functions();
    py::cpp_function to_ns([F, dates](py::object c) {
        py::object micros =
            dates ? F.attr("unix_micros")(F.attr("from_utc_timestamp")(c.attr("cast")("timestamp"), F.attr("current_timezone")()))
                  : spark_duration_micros(c);
        return F.attr("when")(c.attr("isNull")(), F.attr("lit")(py::int_(kNaT)))
            .attr("otherwise")(micros.attr("__mul__")(1000));
    });
    return col.attr("spark").attr("transform")(to_ns);
}

// "Integer" is int64: numpy, pandas and pyarrow would all wrap a uint64 at
// 2**63 or more, or a float past +-2**63 (of a categorical's categories
// too), to another number without a word, and an object column's Python
// integer past int64 fails at the cast in words naming no value (on Dask,
// at compute). Such a column is refused before anything changes, naming
// the value (first_past_int64 of the Dask glue finds it).
void refuse_values_past_int64(py::handle col, py::handle engine) {
    if (!eq(engine, "PANDAS") && !eq(engine, "DASK")) return;
    py::object value;
    py::object first = dask_glue("first_past_int64");
    if (eq(engine, "PANDAS")) {
        value = first(col)[py::int_(0)];
    } else if (eq(engine, "DASK")) {
        // Each partition's first such value, read at the step.
        py::list found = col.attr("map_partitions")(first, py::arg("meta") = py::make_tuple(col.attr("name"), "object"))
                             .attr("compute")().attr("tolist")();
        for (py::handle v : found)
            if (!v.is_none()) {
                value = py::reinterpret_borrow<py::object>(v);
                break;
            }
    }
    if (!value || value.is_none()) return;
    raise_text(PyExc_ValueError,
               py::str("Column {!r} holds {} ({}), which Integer (int64, -2**63 to 2**63 - 1) cannot hold: retyped, "
                       "it would become another number; keep the column as it is, or retype it to Decimal")
                   .format(col.attr("name"), value, col.attr("dtype")));
}

py::object to_integer(py::handle col, py::handle engine) {
    if (eq(engine, "SPARK") && (has_dtype(col, "is_datetime64_dtype") || has_dtype(col, "is_timedelta64_dtype")))
        return spark_nanoseconds(col);
    refuse_values_past_int64(col, engine);
    return col.attr("astype")(py::module_::import("builtins").attr("int"));
}

// "Boolean": the texts true/false/1/0 (any case) become truth values,
// missing values stay missing; a column holding anything else is left as
// it was, as astype(errors="ignore") would leave it.
py::object to_boolean(py::handle col, py::handle engine) {
    py::object pd = global("pd");
    py::object types = pd.attr("api").attr("types");
    if (truthy(types.attr("is_bool_dtype")(col.attr("dtype")))) return retyped(col, "bool", engine, false);
    if (eq(engine, "PANDAS")) return truth_column(col);
    if (eq(engine, "DASK")) return truth_column_lazy(col);
    if (eq(engine, "SPARK")) {
        if (!is_categorical(col)) return truth_column_spark(col);
        // A categorical Spark column holds codes: its truth is read from the
        // categories' values, and the column stays as it was where they hold
        // anything else.
        py::object values = spark_category_values(col, false);
        py::object read = truth_column_spark(values);
        return read.is(values) ? py::reinterpret_borrow<py::object>(col) : read;
    }
    return retyped(col, "bool", engine, true);
}

// A categorical Spark column holds codes: pandas reads the categories'
// values, or with `as_text` their text, a missing value being "nan".
py::object spark_category_values(py::handle col, bool as_text) {
    py::object index = col.attr("dtype").attr("categories");
    py::list categories = index.attr("tolist")();
    py::object F = spark_functions();
    py::cpp_function values([F, categories, as_text](py::object code) {
        py::list items;
        for (py::handle v : categories) items.append(F.attr("lit")(as_text ? py::str(v) : v));
        py::object missing = F.attr("lit")(as_text ? py::object(py::str("nan")) : py::none()).attr("cast")("string");
        if (items.empty()) return missing;
        py::object picked = F.attr("element_at")(F.attr("array")(*items), code.attr("__add__")(1));
        return F.attr("when")(code.attr("__ge__")(0), picked).attr("otherwise")(as_text ? missing : F.attr("lit")(py::none()));
    });
    py::object picked = col.attr("spark").attr("transform")(values);
    // Literals take Spark's narrowest type; the values keep the categories' dtype.
    if (!as_text && has_dtype(index, "is_numeric_dtype")) picked = picked.attr("astype")(index.attr("dtype"));
    return picked;
}

// "Decimal" on Spark: its own to_numeric reads text as single precision
// ("123456789" becomes 123456792), so text is read as double; text that is
// no number fails when computed, with the words pandas' to_numeric uses.
py::object spark_to_double(py::handle column) {
    py::object col = py::reinterpret_borrow<py::object>(column);
    // pandas' to_numeric of date-times and durations: their nanoseconds.
    if (has_dtype(col, "is_datetime64_dtype") || has_dtype(col, "is_timedelta64_dtype")) return spark_nanoseconds(col);
    if (is_categorical(col)) col = spark_category_values(col, false);
    py::object sql_types = py::module_::import("pyspark.sql.types");
    py::object data_type = col.attr("spark").attr("data_type");
    if (py::isinstance(data_type, sql_types.attr("NumericType")) ||
        py::isinstance(data_type, sql_types.attr("BooleanType")))
        return col.attr("copy")();
    py::object F = py::module_::import("pyspark.sql.functions");
    py::cpp_function read_double([F](py::object c) {
        py::object value = c.attr("try_cast")("double");
        py::object readable = steal(PyNumber_Or(c.attr("isNull")().ptr(), value.attr("isNotNull")().ptr()));
        py::object message = F.attr("concat")(F.attr("lit")("Unable to parse string \""), c, F.attr("lit")("\""));
        return F.attr("when")(readable, value).attr("otherwise")(F.attr("raise_error")(message));
    });
    return col.attr("spark").attr("transform")(read_double);
}

// Spark, "DateTime" of text: Spark reads each batch of rows on its own, so
// pandas' one format for the column (see dates_from_text_lazy) is found
// first, from the column's first value, and handed to every batch.
py::object spark_dates_from_text(py::handle col) {
    py::object to_datetime = import_attr("pyspark.pandas", "to_datetime");
    if (!holds_text(col.attr("dtype"))) return to_datetime(col, py::arg("errors") = "coerce");
    py::object first = col.attr("dropna")().attr("head")(1).attr("to_numpy")();
    py::object fmt = date_format_of(py::len(first) ? py::object(first[py::int_(0)]) : py::object(py::none()));
    return to_datetime(col, py::arg("errors") = "coerce", py::arg("format") = fmt);
}

// "Decimal" on Dask: pandas gives text whole numbers (int64, or Int64 of
// Dask's own text) or decimals (float64 where some value has a fraction or
// is missing, Float64 where some has a fraction) by the values, so the
// dtype each partition gives is read at the step (one pass over the
// column), and every partition cast to the one the whole column gives.
py::object dask_to_numeric(py::handle col) {
    py::object numbers = import_attr("dask.dataframe", "to_numeric")(col);
    if (has_dtype(col, "is_numeric_dtype") || has_dtype(col, "is_bool_dtype")) return numbers;
    py::list found = col.attr("map_partitions")(dask_glue("numbers_dtype"),
                                                py::arg("meta") = global("pd").attr("Series")(py::arg("dtype") = "object"))
                         .attr("compute")()
                         .attr("tolist")();
    if (py::len(found) == 0) return numbers;
    py::object dtype = dask_glue("column_numbers_dtype")(found);
    // Cast in each partition, always: Dask's astype leaves a column declared
    // with the type as it is, whatever its partitions compute, and moves a
    // head or tail under to_numeric, which then reads fewer values.
    return numbers.attr("map_partitions")(dask_glue("cast"), dtype,
                                          py::arg("meta") = numbers.attr("_meta").attr("astype")(dtype));
}

// pandas reads numbers as nanoseconds since the epoch, which a Spark
// column (microseconds) cannot hold; Spark's to_datetime of them leaves a
// column that fails at every read. Refused before anything changes.
void refuse_spark_numbers_as_dates(py::handle col) {
    // Categories hold their values apart from the column's codes.
    py::object values = is_categorical(col) ? col.attr("dtype").attr("categories") : py::reinterpret_borrow<py::object>(col);
    if (!has_dtype(values, "is_numeric_dtype")) return;
    raise_text(PyExc_ValueError, py::str("Column {!r} holds numbers ({}), which a Spark frame cannot retype to date-time: "
                                         "pandas reads them as nanoseconds since 1970, finer than Spark keeps")
                                     .format(col.attr("name"), col.attr("dtype")));
}

// How one text writes its separators. A comma before three digits, with a
// first group of one to three digits that does not start with 0, may be
// either; a comma after the last point, a lone comma before other than
// three digits, or after a 0 group (0,500), is a decimal comma.
enum class Separators { None, DecimalComma, DotsAndDecimalComma, ThousandsCommas, EitherComma, DecimalPoint, Other };

Separators separators_of(const std::string& text) {
    std::string core;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == ',' || c == '.') core += c;
    const std::size_t comma = core.rfind(','), point = core.rfind('.');
    if (comma == std::string::npos) return point == std::string::npos ? Separators::None : Separators::DecimalPoint;
    if (point != std::string::npos)
        return comma > point ? Separators::DotsAndDecimalComma : Separators::ThousandsCommas;
    std::vector<std::string> groups(1);
    for (char c : core) {
        if (c == ',')
            groups.emplace_back();
        else
            groups.back().push_back(c);
    }
    const std::string& lead = groups.front();
    bool thousands = !lead.empty() && lead.size() <= 3 && lead[0] != '0';
    for (std::size_t g = 1; g < groups.size(); ++g) thousands = thousands && groups[g].size() == 3;
    if (thousands) return groups.size() == 2 ? Separators::EitherComma : Separators::ThousandsCommas;
    return groups.size() == 2 ? Separators::DecimalComma : Separators::Other;
}

// `base` then base2, base3, ...: the first the frame does not hold.
py::str free_column_name(py::handle df, const py::str& base) {
    py::object names = df.attr("columns");
    py::str name = base;
    for (int n = 2; truthy(names.attr("__contains__")(name)); ++n) name = py::str("{}{}").format(base, n);
    return name;
}

// The column's distinct texts (the one quoted when they cannot be read).
std::vector<std::string> distinct_texts(py::handle df, py::handle column_name, const std::string& quoted) {
    std::vector<std::string> texts{quoted};
    try {
        py::object values = column(df, column_name).attr("dropna")().attr("unique")();
        if (py::hasattr(values, "compute")) values = values.attr("compute")();
        for (py::handle v : values)
            if (PyUnicode_Check(v.ptr())) texts.push_back(py::str(v).cast<std::string>());
    } catch (py::error_already_set&) {
        // Only the quoted text is judged where the column cannot be read whole.
    }
    return texts;
}

// A text the library could not read as a number, quoted in its error, that
// holds a decimal comma, a thousands separator or a percent sign: its words
// do not say that none is read. The whole column is judged: advice, run as
// written, gives the numbers meant, or none is given where the texts write
// their commas two ways.
[[noreturn]] void raise_with_number_note(py::error_already_set& e, py::handle df, py::handle column_name,
                                         py::handle column_type) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    py::str text = py::str(e.value());
    py::object found = import_attr("re", "search")(R"(["']([^"']*[0-9][,%][^"']*)["'])", text);
    if (found.is_none() || !PyUnicode_Check(column_name.ptr())) throw;
    py::object quoted = found.attr("group")(1);
    bool percent = false, decimal_comma = false, dots = false, thousands = false, point = false, fraction = false;
    py::object decimal_text = py::none(), thousands_text = py::none();  // the first text of each way
    for (const std::string& t : distinct_texts(df, column_name, quoted.cast<std::string>())) {
        percent = percent || t.find('%') != std::string::npos;
        switch (separators_of(t)) {
            case Separators::DotsAndDecimalComma: dots = true; [[fallthrough]];
            case Separators::DecimalComma:
                decimal_comma = true;
                if (decimal_text.is_none()) decimal_text = py::str(t);
                break;
            case Separators::ThousandsCommas:
                thousands = true;
                fraction = fraction || t.find('.') != std::string::npos;
                if (thousands_text.is_none()) thousands_text = py::str(t);
                break;
            case Separators::DecimalPoint:
                point = fraction = true;
                if (thousands_text.is_none()) thousands_text = py::str(t);
                break;
            default: break;
        }
    }
    const py::str name = py::reinterpret_borrow<py::str>(column_name);
    if (decimal_comma && (thousands || point))
        raise_with_words(e, py::str("{!r} is written with a decimal comma and {!r} with a decimal point or commas "
                                    "between thousands, and no one change reads both: correct the texts that differ, then retype the column")
                                .format(decimal_text, thousands_text));
    // A reference ends at the first "]": such a column is renamed first.
    py::str source = name, rename;
    if (name.attr("__contains__")("]").cast<bool>()) {
        source = free_column_name(df, name.attr("replace")("[", "(").attr("replace")("]", ")"));
        rename = py::str("a formula cannot name a column whose name holds ']': rename it first, "
                         "rename_column({!r}, {!r}), then ")
                     .format(name, source);
    }
    py::str formula = py::str("col[{}]").format(source), type = py::reinterpret_borrow<py::object>(column_type);
    std::string what;
    if (percent) {
        what = "holds a percent sign";
        formula = py::str("SUBSTITUTE2({}, '%', '')").format(formula);
        type = py::str("Decimal");
    }
    if (decimal_comma) {
        what += std::string(what.empty() ? "" : " and ") +
                (dots ? "is written with points between thousands and a decimal comma" : "is written with a decimal comma");
        if (dots) formula = py::str("SUBSTITUTE2({}, '.', '')").format(formula);
        formula = py::str("SUBSTITUTE2({}, ',', '.')").format(formula);
        type = py::str("Decimal");
    } else if (thousands || !percent) {
        what += std::string(what.empty() ? "" : " and ") + "is written with commas between thousands";
        formula = py::str("SUBSTITUTE2({}, ',', '')").format(formula);
        if (fraction) type = py::str("Decimal");
    }
    const py::str number_column = free_column_name(df, py::str("{}_number").format(source));
    py::str advice = py::str("{!r} {}, and numbers are read with a decimal point and nothing else: write them so "
                             "first, {}run_formula({!r}, {!r}), then change_column_type({!r}, {!r})")
                         .format(quoted, what, rename, number_column, formula, number_column, type);
    if (fraction && !eq(column_type, "Decimal") && !eq(column_type, "Double"))
        advice = py::str("{} (the numbers are not whole: {!r} keeps their fractions)").format(advice, type);
    if (percent)
        advice = py::str("{}, which holds the percentages as numbers; run_formula({!r}, {!r}) gives the shares")
                     .format(advice, free_column_name(df, py::str("{}_share").format(source)),
                             py::str("col[{}] / 100").format(number_column));
    raise_with_words(e, advice);
}

py::object change_column_type(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object engine = engine_of(df);
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_type = param(step, "COLUMN_TYPE");
    py::object pdx = engine_module(engine);
    py::object col;
    // Dask: some retypes read the column at the step, from the column alone.
    auto source = [&]() { return eq(engine, "DASK") ? lean_column(df, column_name) : column(df, column_name); };
    auto is = [&](const char* t) { return eq(column_type, t); };
    if (is("Text") || is("String")) {
        col = to_text(source(), engine);
    } else if (is("Integer")) {
        try {
            col = to_integer(source(), engine);
        } catch (py::error_already_set& e) {
            raise_with_number_note(e, df, column_name, column_type);
        }
    } else if (is("Decimal") || is("Double")) {
        try {
            col = eq(engine, "SPARK")  ? spark_to_double(source())
                  : eq(engine, "DASK") ? dask_to_numeric(source())
                                       : pdx.attr("to_numeric")(source());
        } catch (py::error_already_set& e) {
            raise_with_number_note(e, df, column_name, column_type);
        }
    } else if (is("Date Time") || is("DateTime")) {
        // Format inference is the library's default now; the old keyword
        // only warns.
        if (eq(engine, "SPARK")) refuse_spark_numbers_as_dates(source());
        col = eq(engine, "DASK")    ? dates_from_text_lazy(source())
              : eq(engine, "SPARK") ? spark_dates_from_text(source())
                                    : pdx.attr("to_datetime")(source(), py::arg("errors") = "coerce");
    } else if (is("Boolean")) {
        col = to_boolean(source(), engine);
    } else {
        // Other tools' names of the types ("int", "float"), told in the
        // step's own.
        static const char* const kNames[][2] = {{"int", "Integer"},   {"int64", "Integer"},    {"float", "Decimal"},
                                                {"float64", "Decimal"}, {"str", "Text"},        {"string", "Text"},
                                                {"object", "Text"},    {"bool", "Boolean"},     {"datetime", "DateTime"},
                                                {"date", "DateTime"},  {"datetime64", "DateTime"}};
        py::str told = py::str("Unknown data type {} ").format(column_type);
        for (const auto& n : kNames)
            if (eq(column_type, n[0]))
                told = py::str("{}({!r} is written {!r}; the types are 'Text', 'Integer', 'Decimal', 'DateTime' and "
                               "'Boolean')")
                           .format(told, column_type, n[1]);
        raise_text(PyExc_AttributeError, told);
    }
    set_column(df, column_name, col);
    return py::reinterpret_borrow<py::object>(df);
}

py::object one_hot(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_prefix = param(step, "COLUMN_PREFIX");
    py::object engine = executor().attr("get_eng")(df);
    if (eq(engine, "PANDAS")) {
        py::object df_hot = global("pd").attr("get_dummies")(column(df, column_name), py::arg("prefix") = column_prefix);
        return df.attr("join")(df_hot, py::arg("how") = "left");
    }
    if (eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK") || eq(engine, "SPARK")) {
        py::object codes = column(df, column_name).attr("unique")();
        return df.attr("one_hot_encoding")(column_name, column_prefix, codes);
    }
    if (eq(engine, "DASK")) {
        // A categorical column keeps its categories' order, which pandas
        // gives the dummy columns; retyped again, Dask would sort them.
        py::object encoded_col = column(df, column_name);
        if (!py::isinstance(encoded_col.attr("dtype"), global("pd").attr("CategoricalDtype")))
            set_column(df, column_name, encoded_col.attr("astype")("category"));
        // Only the encoded column's categories are made known: the other
        // text columns keep their type, as on pandas.
        py::list encoded;
        encoded.append(column_name);
        py::object cat = with_known_categories(df, encoded);
        // Encoded partition by partition: a join with a frame of its own
        // would align the two on unknown divisions and reorder the rows.
        py::object one_hot_part = dask_glue("one_hot");
        py::object meta = one_hot_part(cat.attr("_meta"), column_name, column_prefix);
        // An empty partition keeps its own types (Dask would give it the meta,
        // whose categories not read yet are its stand-in).
        return cat.attr("map_partitions")(one_hot_part, column_name, column_prefix, py::arg("meta") = meta,
                                          py::arg("enforce_metadata") = false);
    }
    raise_text(PyExc_AttributeError, py::str("Unknown engine {}").format(engine));
}

py::object categorical_map(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_suffix = param(step, "COLUMN_SUFFIX");
    py::object engine = executor().attr("get_eng")(df);
    // On Dask the values are read at the step: from the column alone.
    py::object col = eq(engine, "DASK") ? lean_column(df, column_name) : column(df, column_name);
    py::object uniques;
    if (eq(engine, "DASK")) {
        // Dask's unique() combines the partitions in no set order; each
        // partition's distinct values, gathered in partition order, give the
        // order of first appearance that pandas' unique() gives.
        py::object per_partition = col.attr("map_partitions")(global("pd").attr("Series").attr("drop_duplicates"));
        uniques = per_partition.attr("compute")().attr("unique")();
    } else {
        uniques = col.attr("unique")();
    }
    py::list keys;
    if (eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK"))
        keys = uniques.attr("to_pandas")().attr("to_list")();
    else
        keys = py::list(uniques);
    py::dict keys_dict;
    for (std::size_t i = 0; i < keys.size(); ++i) keys_dict[keys[i]] = py::int_(i + 1);
    say(py::str("Categorical mapping used: \n{}").format(keys_dict));
    py::str name = py::str("{}_{}").format(column_name, column_suffix);
    if (eq(engine, "DASK")) {
        bool categorical = is_categorical(col);
        if (categorical && !truthy(col.attr("cat").attr("known"))) col = col.attr("cat").attr("as_known")();
        bool any_missing = false;
        for (py::handle key : keys) any_missing = any_missing || truthy(global("pd").attr("isna")(key));
        py::object map_part = dask_glue("map_codes");
        py::bool_ carrier(categorical && any_missing);
        py::bool_ nan_key(keys_dict.contains(py::module_::import("numpy").attr("nan")));
        py::object meta = map_part(col.attr("_meta"), keys_dict, carrier, nan_key);
        set_column(df, name,
                   col.attr("map_partitions")(map_part, keys_dict, carrier, nan_key, py::arg("meta") = meta));
        return py::reinterpret_borrow<py::object>(df);
    }
    set_column(df, name, col.attr("map")(keys_dict));
    return py::reinterpret_borrow<py::object>(df);
}

// Spark, split with a count: Spark's expanded split always gives count + 1
// columns, and its join with them turns nullable integer columns into
// numpy ones. pandas gives as many columns as the value with the most
// pieces has, so that number is read first (one pass over the column);
// the pieces are then taken from each value's list as new columns of the
// frame itself.
py::object spark_split(py::handle df, py::handle column_name, py::handle pat, py::handle n) {
    py::object pieces = column(df, column_name).attr("str").attr("split")(py::arg("pat") = pat, py::arg("n") = n);
    py::object F = spark_functions();
    py::object sdf = pieces.attr("_internal").attr("spark_frame");
    py::object row = sdf.attr("agg")(F.attr("max")(F.attr("size")(pieces.attr("spark").attr("column"))),
                                     F.attr("count")(F.attr("lit")(1)))
                         .attr("collect")()[py::int_(0)];
    // No value with pieces still gives one column; no rows gives none.
    long long longest = row[py::int_(0)].is_none() ? 1 : std::max(1LL, py::cast<long long>(row[py::int_(0)]));
    if (py::cast<long long>(row[py::int_(1)]) == 0) longest = 0;
    py::list names;
    for (long long j = 0; j < longest; ++j) names.append(py::str("{}_{}").format(column_name, j + 1));
    py::list overlap;
    for (py::handle name : names)
        if (truthy(df.attr("columns").attr("__contains__")(name))) overlap.append(name);
    if (py::len(overlap))
        raise_text(PyExc_ValueError, py::str("columns overlap but no suffix specified: {}").format(global("pd").attr("Index")(overlap)));
    for (long long j = 0; j < longest; ++j) {
        py::cpp_function piece([F, j](py::object c) { return F.attr("try_element_at")(c, F.attr("lit")(j + 1)); });
        set_column(df, names[j], pieces.attr("spark").attr("transform")(piece));
    }
    return py::reinterpret_borrow<py::object>(df);
}

py::object split_column(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object engine = executor().attr("get_eng")(df);
    py::object column_name = param(step, "COLUMN_NAME");
    py::object split_using = param(step, "SPLIT_USING");
    py::object number_of_splits = has_param(step, "NUMBER_OF_SPLITS") ? param(step, "NUMBER_OF_SPLITS") : py::int_(-1);
    int is_default = PyObject_RichCompareBool(number_of_splits.ptr(), py::int_(-1).ptr(), Py_EQ);
    if (is_default < 0) throw py::error_already_set();
    if (is_default && (eq(engine, "DASK") || eq(engine, "RAPIDS_DASK"))) number_of_splits = py::int_(10);
    if (eq(engine, "DASK")) {
        // pandas makes as many piece columns as the value with the most
        // pieces needs: that number is counted over the column first, then
        // each partition is split and joined on its own, so no partition
        // lacks a declared column and rows keep their order.
        py::object col = lean_column(df, column_name);
        py::object widths = col.attr("map_partitions")(dask_glue("split_width"), split_using, number_of_splits,
                                                       py::arg("meta") = py::make_tuple(py::none(), "int64"));
        Py_ssize_t width = py::cast<Py_ssize_t>(widths.attr("max")().attr("compute")());
        py::list names;
        for (Py_ssize_t j = 0; j < width; ++j) names.append(py::str("{}_{}").format(column_name, j + 1));
        py::tuple piece_names(names);
        py::object split_part = dask_glue("split");
        py::object meta = split_part(df.attr("_meta"), column_name, split_using, number_of_splits, piece_names);
        // An empty partition keeps its own types, as in the one-hot.
        return df.attr("map_partitions")(split_part, column_name, split_using, number_of_splits, piece_names,
                                         py::arg("meta") = meta, py::arg("enforce_metadata") = false);
    }
    if (eq(engine, "SPARK") && PyLong_Check(number_of_splits.ptr()) && py::cast<long long>(number_of_splits) > 0)
        return spark_split(df, column_name, split_using, number_of_splits);
    py::object df_split = column(df, column_name).attr("str").attr("split")(
        py::arg("pat") = split_using, py::arg("n") = number_of_splits, py::arg("expand") = true);
    py::dict rename;
    for (py::handle label : df_split.attr("columns"))
        rename[label] = py::str("{}_{}").format(column_name, label + py::int_(1));
    df_split = df_split.attr("rename")(py::arg("columns") = rename);
    return df.attr("join")(df_split, py::arg("how") = "left");
}

}  // namespace

void add_column_names(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_delete_columns", df_step, delete_columns);
    cls.staticmethod("_step_rename_column", df_step, rename_column);
    cls.staticmethod("_step_rename_columns", df_step, rename_columns);
}

void add_change_type(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_change_column_type", {req("df", a.frame), req("step", a.step)}, change_column_type);
}

void add_encoding(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_one_hot", df_step, one_hot);
    cls.staticmethod("_step_categorical_map", df_step, categorical_map);
}

void add_split(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_split_column", {req("df", a.frame), req("step", a.step)}, split_column);
}

}  // namespace tabshaper
