// The checked formula tree and its native evaluation row by row: the tree
// is compiled once into a small program of nodes, each row's cells are read
// from their columns' own arrays a chunk at a time (the values apply hands
// over), the functions are called through vectorcall and the results go
// straight into the result column.
#include "formula.hpp"
#include "formula_tree.hpp"
#include "qvkit/values.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace tabshaper {
using namespace qvkit;

namespace {

std::string type_name(py::handle node) { return py::str(py::type::of(node).attr("__name__")).cast<std::string>(); }

[[noreturn]] void refuse(const py::object& what) {
    raise_text(PyExc_RuntimeError, py::str("Formulas cannot use {}").format(what));
}

bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

bool is_name(py::handle node, const char* id) {
    return type_name(node) == "Name" && eq(node.attr("id"), id);
}

// The column a subscript reads: `_qvn_row['N']` or `df['N']`.
bool column_subscript(py::handle node) {
    py::object target = node.attr("value"), key = node.attr("slice");
    return (is_name(target, "_qvn_row") || is_name(target, "df")) && type_name(key) == "Constant" &&
           PyUnicode_Check(key.attr("value").ptr());
}

// `TabshaperC2.qvn_<name>` as the called object.
bool formula_function(py::handle func) {
    if (type_name(func) != "Attribute" || !is_name(func.attr("value"), "TabshaperC2")) return false;
    return truthy(func.attr("attr").attr("startswith")("qvn_"));
}

// A call of one of the user-defined functions the formula names; only the
// called name is let through, its arguments are checked as any others.
bool udf_function(py::handle func, const py::set& udfs) {
    return type_name(func) == "Name" && udfs.contains(func.attr("id"));
}

// A formula function called with a count of arguments its form does not
// take is named as the formula writes it, with the count it takes there:
// the call's own error names the method and counts the engine and row
// count the whole-column form is handed first.
void check_arity(py::handle attr, py::handle call) {
    if (py::len(call.attr("keywords")) > 0) return;
    py::object fn = py::getattr(import_attr("quorvanecore.tabshaper2", "TabshaperC2"), attr, py::none());
    if (fn.is_none()) return;  // the call's own error names what is unknown
    py::object sig;
    try {
        sig = import_attr("inspect", "signature")(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return;
    }
    const std::string method = py::cast<std::string>(py::str(attr));
    const bool fast = method.size() > 5 && method.compare(method.size() - 5, 5, "_fast") == 0;
    Py_ssize_t required = fast ? -2 : 0, optional = 0;
    bool varargs = false;
    py::object empty = import_attr("inspect", "Parameter").attr("empty");
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        const long kind = py::cast<long>(py::int_(p.attr("kind")));
        if (kind == 2) varargs = true;
        if (kind > 1) continue;  // keyword-only and ** take no positional argument
        if (py::object(p.attr("default")).is(empty))
            ++required;
        else
            ++optional;
    }
    const Py_ssize_t given = py::len(call.attr("args")) - (fast ? 2 : 0);
    if (required < 0 || given < 0) return;  // not the whole-column form's shape
    if (given >= required && (varargs || given <= required + optional)) return;
    std::string name = method.substr(4, method.size() - 4 - (fast ? 5 : 0));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto count = [](Py_ssize_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
    std::string takes;
    if (varargs)
        takes = "at least " + count(required);
    else if (optional == 0)
        takes = required == 0 ? std::string("no arguments") : "exactly " + count(required);
    else
        takes = "from " + std::to_string(required) + " to " + count(required + optional);
    raise(PyExc_TypeError, name + "() takes " + takes + " (" + std::to_string(given) + " given)");
}

// Walks the tree with a stack of its own, in the order a recursive walk
// would take (so the first refusal is the same): the tree is as deep as
// the compiler lets it be, and a thread's stack need not hold that.
struct Checker {
    const py::set& udfs;  // lower-case names of the formula's UDF_ calls
    py::handle code;      // the text the tree was parsed from

    // A node's text as written: the interpreter folds names (NFKC), so the
    // micro sign in a name reads as the Greek mu and "ﬁ" as "fi".
    py::object written(py::handle node) const {
        py::object ast = py::module_::import("ast");
        py::object text = ast.attr("get_source_segment")(code, node);
        return text.is_none() ? ast.attr("unparse")(node) : text;
    }

    // What is still to check: a node, an argument of a call (not starred)
    // or a keyword of a call (not **).
    enum Role { kNode, kArg, kKeyword };
    using Todo = std::vector<std::pair<py::object, Role>>;

    void check(py::handle root) const {
        Todo todo, kids;
        todo.emplace_back(py::reinterpret_borrow<py::object>(root), kNode);
        while (!todo.empty()) {
            auto [node, role] = std::move(todo.back());
            todo.pop_back();
            if (role == kArg && type_name(node) == "Starred") refuse(py::str("* in a call"));
            if (role == kKeyword) {
                if (node.attr("arg").is_none()) refuse(py::str("** in a call"));
                node = node.attr("value");
            }
            kids.clear();
            visit(node, kids);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(std::move(*it));
        }
    }

    // Refuses what the node itself may not be; its children go to `kids`.
    void visit(py::handle node, Todo& kids) const {
        const std::string kind = type_name(node);
        auto add = [&kids](py::object n, Role role = kNode) { kids.emplace_back(std::move(n), role); };
        auto each = [&kids](py::handle nodes, Role role = kNode) {
            for (py::handle n : nodes)
                if (!n.is_none()) kids.emplace_back(py::reinterpret_borrow<py::object>(n), role);
        };
        if (kind == "Expression") {
            // col[price] * 1,5 reads as two values without brackets, which
            // no column holds (a bracketed tuple is a value of each row).
            py::object body = node.attr("body");
            if (type_name(body) == "Tuple" && !truthy(py::str(written(body)).attr("startswith")("(")))
                refuse(py::str("a comma outside a call's brackets (decimals are written with a point: 1.5, not "
                               "1,5; arguments go inside a call's brackets, as in ROUND(col[price], 1))"));
            return add(node.attr("body"));
        }
        if (kind == "Constant") return;
        if (kind == "BinOp") {
            std::string op = type_name(node.attr("op"));
            if (!one_of(op, {"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr", "BitXor"}))
                refuse(py::str("the operator {}").format(op));
            add(node.attr("left"));
            return add(node.attr("right"));
        }
        if (kind == "UnaryOp") return add(node.attr("operand"));  // +, -, not, ~
        if (kind == "BoolOp") return each(node.attr("values"));
        if (kind == "Compare") {
            add(node.attr("left"));
            return each(node.attr("comparators"));
        }
        if (kind == "IfExp") {
            add(node.attr("test"));
            add(node.attr("body"));
            return add(node.attr("orelse"));
        }
        if (one_of(kind, {"Tuple", "List", "Set"})) return each(node.attr("elts"));
        if (kind == "Dict") {
            for (py::handle k : node.attr("keys"))
                if (k.is_none()) refuse(py::str("** in a dictionary"));
            each(node.attr("keys"));
            return each(node.attr("values"));
        }
        if (kind == "Subscript") {
            if (!column_subscript(node)) refuse(py::str("a subscript other than a column reference"));
            return;
        }
        if (kind == "Call") {
            py::object func = node.attr("func");
            if (!formula_function(func) && !udf_function(func, udfs)) {
                if (type_name(func) == "Name") {
                    py::object id = func.attr("id"), as_written = written(func);
                    py::object args = node.attr("args");
                    // col(price): a column written with round brackets.
                    if (eq(id, "col") && py::len(args) == 1 && py::len(node.attr("keywords")) == 0)
                        refuse(py::str("a call of {} ({})")
                                   .format(as_written, column_spelling(to_u32(written(args[py::int_(0)])))));
                    refuse(py::str("a call of {} ({})").format(as_written, call_spelling(to_u32(id))));
                }
                refuse(py::str("a call of anything but a formula function"));
            }
            if (formula_function(func)) check_arity(func.attr("attr"), node);
            each(node.attr("args"), kArg);
            return each(node.attr("keywords"), kKeyword);
        }
        if (kind == "Name") {
            py::object id = node.attr("id"), as_written = written(node);
            refuse(py::str("the name {} ({})").format(as_written, name_spelling(to_u32(as_written), to_u32(id))));
        }
        if (kind == "Attribute") refuse(py::str("the attribute .{}").format(node.attr("attr")));
        refuse(py::str(kind));
    }
};

// ---------------------------------------------------------------- program

enum class Op { Const, Column, Name, Attribute, Call, Binary, Positive, Negative, Invert, Not, And, Or, Compare, If,
                Tuple, List, Set, Dict };

struct ProgramNode {
    Op op;
    py::object value;        // constant; called function; name or attribute text
    py::object extra;        // keyword names of a call (a tuple); a name's own code
    int code = 0;            // binary operator / column position
    std::vector<int> kids;   // operands
    std::vector<int> cmps;   // comparison operators
};

const char* const kBinNames[] = {"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr", "BitXor"};
enum Cmp { kLt, kLe, kEq, kNe, kGt, kGe, kIs, kIsNot, kIn, kNotIn };
const char* const kCmpNames[] = {"Lt", "LtE", "Eq", "NotEq", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};

// Trees deeper than this are left to the interpreter (apply), so neither
// the building nor the evaluation below recurses without a bound; a level
// of both together takes under 1 KB of stack, so a thread's 256 KB hold
// them.
constexpr int kMaxTreeDepth = 200;

struct Program {
    std::vector<ProgramNode> nodes;
    std::vector<py::object> column_names;  // texts read from the row, in first use order
    int root = -1;
};

// Turns the checked tree into nodes. What the row evaluator does not do as
// eval does (a column of `df`, which per-row code does not define, a tree
// deeper than kMaxTreeDepth) gives -1, and the step uses apply.
struct Builder {
    Program& p;
    py::handle cls;
    bool has_udf;  // names (of UDFs) are looked up in the UDF table

    int add(ProgramNode&& n) {
        p.nodes.push_back(std::move(n));
        return static_cast<int>(p.nodes.size() - 1);
    }

    int constant(py::object value) {
        ProgramNode n{Op::Const, std::move(value)};
        return add(std::move(n));
    }

    int column(py::handle name) {
        ProgramNode n{Op::Column};
        n.code = -1;
        for (std::size_t i = 0; i < p.column_names.size(); ++i)
            if (PyUnicode_Compare(p.column_names[i].ptr(), name.ptr()) == 0) n.code = static_cast<int>(i);
        if (n.code < 0) {
            n.code = static_cast<int>(p.column_names.size());
            p.column_names.push_back(py::reinterpret_borrow<py::object>(name));
        }
        return add(std::move(n));
    }

    // Children in order into n.kids; false when one is not taken.
    bool kids(ProgramNode& n, py::handle nodes, int depth) {
        for (py::handle child : nodes) {
            int k = build(child, depth);
            if (k < 0) return false;
            n.kids.push_back(k);
        }
        return true;
    }

    int build(py::handle node, int depth) {
        if (++depth > kMaxTreeDepth) return -1;
        const std::string kind = type_name(node);
        ProgramNode n{};
        auto kid = [&](py::handle child) {
            int k = build(child, depth);
            n.kids.push_back(k);
            return k >= 0;
        };
        if (kind == "Expression") return build(node.attr("body"), depth);
        if (kind == "Constant") return constant(node.attr("value"));
        if (kind == "Name") {
            py::object id = node.attr("id");
            if (eq(id, "TabshaperC2")) return constant(py::reinterpret_borrow<py::object>(cls));
            if (eq(id, "_qvn_row") || !has_udf) return -1;
            n.op = Op::Name;
            n.value = id;
            n.extra = import_attr("builtins", "compile")(id, "<formula>", "eval");
            return add(std::move(n));
        }
        if (kind == "Subscript") {
            py::object target = node.attr("value"), key = node.attr("slice");
            if (!is_name(target, "_qvn_row")) return -1;
            return column(key.attr("value"));
        }
        if (kind == "Attribute") {
            if (!kid(node.attr("value"))) return -1;
            n.op = Op::Attribute;
            n.value = node.attr("attr");
            // The formula class's functions are looked up once; one that
            // is missing is looked up row by row, so its error comes where
            // eval's would.
            const ProgramNode& of = p.nodes[n.kids[0]];
            if (of.op == Op::Const) {
                PyObject* v = PyObject_GetAttr(of.value.ptr(), n.value.ptr());
                if (v) return constant(steal(v));
                PyErr_Clear();
            }
            return add(std::move(n));
        }
        if (kind == "Call") {
            n.op = Op::Call;
            if (!kid(node.attr("func")) || !kids(n, node.attr("args"), depth)) return -1;
            py::list names;
            for (py::handle kw : node.attr("keywords")) {
                if (!kid(kw.attr("value"))) return -1;
                names.append(kw.attr("arg"));
            }
            n.extra = py::len(names) ? py::object(py::tuple(names)) : py::object(py::none());
            return add(std::move(n));
        }
        if (kind == "BinOp") {
            n.op = Op::Binary;
            n.code = -1;
            std::string op = type_name(node.attr("op"));
            for (int i = 0; i < 10; ++i)
                if (op == kBinNames[i]) n.code = i;
            if (n.code < 0 || !kid(node.attr("left")) || !kid(node.attr("right"))) return -1;
            return add(std::move(n));
        }
        if (kind == "UnaryOp") {
            std::string op = type_name(node.attr("op"));
            n.op = op == "UAdd" ? Op::Positive : op == "USub" ? Op::Negative : op == "Not" ? Op::Not : Op::Invert;
            if (!kid(node.attr("operand"))) return -1;
            return add(std::move(n));
        }
        if (kind == "BoolOp") {
            n.op = type_name(node.attr("op")) == "And" ? Op::And : Op::Or;
            if (!kids(n, node.attr("values"), depth)) return -1;
            return add(std::move(n));
        }
        if (kind == "Compare") {
            n.op = Op::Compare;
            if (!kid(node.attr("left")) || !kids(n, node.attr("comparators"), depth)) return -1;
            for (py::handle o : node.attr("ops")) {
                std::string op = type_name(o);
                for (int i = 0; i < 10; ++i)
                    if (op == kCmpNames[i]) n.cmps.push_back(i);
            }
            if (n.cmps.size() + 1 != n.kids.size()) return -1;
            return add(std::move(n));
        }
        if (kind == "IfExp") {
            n.op = Op::If;
            if (!kid(node.attr("test")) || !kid(node.attr("body")) || !kid(node.attr("orelse"))) return -1;
            return add(std::move(n));
        }
        if (kind == "Dict") {
            n.op = Op::Dict;
            py::object keys = node.attr("keys"), values = node.attr("values");
            for (Py_ssize_t i = 0; i < py::len(keys); ++i)
                if (!kid(keys[py::int_(i)]) || !kid(values[py::int_(i)])) return -1;
            return add(std::move(n));
        }
        if (one_of(kind, {"Tuple", "List", "Set"})) {
            n.op = kind == "Tuple" ? Op::Tuple : kind == "List" ? Op::List : Op::Set;
            if (!kids(n, node.attr("elts"), depth)) return -1;
            return add(std::move(n));
        }
        return -1;
    }
};

// Evaluates node `at` for one row; a new reference, or null with the
// error set.
struct Runner {
    const Program& p;
    std::vector<PyObject*> columns;  // borrowed lists of this chunk's cells, one per column name
    Py_ssize_t row = 0;              // within the chunk
    PyObject* globals = nullptr;     // the UDF table (borrowed), or null
    PyObject* builtins = nullptr;    // its builtins dictionary (borrowed)
    PyObject* locals = nullptr;      // {"TabshaperC2": ...} for a name's own error

    PyObject* eval(int at) {
        const ProgramNode& n = p.nodes[at];
        switch (n.op) {
            case Op::Const: return Py_NewRef(n.value.ptr());
            case Op::Column: return Py_NewRef(PyList_GET_ITEM(columns[n.code], row));
            case Op::Name: return name(n);
            case Op::Attribute: {
                PyObject* v = eval(n.kids[0]);
                if (!v) return nullptr;
                PyObject* r = PyObject_GetAttr(v, n.value.ptr());
                Py_DECREF(v);
                return r;
            }
            case Op::Call: return call(n);
            case Op::Binary: return binary(n);
            case Op::Positive: return unary(n, PyNumber_Positive);
            case Op::Negative: return unary(n, PyNumber_Negative);
            case Op::Invert: return unary(n, PyNumber_Invert);
            case Op::Not: {
                PyObject* v = eval(n.kids[0]);
                if (!v) return nullptr;
                int t = PyObject_IsTrue(v);
                Py_DECREF(v);
                return t < 0 ? nullptr : PyBool_FromLong(!t);
            }
            case Op::And:
            case Op::Or: {
                PyObject* v = nullptr;
                for (std::size_t i = 0; i < n.kids.size(); ++i) {
                    if (v) {
                        int t = PyObject_IsTrue(v);
                        if (t < 0) return Py_DECREF(v), nullptr;
                        if ((n.op == Op::And) != (t != 0)) return v;  // and: stop at falsy; or: at truthy
                        Py_DECREF(v);
                    }
                    v = eval(n.kids[i]);
                    if (!v) return nullptr;
                }
                return v;
            }
            case Op::Compare: return compare(n);
            case Op::If: {
                PyObject* t = eval(n.kids[0]);
                if (!t) return nullptr;
                int truth = PyObject_IsTrue(t);
                Py_DECREF(t);
                if (truth < 0) return nullptr;
                return eval(n.kids[truth ? 1 : 2]);
            }
            default: return display(n);
        }
    }

    // Globals (the UDF table), then its builtins, as eval looks a name up;
    // a name found in neither is evaluated by the interpreter itself, which
    // raises its own NameError.
    PyObject* name(const ProgramNode& n) {
        PyObject* v = PyDict_GetItemWithError(globals, n.value.ptr());
        if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins, n.value.ptr());
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
        return PyEval_EvalCode(n.extra.ptr(), globals, locals);
    }

    PyObject* pair(const ProgramNode& n, PyObject* (*fn)(PyObject*, PyObject*)) {
        PyObject* l = eval(n.kids[0]);
        if (!l) return nullptr;
        PyObject* r = eval(n.kids[1]);
        if (!r) return Py_DECREF(l), nullptr;
        PyObject* out = fn(l, r);
        Py_DECREF(l);
        Py_DECREF(r);
        return out;
    }

    PyObject* unary(const ProgramNode& n, PyObject* (*fn)(PyObject*)) {
        PyObject* v = eval(n.kids[0]);
        if (!v) return nullptr;
        PyObject* r = fn(v);
        Py_DECREF(v);
        return r;
    }

    static PyObject* power(PyObject* l, PyObject* r) { return PyNumber_Power(l, r, Py_None); }

    PyObject* binary(const ProgramNode& n) {
        static PyObject* (*const fns[])(PyObject*, PyObject*) = {
            PyNumber_Add,       PyNumber_Subtract, PyNumber_Multiply, PyNumber_TrueDivide, PyNumber_FloorDivide,
            PyNumber_Remainder, power,             PyNumber_And,      PyNumber_Or,         PyNumber_Xor};
        return pair(n, fns[n.code]);
    }

    // a < b < c: each comparison in turn, stopping at the first false one,
    // whose result is the value (as the interpreter does).
    PyObject* compare(const ProgramNode& n) {
        PyObject* left = eval(n.kids[0]);
        if (!left) return nullptr;
        PyObject* result = nullptr;
        for (std::size_t i = 0; i < n.cmps.size(); ++i) {
            PyObject* right = eval(n.kids[i + 1]);
            if (!right) return Py_DECREF(left), Py_XDECREF(result), nullptr;
            Py_XDECREF(result);
            result = compare_one(n.cmps[i], left, right);
            Py_DECREF(left);
            left = right;
            if (!result) return Py_DECREF(left), nullptr;
            if (i + 1 < n.cmps.size()) {
                int t = PyObject_IsTrue(result);
                if (t < 0) return Py_DECREF(left), Py_DECREF(result), nullptr;
                if (!t) break;
            }
        }
        Py_DECREF(left);
        return result;
    }

    static PyObject* compare_one(int op, PyObject* l, PyObject* r) {
        switch (op) {
            case kLt: return PyObject_RichCompare(l, r, Py_LT);
            case kLe: return PyObject_RichCompare(l, r, Py_LE);
            case kEq: return PyObject_RichCompare(l, r, Py_EQ);
            case kNe: return PyObject_RichCompare(l, r, Py_NE);
            case kGt: return PyObject_RichCompare(l, r, Py_GT);
            case kGe: return PyObject_RichCompare(l, r, Py_GE);
            case kIs: return PyBool_FromLong(l == r);
            case kIsNot: return PyBool_FromLong(l != r);
            default: {
                int c = PySequence_Contains(r, l);
                if (c < 0) return nullptr;
                return PyBool_FromLong(op == kIn ? c : !c);
            }
        }
    }

    // The called object first, then its arguments, as the interpreter
    // evaluates them.
    PyObject* call(const ProgramNode& n) {
        PyObject* fn = eval(n.kids[0]);
        if (!fn) return nullptr;
        const std::size_t k = n.kids.size() - 1;
        PyObject* stack[16];
        std::vector<PyObject*> heap;
        PyObject** args = stack;
        if (k > 16) {
            heap.resize(k);
            args = heap.data();
        }
        std::size_t done = 0;
        PyObject* out = nullptr;
        for (; done < k; ++done) {
            args[done] = eval(n.kids[done + 1]);
            if (!args[done]) break;
        }
        if (done == k) {
            Py_ssize_t nkw = n.extra.is_none() ? 0 : PyTuple_GET_SIZE(n.extra.ptr());
            out = PyObject_Vectorcall(fn, args, k - nkw, nkw ? n.extra.ptr() : nullptr);
        }
        for (std::size_t i = 0; i < done; ++i) Py_DECREF(args[i]);
        Py_DECREF(fn);
        return out;
    }

    PyObject* display(const ProgramNode& n) {
        std::vector<PyObject*> items;
        for (int kid : n.kids) {
            PyObject* v = eval(kid);
            if (!v) {
                for (PyObject* o : items) Py_DECREF(o);
                return nullptr;
            }
            items.push_back(v);
        }
        PyObject* out = nullptr;
        const Py_ssize_t m = static_cast<Py_ssize_t>(items.size());
        if (n.op == Op::Tuple || n.op == Op::List) {
            out = n.op == Op::Tuple ? PyTuple_New(m) : PyList_New(m);
            if (out)
                for (Py_ssize_t i = 0; i < m; ++i) {
                    if (n.op == Op::Tuple)
                        PyTuple_SET_ITEM(out, i, items[i]);
                    else
                        PyList_SET_ITEM(out, i, items[i]);
                    items[i] = nullptr;
                }
        } else if (n.op == Op::Set) {
            out = PySet_New(nullptr);
            for (Py_ssize_t i = 0; out && i < m; ++i)
                if (PySet_Add(out, items[i]) < 0) Py_CLEAR(out);
        } else {
            out = PyDict_New();
            for (Py_ssize_t i = 0; out && i + 1 < m; i += 2)
                if (PyDict_SetItem(out, items[i], items[i + 1]) < 0) Py_CLEAR(out);
        }
        for (PyObject* o : items) Py_XDECREF(o);
        return out;
    }
};

// ------------------------------------------------------------ cells in

// The cells apply hands a row function are those of the frame's row of its
// common type (what df.iloc[i] holds): numpy scalars of that type when it is
// a numpy number type; with an object row, each column's values as its own
// array turns them into objects (Python numbers, Timestamps, texts, NA); a
// date-time row gives Timestamps/Timedeltas; a row of one text extension
// type gives the texts and missing markers its columns hold. Other row
// types (numeric extension types, categories or zoned date-times shared by
// every column) stay with apply. Each column is read from its own array a
// chunk at a time; no row object and no value array of the whole frame is
// made.
struct CellPlan {
    bool numbers = false;  // numpy scalars of `common`, else objects
    bool same_dtype = false;  // every column read must have `common` as its own type
    py::object common;
};

bool text_extension(py::handle dtype) {
    py::object pd = py::module_::import("pandas");
    if (py::isinstance(dtype, pd.attr("StringDtype"))) return true;
    if (!py::isinstance(dtype, pd.attr("ArrowDtype"))) return false;
    py::object types = py::module_::import("pyarrow").attr("types");
    py::object pa_type = dtype.attr("pyarrow_dtype");
    return truthy(types.attr("is_string")(pa_type)) || truthy(types.attr("is_large_string")(pa_type));
}

bool plan_cells(py::handle df, CellPlan& plan) {
    py::object np = py::module_::import("numpy");
    plan.common = df.attr("iloc")[py::int_(0)].attr("dtype");
    if (!py::isinstance(plan.common, np.attr("dtype"))) {
        plan.same_dtype = true;
        return text_extension(plan.common);
    }
    const std::string kind = py::str(plan.common.attr("kind")).cast<std::string>();
    if (kind.size() != 1) return false;
    if (std::strchr("biufc", kind[0])) {
        plan.numbers = true;
        return true;
    }
    plan.same_dtype = kind[0] == 'M' || kind[0] == 'm';
    return kind[0] == 'O' || plan.same_dtype;
}

constexpr Py_ssize_t kChunk = 1 << 16;

struct CellColumn {
    py::object values;  // the column's own array
    bool cast = false;  // numbers of another type than the row's
    bool moments = false;  // date-times or durations, boxed once per distinct value
    bool repeats = true;   // ... while their chunks repeat values
};

// A list of the cells of rows [start, stop) of one column.
py::object cells(CellColumn& c, const CellPlan& plan, py::handle np, Py_ssize_t start, Py_ssize_t stop) {
    py::object part = c.values[py::slice(start, stop, 1)];
    if (plan.numbers) {
        if (c.cast) part = part.attr("astype")(plan.common);
    } else if (c.moments && c.repeats) {
        // A Timestamp costs about a microsecond to make and columns of
        // dates repeat their values: each distinct one is made once (equal,
        // immutable objects, as apply's own). A column whose chunk is mostly
        // distinct values is no longer sorted for them.
        py::tuple found = np.attr("unique")(part.attr("asi8"), py::arg("return_index") = true,
                                            py::arg("return_inverse") = true);
        c.repeats = py::len(found[1]) * 2 <= py::len(part);
        py::object boxed = np.attr("asarray")(part[found[1]].attr("astype")("object"));
        part = boxed[found[2]];
    } else {
        part = np.attr("asarray")(part.attr("astype")("object"));
    }
    return steal(PySequence_List(part.ptr()));
}

// ------------------------------------------------------------ results out

// The results as the Series apply builds from them (Series(list of
// results)), made straight into a typed array while every result is a
// float, an int64-sized int or a truth value of one same type; otherwise a
// list of the results, inferred by pandas as apply's are.
class Results {
   public:
    explicit Results(Py_ssize_t n) : n_(n) {
        py::object np = py::module_::import("numpy");
        np_float_ = np.attr("float64");
        np_int_ = np.attr("int64");
        np_bool_ = np.attr("bool_");
        np_true_ = np.attr("True_");
        series_type_ = import_attr("pandas", "Series");
    }

