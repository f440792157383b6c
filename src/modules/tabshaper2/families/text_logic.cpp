// Formula bodies of the text and logic family. The methods' signatures,
// defaults and annotations come from catalogue/text.cat and
// catalogue/logic.cat; this file defines one body per method that
// catalogue_gen.hpp declares for them (a missing body is a link error, a
// second one a duplicate symbol).
//
// How a body is written:
//   py::object qvn_<name>(const qvkit::Args& a) { ... }
// inside namespace tabshaper2::body, replacing its TS2_PENDING line.
// - a[i] is a borrowed handle of parameter i in catalogue order; methods are
//   static, so there is no self: a[0] is the first formula argument of a
//   per-row form, and engine/row_count are a[0]/a[1] of a whole-column form.
// - Defaults are already filled in; a *args parameter arrives as a tuple in
//   its slot (py::reinterpret_borrow<py::tuple>(a[i])).
// - Declared text parameters ("unicode") are checked first with
//   qvkit::check_str(a[i], "name"); other annotations check nothing.
// - Return any py::object: a single value, or for a whole-column form a
//   column or one value that holds for every row. An empty py::object gives
//   None. Errors are raised as Python errors (qvkit::raise, or let
//   py::error_already_set pass); wrap C API results in qvkit::steal.
// - Whole-column forms get pandas through frame_module(a[0]) (calls
//   TabshaperC2.get_pdx), turn arguments into columns with
//   as_column(pdx, a[1], "<dtype>", a[i]) (calls TabshaperC2.get_column) and
//   pick numpy or cupy with array_module(value) (columns.hpp); module globals
//   such as pd, datetime or TabshaperC2 are read with module_global("pd") at
//   each call. One form calling another goes through the class:
//   formula_class().attr("qvn_replace2_fast")(...).
// - Per-element loops over raw buffers go into plain C++ functions without
//   Python types, run with the GIL released (py::gil_scoped_release).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "columns.hpp"
#include "date_columns.hpp"
#include "int_rule.hpp"
#include "math_kernels.hpp"
#include "text_native.hpp"
#include "qvkit/values.hpp"

namespace tabshaper2 {
namespace {

using qvkit::check_str;
using qvkit::steal;

py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
py::object none() { return py::none(); }
py::object boolean(bool b) { return py::bool_(b); }
py::handle str_type() { return py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }
using qvkit::text;
py::object one() { return py::int_(1); }
py::object cmp(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
py::object slice_of(py::handle a, py::handle b, py::handle c) {
    return steal(PySlice_New(a.ptr(), b.ptr(), c.ptr()));
}
py::object cut(py::handle o, py::handle lo, py::handle hi) { return item(o, slice_of(lo, hi, py::none())); }
py::tuple rest(const qvkit::Args& a, std::size_t i) { return py::reinterpret_borrow<py::tuple>(a[i]); }
bool is_float(py::handle h) { return PyFloat_Check(h.ptr()); }
bool has_dtype(py::handle h) { return PyObject_HasAttrString(h.ptr(), "dtype") == 1; }

// A text argument of the per-row forms that also take a float (the value of
// a missing cell): true when the form gives None at once.
bool float_or_text(py::handle h, const char* name) {
    if (is_float(h)) return true;
    check_str(h, name);
    return false;
}

// A missing cell as the row-wise forms see one: None, a float NaN, or a
// value pandas' isna calls missing (pd.NA, NaT).
bool missing_value(py::handle v) {
    if (v.is_none()) return true;
    if (is_float(v)) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    py::object r = module_global("pd").attr("isna")(v);
    return r.ptr() == Py_True;
}

// Runs the text operation once on the empty text, so a whole-column form
// refuses the same arguments its per-row form refuses instead of pandas
// turning every cell into NaN. Only for arguments pandas does not check
// itself: where it does, its own error is the one passed on.
template <class... A>
void probe(const char* method, A&&... args) {
    py::str("").attr(method)(std::forward<A>(args)...);
}

py::object str_accessor(py::handle col) { return col.attr("str"); }

// Text held by pyarrow (Dask's default for text) would be cased, classed and
// searched by pyarrow's rules; the interpreter's own rules apply here, so such
// a column is taken over into pandas' Python-backed text dtype, and a text
// result is given back in the column's own dtype. The native loops read the
// column as it is (`src`); only pandas' path needs it taken over (col()).
struct TextCol {
    py::object src;
    py::object arrow;  // the column's pyarrow text dtype, when it had one
    py::object col() const {
        if (!arrow) return src;
        return src.attr("astype")(py::module_::import("pandas").attr("StringDtype")("python"));
    }
    py::object give(py::object r) const { return arrow ? r.attr("astype")(arrow) : r; }
};

TextCol python_text(py::object col) {
    py::object dtype = py::getattr(col, "dtype", py::none());
    if (dtype.is_none()) return {col, {}};
    py::object storage = py::getattr(dtype, "storage", py::none());
    bool arrow = false;
    if (PyUnicode_Check(storage.ptr())) {
        std::string st = py::str(storage);
        arrow = st.rfind("pyarrow", 0) == 0;
    } else if (py::hasattr(dtype, "pyarrow_dtype")) {
        std::string name = py::str(dtype);
        arrow = name.rfind("string", 0) == 0 || name.rfind("large_string", 0) == 0;
    }
    if (!arrow) return {col, {}};
    return {col, dtype};
}

// A Dask column is worked on one partition at a time by the form itself
// (`form`, looked up on the class), so each partition takes the native loops.
std::optional<py::object> per_partition(const qvkit::Args& a, const char* form) {
    std::string name = form;
    return dates::over_dask(a, 2, form, [name](py::handle engine, py::handle rows, const std::vector<py::object>& args) {
        py::list call;
        call.append(engine);
        call.append(rows);
        for (const py::object& v : args) call.append(v);
        return formula_class().attr(name.c_str())(*py::tuple(call));
    });
}

// The text column a whole-column text form works on.
TextCol text_col(const qvkit::Args& a, std::size_t i) {
    py::object pdx = frame_module(a[0]);
    return python_text(as_column(pdx, a[1], "string", a[i]));
}

// ---------------------------------------------------------- REPT helpers

// How many copies REPT makes for count `n`: one for each of 0, 1, 2, ...
// below n. A missing or infinite count is refused: it would never end.
long long rept_count(py::handle n) {
    if (qvkit::truthy(cmp(py::int_(0), n, Py_GE))) return 0;
    py::object whole;
    if (PyLong_Check(n.ptr())) {
        whole = obj(n);
    } else if (is_float(n)) {
        double d = PyFloat_AS_DOUBLE(n.ptr());
        if (!std::isfinite(d)) qvkit::raise(PyExc_ValueError, "REPT needs a finite number of repetitions");
        whole = steal(PyLong_FromDouble(std::ceil(d)));
    } else {
        whole = py::module_::import("math").attr("ceil")(n);
    }
    long long v = PyLong_AsLongLong(whole.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------- CONCAT helpers

// str of every value joined with nothing between: the per-row join.
py::object join_row(const py::tuple& args) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    py::list parts;
    for (py::handle v : args) parts.append(text(v));
    return steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

// The additive join of TEXTJOIN2, TEXTCONCAT and CONCATENATE per column: a
// copy of the first argument (the argument itself when it cannot be copied),
// then each later one added in place, so the operands' own addition decides
// (texts join, numbers add) and the caller's column is never changed.
py::object add_columns(const py::tuple& args) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    py::object result;
    try {
        result = args[0].attr("copy")();
    } catch (py::error_already_set& e) {
        qvkit::rethrow_unless_exception(e);
        result = obj(args[0]);
    }
    for (std::size_t i = 1; i < args.size(); ++i) result = steal(PyNumber_InPlaceAdd(result.ptr(), args[i].ptr()));
    return result;
}

// CONCAT over columns: each column turned into its texts, each constant into
// its text (a number too, as per row), added one after the other.
py::object join_columns(const py::tuple& args) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    std::vector<py::handle> hs(args.begin(), args.end());
    if (py::object r = native::concat(hs)) return r;
    py::object result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        py::handle v = args[i];
        py::object part;
        if (py::hasattr(v, "astype")) {
            py::object base = obj(v);
            if (i == 0) {
                try {
                    base = v.attr("copy")();
                } catch (py::error_already_set& e) {
                    if (qvkit::is_fatal(e)) throw;
                }
            }
            part = column_texts(base);
        } else {
            part = text(v);
        }
        result = i == 0 ? part : add(result, part);
    }
    return result;
}

// ---------------------------------------------------------- logic helpers

// A value's truth, element-wise for columns and arrays: Boolean columns as
// they are, every other column through the interpreter's truth test (which
// numpy's cast to bool applies to objects, and which is "not zero" for
// numbers, NaN included); a constant through the truth test.
py::object truth(py::handle v) {
    if (has_dtype(v)) {
        py::object dt = v.attr("dtype");
        py::object np = py::module_::import("numpy");
        if (qvkit::truthy(cmp(dt, np.attr("bool_"), Py_EQ)) && py::hasattr(v, "astype")) return obj(v);
        if (py::hasattr(v, "astype")) return v.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)));
    }
    return boolean(qvkit::truthy(v));
}

