// The Python-semantics kit: builds ordinary Python classes, functions and
// enumerations from C++ so callers see plain Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvkit/pyrelease.hpp"

namespace qvkit {
namespace py = pybind11;

// ---------------------------------------------------------------- functions

enum class Kind { Normal, VarArgs, KwOnly, VarKw };

// What a parameter takes, checked when the call's arguments are parsed,
// before the body runs: anything else is refused with TypeError "Argument
// 'x' has incorrect type (expected list, got int)". None passes where the
// default is None (or `or_none()` says so).
//   Text:     str and its subclasses; a subclass is replaced by the plain text
//             it holds, so its own methods never run in the body.
//   List:     list or tuple (and their subclasses): items read by place.
//   TextList: a list of texts given as any iterable but text, bytes or a
//             dict, read once into a list (see text_list_arg).
//   Dict:     dict and its subclasses.
//   Int:      a number (see is_number) whose value is whole: 5, True,
//             numpy's 5 and 5.0, Decimal("5"); handed to the body as the
//             plain number it is (see plain_value), so what keeps it saves.
//   Count:    the same, within the signed 64-bit range (see plain_count): a
//             count of rows or bytes, a position or width a record keeps.
//   Index:    the same as Int, handed to the body as the int it equals (a
//             count the body sizes things by).
//   Number:   a number (see is_number), passed on as given.
enum class Expect { Any, Text, List, TextList, Dict, Int, Count, Index, Number };
// One declared parameter. An empty `def` means "required".
struct Param {
    std::string name;
    py::object def;
    py::object ann;  // annotation object (type or text); empty = none
    Kind kind = Kind::Normal;
    Expect expect = Expect::Any;
    bool none_ok = false;  // None passes the check besides a None default

    Param(const char* n) : name(n) {}  // NOLINT: implicit on purpose
    Param(std::string n) : name(std::move(n)) {}  // NOLINT
    Param(std::string n, py::object d) : name(std::move(n)), def(std::move(d)) {}
    Param(std::string n, py::object d, py::object a, Kind k = Kind::Normal)
        : name(std::move(n)), def(std::move(d)), ann(std::move(a)), kind(k) {}

    // Declares what the parameter takes: req("path").text(), opt(...).list().
    Param&& takes(Expect e) && {
        expect = e;
        return std::move(*this);
    }
    Param&& text() && { return std::move(*this).takes(Expect::Text); }
    Param&& list() && { return std::move(*this).takes(Expect::List); }
    Param&& text_list() && { return std::move(*this).takes(Expect::TextList); }
    Param&& dict() && { return std::move(*this).takes(Expect::Dict); }
    Param&& integer() && { return std::move(*this).takes(Expect::Int); }
    Param&& count() && { return std::move(*this).takes(Expect::Count); }
    Param&& index() && { return std::move(*this).takes(Expect::Index); }
    Param&& number() && { return std::move(*this).takes(Expect::Number); }
    Param&& or_none() && {
        none_ok = true;
        return std::move(*this);
    }
};

// Helpers to spell parameters compactly.
Param req(std::string name, py::object ann = {});
Param opt(std::string name, py::object def, py::object ann = {});
Param varargs(std::string name = "args", py::object ann = {});
Param varkw(std::string name = "kwargs", py::object ann = {});
Param kwonly(std::string name, py::object def = {}, py::object ann = {});

// The parsed arguments of one call, one slot per declared parameter in
// declaration order. Slots of *args/**kwargs hold a tuple/dict.
class Args {
public:
    py::handle operator[](size_t i) const { return py::handle(slots_[i]); }
    size_t size() const { return n_; }
    // Slot by declared name (slow path, for rarely used code).
    py::handle get(std::string_view name) const;
    // True when the slot still holds its declared default object.
    bool is_default(size_t i) const;

    // internals
    PyObject** slots_ = nullptr;
    size_t n_ = 0;
    const struct FnData* fn_ = nullptr;
};

using Body = std::function<py::object(const Args&)>;

// How argument errors are worded: as the interpreter words them for Python
// functions, or as compiled extension functions word them ("takes exactly one
// argument (2 given)"; a lone required parameter is positional-only).
enum class ArgStyle { Python, Compiled };

struct FnSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // __module__
    std::vector<Param> params;
    Body body;
    py::object doc;
    py::object return_ann;  // return annotation; empty = none
    bool abstract = false;
    ArgStyle style = ArgStyle::Python;
};

// A callable of our own type: binds like a Python function, carries
// __name__/__qualname__/__module__/__defaults__/__kwdefaults__/
// __annotations__/__signature__, parses arguments with the interpreter's
// wording and is called through vectorcall.
py::object make_function(FnSpec fs);

// ---------------------------------------------------------------- classes

