// Native whole-column text loops: the cells of a pandas object column are
// read once into plain descriptors, the per-cell work runs in the kernels of
// text_kernels.cpp, and the result is wrapped as pandas' `.str` accessor
// wraps its own. The kernels read the column's own text buffers, which
// another thread could free by replacing a cell, so the GIL stays held while
// they do; it is released only for work on the descriptors alone.
#include "text_native.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "case_map.hpp"
#include "text_arrow.hpp"
#include "text_kernels.hpp"

namespace tabshaper2::native {

namespace {

using kern::Pos;
using kern::Text;

// A column-long buffer that is not zeroed: every slot is written first.
template <class T>
struct Buffer {
    std::unique_ptr<T[]> p;
    std::size_t n = 0;
    void resize(std::size_t size) {
        p.reset(new T[size]);
        n = size;
    }
    bool empty() const { return n == 0; }
    T& operator[](std::size_t i) { return p[i]; }
    const T& operator[](std::size_t i) const { return p[i]; }
    T* data() { return p.get(); }
    const T* data() const { return p.get(); }
};

kern::Text text_of(PyObject* s, bool hashed = false) {
    Text t;
    t.hash = 0;
    t.data = PyUnicode_DATA(s);
    t.kind = static_cast<std::uint8_t>(PyUnicode_KIND(s));
    t.len = PyUnicode_GET_LENGTH(s);
    t.missing = false;
    // Hashed while the cell is in cache: the repeat look-up needs it.
    if (hashed) t.hash = kern::content_hash(t.data, t.kind, t.len);
    return t;
}

bool is_missing(PyObject* o) {
    return o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

// The cells of a pandas object column of texts and missing values.
struct Cells {
    py::object series;
    py::array values;  // keeps the cells alive
    PyObject** items = nullptr;
    std::size_t n = 0;
    Buffer<Text> cells;
    std::size_t missing = 0;
    // With `dedupe`: for each text cell, the first cell holding the same text
    // (itself when it is the first).
    Buffer<std::size_t> first;
    std::size_t first_of(std::size_t i) const { return first.empty() ? i : first[i]; }
};

struct NoVisit {
    void operator()(std::size_t, const Text&, std::size_t) const {}
};

// Reads `col` when it is a plain pandas Series of object dtype; with
// `texts_only`, every cell must be an exact text or missing, with at least
// one text. `visit(i, text, n)` sees each text cell as it is read, while its
// buffer is in cache.
template <class V = NoVisit>
bool load(py::handle col, Cells& c, bool texts_only = true, bool dedupe = false, V&& visit = V{}) {
    py::object series_type = py::module_::import("pandas").attr("Series");
    if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(series_type.ptr())) return false;
    py::object dtype = col.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return false;
    py::object values = col.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
    c.n = static_cast<std::size_t>(arr.shape(0));
    if (c.n == 0) return false;
    if (c.n > 1 && arr.strides(0) != static_cast<py::ssize_t>(sizeof(PyObject*))) return false;
    c.series = py::reinterpret_borrow<py::object>(col);
    c.values = arr;
    c.items = static_cast<PyObject**>(const_cast<void*>(arr.data()));
    if (!texts_only) return true;
    c.cells.resize(c.n);
    // Repeats are found while each cell is still in cache.
    kern::Repeats repeats(dedupe ? c.n : 0);
    if (dedupe) c.first.resize(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        PyObject* o = c.items[i];
        if (PyUnicode_CheckExact(o)) {
            bool look = dedupe && repeats.active();
            c.cells[i] = text_of(o, look);
            if (dedupe) c.first[i] = look ? repeats.first(c.cells.data(), i) : i;
            visit(i, c.cells[i], c.n);
        } else if (is_missing(o)) {
            c.cells[i] = kern::missing_text();
            ++c.missing;
        } else {
            return false;  // pandas turns other cells into NaN; leave those to it
        }
    }
    // An all-missing column takes pandas' path without dtype conversion.
    return c.missing < c.n;
}

// A fresh object array; every slot is written before the array is seen.
py::array object_array(std::size_t n) {
    return py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = "object");
}

struct ObjOut {
    py::array arr;
    PyObject** p;
    explicit ObjOut(std::size_t n) : arr(object_array(n)), p(static_cast<PyObject**>(arr.mutable_data())) {}
    void set(std::size_t i, PyObject* new_ref) {
        if (!new_ref) throw py::error_already_set();
        PyObject* old = p[i];
        p[i] = new_ref;
        Py_XDECREF(old);
    }
    void keep(std::size_t i, PyObject* borrowed) {
        Py_INCREF(borrowed);
        set(i, borrowed);
    }
};

// The Series pandas' accessor builds around a result array.
py::object wrap(const Cells& c, const py::object& arr) {
    py::object series_type = py::module_::import("pandas").attr("Series");
    py::object s = series_type(arr, py::arg("index") = c.series.attr("index"),
                               py::arg("name") = c.series.attr("name"), py::arg("dtype") = arr.attr("dtype"));
    return s.attr("__finalize__")(c.series, py::arg("method") = "str");
}

// Integer results: int64 without missing cells, float64 with NaN otherwise.
py::object wrap_ints(const Cells& c, const std::vector<std::int64_t>& v) {
    if (c.missing == 0) {
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(c.n));
        std::memcpy(out.mutable_data(), v.data(), c.n * sizeof(std::int64_t));
        return wrap(c, out);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(c.n));
    double* d = out.mutable_data();
    for (std::size_t i = 0; i < c.n; ++i) d[i] = c.cells[i].missing ? NAN : static_cast<double>(v[i]);
    return wrap(c, out);
}