// A single argument comes back as it is; two or more are folded over their
// truth values, since numpy's logical functions on object values hand back
// one of the operands rather than a Boolean.
py::object logic_fold(const py::tuple& args, const char* op) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    py::object npx = array_module(args[0]);
    if (args.size() == 1) return obj(args[0]);
    py::object result = truth(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) result = npx.attr(op)(result, truth(args[i]));
    return result;
}

// The kind of a branch of IF: text, Boolean, number or anything else, for a
// constant or for the dtype of a column or array.
char branch_kind(py::handle v) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return 't';
    if (PyBool_Check(v.ptr())) return 'b';
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr())) return 'n';
    if (!has_dtype(v)) return 'o';
    py::object kind = py::getattr(v.attr("dtype"), "kind", py::none());
    if (kind.is_none()) return 'o';
    std::string k = py::str(kind);
    if (k == "O" || k == "U" || k == "S") return 't';
    if (k == "b") return 'b';
    if (k == "i" || k == "u" || k == "f" || k == "c") return 'n';
    return 'o';
}

// A constant spread over `row_count` rows with its own type kept.
py::object spread_constant(py::handle value, py::handle row_count) {
    py::object pd = py::module_::import("pandas");
    py::object index = py::module_::import("builtins").attr("range")(0, row_count);
    return pd.attr("Series")(value, py::arg("index") = index);
}

}  // namespace

namespace body {

// =============================================================== extraction

py::object qvn_left(const qvkit::Args& a) {
    check_str(a[0], "t");
    return item(a[0], slice_of(py::none(), a[1], py::none()));
}

py::object qvn_left_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_left_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    cut(py::str(""), py::none(), a[3]);  // refuses what slicing refuses
    if (py::object r = native::slice(col, py::none(), a[3], py::none())) return r;
    return tc.give(str_accessor(tc.col())[slice_of(py::none(), a[3], py::none())]);
}

py::object qvn_right(const qvkit::Args& a) {
    check_str(a[0], "t");
    py::object t = text(a[0]);
    py::object neg = steal(PyNumber_Negative(a[1].ptr()));
    return item(t, slice_of(neg, py::none(), py::none()));
}

py::object qvn_mid(const qvkit::Args& a) {
    check_str(a[0], "s");
    py::object lo = sub(a[1], one());
    py::object hi = sub(add(a[1], a[2]), one());
    return cut(a[0], lo, hi);
}

py::object qvn_mid_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_mid_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    py::object lo = sub(a[3], one());
    py::object hi = sub(add(a[3], a[4]), one());
    cut(py::str(""), lo, hi);
    if (py::object r = native::slice(col, lo, hi, py::none())) return r;
    return tc.give(str_accessor(tc.col())[slice_of(lo, hi, py::none())]);
}