    // Takes the reference of v; false with the error set.
    bool add(Py_ssize_t i, PyObject* v) {
        if (kind_ == Kind::Unset) start(v);
        if (kind_ != Kind::Objects && Py_TYPE(v) == expected_) {
            int stored = store(i, v);
            if (stored != 0) {
                Py_DECREF(v);
                return stored > 0;
            }
        }
        if (kind_ != Kind::Objects && !to_objects(i)) return Py_DECREF(v), false;
        if (!PyUnicode_CheckExact(v) && !PyFloat_CheckExact(v) && v != Py_None) {
            // apply keeps a shallow copy of a Series result
            int s = PyObject_IsInstance(v, series_type_.ptr());
            if (s < 0) return Py_DECREF(v), false;
            if (s) {
                PyObject* copy = PyObject_CallMethod(v, "copy", "O", Py_False);
                Py_DECREF(v);
                if (!copy) return false;
                v = copy;
            }
        }
        PyList_SET_ITEM(list_.ptr(), i, v);
        return true;
    }

    py::object series(py::handle index) {
        py::object out = series_type_(kind_ == Kind::Objects ? list_ : array_);
        out.attr("index") = index;
        return out;
    }

   private:
    enum class Kind { Unset, Float, NpFloat, Int, NpInt, Bool, NpBool, Objects };