// Builds a class by calling its metaclass with an ordered namespace.
class ClassBuilder {
public:
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::object());

    const std::string& name() const { return name_; }
    const std::string& qualname() const { return qualname_; }
    std::string module_name() const;

    ClassBuilder& qualify(std::string qualname);  // nested classes
    // Argument-error style of the functions made from here on.
    ClassBuilder& arg_style(ArgStyle style) {
        style_ = style;
        return *this;
    }
    ClassBuilder& doc(const std::string& text);
    // Docstring of a member already added (method, static or class method,
    // property); a name never added raises KeyError.
    ClassBuilder& member_doc(const std::string& name, const char* text);
    ClassBuilder& member_docs(std::initializer_list<std::pair<const char*, const char*>> docs);
    ClassBuilder& attr(const std::string& name, py::object value);
    // Instance method; `params` starts with "self".
    ClassBuilder& method(const std::string& name, std::vector<Param> params, Body body,
                         py::object return_ann = {}, bool abstract = false);
    ClassBuilder& staticmethod(const std::string& name, std::vector<Param> params, Body body,
                               py::object return_ann = {}, bool abstract = false);
    // Class method; `params` starts with "cls".
    ClassBuilder& classmethod(const std::string& name, std::vector<Param> params, Body body,
                              py::object return_ann = {});
    ClassBuilder& property(const std::string& name, Body getter, Body setter = nullptr,
                           py::object return_ann = {}, bool abstract = false);
    // A property whose setter's value is checked as `value_kind` (see Expect),
    // with the setter's argument named "value"; None passes when `none_ok`.
    ClassBuilder& typed_property(const std::string& name, Expect value_kind, Body getter, Body setter,
                                 bool none_ok = false, py::object return_ann = {});
    // Makes a function qualified by this class (qualname, module).
    py::object function(const std::string& name, std::vector<Param> params, Body body,
                        py::object return_ann = {}, bool abstract = false);

    py::dict& ns() { return ns_; }
    // Puts the named members first, in that order, and the rest after them in
    // the order they were added; a name that was never added raises KeyError.
    ClassBuilder& order_first(const char* const* names, size_t count);
    template <size_t N>
    ClassBuilder& order_first(const char* const (&names)[N]) {
        return order_first(names, N);
    }
    // Calls the metaclass; stores the class as a module attribute when
    // `publish` is true.
    py::object build(bool publish = true);

private:
    py::handle module_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    ArgStyle style_ = ArgStyle::Python;
};

// A text enumeration: bases (str, Enum), values equal to the given texts,
// formatted in f-strings as the value. Extra namespace entries (methods,
// class attributes) are added through the callback before creation.
struct EnumMember {
    std::string name;
    py::object value;
};
py::object make_enum(py::handle module, const std::string& name, py::tuple bases,
                     const std::vector<EnumMember>& members,
                     const std::function<void(ClassBuilder&)>& extra = nullptr,
                     bool format_as_value = true);
// Shorthand: members whose values equal their names.
std::vector<EnumMember> same_named(std::initializer_list<const char*> names);

// ---------------------------------------------------------------- checks

// Exact-type checks for declared text/dict arguments (None allowed).
void check_str(py::handle value, const char* arg_name);
void check_dict(py::handle value, const char* arg_name);
void check_exact(py::handle value, PyTypeObject* type, const char* arg_name);
// TypeError "Argument '<arg_name>' has incorrect type (expected <expected>,
// got <type of value>)": the one wording of every argument refusal.
[[noreturn]] void refuse_kind(py::handle value, const char* arg_name, const char* expected);
// TypeError "Argument '<arg_name>' item <index> has incorrect type (expected
// <expected>, got <type of item>)", then "; <hint>" when a hint is given: the
// one wording of a refused item of a list argument.
[[noreturn]] void refuse_item_kind(py::handle item, const char* arg_name, Py_ssize_t index, const char* expected,
                                   const char* hint = nullptr);
// The one number rule of arguments: int, float and bool, numpy's bool,
// integer and float scalars, Decimal, Fraction and any other numbers.Real, and
// whatever has __index__ without being a sequence. Text, bytes, complex
// numbers, None and containers are no numbers.
bool is_number(py::handle value);
// A number (is_number) whose value is whole: NaN and infinities are not.
bool is_whole_number(py::handle value);
// The int a number's value equals: a float as it is, anything else (Decimal,
// Fraction, numpy's floats) as int() gives it when the value equals it. A
// null object where the value has a fraction or is NaN or infinite; int()'s
// own errors of other kinds (a complex number's TypeError) are raised.
py::object whole_value(py::handle value);
// The whole value of a number argument: an index as its int, any other
// number as whole_value gives it (null when it has none); what is no number
// (is_number) is refused with refuse_kind, expecting "int".
py::object whole_arg(py::handle value, const char* arg_name);
// A declared text argument where text subclasses (numpy.str_, str
// subclasses) count as text: returns None, or the exact text the value holds,
// so the subclass's own methods never run; anything else is refused with the
// exact-type wording.
py::object text_arg(py::handle value, const char* arg_name);
// The same for argument slot `i` of a call, replaced in place by that text.
void take_text(const Args& a, size_t i, const char* arg_name);
// The exact text a text subclass holds; any other value as it is.
py::object exact_text(py::handle value);