py::object qvn_find(const qvkit::Args& a) {
    check_str(a[0], "to_find");
    check_str(a[1], "within");
    py::object fn = a[1].attr("find");
    return add(fn(a[0], sub(a[2], one())), one());
}

py::object qvn_find_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_find_fast")) return *r;
    TextCol tc = text_col(a, 3);
    py::handle col = tc.src;
    py::object start = sub(a[4], one());
    probe("find", py::str(""), start);  // pandas itself refuses a text searched for that is not text
    if (py::object r = native::find(col, a[2], start, py::none(), 1, false)) return r;
    return add(str_accessor(tc.col()).attr("find")(a[2], start), one());
}

py::object qvn_find2(const qvkit::Args& a) {
    check_str(a[0], "find");
    check_str(a[1], "within");
    return a[1].attr("find")(a[0], a[2], a[3]);
}

py::object qvn_find2_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_find2_fast")) return *r;
    TextCol tc = text_col(a, 3);
    py::handle col = tc.src;
    probe("find", py::str(""), a[4], a[5]);
    if (py::object r = native::find(col, a[2], a[4], a[5], 0, false)) return r;
    return str_accessor(tc.col()).attr("find")(a[2], a[4], a[5]);
}

py::object qvn_search(const qvkit::Args& a) {
    check_str(a[0], "to_find");
    check_str(a[1], "within");
    py::object fn = a[1].attr("upper")().attr("find");
    py::object needle = a[0].attr("upper")();
    return add(fn(needle, sub(a[2], one())), one());
}

py::object qvn_search_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_search_fast")) return *r;
    TextCol tc = text_col(a, 3);
    py::handle col = tc.src;
    py::object needle = a[2].attr("upper")();
    py::object start = sub(a[4], one());
    probe("find", py::str(""), start);
    if (py::object r = native::find(col, needle, start, py::none(), 1, true)) return r;
    return add(str_accessor(str_accessor(tc.col()).attr("upper")()).attr("find")(needle, start), one());
}

py::object qvn_search2(const qvkit::Args& a) {
    check_str(a[0], "find");
    check_str(a[1], "within");
    py::object fn = a[1].attr("upper")().attr("find");
    return fn(a[0].attr("upper")(), a[2], a[3]);
}

py::object qvn_search2_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_search2_fast")) return *r;
    TextCol tc = text_col(a, 3);
    py::handle col = tc.src;
    py::object needle = a[2].attr("upper")();
    probe("find", py::str(""), a[4], a[5]);
    if (py::object r = native::find(col, needle, a[4], a[5], 0, true)) return r;
    return str_accessor(str_accessor(tc.col()).attr("upper")()).attr("find")(needle, a[4], a[5]);
}

py::object qvn_exact(const qvkit::Args& a) {
    check_str(a[0], "t1");
    check_str(a[1], "t2");
    return cmp(a[0], a[1], Py_EQ);
}

py::object qvn_exact_fast(const qvkit::Args& a) { return cmp(a[2], a[3], Py_EQ); }

py::object qvn_slice(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    return item(a[0], slice_of(a[1], a[2], a[3]));
}

py::object qvn_slice_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_slice_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    item(py::str(""), slice_of(a[3], a[4], a[5]));  // refuses what slicing refuses
    if (py::object r = native::slice(col, a[3], a[4], a[5])) return r;
    return tc.give(str_accessor(tc.col()).attr("slice")(a[3], a[4], a[5]));
}

py::object qvn_slice_repl(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    return add(add(cut(a[0], py::none(), a[1]), a[3]), cut(a[0], a[2], py::none()));
}

// pandas' slice replacement: the slice itself is replaced (an empty slice
// inserts at start, open bounds reach the ends), unlike the per-row form,
// which keeps the text before start and from stop on.
py::object qvn_slice_repl_fast(const qvkit::Args& a) {
    TextCol tc = text_col(a, 2);
    // Bounds and a repl pandas would turn into all-missing rows fail here.
    add(py::str(""), a[5]);
    cut(py::str(""), py::none(), a[3]);
    cut(py::str(""), a[4], py::none());
    return tc.give(str_accessor(tc.col()).attr("slice_replace")(a[3], a[4], a[5]));
}

// ======================================================= case and classes

py::object qvn_len(const qvkit::Args& a) {
    check_str(a[0], "t");
    Py_ssize_t n = PyObject_Size(a[0].ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

py::object qvn_len_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_len_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    if (py::object r = native::len(col)) return r;
    return str_accessor(tc.col()).attr("len")();
}

py::object qvn_trim(const qvkit::Args& a) {
    check_str(a[0], "t");
    return str_type().attr("strip")(a[0]);
}

// Columns strip cell by cell through their text accessor (missing cells stay
// missing); a constant, or an array without one, goes to char.strip.
py::object qvn_trim_fast(const qvkit::Args& a) {
    py::handle col = a[2];
    if (has_dtype(col) && py::hasattr(col, "str")) {
        TextCol tc = python_text(obj(col));
        return tc.give(str_accessor(tc.col()).attr("strip")());
    }
    py::object npx = array_module(col);
    return npx.attr("char").attr("strip")(col, py::arg("chars") = py::none());
}

namespace {
// Whether unicodedata.category of a code point is "Lu" or "Ll", asked once
// per block of 256 code points and kept for the process (the database is
// the interpreter's own and does not change). Touched only with the GIL.
bool cased_letter(Py_UCS4 c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    static auto* blocks = new std::vector<std::unique_ptr<std::uint8_t[]>>(0x1100);
    auto& block = (*blocks)[c >> 8];
    if (!block) {
        py::object category = import_module(TS2_NAME("unicodedata")).attr("category");
        std::unique_ptr<std::uint8_t[]> made(new std::uint8_t[256]);
        for (Py_UCS4 k = 0; k < 256; ++k) {
            py::object ch = steal(PyUnicode_FromOrdinal(static_cast<int>((c & ~0xFFu) | k)));
            py::object cat = category(ch);
            made[k] = PyUnicode_CompareWithASCIIString(cat.ptr(), "Lu") == 0 ||
                      PyUnicode_CompareWithASCIIString(cat.ptr(), "Ll") == 0;
        }
        block = std::move(made);
    }
    return block[c & 0xFF] != 0;
}
}  // namespace

// Keeps the characters whose category is "Lu" or "Ll", in order.
py::object qvn_clean(const qvkit::Args& a) {
    check_str(a[0], "t");
    if (a[0].is_none()) qvkit::raise(PyExc_TypeError, "'NoneType' is not iterable");
    PyObject* t = a[0].ptr();
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t kept = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!cased_letter(c)) continue;
        ++kept;
        if (c > maxchar) maxchar = c;
    }
    PyObject* out = PyUnicode_New(kept, maxchar);
    if (!out) throw py::error_already_set();
    const int out_kind = PyUnicode_KIND(out);
    void* out_data = PyUnicode_DATA(out);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (cased_letter(c)) PyUnicode_WRITE(out_kind, out_data, at++, c);
    }
    return steal(out);
}

