// Native function type: a Python-function look-alike implemented in C++.
#include <pybind11/detail/exception_translation.h>

#include <structmember.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace qvkit {

Param req(std::string name, py::object ann) { return Param(std::move(name), {}, std::move(ann)); }
Param opt(std::string name, py::object def, py::object ann) {
    return Param(std::move(name), std::move(def), std::move(ann));
}
Param varargs(std::string name, py::object ann) {
    return Param(std::move(name), {}, std::move(ann), Kind::VarArgs);
}
Param varkw(std::string name, py::object ann) {
    return Param(std::move(name), {}, std::move(ann), Kind::VarKw);
}
Param kwonly(std::string name, py::object def, py::object ann) {
    return Param(std::move(name), std::move(def), std::move(ann), Kind::KwOnly);
}

py::handle Args::get(std::string_view name) const {
    for (size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].name == name) return py::handle(slots_[i]);
    throw std::out_of_range("no parameter " + std::string(name));
}

bool Args::is_default(size_t i) const {
    const auto& p = fn_->params[i];
    return p.def && slots_[i] == p.def.ptr();
}

namespace {

struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    FnData* data;
};

PyTypeObject* fn_type();

// Stack kept free below the deepest native call: room for one body's own
// work and for reporting the RecursionError one level up (a log line with
// its traceback). A thread smaller than four times this keeps a quarter.
constexpr size_t kStackReserve = 128 * 1024;
// Interpreter frames kept for the same report: native code never starts
// with the interpreter's count spent, where pybind11's own error handling
// would fail again and again.
constexpr int kFramesReserve = 50;
// Where the thread's stack cannot be told: a fixed count that fits half of
// a 512 KB thread, each level taking up to about 2 KB.
constexpr int kMaxNestingUnknownStack = 128;

struct ThreadStack {
    uintptr_t lowest = 0, highest = 0;  // 0: unknown
    size_t reserve = 0;
    bool read = false;
};

// This thread's stack bounds, read once per thread.
const ThreadStack& thread_stack() {
    thread_local ThreadStack s;
    if (!s.read) {
        s.read = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
                s.lowest = reinterpret_cast<uintptr_t>(addr);
                s.highest = s.lowest + size;
                s.reserve = std::min(kStackReserve, size / 4);
            }
            pthread_attr_destroy(&attr);
        }
    }
    return s;
}

std::string quoted_list(const std::vector<std::string>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c' -- the interpreter's wording
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n == 2)
                out += " and ";
            else if (i == n - 1)
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// Keyword names are compared and shown as Python text: a name need not have
// a UTF-8 form (lone surrogates), and declared names are plain ASCII.
bool same_name(PyObject* key, const std::string& name) {
    return PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0;
}

[[noreturn]] void keyword_error(const std::string& format_with_U, PyObject* key) {
    // `format_with_U` holds names that may contain '%': escape them before adding %U.
    std::string fmt;
    const size_t at = format_with_U.rfind("%U");
    for (size_t i = 0; i < format_with_U.size(); ++i) {
        if (format_with_U[i] == '%' && i != at) fmt += '%';
        fmt += format_with_U[i];
    }
    PyErr_Format(PyExc_TypeError, fmt.c_str(), key);
    throw py::error_already_set();
}

// The compiled-function wording of a wrong positional count.
[[noreturn]] void argtuple_invalid(const FnData& fn, size_t found) {
    const size_t min = fn.n_positional - fn.n_pos_defaults, max = fn.n_positional;
    const bool exact = fn.varargs_index < 0 && min == max;
    size_t expected = found < min ? min : max;
    const char* how = exact ? "exactly" : (found < min ? "at least" : "at most");
    type_error(fn.name + "() takes " + how + " " + std::to_string(expected) + " positional argument" +
               (expected == 1 ? "" : "s") + " (" + std::to_string(found) + " given)");
}

// Compiled-style calls with no parameters or one lone required parameter.
bool compiled_short_forms(const FnData& fn, size_t nargs, PyObject* kwnames) {
    const bool has_kw = kwnames && PyTuple_GET_SIZE(kwnames) > 0;
    if (fn.params.empty()) {
        if (has_kw) type_error(fn.name + "() takes no keyword arguments");
        if (nargs) type_error(fn.name + "() takes no arguments (" + std::to_string(nargs) + " given)");
        return true;
    }
    if (fn.params.size() == 1 && fn.params[0].kind == Kind::Normal && !fn.params[0].def) {
        if (has_kw) type_error(fn.name + "() takes no keyword arguments");
        if (nargs != 1) type_error(fn.name + "() takes exactly one argument (" + std::to_string(nargs) + " given)");
        return true;
    }
    return false;
}

