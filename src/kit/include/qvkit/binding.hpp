// Binding Python from C++: functions parsing their arguments as the
// interpreter does, classes and enumerations made by their metaclass, and a
// module's start-up with the names it takes from other modules.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvkit/process.hpp"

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

// ---------------------------------------------------------------- function data

// The data a native function carries (internal to the kit and its probes).
struct FnData {
    std::string name, qualname, module;
    std::vector<Param> params;
    Body body;
    py::object doc, return_ann;
    bool abstract = false;
    ArgStyle style = ArgStyle::Python;
    size_t n_positional = 0;    // leading Kind::Normal parameters
    size_t n_pos_defaults = 0;  // of those, how many have defaults
    long varargs_index = -1;
    long varkw_index = -1;
    bool any_expect = false;  // some parameter declares what it takes
};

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

// ---------------------------------------------------------------- modules

// `from <module> import <name>, ...` into `m`: each name becomes a module
// global; a missing name fails with the interpreter's ImportError text.
void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names);

// The value of `from <module> import <name>`. A missing name raises the
// interpreter's ImportError: its text, `name` set to the module and `path` to
// the module's file (None when it has none).
py::object from_import(const char* module, const char* name);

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