#define TS2_STR_METHOD(fn, param, method, out)                                          \
    py::object fn(const qvkit::Args& a) {                                               \
        check_str(a[0], param);                                                         \
        return text(a[0]).attr(method)();                                               \
    }                                                                                   \
    py::object fn##_fast(const qvkit::Args& a) {                                        \
        if (auto r = per_partition(a, #fn "_fast")) return *r;                          \
        TextCol tc = text_col(a, 2);                                                    \
        py::handle col = tc.src;                                                        \
        if (py::object r = native::map_method(col, method, native::Out::out)) return r; \
        py::object r = str_accessor(tc.col()).attr(method)();                           \
        return native::Out::out == native::Out::Text ? tc.give(r) : r;                  \
    }

TS2_STR_METHOD(qvn_proper, "t", "capitalize", Text)
TS2_STR_METHOD(qvn_title, "t", "title", Text)
TS2_STR_METHOD(qvn_casefold, "t", "casefold", Text)
TS2_STR_METHOD(qvn_swapcase, "t", "swapcase", Text)
TS2_STR_METHOD(qvn_isalnum, "t", "isalnum", Bool)
TS2_STR_METHOD(qvn_isalpha, "t", "isalpha", Bool)
TS2_STR_METHOD(qvn_isdigit, "t", "isdigit", Bool)
TS2_STR_METHOD(qvn_isspace, "t", "isspace", Bool)
TS2_STR_METHOD(qvn_islower, "t", "islower", Bool)
TS2_STR_METHOD(qvn_isupper, "t", "isupper", Bool)
TS2_STR_METHOD(qvn_istitle, "t", "istitle", Bool)
TS2_STR_METHOD(qvn_isnumeric, "t", "isnumeric", Bool)
TS2_STR_METHOD(qvn_isdecimal, "t", "isdecimal", Bool)
#undef TS2_STR_METHOD

py::object qvn_upper(const qvkit::Args& a) {
    check_str(a[0], "t");
    return a[0].attr("upper")();
}

py::object qvn_upper_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_upper_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    if (py::object r = native::change_case(col, true)) return r;
    return tc.give(str_accessor(tc.col()).attr("upper")());
}

py::object qvn_lower(const qvkit::Args& a) {
    check_str(a[0], "n");
    return text(a[0]).attr("lower")();
}

py::object qvn_lower_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_lower_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    if (py::object r = native::change_case(col, false)) return r;
    return tc.give(str_accessor(tc.col()).attr("lower")());
}

py::object qvn_t(const qvkit::Args& a) {
    check_str(a[0], "t");
    // An ASCII text is told apart without raising float()'s error.
    if (PyUnicode_Check(a[0].ptr()) && PyUnicode_IS_ASCII(a[0].ptr())) {
        auto kind = mathk::float_text(static_cast<const char*>(PyUnicode_DATA(a[0].ptr())),
                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(a[0].ptr())));
        if (kind == mathk::FloatText::Number) return py::str("");
        if (kind == mathk::FloatText::NotNumber) return obj(a[0]);
    }
    PyObject* f = PyNumber_Float(a[0].ptr());
    if (f) {
        Py_DECREF(f);
        return py::str("");
    }
    py::error_already_set e;
    if (qvkit::is_fatal(e)) throw e;
    return obj(a[0]);
}

// ====================================================== padding and tests

py::object qvn_rept(const qvkit::Args& a) {
    check_str(a[0], "t");
    long long k = rept_count(a[1]);
    if (k <= 0) return py::str("");
    if (a[0].is_none()) add(py::str(""), a[0]);  // the interpreter's error for text + None
    return steal(PySequence_Repeat(a[0].ptr(), static_cast<Py_ssize_t>(k)));
}

// The count goes to pandas as it comes: whole numbers only, one for every
// row or a column of counts.
py::object qvn_rept_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_rept_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    py::handle n = a[3];
    if (PyLong_CheckExact(n.ptr())) {
        long long k = PyLong_AsLongLong(n.ptr());
        if (k == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else if (py::object r = native::repeat(col, k)) {
            return r;
        }
    }
    return tc.give(str_accessor(tc.col()).attr("repeat")(n));
}

#define TS2_PAD(fn, method, side)                                        \
    py::object fn(const qvkit::Args& a) {                                \
        if (float_or_text(a[0], "args")) return none();                  \
        return str_type().attr(method)(a[0], a[1], a[2]);                \
    }                                                                    \
    py::object fn##_fast(const qvkit::Args& a) {                         \
        if (auto r = per_partition(a, #fn "_fast")) return *r;           \
        TextCol tc = text_col(a, 2);                                     \
        py::handle col = tc.src;                                         \
        if (py::object r = native::pad(col, a[3], side, a[4])) return r; \
        return tc.give(str_accessor(tc.col()).attr(method)(a[3], a[4])); \
    }

TS2_PAD(qvn_rjust, "rjust", 'l')
TS2_PAD(qvn_ljust, "ljust", 'r')
#undef TS2_PAD

py::object qvn_zfill(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    return str_type().attr("zfill")(a[0], a[1]);
}

py::object qvn_zfill_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_zfill_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    if (py::object r = native::pad(col, a[3], 'z', py::none())) return r;
    return tc.give(str_accessor(tc.col()).attr("zfill")(a[3]));
}