// Fills `slots` (new references) from a vectorcall argument list.
void parse(const FnData& fn, PyObject* const* args, size_t nargs, PyObject* kwnames,
           PyObject** slots) {
    const std::string& q = fn.qualname;
    const size_t npos = fn.n_positional;
    const size_t nslots = fn.params.size();
    const bool compiled = fn.style == ArgStyle::Compiled;
    if (compiled && compiled_short_forms(fn, nargs, kwnames)) {
        for (size_t i = 0; i < nargs; ++i) {
            Py_INCREF(args[i]);
            slots[i] = args[i];
        }
        return;
    }

    // positional
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; ++i) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    if (nargs > npos) {
        if (fn.varargs_index < 0) {
            if (compiled) argtuple_invalid(fn, nargs);
            size_t kw_given = 0;
            if (kwnames) {
                Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
                for (Py_ssize_t k = 0; k < nk; ++k) {
                    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                    for (size_t i = npos; i < nslots; ++i)
                        if (fn.params[i].kind == Kind::KwOnly && same_name(key, fn.params[i].name)) ++kw_given;
                }
            }
            std::string sig;
            bool plural;
            if (fn.n_pos_defaults > 0) {
                sig = "from " + std::to_string(npos - fn.n_pos_defaults) + " to " + std::to_string(npos);
                plural = true;
            } else {
                sig = std::to_string(npos);
                plural = npos != 1;
            }
            std::string kwsig;
            if (kw_given)
                kwsig = " positional argument" + std::string(nargs != 1 ? "s" : "") + " (and " +
                        std::to_string(kw_given) + " keyword-only argument" + (kw_given != 1 ? "s" : "") + ")";
            type_error(q + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                       std::to_string(nargs) + kwsig + " " +
                       ((nargs == 1 && !kw_given) ? "was" : "were") + " given");
        }
        PyObject* rest = PyTuple_New((Py_ssize_t)(nargs - npos));
        if (!rest) throw py::error_already_set();
        for (size_t i = npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, (Py_ssize_t)(i - npos), args[i]);
        }
        slots[fn.varargs_index] = rest;
    } else if (fn.varargs_index >= 0) {
        slots[fn.varargs_index] = PyTuple_New(0);
    }
    if (fn.varkw_index >= 0) slots[fn.varkw_index] = PyDict_New();

    // keywords
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* val = args[nargs + k];
            if (!PyUnicode_Check(key)) type_error((compiled ? fn.name : q) + "() keywords must be strings");
            long found = -1;
            for (size_t i = 0; i < nslots; ++i) {
                const Param& p = fn.params[i];
                if ((p.kind == Kind::Normal || p.kind == Kind::KwOnly) && same_name(key, p.name)) {
                    found = (long)i;
                    break;
                }
            }
            if (found < 0) {
                if (fn.varkw_index < 0)
                    keyword_error((compiled ? fn.name : q) + "() got an unexpected keyword argument '%U'", key);
                if (PyDict_SetItem(slots[fn.varkw_index], key, val) < 0) throw py::error_already_set();
                continue;
            }
            if (slots[found])
                keyword_error(compiled ? fn.name + "() got multiple values for keyword argument '%U'"
                                       : q + "() got multiple values for argument '%U'",
                              key);
            Py_INCREF(val);
            slots[found] = val;
        }
    }

    // defaults and missing
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < nslots; ++i) {
        if (slots[i]) continue;
        const Param& p = fn.params[i];
        if (p.def) {
            slots[i] = p.def.ptr();
            Py_INCREF(slots[i]);
        } else if (p.kind == Kind::Normal) {
            if (compiled) argtuple_invalid(fn, i);  // counts the arguments before the first gap
            missing_pos.push_back(p.name);
        } else if (p.kind == Kind::KwOnly) {
            missing_kw.push_back(p.name);
        }
    }
    auto report = [&](const std::vector<std::string>& names, const char* kind) {
        type_error(q + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                   (names.size() != 1 ? "s" : "") + ": " + quoted_list(names));
    };
    if (!missing_pos.empty()) report(missing_pos, "positional");
    if (!missing_kw.empty()) report(missing_kw, "keyword-only");
}