    static PyTypeObject* type(const py::object& t) { return reinterpret_cast<PyTypeObject*>(t.ptr()); }

    // v (of the run's type) into the array: 1, or 0 for an int beyond
    // int64, or -1 with the error set.
    int store(Py_ssize_t i, PyObject* v) {
        switch (kind_) {
            case Kind::Float:
            case Kind::NpFloat: static_cast<double*>(data_)[i] = PyFloat_AS_DOUBLE(v); return 1;
            case Kind::Int:
            case Kind::NpInt: {
                int overflow = 0;
                long long x = kind_ == Kind::Int ? PyLong_AsLongLongAndOverflow(v, &overflow) : PyLong_AsLongLong(v);
                if (x == -1 && PyErr_Occurred()) return -1;
                if (overflow) return 0;
                static_cast<long long*>(data_)[i] = x;
                return 1;
            }
            default: static_cast<bool*>(data_)[i] = v == (kind_ == Kind::Bool ? Py_True : np_true_.ptr()); return 1;
        }
    }

    void start(PyObject* v) {
        PyTypeObject* t = expected_ = Py_TYPE(v);
        const char* dtype = nullptr;
        if (t == &PyFloat_Type || t == type(np_float_)) {
            kind_ = t == &PyFloat_Type ? Kind::Float : Kind::NpFloat;
            dtype = "float64";
        } else if (t == &PyLong_Type || t == type(np_int_)) {
            kind_ = t == &PyLong_Type ? Kind::Int : Kind::NpInt;
            dtype = "int64";
        } else if (t == &PyBool_Type || t == type(np_bool_)) {
            kind_ = t == &PyBool_Type ? Kind::Bool : Kind::NpBool;
            dtype = "bool";
        }
        if (!dtype) {
            kind_ = Kind::Objects;
            list_ = steal(PyList_New(n_));
            return;
        }
        array_ = py::module_::import("numpy").attr("empty")(n_, dtype);
        data_ = py::reinterpret_borrow<py::array>(array_).mutable_data();
    }