// An unknown side gives None per row; per column pandas refuses it.
py::object qvn_pad(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    py::handle side = a[2];
    const char* method = nullptr;
    if (qvkit::truthy(cmp(side, py::str("right"), Py_EQ)))
        method = "ljust";
    else if (qvkit::truthy(cmp(side, py::str("left"), Py_EQ)))
        method = "rjust";
    else if (qvkit::truthy(cmp(side, py::str("both"), Py_EQ)))
        method = "center";
    else
        return none();
    return str_type().attr(method)(a[0], a[1], a[3]);
}

py::object qvn_pad_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_pad_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    py::handle side = a[4];
    char s = 0;
    const char* method = nullptr;
    if (PyUnicode_Check(side.ptr())) {
        std::string v = py::str(side);
        if (v == "left") s = 'l', method = "rjust";
        if (v == "right") s = 'r', method = "ljust";
        if (v == "both") s = 'b', method = "center";
    }
    if (method)
        if (py::object r = native::pad(col, a[3], s, a[5])) return r;
    return tc.give(str_accessor(tc.col()).attr("pad")(a[3], side, a[5]));
}

py::object qvn_contains(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    return a[0].attr("__contains__")(a[1]);
}

// The pattern is plain text here too, as per row.
py::object qvn_contains_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_contains_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    probe("__contains__", a[3]);
    if (py::object r = native::contains(col, a[3])) return r;
    return str_accessor(tc.col()).attr("contains")(a[3], py::arg("regex") = false);
}

py::object qvn_countt(const qvkit::Args& a) {
    if (float_or_text(a[0], "args")) return none();
    return a[0].attr("count")(a[1]);
}

// Counts the plain text, as per row.
py::object qvn_countt_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_countt_fast")) return *r;
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    probe("count", a[3]);
    if (py::object r = native::count(col, a[3])) return r;
    py::object pattern = py::module_::import("re").attr("escape")(a[3]);
    return str_accessor(tc.col()).attr("count")(pattern);
}

#define TS2_AFFIX(fn, method, at_end)                                                    \
    py::object fn(const qvkit::Args& a) {                                                \
        if (float_or_text(a[0], "args")) return none();                                  \
        return a[0].attr(method)(a[1]);                                                  \
    }                                                                                    \
    py::object fn##_fast(const qvkit::Args& a) {                                         \
        if (auto r = per_partition(a, #fn "_fast")) return *r;                           \
        TextCol tc = text_col(a, 2);                                                     \
        py::handle col = tc.src;                                                         \
        if (PyTuple_Check(a[3].ptr())) probe(method, a[3]); /* pandas checks the rest */ \
        if (py::object r = native::match(col, a[3], at_end)) return r;                   \
        return str_accessor(tc.col()).attr(method)(a[3]);                                \
    }

TS2_AFFIX(qvn_startswith, "startswith", false)
TS2_AFFIX(qvn_endswith, "endswith", true)
#undef TS2_AFFIX

#define TS2_STRIP(fn, method)                                      \
    py::object fn(const qvkit::Args& a) {                          \
        if (float_or_text(a[0], "args")) return none();            \
        return str_type().attr(method)(a[0], a[1]);                \
    }                                                              \
    py::object fn##_fast(const qvkit::Args& a) {                   \
        TextCol tc = text_col(a, 2);                               \
        probe(method, a[3]);                                       \
        return tc.give(str_accessor(tc.col()).attr(method)(a[3])); \
    }

TS2_STRIP(qvn_ltrim, "lstrip")
TS2_STRIP(qvn_rtrim, "rstrip")
#undef TS2_STRIP

// ================================================== joining and replacing

// A value of length 0 (the empty text, an empty container); a value without
// a length (a number, a date) is not empty.
static bool empty_value(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return PyUnicode_GET_LENGTH(v.ptr()) == 0;
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return n == 0;
}

// Missing values (None, NaN) are skipped whatever the flag says; with the
// flag set, empty values are skipped too, the first value included. Every
// other value joins as its text.
py::object qvn_textjoin(const qvkit::Args& a) {
    check_str(a[0], "delimiter");
    py::tuple values = rest(a, 2);
    bool ignore_empty = qvkit::truthy(a[1]);
    py::list parts;
    for (py::handle v : values) {
        if (missing_value(v)) continue;
        if (ignore_empty && empty_value(v)) continue;
        parts.append(text(v));
    }
    return steal(PyUnicode_Join(text(a[0]).ptr(), parts.ptr()));
}

py::object qvn_textjoin2(const qvkit::Args& a) { return join_row(rest(a, 0)); }
py::object qvn_textjoin2_fast(const qvkit::Args& a) { return add_columns(rest(a, 2)); }
py::object qvn_textconcat(const qvkit::Args& a) { return join_row(rest(a, 0)); }
py::object qvn_textconcat_fast(const qvkit::Args& a) { return add_columns(rest(a, 2)); }
py::object qvn_concat(const qvkit::Args& a) { return join_row(rest(a, 0)); }
py::object qvn_concat_fast(const qvkit::Args& a) { return join_columns(rest(a, 2)); }
py::object qvn_concatenate(const qvkit::Args& a) { return join_row(rest(a, 0)); }
py::object qvn_concatenate_fast(const qvkit::Args& a) { return add_columns(rest(a, 2)); }

py::object qvn_replace(const qvkit::Args& a) {
    check_str(a[0], "t");
    check_str(a[3], "new_text");
    py::object s = steal(PyNumber_Long(a[1].ptr()));
    py::object n = steal(PyNumber_Long(a[2].ptr()));
    py::object t = text(a[0]);
    py::object lo = sub(s, one());
    py::object head = cut(t, py::none(), lo);
    py::object tail = cut(t, add(lo, n), py::none());
    return add(add(head, text(a[3])), tail);
}