// Boolean results: bool without missing cells; otherwise an object array
// that keeps the missing cells as they were.
py::object wrap_bools(const Cells& c, const std::vector<std::uint8_t>& v) {
    if (c.missing == 0) {
        py::array_t<bool> out(static_cast<py::ssize_t>(c.n));
        bool* d = out.mutable_data();
        for (std::size_t i = 0; i < c.n; ++i) d[i] = v[i] != 0;
        return wrap(c, out);
    }
    ObjOut out(c.n);
    for (std::size_t i = 0; i < c.n; ++i) out.keep(i, c.cells[i].missing ? c.items[i] : (v[i] ? Py_True : Py_False));
    return wrap(c, out.arr);
}

// A position argument: None or an exact int within 64 bits.
bool read_pos(py::handle h, Pos& p) {
    if (h.is_none()) {
        p.given = false;
        return true;
    }
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    p.given = true;
    p.value = v;
    return true;
}

bool read_int(py::handle h, long long& v) {
    Pos p;
    if (!read_pos(h, p) || !p.given) return false;
    v = p.value;
    return true;
}

// Applies a per-cell function that returns a new reference; missing cells
// are kept. With `by_text`, the result depends on the text alone, so equal
// texts share the one result made for the first of them.
template <class F>
py::object map_texts(const Cells& c, F&& f, bool by_text = true) {
    ObjOut out(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        if (c.cells[i].missing) {
            out.keep(i, c.items[i]);
            continue;
        }
        std::size_t j = by_text ? c.first_of(i) : i;
        if (j != i)
            out.keep(i, out.p[j]);
        else
            out.set(i, f(i, c.items[i]));
    }
    return wrap(c, out.arr);
}

// Python's pad(): `left` and `right` fill code points around `s`.
PyObject* pad_text(PyObject* s, Py_ssize_t left, Py_ssize_t right, Py_UCS4 fill) {
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0) {
        Py_INCREF(s);
        return s;
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(s);
    if (fill > maxchar) maxchar = fill;
    PyObject* u = PyUnicode_New(left + len + right, maxchar);
    if (!u) return nullptr;
    if (left && PyUnicode_Fill(u, 0, left, fill) < 0) goto fail;
    if (right && PyUnicode_Fill(u, left + len, right, fill) < 0) goto fail;
    if (PyUnicode_CopyCharacters(u, left, s, 0, len) < 0) goto fail;
    return u;
fail:
    Py_DECREF(u);
    return nullptr;
}

// A number or truth value per text cell, f(text), worked out as each cell
// is read; a Boolean result is wrapped as pandas wraps its own.
template <class T, class F>
py::object measure(py::handle col, F&& f) {
    Cells c;
    std::vector<T> v;
    bool ok = load(col, c, true, false, [&](std::size_t i, const Text& t, std::size_t n) {
        if (v.size() != n) v.assign(n, 0);
        v[i] = static_cast<T>(f(t));
    });
    if (!ok) return {};
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return wrap_bools(c, v);
    else
        return wrap_ints(c, v);
}

}  // namespace

py::object len(py::handle col) {
    if (py::object r = arrow_text::len(col)) return r;
    Cells c;
    if (!load(col, c)) return {};
    std::vector<std::int64_t> v(c.n, 0);
    {
        py::gil_scoped_release nogil;
        kern::lengths(c.cells.data(), c.n, v.data());
    }
    return wrap_ints(c, v);
}