    // The first k results back as the objects they were (numpy scalars by
    // the array's own items, Python ones by tolist), for a result that
    // breaks the typed run.
    bool to_objects(Py_ssize_t k) {
        PyObject* list = PyList_New(n_);
        if (!list) return false;
        list_ = steal(list);
        if (k > 0) {
            py::object head = array_[py::slice(0, k, 1)];
            const bool numpy_items = kind_ == Kind::NpFloat || kind_ == Kind::NpInt || kind_ == Kind::NpBool;
            py::object items = numpy_items ? steal(PySequence_List(head.ptr())) : head.attr("tolist")();
            for (Py_ssize_t j = 0; j < k; ++j) PyList_SET_ITEM(list, j, Py_NewRef(PyList_GET_ITEM(items.ptr(), j)));
        }
        kind_ = Kind::Objects;
        array_ = py::object();
        data_ = nullptr;
        return true;
    }

    Py_ssize_t n_;
    Kind kind_ = Kind::Unset;
    PyTypeObject* expected_ = nullptr;  // the type of every result of the typed run
    py::object array_, list_;
    void* data_ = nullptr;
    py::object np_float_, np_int_, np_bool_, np_true_, series_type_;
};

}  // namespace

py::object checked_formula_tree(py::handle code, const py::set& udf_names) {
    py::object tree = parse_source(code, "<formula>", "eval");
    Checker{udf_names, code}.check(tree);
    return tree;
}