py::object qvn_replace2(const qvkit::Args& a) {
    check_str(a[0], "t");
    check_str(a[1], "old");
    check_str(a[2], "new");
    py::object fn = a[0].attr("replace");
    if (a[3].is_none()) return fn(a[1], a[2]);
    return fn(a[1], a[2], a[3]);
}

// Plain-text replacement as per row, at most max_count times per cell when
// it is given.
py::object qvn_replace2_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_replace2_fast")) return *r;
    check_str(a[3], "old");
    check_str(a[4], "new");
    TextCol tc = text_col(a, 2);
    py::handle col = tc.src;
    py::object n = a[5].is_none() ? py::int_(-1) : obj(a[5]);
    probe("replace", a[3], a[4], n);
    if (py::object r = native::replace(col, a[3], a[4], n)) return r;
    return tc.give(str_accessor(tc.col()).attr("replace")(a[3], a[4], py::arg("n") = n, py::arg("regex") = false));
}

py::object qvn_substitute(const qvkit::Args& a) {
    check_str(a[0], "text");
    check_str(a[1], "old_text");
    check_str(a[2], "new_text");
    py::handle old_text = a[1], instance = a[3];
    // Every occurrence, the common case: one replacement of text by text.
    // Exact types only: a str subclass goes through its own str() below.
    if (PyLong_CheckExact(instance.ptr()) && PyObject_Not(instance.ptr()) == 1 &&
        PyUnicode_CheckExact(a[0].ptr()) && PyUnicode_CheckExact(old_text.ptr()) &&
        PyUnicode_CheckExact(a[2].ptr()))
        return steal(PyUnicode_Replace(a[0].ptr(), old_text.ptr(), a[2].ptr(), -1));
    py::object s = text(a[0]);
    if (qvkit::truthy(cmp(instance, py::int_(0), Py_EQ))) return s.attr("replace")(text(old_text), text(a[2]));
    py::object pos = py::int_(-1);
    py::object iter = steal(PyObject_GetIter(py::module_::import("builtins").attr("range")(instance).ptr()));
    while (PyObject* step = PyIter_Next(iter.ptr())) {
        Py_DECREF(step);
        pos = s.attr("find")(old_text, add(pos, one()));
        if (PyLong_AsLong(pos.ptr()) == -1) break;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyLong_AsLong(pos.ptr()) == -1) return s;
    py::object after = add(pos, py::int_(PyObject_Size(old_text.ptr())));
    return add(add(cut(s, py::none(), pos), text(a[2])), cut(s, after, py::none()));
}

py::object qvn_substitute2(const qvkit::Args& a) {
    check_str(a[0], "t");
    check_str(a[1], "old");
    check_str(a[2], "new");
    return a[0].attr("replace")(a[1], a[2]);
}

py::object qvn_substitute2_fast(const qvkit::Args& a) {
    return formula_class().attr("qvn_replace2_fast")(a[0], a[1], a[2], a[3], a[4]);
}

// ============================================ conversions and type tests

py::object qvn_text(const qvkit::Args& a) {
    check_str(a[0], "x");
    return text(a[0]);
}

py::object qvn_text_fast(const qvkit::Args& a) {
    py::object pdx = frame_module(a[0]);
    py::object col = as_column(pdx, a[1], "", a[2]);
    return column_texts(col);
}

py::object qvn_str(const qvkit::Args& a) { return text(a[0]); }

py::object qvn_str_fast(const qvkit::Args& a) {
    py::handle col = a[2];
    py::object npx = array_module(col);
    py::object arr = python_values(col);
    if (!arr) arr = py::isinstance(col, npx.attr("ndarray")) ? obj(col) : npx.attr("array")(col);
    return arr.attr("astype")(str_type());
}

static py::object chr_of(py::handle n) { return py::module_::import("builtins").attr("chr")(n); }

py::object qvn_char(const qvkit::Args& a) { return chr_of(a[0]); }

// The characters of the code points 0 to 1114111, as per row; anything else
// is refused with chr's own error rather than mapped to a wrong character.
static py::object char_column(py::handle col) {
    if (!has_dtype(col)) return chr_of(col);
    py::object np = py::module_::import("numpy");
    py::object values = np.attr("asarray")(col);
    py::object builtins = py::module_::import("builtins");
    py::object chr = builtins.attr("chr");
    py::list items = values.attr("ravel")().attr("tolist")();
    py::object out = np.attr("empty")(items.size(), py::arg("dtype") = "object");
    std::size_t i = 0;
    for (py::handle v : items) out[py::int_(i++)] = chr(v);
    return out.attr("reshape")(values.attr("shape"));
}

py::object qvn_char_fast(const qvkit::Args& a) { return char_column(a[2]); }
py::object qvn_unichar(const qvkit::Args& a) { return chr_of(a[0]); }
py::object qvn_unichar_fast(const qvkit::Args& a) { return char_column(a[2]); }

static py::object code_of(py::handle t) {
    check_str(t, "t");
    py::object s = text(t);
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) qvkit::raise(PyExc_ValueError, "the empty text has no first character");
    return py::int_(PyUnicode_READ_CHAR(s.ptr(), 0));
}

py::object qvn_code(const qvkit::Args& a) { return code_of(a[0]); }
py::object qvn_unicode(const qvkit::Args& a) { return code_of(a[0]); }

py::object qvn_istext(const qvkit::Args& a) { return boolean(PyUnicode_Check(a[0].ptr())); }
py::object qvn_isnontext(const qvkit::Args& a) { return boolean(!PyUnicode_Check(a[0].ptr())); }

py::object qvn_isblank(const qvkit::Args& a) {
    py::handle t = a[0];
    if (PyUnicode_Check(t.ptr())) return boolean(PyUnicode_GET_LENGTH(t.ptr()) == 0);
    if (t.is_none()) return boolean(true);
    return module_global("pd").attr("isna")(t);
}