// A value from outside (a peer's reply, a file read back) taken as the type
// native code is about to use it as: the value itself when it is one
// (subclasses too), else TypeError "<what> must be a dict, not int". A bool
// is no int here, though the interpreter derives one from the other.
py::dict as_dict(py::handle value, const char* what);
py::list as_list(py::handle value, const char* what);
py::str as_str(py::handle value, const char* what);
py::int_ as_int(py::handle value, const char* what);
py::bool_ as_bool(py::handle value, const char* what);

// Assertions: checked only while the interpreter runs without -O.
bool assertions_enabled();
void py_assert(bool cond);
void py_assert(bool cond, const char* message);

// Owns a new reference from the C API; a null result raises the pending error.
inline py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// Truth test with the interpreter's rules.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool is_none(py::handle h) { return h.is_none(); }

// Raise a Python exception of the given type with a message (no message when
// `msg` is null).
[[noreturn]] void raise(PyObject* exc_type, const char* msg = nullptr);
[[noreturn]] void raise(PyObject* exc_type, const std::string& msg);

// ---------------------------------------------------------------- errors

// While alive, makes `err` the exception being handled, as inside an
// `except` block, so sys.exc_info(), traceback.format_exc() and logging's
// exc_info=True see it.
class HandledScope {
public:
    explicit HandledScope(py::error_already_set& err);
    explicit HandledScope(py::handle exc_value);
    ~HandledScope();
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    PyObject* previous_;
};

// True for errors that must never be swallowed by catch-all handlers.
bool is_fatal(const py::error_already_set& err);
// Rethrows `err` when it is KeyboardInterrupt/SystemExit or not an
// Exception subclass.
void rethrow_unless_exception(py::error_already_set& err);

// ---------------------------------------------------------------- runtime

// `module.attr` looked up at call time.
py::object import_attr(const char* module, const char* attr);
py::object import_attr(const std::string& module, const std::string& attr);
// sys.stdout / sys.stderr writes with the interpreter's print().
void print_to(const char* stream, py::args values, const char* end = "\n", const char* sep = " ");
void print_err(const std::string& text);
void print_out(const std::string& text);
// time.sleep(seconds)
void sleep(double seconds);

// threading.Lock().acquire(timeout=3) semantics; a false result raises a
// bare TimeoutError.
py::object new_lock();
void acquire(py::handle lock, double timeout = 3.0);
void release(py::handle lock);
// Acquires on construction, releases on destruction.
class LockGuard {
public:
    explicit LockGuard(py::handle lock, double timeout = 3.0);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

// One thread at a time builds or reads Python syntax trees (ast.parse,
// compile of a tree): Python 3.11 keeps one depth count for that per
// interpreter, and two threads at it at once (Dask's partitions) fail with
// "AST constructor recursion depth mismatch". The lock is the interpreter's
// own, shared by every module; it is re-entrant, and waits without the GIL.
class AstTurn {
public:
    AstTurn();
    ~AstTurn();
    AstTurn(const AstTurn&) = delete;
    AstTurn& operator=(const AstTurn&) = delete;

private:
    py::object lock_;
};
// ast.parse(code, filename, mode) in its turn.
py::object parse_source(py::handle code, const char* filename, const char* mode);

// Starts threading.Thread(target=fn, args=args, daemon=daemon); returns it.
py::object start_thread(py::object target, py::tuple args = py::tuple(), bool daemon = true,
                        py::object name = py::none());

// ---------------------------------------------------------------- modules

// Body of a module's initialisation. Errors raised inside propagate to the
// importer unchanged, and a failed import can be retried.
using ModuleBody = void (*)(py::module_&);

}  // namespace qvkit

// Defines PyInit_<name> with multi-phase initialisation, for one interpreter
// per process (the kit's and pybind11's state are the process's).
#define QV_MODULE(name, var)                                                        \
    static void qv_body_##name(pybind11::module_& var);                            \
    static int qv_exec_##name(PyObject* m) {                                       \
        return ::qvkit::detail_exec(m, &qv_body_##name);                           \
    }                                                                              \
    static PyModuleDef_Slot qv_slots_##name[] = {{Py_mod_exec, (void*)qv_exec_##name}, \
                                                 QVKIT_ONE_INTERPRETER_SLOT        \
                                                 {0, nullptr}};                    \
    static PyModuleDef qv_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,  \
                                        nullptr, qv_slots_##name, nullptr, nullptr, nullptr}; \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                         \
        return PyModuleDef_Init(&qv_def_##name);                                   \
    }                                                                              \
    static void qv_body_##name(pybind11::module_& var)

namespace qvkit {
int detail_exec(PyObject* m, ModuleBody body);
}