py::object evaluate_rows(py::handle df, py::handle tree, py::handle formula_class, py::handle udf_table) {
    const Py_ssize_t rows = py::len(df.attr("index"));
    // apply answers a frame without rows or columns without calling the
    // row function for a row
    if (rows == 0 || py::len(df.attr("columns")) == 0) return py::object();
    const bool has_udf = !udf_table.is_none();
    if (has_udf && !PyDict_CheckExact(udf_table.ptr())) return py::object();
    Program p;
    p.root = Builder{p, formula_class, has_udf}.build(tree, 0);
    if (p.root < 0) return py::object();
    CellPlan plan;
    if (!plan_cells(df, plan)) return py::object();

    py::object columns = df.attr("columns");
    py::object ndarray = import_attr("numpy", "ndarray");
    py::object arrays = py::module_::import("pandas").attr("arrays");
    py::tuple moment_arrays = py::make_tuple(arrays.attr("DatetimeArray"), arrays.attr("TimedeltaArray"));
    std::vector<CellColumn> sources;
    for (const py::object& name : p.column_names) {
        py::object loc;
        try {
            loc = columns.attr("get_loc")(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return py::object();  // apply raises the KeyError in the row, where it is reached
        }
        if (!PyLong_CheckExact(loc.ptr())) return py::object();  // a name held by several columns
        CellColumn c;
        c.values = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), loc)]
                       .attr("_values");
        py::object dtype = c.values.attr("dtype");
        if (plan.numbers && Py_TYPE(c.values.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr()))
            return py::object();
        if (plan.same_dtype && !qvkit::py_equal(dtype, plan.common)) return py::object();
        c.cast = plan.numbers && !qvkit::py_equal(dtype, plan.common);
        c.moments = py::isinstance(c.values, moment_arrays);
        sources.push_back(std::move(c));
    }

    Runner run{p, {}, 0};
    py::dict locals;
    if (has_udf) {
        // eval gives globals without builtins the interpreter's own
        PyObject* b = PyDict_SetDefault(udf_table.ptr(), py::str("__builtins__").ptr(), PyEval_GetBuiltins());
        if (!b) throw py::error_already_set();
        if (PyModule_Check(b)) b = PyModule_GetDict(b);
        if (!PyDict_Check(b)) return py::object();
        run.globals = udf_table.ptr();
        run.builtins = b;
        locals["TabshaperC2"] = formula_class;
        run.locals = locals.ptr();
    }

    py::object np = py::module_::import("numpy");
    Results results(rows);
    std::vector<py::object> chunk(sources.size());
    for (Py_ssize_t start = 0; start < rows; start += kChunk) {
        const Py_ssize_t stop = std::min(rows, start + kChunk);
        run.columns.clear();
        for (std::size_t k = 0; k < sources.size(); ++k) {
            chunk[k] = cells(sources[k], plan, np, start, stop);
            run.columns.push_back(chunk[k].ptr());
        }
        for (Py_ssize_t i = start; i < stop; ++i) {
            // Ctrl-C is seen between rows, as the interpreter's own loop would.
            if ((i & 4095) == 4095 && PyErr_CheckSignals() < 0) throw py::error_already_set();
            run.row = i - start;
            PyObject* v = run.eval(p.root);
            if (!v) throw py::error_already_set();
            if (i == 0) {
                // a first result that is a Series makes apply build a frame
                int s = PyObject_IsInstance(v, import_attr("pandas", "Series").ptr());
                if (s != 0) {
                    Py_DECREF(v);
                    if (s < 0) throw py::error_already_set();
                    return py::object();
                }
            }
            if (!results.add(i, v)) throw py::error_already_set();
        }
    }
    return results.series(df.attr("index"));
}

}  // namespace tabshaper