// pd.isna of the argument; a column with an isna of its own (a Dask column,
// which pd.isna would compute into a plain array) gives the same through it.
py::object qvn_isblank_fast(const qvkit::Args& a) {
    py::object pd = module_global("pd");
    py::handle col = a[2];
    if (has_dtype(col) && py::hasattr(col, "isna")) return col.attr("isna")();
    return pd.attr("isna")(col);
}

py::object qvn_type(const qvkit::Args& a) {
    return getattr_name(reinterpret_cast<PyObject*>(Py_TYPE(a[0].ptr())), TS2_NAME("__name__"));
}

// =================================================================== logic

py::object qvn_if(const qvkit::Args& a) { return obj(qvkit::truthy(a[0]) ? a[1] : a[2]); }

namespace {
bool is_na(PyObject* v) {
    return std::strcmp(Py_TYPE(v)->tp_name, "NAType") == 0 && qvkit::type_path(v) == "pandas._libs.missing.NAType";
}

// IF's condition as numpy's where takes it. pandas' missing value (pd.NA,
// of a nullable or pyarrow column, or in an object column) has no truth:
// its rows are set in `missing` (left empty when there is none), each other
// value counts by the interpreter's truth test, as per row.
py::object if_condition(py::handle cond, py::object* missing) {
    py::object np = py::module_::import("numpy");
    py::object objs = python_values(cond);
    const std::string path = qvkit::type_path(cond);
    if (!objs && (path == "pandas.core.series.Series" || path == "numpy.ndarray") &&
        py::isinstance(cond.attr("dtype"), np.attr("dtype")) &&
        py::str(cond.attr("dtype").attr("kind")).cast<std::string>() == "O" &&
        py::cast<int>(cond.attr("ndim")) == 1)
        objs = np.attr("ascontiguousarray")(cond);
    if (!objs) return obj(cond);
    const Py_ssize_t n = PyObject_Length(objs.ptr());
    py::object truth = np.attr("zeros")(n, py::arg("dtype") = "bool");
    py::object gaps = np.attr("zeros")(n, py::arg("dtype") = "bool");
    auto** cells = reinterpret_cast<PyObject**>(py::cast<std::uintptr_t>(objs.attr("ctypes").attr("data")));
    auto* t = reinterpret_cast<bool*>(py::cast<std::uintptr_t>(truth.attr("ctypes").attr("data")));
    auto* g = reinterpret_cast<bool*>(py::cast<std::uintptr_t>(gaps.attr("ctypes").attr("data")));
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (is_na(cells[i])) {
            g[i] = any = true;
            continue;
        }
        const int b = PyObject_IsTrue(cells[i]);
        if (b < 0) throw py::error_already_set();
        t[i] = b != 0;
    }
    if (any) *missing = gaps;
    return truth;
}

// A branch of integers: a Python or numpy integer, or a column of an
// integer type of any kind.
bool integer_branch(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return intrule::integer_type(v);
}
}  // namespace

// numpy's where; branches of different kinds (text, Booleans, numbers) are
// kept as objects, so each row keeps the value per row gives, not a cast one.
// Integers stay exact: nullable and pyarrow integer columns, and two integer
// branches numpy would join as floats (int64 and uint64), are chosen from as
// Python's integers and come back as the integer rule gives a column. A
// missing condition gives a missing row.
py::object qvn_if_fast(const qvkit::Args& a) {
    py::object np = py::module_::import("numpy");
    py::object missing;
    py::object cond = if_condition(a[2], &missing);
    py::object t = obj(a[3]), f = obj(a[4]);
    const bool integers = integer_branch(t) && integer_branch(f);
    // numpy would fit a plain integer into the other branch's type (-1
    // beside uint8 becomes 255): as an array it takes a type of its own.
    if (integers)
        for (py::object* branch : {&t, &f})
            if (PyLong_Check(branch->ptr())) *branch = np.attr("asarray")(*branch);
    bool exact = false;
    for (py::object* branch : {&t, &f}) {
        if (!intrule::integer_type(*branch)) continue;
        if (py::object values = python_values(*branch)) {
            *branch = values;
            exact = true;
        }
    }
    if (branch_kind(t) != branch_kind(f)) {
        t = np.attr("asarray")(t, "object");
        f = np.attr("asarray")(f, "object");
    }
    py::object out = np.attr("where")(cond, t, f);
    if (integers && !exact && !intrule::integer_type(out)) {
        t = np.attr("asarray")(t, "object");
        f = np.attr("asarray")(f, "object");
        out = np.attr("where")(cond, t, f);
        exact = true;
    }
    if (!missing && !exact) return out;
    // Floats, dates and durations keep their type, a missing row NaN or NaT
    // (numpy writes None so); only integers go the integer rule's way.
    const std::string kind = py::str(out.attr("dtype").attr("kind"));
    if (missing && !exact && kind.find_first_of("fcMm") != std::string::npos) {
        out[missing] = py::none();
        return out;
    }
    const bool whole = integers || exact || intrule::integer_type(out);
    if (missing) {
        out = out.attr("astype")("object");
        out[missing] = py::none();
    }
    // Integers (and missing rows) as the integer rule gives them; floats
    // with missing rows as floats with NaN, as numpy's where of float
    // branches gives them; anything else (integers beside a float among
    // them, as without a missing row) stays objects with None.
    if (whole)
        if (py::object made = intrule::integer_column(out)) return made;
    if (!missing) return out;
    py::object kinds = py::module_::import("pandas").attr("api").attr("types").attr("infer_dtype")(
        out, py::arg("skipna") = true);
    if (py::str(kinds).cast<std::string>() == "floating") return out.attr("astype")("float64");
    return out;
}

py::object qvn_and(const qvkit::Args& a) {
    for (py::handle v : rest(a, 0))
        if (!qvkit::truthy(v)) return boolean(false);
    return boolean(true);
}