const char* expected_name(Expect e) {
    switch (e) {
        case Expect::Text: return "str";
        case Expect::List: return "list";
        case Expect::TextList: return "an iterable of str";
        case Expect::Dict: return "dict";
        case Expect::Int:
        case Expect::Count:
        case Expect::Index: return "int";
        case Expect::Number: return "float";
        default: return "object";
    }
}

// Checks the slots of declared kinds (see Expect), turning a text subclass
// into its plain text, a text list into a list and an index into an int in
// place.
void check_kinds(const FnData& fn, PyObject** slots) {
    if (!fn.any_expect) return;
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const Param& p = fn.params[i];
        PyObject* v = slots[i];
        if (p.expect == Expect::Any || !v) continue;
        if (v == Py_None && (p.none_ok || (p.def && p.def.ptr() == Py_None))) continue;
        bool ok = false;
        PyObject* replaced = nullptr;
        // A pyarrow scalar is read as the value it holds, as numpy's are.
        if (p.expect != Expect::List && p.expect != Expect::Dict) {
            replaced = arrow_item(v);
            if (!replaced && PyErr_Occurred()) {
                // Which argument could not be read.
                type_error_from_current(("Argument '" + p.name + "': ").c_str());
                throw py::error_already_set();
            }
            if (replaced) {
                Py_SETREF(slots[i], replaced);
                replaced = nullptr;
                v = slots[i];
                if (v == Py_None && (p.none_ok || (p.def && p.def.ptr() == Py_None))) continue;
            }
        }
        switch (p.expect) {
            case Expect::Text:
                ok = PyUnicode_Check(v);
                if (ok && !PyUnicode_CheckExact(v)) {
                    replaced = PyUnicode_FromObject(v);
                    if (!replaced) throw py::error_already_set();
                }
                break;
            case Expect::List: ok = PyList_Check(v) || PyTuple_Check(v); break;
            case Expect::TextList: {
                py::object items = text_list_arg(py::handle(v), p.name.c_str());
                if (items.ptr() != v) replaced = items.release().ptr();
                ok = true;
                break;
            }
            case Expect::Dict: ok = PyDict_Check(v); break;
            case Expect::Int:
            case Expect::Index:
                ok = is_number(py::handle(v));
                // A number with a fraction is the right kind with the wrong value.
                if (ok && !is_whole_number(py::handle(v))) refuse_kind(py::handle(v), p.name.c_str(), "a whole number");
                if (ok && p.expect == Expect::Index && !PyLong_CheckExact(v)) {
                    replaced = PyNumber_Long(v);
                    if (!replaced) throw py::error_already_set();
                } else if (ok) {
                    py::object plain = plain_value(py::handle(v), p.name.c_str());
                    if (plain.ptr() != v) replaced = plain.release().ptr();
                }
                break;
            case Expect::Count: {
                py::object plain = plain_count(py::handle(v), p.name.c_str());
                if (plain.ptr() != v) replaced = plain.release().ptr();
                ok = true;
                break;
            }
            case Expect::Number: ok = is_number(py::handle(v)); break;
            default: ok = true;
        }
        if (!ok) refuse_kind(py::handle(v), p.name.c_str(), expected_name(p.expect));
        if (replaced) Py_SETREF(slots[i], replaced);
    }
}

// The interpreter's own builtins (the dict of module `builtins`).
PyObject* real_builtins() {
    static PyObject* dict = [] {
        PyObject* mod = PyImport_AddModule("builtins");  // borrowed; lives as long as the interpreter
        return mod ? PyModule_GetDict(mod) : nullptr;
    }();
    return dict;
}

// A Python-level frame whose globals name the function's module and hold
// the interpreter's builtins: `lambda f, a, k: f(*a, **k)`, one per module,
// kept for the process lifetime.
PyObject* home_frame(const std::string& module) {
    static auto* made = new std::unordered_map<std::string, PyObject*>();
    auto it = made->find(module);
    if (it != made->end()) return it->second;
    py::dict globals;
    globals["__name__"] = py::str(module);
    globals["__builtins__"] = py::reinterpret_borrow<py::object>(PyImport_AddModule("builtins"));
    py::object code = steal(Py_CompileString("lambda f, a, k: f(*a, **k)", "<native>", Py_eval_input));
    PyObject* fn = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
    if (!fn) throw py::error_already_set();
    (*made)[module] = fn;
    return fn;
}