py::object map_method(py::handle col, const char* method, Out out) {
    if (py::object r = arrow_text::map_method(col, method, out == Out::Text)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    py::object fn = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(method);
    if (out == Out::Text) {
        return map_texts(c, [&](std::size_t, PyObject* s) { return PyObject_Vectorcall(fn.ptr(), &s, 1, nullptr); });
    }
    std::vector<std::uint8_t> v(c.n, 0);
    const kern::Test test = kern::test_of(method);  // ASCII cells tested natively
    for (std::size_t i = 0; i < c.n; ++i) {
        if (c.cells[i].missing) continue;
        std::size_t j = c.first_of(i);
        if (j != i) {
            v[i] = v[j];
            continue;
        }
        PyObject* s = c.items[i];
        if (test != kern::Test::None && PyUnicode_IS_ASCII(s)) {
            v[i] = kern::ascii_test(static_cast<const char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s), test);
            continue;
        }
        py::object r = qvkit::steal(PyObject_Vectorcall(fn.ptr(), &s, 1, nullptr));
        v[i] = r.ptr() == Py_True;
    }
    return wrap_bools(c, v);
}

py::object change_case(py::handle col, bool upper) {
    if (py::object r = arrow_text::change_case(col, upper)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    ObjOut out(c.n);
    // ASCII cells get fresh texts mapped by the kernel while the cell is in
    // cache; the others the interpreter's own mapping of each code point
    // (casemap), or the interpreter itself where that depends on context.
    py::object fn = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(upper ? "upper" : "lower");
    for (std::size_t i = 0; i < c.n; ++i) {
        PyObject* s = c.items[i];
        if (c.cells[i].missing) {
            out.keep(i, s);
            continue;
        }
        std::size_t j = c.first_of(i);
        if (j != i) {
            out.keep(i, out.p[j]);
        } else if (PyUnicode_IS_ASCII(s)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            PyObject* u = PyUnicode_New(n, 127);
            out.set(i, u);
            (upper ? kern::ascii_upper : kern::ascii_lower)(static_cast<const char*>(PyUnicode_DATA(s)),
                                                            static_cast<char*>(PyUnicode_DATA(u)),
                                                            static_cast<std::size_t>(n));
        } else if (PyObject* u = casemap::map_text(s, upper)) {
            out.set(i, u);
        } else {
            out.set(i, PyObject_Vectorcall(fn.ptr(), &s, 1, nullptr));
        }
    }
    return wrap(c, out.arr);
}

py::object slice(py::handle col, py::handle start, py::handle stop, py::handle step) {
    Pos p_start, p_stop, p_step;
    if (!read_pos(start, p_start) || !read_pos(stop, p_stop) || !read_pos(step, p_step)) return {};
    long long st = p_step.given ? p_step.value : 1;
    if (st == 0) return {};
    if (st == 1)
        if (py::object r = arrow_text::slice(col, p_start, p_stop)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    if (st == 1)
        return map_texts(c, [&](std::size_t i, PyObject* s) {
            std::int64_t lo = 0, hi = 0;
            kern::slice_bounds(c.cells[i].len, p_start, p_stop, 1, lo, hi);
            return PyUnicode_Substring(s, lo, hi < lo ? lo : hi);
        });
    py::object key = qvkit::steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    return map_texts(c, [&](std::size_t, PyObject* s) { return PyObject_GetItem(s, key.ptr()); });
}

py::object find(py::handle col, py::handle sub, py::handle start, py::handle end, long long add, bool upper) {
    Pos p_start, p_end;
    if (!PyUnicode_CheckExact(sub.ptr()) || !read_pos(start, p_start) || !read_pos(end, p_end)) return {};
    if (py::object r = arrow_text::find(col, sub, p_start, p_end, add, upper)) return r;
    Text needle = text_of(sub.ptr());
    if (!upper)
        return measure<std::int64_t>(col, [&](const Text& t) { return kern::find(t, needle, p_start, p_end) + add; });
    Cells c;
    if (!load(col, c, true, upper)) return {};
    std::vector<py::object> keep;
    std::vector<char> ascii;
    std::vector<std::pair<std::size_t, std::size_t>> ascii_jobs;  // cell, offset
    if (upper) {
        // Cells are searched in upper case: ASCII ones through a buffer the
        // kernel fills, the others through the interpreter.
        py::object fn = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("upper");
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.n; ++i) {
            if (c.cells[i].missing) continue;
            PyObject* s = c.items[i];
            std::size_t j = c.first_of(i);
            if (j != i && !PyUnicode_IS_ASCII(s)) {
                c.cells[i] = c.cells[j];  // already upper-cased, held in `keep`
            } else if (PyUnicode_IS_ASCII(s)) {
                ascii_jobs.emplace_back(i, total);
                total += static_cast<std::size_t>(c.cells[i].len);
            } else {
                PyObject* u = casemap::map_text(s, true);
                keep.push_back(u ? qvkit::steal(u) : qvkit::steal(PyObject_Vectorcall(fn.ptr(), &s, 1, nullptr)));
                c.cells[i] = text_of(keep.back().ptr());
            }
        }
        ascii.resize(total + 1);
    }
    std::vector<std::int64_t> v(c.n, 0);
    for (auto& [i, off] : ascii_jobs) {
        Text& t = c.cells[i];
        kern::ascii_upper(static_cast<const char*>(t.data), ascii.data() + off, static_cast<std::size_t>(t.len));
        t.data = ascii.data() + off;
    }
    kern::find_all(c.cells.data(), c.n, needle, p_start, p_end, add, v.data());
    return wrap_ints(c, v);
}

py::object match(py::handle col, py::handle sub, bool at_end) {
    if (!PyUnicode_CheckExact(sub.ptr())) return {};
    if (py::object r = arrow_text::match(col, sub, at_end)) return r;
    Text needle = text_of(sub.ptr());
    return measure<std::uint8_t>(col, [&](const Text& t) {
        return at_end ? kern::ends_with(t, needle) : kern::starts_with(t, needle);
    });
}

py::object contains(py::handle col, py::handle pat) {
    if (!PyUnicode_CheckExact(pat.ptr())) return {};
    if (py::object r = arrow_text::contains(col, pat)) return r;
    Text needle = text_of(pat.ptr());
    return measure<std::uint8_t>(col, [&](const Text& t) { return kern::find(t, needle, Pos{}, Pos{}) >= 0; });
}

py::object count(py::handle col, py::handle sub) {
    if (!PyUnicode_CheckExact(sub.ptr())) return {};
    if (py::object r = arrow_text::count(col, sub)) return r;
    Text needle = text_of(sub.ptr());
    return measure<std::int64_t>(col, [&](const Text& t) { return kern::count(t, needle); });
}

py::object replace(py::handle col, py::handle old, py::handle repl, py::handle max_count) {
    long long n = -1;
    if (!PyUnicode_CheckExact(old.ptr()) || !PyUnicode_CheckExact(repl.ptr()) || !read_int(max_count, n)) return {};
    if (py::object r = arrow_text::replace(col, old, repl, n)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    return map_texts(c, [&](std::size_t, PyObject* s) {
        return PyUnicode_Replace(s, old.ptr(), repl.ptr(), static_cast<Py_ssize_t>(n));
    });
}

py::object pad(py::handle col, py::handle width, char side, py::handle fillchar) {
    long long w = 0;
    if (!read_int(width, w)) return {};
    Py_UCS4 fill = '0';
    if (side != 'z') {
        if (!PyUnicode_CheckExact(fillchar.ptr()) || PyUnicode_GET_LENGTH(fillchar.ptr()) != 1) return {};
        fill = PyUnicode_READ_CHAR(fillchar.ptr(), 0);
    }
    if (py::object r = arrow_text::pad(col, w, side, fill)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    return map_texts(c, [&](std::size_t, PyObject* s) -> PyObject* {
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        Py_ssize_t marg = static_cast<Py_ssize_t>(w) - len;
        if (marg <= 0) {
            Py_INCREF(s);
            return s;
        }
        switch (side) {
            case 'l': return pad_text(s, marg, 0, fill);
            case 'r': return pad_text(s, 0, marg, fill);
            case 'b': {
                // str.center: the odd fill character goes left when the width is odd.
                Py_ssize_t left = marg / 2 + (marg & static_cast<Py_ssize_t>(w) & 1);
                return pad_text(s, left, marg - left, fill);
            }
            default: {
                PyObject* u = pad_text(s, marg, 0, '0');
                if (!u) return nullptr;
                Py_UCS4 ch = PyUnicode_READ_CHAR(u, marg);
                if (ch == '+' || ch == '-') {
                    PyUnicode_WRITE(PyUnicode_KIND(u), PyUnicode_DATA(u), 0, ch);
                    PyUnicode_WRITE(PyUnicode_KIND(u), PyUnicode_DATA(u), marg, '0');
                }
                return u;
            }
        }
    });
}

py::object repeat(py::handle col, long long count) {
    if (py::object r = arrow_text::repeat(col, count)) return r;
    Cells c;
    if (!load(col, c, true, true)) return {};
    return map_texts(c, [&](std::size_t, PyObject* s) {
        return PySequence_Repeat(s, static_cast<Py_ssize_t>(count < 0 ? 0 : count));
    });
}

// Cells whose text comes from the interpreter's own conversion, which runs
// no code of the caller's (a __str__ of the caller's could replace cells
// whose buffers are being read).
bool plain_cell(PyObject* o) {
    return PyUnicode_CheckExact(o) || o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) ||
           PyBool_Check(o);
}

py::object concat(const std::vector<py::handle>& args) {
    if (py::object r = arrow_text::concat(args)) return r;
    std::vector<Cells> cols;
    std::vector<int> which(args.size(), -1);
    std::vector<py::object> consts(args.size());
    py::object index;
    py::object name;
    bool first_col = true;
    // Constants first: their text conversion may run any code.
    for (std::size_t k = 0; k < args.size(); ++k)
        if (!py::hasattr(args[k], "astype")) consts[k] = qvkit::steal(PyObject_Str(args[k].ptr()));
    for (std::size_t k = 0; k < args.size(); ++k) {
        py::handle a = args[k];
        if (consts[k]) continue;
        // A column given more than once is read once.
        bool again = false;
        for (std::size_t e = 0; e < k && !again; ++e) {
            if (which[e] >= 0 && args[e].ptr() == a.ptr()) {
                which[k] = which[e];
                again = true;
            }
        }
        if (again) continue;
        Cells c;
        if (!load(a, c, false, true)) return {};
        if (first_col) {
            index = a.attr("index");
            name = a.attr("name");
            first_col = false;
        } else {
            if (c.n != cols.front().n || !qvkit::truthy(index.attr("equals")(a.attr("index")))) return {};
            // Names survive only where every column agrees.
            int same = PyObject_RichCompareBool(name.ptr(), a.attr("name").ptr(), Py_EQ);
            if (same < 0) PyErr_Clear();
            if (same != 1) name = py::none();
        }
        which[k] = static_cast<int>(cols.size());
        cols.push_back(std::move(c));
    }
    if (cols.empty()) return {};
    const std::size_t n = cols.front().n;
    const std::size_t m = args.size();
    ObjOut out(n);
    // From here on no code of the caller's runs until the last cell is read.
    for (Cells& c : cols) {
        c.cells.resize(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            PyObject* o = c.items[i];
            if (!plain_cell(o)) return {};  // bytes, objects with a __str__ of their own: pandas' path
            c.cells[i] = PyUnicode_CheckExact(o) ? text_of(o, true) : kern::missing_text();
        }
    }
    std::vector<PyObject*> parts(m);
    std::vector<py::object> made(m);
    // Rows whose texts repeat an earlier row share its result.
    std::vector<const Text*> texts;
    for (const Cells& c : cols) texts.push_back(c.cells.data());
    kern::Repeats repeats(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = repeats.first_row(texts.data(), texts.size(), i);
        if (j != i) {
            out.keep(i, out.p[j]);
            continue;
        }
        Py_ssize_t total = 0;
        Py_UCS4 maxchar = 0;
        for (std::size_t k = 0; k < m; ++k) {
            PyObject* o;
            if (which[k] < 0) {
                o = consts[k].ptr();
            } else {
                o = cols[static_cast<std::size_t>(which[k])].items[i];
                if (!PyUnicode_CheckExact(o)) {
                    made[k] = qvkit::steal(PyObject_Str(o));
                    o = made[k].ptr();
                }
            }
            parts[k] = o;
            total += PyUnicode_GET_LENGTH(o);
            Py_UCS4 mc = PyUnicode_MAX_CHAR_VALUE(o);
            if (mc > maxchar) maxchar = mc;
        }
        PyObject* u = PyUnicode_New(total, maxchar);
        if (!u) throw py::error_already_set();
        out.set(i, u);
        Py_ssize_t at = 0;
        const int kind = PyUnicode_KIND(u);
        for (std::size_t k = 0; k < m; ++k) {
            PyObject* o = parts[k];
            Py_ssize_t len = PyUnicode_GET_LENGTH(o);
            if (PyUnicode_KIND(o) == kind)
                std::memcpy(static_cast<char*>(PyUnicode_DATA(u)) + at * kind, PyUnicode_DATA(o),
                            static_cast<std::size_t>(len) * kind);
            else if (PyUnicode_CopyCharacters(u, at, o, 0, len) < 0)
                throw py::error_already_set();
            at += len;
        }
        for (auto& mo : made) mo = py::object();
    }
    py::object series_type = py::module_::import("pandas").attr("Series");
    return series_type(out.arr, py::arg("index") = index, py::arg("name") = name, py::arg("dtype") = "object");
}

}  // namespace tabshaper2::native