py::object qvn_or(const qvkit::Args& a) {
    for (py::handle v : rest(a, 0))
        if (qvkit::truthy(v)) return boolean(true);
    return boolean(false);
}

py::object qvn_xor(const qvkit::Args& a) {
    py::tuple args = rest(a, 0);
    if (args.size() < 2) qvkit::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
    bool only_one_true = false;
    for (py::handle v : args) {
        if (qvkit::truthy(v)) {
            if (only_one_true) return boolean(false);
            only_one_true = true;
        }
    }
    return boolean(only_one_true);
}

py::object qvn_not(const qvkit::Args& a) { return boolean(!qvkit::truthy(a[0])); }

// The whole-column Boolean operators give Booleans, row by row what the
// per-row forms give (a lone argument excepted).
py::object qvn_and_fast(const qvkit::Args& a) { return logic_fold(rest(a, 2), "logical_and"); }
py::object qvn_or_fast(const qvkit::Args& a) { return logic_fold(rest(a, 2), "logical_or"); }

// True where exactly one argument is true, as per row.
py::object qvn_xor_fast(const qvkit::Args& a) {
    py::tuple args = rest(a, 2);
    if (args.size() < 2) qvkit::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
    py::object npx = array_module(args[0]);
    py::object seen = truth(args[0]);
    py::object many = boolean(false);
    for (std::size_t i = 1; i < args.size(); ++i) {
        py::object t = truth(args[i]);
        many = npx.attr("logical_or")(many, npx.attr("logical_and")(seen, t));
        seen = npx.attr("logical_or")(seen, t);
    }
    return npx.attr("logical_and")(seen, npx.attr("logical_not")(many));
}

py::object qvn_not_fast(const qvkit::Args& a) {
    py::object npx = array_module(a[2]);
    return npx.attr("logical_not")(truth(a[2]));
}

py::object qvn_true(const qvkit::Args&) { return boolean(true); }
py::object qvn_true_fast(const qvkit::Args&) { return boolean(true); }
py::object qvn_false(const qvkit::Args&) { return boolean(false); }
py::object qvn_false_fast(const qvkit::Args&) { return boolean(false); }
py::object qvn_na(const qvkit::Args&) { return none(); }
py::object qvn_na_fast(const qvkit::Args&) { return py::module_::import("numpy").attr("nan"); }

py::object qvn_iserr(const qvkit::Args&) { return boolean(false); }
py::object qvn_iserror(const qvkit::Args&) { return boolean(false); }

py::object qvn_islogical(const qvkit::Args& a) { return boolean(PyBool_Check(a[0].ptr())); }

py::object qvn_islogical_fast(const qvkit::Args& a) {
    py::handle x = a[2];
    py::object check;
    try {
        check = x.attr("dtype");
    } catch (py::error_already_set& e) {
        qvkit::rethrow_unless_exception(e);
        check = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())));
    }
    return cmp(check, py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)), Py_EQ);
}

py::object qvn_is_nth_element(const qvkit::Args& a) {
    return cmp(steal(PyNumber_Remainder(a[0].ptr(), a[1].ptr())), py::int_(0), Py_EQ);
}

// A zero step is refused, as the per-row remainder refuses it. A Dask step
// column is checked a partition at a time: its test only has a value once
// computed.
py::object qvn_is_nth_element_fast(const qvkit::Args& a) {
    if (auto r = per_partition(a, "qvn_is_nth_element_fast")) return *r;
    py::handle col = a[2], nth = a[3];
    if (!has_dtype(nth)) {
        if (qvkit::truthy(cmp(nth, py::int_(0), Py_EQ))) steal(PyNumber_Remainder(py::int_(1).ptr(), nth.ptr()));
    } else {
        py::object zero = cmp(nth, py::int_(0), Py_EQ);
        if (qvkit::truthy(zero.attr("any")())) qvkit::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    }
    return cmp(steal(PyNumber_Remainder(col.ptr(), nth.ptr())), py::int_(0), Py_EQ);
}

// None and the empty text are missing; anything else (NaN, 0, False) is kept.
// Never fails: an error while testing gives the replacement.
py::object qvn_ifna(const qvkit::Args& a) {
    py::handle v = a[0];
    try {
        if (v.is_none()) return obj(a[1]);
        if (PyUnicode_Check(v.ptr())) return obj(PyUnicode_GET_LENGTH(v.ptr()) == 0 ? a[1] : v);
        return obj(v);
    } catch (py::error_already_set& e) {
        qvkit::rethrow_unless_exception(e);
        return obj(a[1]);
    }
}

// The cells fillna fills (None, NaN, NA) take the replacement, which keeps
// its own type: a constant fills every such cell, a column by index label.
py::object qvn_ifna_fast(const qvkit::Args& a) {
    frame_module(a[0]);
    py::object df = has_dtype(a[2]) ? obj(a[2]) : spread_constant(a[2], a[1]);
    if (!py::hasattr(df, "mask")) df = py::module_::import("pandas").attr("Series")(df);
    // A text dtype cannot hold a number: such a column becomes an object one.
    if (PyUnicode_Check(py::getattr(df.attr("dtype"), "storage", py::none()).ptr()) &&
        branch_kind(a[3]) != 't')
        df = df.attr("astype")("object");
    return df.attr("mask")(df.attr("isna")(), a[3]);
}

#define TS2_COMPARE(fn, op)                                                              \
    py::object fn(const qvkit::Args& a) { return cmp(a[0], a[1], op); }                  \
    py::object fn##_fast(const qvkit::Args& a) { return cmp(a[2], a[3], op); }

TS2_COMPARE(qvn_is_equal, Py_EQ)
TS2_COMPARE(qvn_is_unequal, Py_NE)
TS2_COMPARE(qvn_is_lt_or_eq, Py_LE)
TS2_COMPARE(qvn_is_gt_or_eq, Py_GE)
TS2_COMPARE(qvn_is_greater_than, Py_GT)
TS2_COMPARE(qvn_is_less_than, Py_LT)
#undef TS2_COMPARE

}  // namespace body
}  // namespace tabshaper2