// Imports and built-in names looked up inside a body (PyImport_Import,
// PyEval_GetBuiltins, eval without globals) come from the calling Python
// frame. Code evaluated with {"__builtins__": {}} as globals would make them
// fail, so such calls go through a frame of the function's own module.
thread_local bool tl_from_home = false;  // the next call comes from that frame
PyObject* call_from_home(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        const size_t nargs = PyVectorcall_NARGS(nargsf);
        py::tuple positional(nargs);
        for (size_t i = 0; i < nargs; ++i) positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        if (kwnames)
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                keywords[py::handle(PyTuple_GET_ITEM(kwnames, k))] = py::handle(args[nargs + k]);
        PyObject* frame = home_frame(reinterpret_cast<FnObject*>(self)->data->module);
        PyObject* call[] = {self, positional.ptr(), keywords.ptr()};
        tl_from_home = true;
        PyObject* out = PyObject_Vectorcall(frame, call, 3, nullptr);
        tl_from_home = false;
        return out;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (tl_from_home)
        tl_from_home = false;
    else if (PyEval_GetBuiltins() != real_builtins())
        return call_from_home(self, args, nargsf, kwnames);
    // Native functions reached again through Python calls (a record read by
    // a subclass's own from_dict, a child's create_from_dict) nest as deep as
    // the thread's stack and the interpreter's recursion limit allow, less a
    // reserve of each: the interpreter counts only its frames and calls
    // (near_recursion_limit), and a thread may have far less stack than the
    // main one. The calls themselves are not counted: the compiler's depth
    // limit (formulas) starts from the count.
    thread_local int tl_depth = 0;
    // Code run on a stack of its own (a coroutine library's) is counted.
    const ThreadStack& bounds = thread_stack();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const bool too_deep = bounds.lowest <= here && here < bounds.highest
                              ? here < bounds.lowest + bounds.reserve
                              : tl_depth >= kMaxNestingUnknownStack;
    if (too_deep || near_recursion_limit(kFramesReserve)) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    ++tl_depth;
    struct Leave {
        ~Leave() { --tl_depth; }
    } leave;
    auto* obj = reinterpret_cast<FnObject*>(self);
    const FnData& fn = *obj->data;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t nslots = fn.params.size();
    PyObject* stack[16];
    std::vector<PyObject*> heap;
    PyObject** slots = stack;
    if (nslots > 16) {
        heap.assign(nslots, nullptr);
        slots = heap.data();
    } else {
        for (size_t i = 0; i < nslots; ++i) stack[i] = nullptr;
    }
    struct Release {
        PyObject** s;
        size_t n;
        ~Release() {
            for (size_t i = 0; i < n; ++i) Py_XDECREF(s[i]);
        }
    } release{slots, nslots};
    try {
        parse(fn, args, nargs, kwnames, slots);
        check_kinds(fn, slots);
        Args a;
        a.slots_ = slots;
        a.n_ = nslots;
        a.fn_ = &fn;
        py::object result = fn.body(a);
        if (!result) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<FnObject*>(self);
    Py_VISIT(o->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int fn_clear(PyObject* self) {
    auto* o = reinterpret_cast<FnObject*>(self);
    Py_CLEAR(o->dict);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<FnObject*>(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete o->data;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
    auto* o = reinterpret_cast<FnObject*>(self);
    return PyUnicode_FromFormat("<function %s at %p>", o->data->qualname.c_str(), self);
}

FnData& data_of(PyObject* self) { return *reinterpret_cast<FnObject*>(self)->data; }

// Pickled by reference, as builtin functions are: the qualified name, which
// pickle looks up in the function's module (a Dask worker process
// unpickles task graphs that hold our functions).
PyObject* fn_reduce(PyObject* self, PyObject*) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (o->dict) {
        // A function made at run time says how to find it again.
        if (PyObject* how = PyDict_GetItemString(o->dict, "__qv_reduce__")) {
            Py_INCREF(how);
            return how;
        }
    }
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).name.c_str()); }
PyObject* get_qualname(PyObject* self, void*) {
    return PyUnicode_FromString(data_of(self).qualname.c_str());
}

// Plain attributes kept in the instance dict but with sensible fallbacks.
PyObject* dict_or(PyObject* self, const char* key, PyObject* fallback) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (o->dict) {
        PyObject* v = PyDict_GetItemString(o->dict, key);
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    Py_INCREF(fallback);
    return fallback;
}

PyObject* get_defaults(PyObject* self, void*) {
    const FnData& fn = data_of(self);
    if (fn.n_pos_defaults == 0) Py_RETURN_NONE;
    PyObject* t = PyTuple_New((Py_ssize_t)fn.n_pos_defaults);
    size_t k = 0;
    for (size_t i = 0; i < fn.n_positional; ++i) {
        if (!fn.params[i].def) continue;
        PyObject* d = fn.params[i].def.ptr();
        Py_INCREF(d);
        PyTuple_SET_ITEM(t, (Py_ssize_t)k++, d);
    }
    return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    const FnData& fn = data_of(self);
    PyObject* d = nullptr;
    for (const auto& p : fn.params) {
        if (p.kind != Kind::KwOnly || !p.def) continue;
        if (!d) d = PyDict_New();
        PyDict_SetItemString(d, p.name.c_str(), p.def.ptr());
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (!o->dict) o->dict = PyDict_New();
    PyObject* cached = PyDict_GetItemString(o->dict, "__annotations__");
    if (cached) {
        Py_INCREF(cached);
        return cached;
    }
    const FnData& fn = data_of(self);
    PyObject* d = PyDict_New();
    for (const auto& p : fn.params)
        if (p.ann) PyDict_SetItemString(d, p.name.c_str(), p.ann.ptr());
    if (fn.return_ann) PyDict_SetItemString(d, "return", fn.return_ann.ptr());
    PyDict_SetItemString(o->dict, "__annotations__", d);
    return d;
}

PyObject* get_signature(PyObject* self, void*) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (o->dict) {
        PyObject* cached = PyDict_GetItemString(o->dict, "__signature__");
        if (cached) {
            Py_INCREF(cached);
            return cached;
        }
    }
    try {
        const FnData& fn = data_of(self);
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::object empty = P.attr("empty");
        py::list plist;
        for (const auto& p : fn.params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Kind::VarArgs) kind = "VAR_POSITIONAL";
            if (p.kind == Kind::KwOnly) kind = "KEYWORD_ONLY";
            if (p.kind == Kind::VarKw) kind = "VAR_KEYWORD";
            plist.append(P(p.name, P.attr(kind), py::arg("default") = p.def ? p.def : empty,
                           py::arg("annotation") = p.ann ? p.ann : empty));
        }
        py::object sig = inspect.attr("Signature")(
            plist, py::arg("return_annotation") = fn.return_ann ? fn.return_ann : inspect.attr("Signature").attr("empty"));
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* get_module(PyObject* self, void*) {
    PyObject* fallback = PyUnicode_FromString(data_of(self).module.c_str());
    PyObject* r = dict_or(self, "__module__", fallback);
    Py_DECREF(fallback);
    return r;
}

PyObject* get_doc(PyObject* self, void*) {
    const FnData& fn = data_of(self);
    PyObject* fallback = fn.doc ? fn.doc.ptr() : Py_None;
    return dict_or(self, "__doc__", fallback);
}

int set_in_dict(PyObject* self, PyObject* value, const char* key) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (!o->dict) o->dict = PyDict_New();
    if (!value) return PyDict_DelItemString(o->dict, key);
    return PyDict_SetItemString(o->dict, key, value);
}
int set_doc(PyObject* self, PyObject* v, void*) { return set_in_dict(self, v, "__doc__"); }
int set_signature(PyObject* self, PyObject* v, void*) { return set_in_dict(self, v, "__signature__"); }
int set_annotations(PyObject* self, PyObject* v, void*) { return set_in_dict(self, v, "__annotations__"); }

PyObject* get_abstract(PyObject* self, void*) {
    auto* o = reinterpret_cast<FnObject*>(self);
    if (o->dict) {
        PyObject* v = PyDict_GetItemString(o->dict, "__isabstractmethod__");
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    return PyBool_FromLong(data_of(self).abstract);
}
int set_abstract(PyObject* self, PyObject* v, void*) { return set_in_dict(self, v, "__isabstractmethod__"); }

// F.__per_partition__: a callable P with P(engine, *parts) ==
// F(engine, n, *parts), n the length of the first part that is a column
// (0 when none is). Dask runs a whole-column form over every partition of
// its columns through it; P pickles as getattr(F, "__per_partition__"), so
// task graphs holding it run in other processes too.
PyObject* get_per_partition(PyObject* self, void*) {
    try {
        py::object form = py::reinterpret_borrow<py::object>(self);
        FnSpec fs;
        fs.name = "__per_partition__";
        fs.qualname = data_of(self).qualname + ".__per_partition__";
        fs.module = data_of(self).module;
        fs.params = {req("engine"), varargs("parts")};
        fs.body = [form](const Args& a) {
            py::tuple parts = py::reinterpret_borrow<py::tuple>(a[1]);
            Py_ssize_t rows = 0;
            for (py::handle p : parts) {
                if (PyObject_HasAttrString(p.ptr(), "dtype") == 1 && PyObject_HasAttrString(p.ptr(), "index") == 1) {
                    rows = py::len(p);
                    break;
                }
            }
            py::list call;
            call.append(a[0]);
            call.append(py::int_(rows));
            for (py::handle p : parts) call.append(p);
            return steal(PyObject_Call(form.ptr(), py::tuple(call).ptr(), nullptr));
        };
        py::object adapter = make_function(std::move(fs));
        py::object how = py::make_tuple(py::module_::import("builtins").attr("getattr"),
                                        py::make_tuple(form, "__per_partition__"));
        adapter.attr("__dict__")["__qv_reduce__"] = how;
        return adapter.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// A function's __module__ is served here rather than by a getset: a getset
// named __module__ would stand in the type's own dict, so the type's
// __module__ would be the descriptor, not a text, and code that reads it off
// the type (Dask's dispatch on an argument's type, on its older releases) fails.
// Setting it stores into the instance dict, as for any plain attribute.
PyObject* fn_getattro(PyObject* self, PyObject* name) {
    static PyObject* const module_key = PyUnicode_InternFromString("__module__");
    if (name == module_key || (PyUnicode_Check(name) && PyUnicode_Compare(name, module_key) == 0))
        return get_module(self, nullptr);
    return PyObject_GenericGetAttr(self, name);
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__isabstractmethod__", get_abstract, set_abstract, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__per_partition__", get_per_partition, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* fn_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_call, (void*)fn_call},
            {Py_tp_descr_get, (void*)fn_descr_get},
            {Py_tp_traverse, (void*)fn_traverse},
            {Py_tp_clear, (void*)fn_clear},
            {Py_tp_dealloc, (void*)fn_dealloc},
            {Py_tp_repr, (void*)fn_repr},
            {Py_tp_getattro, (void*)fn_getattro},
            {Py_tp_getset, (void*)fn_getset},
            {Py_tp_methods, (void*)fn_methods},
            {0, nullptr}};
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot all[std::size(slots) + 1];
        size_t i = 0;
        for (; slots[i].slot; ++i) all[i] = slots[i];
        all[i++] = {Py_tp_members, (void*)members};
        all[i] = {0, nullptr};
        static PyType_Spec type_spec = {"quorvanecore.native_function", sizeof(FnObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                       Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   all};
        PyObject* t = PyType_FromSpec(&type_spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);  // kept for the process lifetime
    }();
    return type;
}

}  // namespace

py::object make_function(FnSpec fs) {
    auto* data = new FnData();
    data->name = fs.name;
    data->qualname = fs.qualname.empty() ? fs.name : fs.qualname;
    data->module = fs.module;
    data->doc = fs.doc;
    data->return_ann = fs.return_ann;
    data->abstract = fs.abstract;
    data->style = fs.style;
    data->body = std::move(fs.body);
    data->params = std::move(fs.params);
    for (size_t i = 0; i < data->params.size(); ++i) {
        const Param& p = data->params[i];
        if (p.kind == Kind::Normal) {
            ++data->n_positional;
            if (p.def) ++data->n_pos_defaults;
        } else if (p.kind == Kind::VarArgs) {
            data->varargs_index = (long)i;
        } else if (p.kind == Kind::VarKw) {
            data->varkw_index = (long)i;
        }
        if (p.expect != Expect::Any) data->any_expect = true;
    }
    PyTypeObject* tp = fn_type();
    auto* obj = PyObject_GC_New(FnObject, tp);
    if (!obj) {
        delete data;
        throw py::error_already_set();
    }
    obj->vectorcall = fn_vectorcall;
    obj->dict = nullptr;
    obj->weakrefs = nullptr;
    obj->data = data;
    PyObject_GC_Track(obj);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

}  // namespace qvkit
