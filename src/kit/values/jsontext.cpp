// JSON text as json.dumps writes it with an indent (see values.hpp). With
// an indent the json module writes every value through Python code of its
// own; a worksheet's steps may hold a million values.
#include "qvkit/values.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>

namespace qvkit {

namespace {

// Anything this writer leaves to json.dumps: its answer, or its error.
struct ToJsonModule {};

// Past this many containers and converted objects on the path from the
// top json.dumps may run out of the interpreter's recursion: it
// says so itself.
constexpr int kMaxDepth = 200;

constexpr char kHex[] = "0123456789abcdef";

class Writer {
public:
    // json.dumps indents by " " * indent: nothing where it is below one.
    Writer(py::handle convert, int indent) : convert_(convert), indent_(indent < 0 ? 0 : indent) {}

    void value(py::handle o, int level) {
        PyObject* v = o.ptr();
        if (PyUnicode_Check(v)) return text(v);
        if (v == Py_None) {
            out_.append("null");
            return;
        }
        if (v == Py_True) {
            out_.append("true");
            return;
        }
        if (v == Py_False) {
            out_.append("false");
            return;
        }
        if (PyLong_Check(v)) return whole(v);
        if (PyFloat_Check(v)) return real(v);
        if (markers_.size() >= kMaxDepth) throw ToJsonModule{};
        if (PyList_CheckExact(v)) return list(v, level);
        if (PyDict_CheckExact(v)) return dict(v, level);
        // A list or dict of a subclass may give its items as it likes, a
        // tuple is rare: json.dumps reads them as it does.
        if (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)) throw ToJsonModule{};
        // The converter's value is written in the object's place, at its
        // indent.
        Marked marked(*this, v);
        py::object made = steal(PyObject_CallOneArg(convert_.ptr(), v));
        value(made, level);
    }

    std::string& text_made() { return out_; }

private:
    // A container on the path from the top: one met again holds itself.
    class Marked {
    public:
        Marked(Writer& w, PyObject* o) : w_(w), o_(o) {
            if (!w.markers_.insert(o).second) throw ToJsonModule{};
        }
        ~Marked() { w_.markers_.erase(o_); }
        Marked(const Marked&) = delete;
        Marked& operator=(const Marked&) = delete;

    private:
        Writer& w_;
        PyObject* o_;
    };

    void newline(int level) {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(indent_) * level, ' ');
    }

    static bool plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

    // ASCII text (names, most values) is copied a run of plain characters
    // at a time: a character at a time it was the largest part of a save's
    // JSON.
    void text(PyObject* s) {
        out_.push_back('"');
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const void* data = PyUnicode_DATA(s);
        if (PyUnicode_IS_ASCII(s)) {
            const char* chars = static_cast<const char*>(data);
            Py_ssize_t run = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (plain(static_cast<unsigned char>(chars[i]))) continue;
                out_.append(chars + run, static_cast<size_t>(i - run));
                escape(static_cast<unsigned char>(chars[i]));
                run = i + 1;
            }
            out_.append(chars + run, static_cast<size_t>(n - run));
        } else {
            const int kind = PyUnicode_KIND(s);
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (plain(c)) out_.push_back(static_cast<char>(c));
                else escape(c);
            }
        }
        out_.push_back('"');
    }

    void escape(Py_UCS4 c) {
        out_.push_back('\\');
        switch (c) {
            case '\\': out_.push_back('\\'); return;
            case '"': out_.push_back('"'); return;
            case '\b': out_.push_back('b'); return;
            case '\f': out_.push_back('f'); return;
            case '\n': out_.push_back('n'); return;
            case '\r': out_.push_back('r'); return;
            case '\t': out_.push_back('t'); return;
            default: break;
        }
        if (c >= 0x10000) {
            unit(Py_UNICODE_HIGH_SURROGATE(c));
            out_.push_back('\\');
            c = Py_UNICODE_LOW_SURROGATE(c);
        }
        unit(c);
    }

    void unit(Py_UCS4 c) {
        out_.push_back('u');
        for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(kHex[(c >> shift) & 0xf]);
    }

    void whole(PyObject* v) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, n);
            out_.append(buf, r.ptr);
            return;
        }
        // int's own text, whatever a subclass says; past the interpreter's
        // limit of digits json.dumps raises.
        py::object t = steal(PyLong_Type.tp_repr(v));
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        out_.append(utf8, static_cast<size_t>(size));
    }

    void real(PyObject* v) {
        // A subclass may compare as it likes where json.dumps tests for NaN.
        if (!PyFloat_CheckExact(v)) throw ToJsonModule{};
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) {
            out_.append("NaN");
            return;
        }
        if (std::isinf(d)) {
            out_.append(d > 0 ? "Infinity" : "-Infinity");
            return;
        }
        char* made = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!made) throw py::error_already_set();
        out_.append(made);
        PyMem_Free(made);
    }

    // Each item is held while it is written: a converter may change the list.
    void list(PyObject* v, int level) {
        if (PyList_GET_SIZE(v) == 0) {
            out_.append("[]");
            return;
        }
        Marked marked(*this, v);
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            if (i) out_.push_back(',');
            newline(level + 1);
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v, i));
            value(item, level + 1);
        }
        newline(level);
        out_.push_back(']');
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return text(k);
        out_.push_back('"');
        if (PyFloat_Check(k)) real(k);
        else if (k == Py_True) out_.append("true");
        else if (k == Py_False) out_.append("false");
        else if (k == Py_None) out_.append("null");
        else if (PyLong_Check(k)) whole(k);
        else throw ToJsonModule{};
        out_.push_back('"');
    }

    // The pairs are read in place, as json.dumps reads them; a dict a
    // converter resizes meanwhile is json.dumps' to refuse.
    void dict(PyObject* v, int level) {
        if (PyDict_GET_SIZE(v) == 0) {
            out_.append("{}");
            return;
        }
        Marked marked(*this, v);
        out_.push_back('{');
        const Py_ssize_t size = PyDict_GET_SIZE(v);
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        bool first = true;
        while (PyDict_Next(v, &pos, &k, &item)) {
            py::object held_key = py::reinterpret_borrow<py::object>(k), held = py::reinterpret_borrow<py::object>(item);
            if (!first) out_.push_back(',');
            first = false;
            newline(level + 1);
            key(k);
            out_.append(": ");
            value(held, level + 1);
            if (PyDict_GET_SIZE(v) != size) throw ToJsonModule{};
        }
        newline(level);
        out_.push_back('}');
    }

    py::handle convert_;
    int indent_;
    std::string out_;
    std::unordered_set<PyObject*> markers_;
};

}  // namespace

py::object json_text(py::handle value, py::handle convert, int indent) {
    try {
        Writer w(convert, indent);
        w.value(value, 0);
        const std::string& made = w.text_made();
        return steal(PyUnicode_DecodeASCII(made.data(), static_cast<Py_ssize_t>(made.size()), nullptr));
    } catch (ToJsonModule&) {
    } catch (py::error_already_set& err) {
        // A converter's error, or an int past the limit: json.dumps raises
        // it in its own words.
        if (!err.matches(PyExc_Exception)) throw;
    }
    return import_attr("json", "dumps")(value, py::arg("default") = convert, py::arg("indent") = indent);
}

}  // namespace qvkit
