// The checked formula tree and its native evaluation row by row: the tree
// is compiled once into a small program of nodes, each row's column values
// are read from the frame's value array (as apply hands them over) and the
// formula functions are called through vectorcall.
#include "formula_tree.hpp"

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

// Walks the tree with a stack of its own, in the order a recursive walk
// would take (so the first refusal is the same): the tree is as deep as
// the compiler lets it be, and a thread's stack need not hold that.
struct Checker {
    const py::set& udfs;  // lower-case names of the formula's UDF_ calls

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
        if (kind == "Expression") return add(node.attr("body"));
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
                if (type_name(func) == "Name") refuse(py::str("a call of {}").format(func.attr("id")));
                refuse(py::str("a call of anything but a formula function"));
            }
            each(node.attr("args"), kArg);
            return each(node.attr("keywords"), kKeyword);
        }
        if (kind == "Name") refuse(py::str("the name {}").format(node.attr("id")));
        if (kind == "Attribute") refuse(py::str("the attribute .{}").format(node.attr("attr")));
        refuse(py::str(kind));
    }
};

// ---------------------------------------------------------------- program

enum class Op { Const, Column, Call, Binary, Positive, Negative, Invert, Not, And, Or, Compare, If, Tuple, List,
                Set, Dict };

struct Node {
    Op op;
    py::object value;        // constant, or the function called
    py::object kwnames;      // keyword names of a call (a tuple), or none
    int code = 0;            // binary operator / column position
    std::vector<int> kids;   // operands
    std::vector<int> cmps;   // comparison operators
};

enum Bin { kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow, kAnd, kOr, kXor };
enum Cmp { kLt, kLe, kEq, kNe, kGt, kGe, kIs, kIsNot, kIn, kNotIn };

struct Program {
    std::vector<Node> nodes;
    std::vector<py::object> column_names;  // texts read from the row, in first use order
    int root = -1;
};

// Trees deeper than this are left to apply, so neither the building nor the
// evaluation of a row recurses without a bound.
constexpr int kMaxDepth = 1000;
struct TooDeep {};

int build(Program& p, py::handle node, py::handle cls, int depth = 0) {
    if (++depth > kMaxDepth) throw TooDeep{};
    const std::string kind = type_name(node);
    Node n;
    auto kid = [&](py::handle child) { n.kids.push_back(build(p, child, cls, depth)); };
    if (kind == "Expression") return build(p, node.attr("body"), cls, depth);
    if (kind == "Constant") {
        n.op = Op::Const;
        n.value = node.attr("value");
    } else if (kind == "Subscript") {
        n.op = Op::Column;
        py::object name = node.attr("slice").attr("value");
        n.code = -1;
        for (std::size_t i = 0; i < p.column_names.size(); ++i)
            if (PyUnicode_Compare(p.column_names[i].ptr(), name.ptr()) == 0) n.code = static_cast<int>(i);
        if (n.code < 0) {
            n.code = static_cast<int>(p.column_names.size());
            p.column_names.push_back(name);
        }
    } else if (kind == "Call") {
        n.op = Op::Call;
        n.value = cls.attr(node.attr("func").attr("attr"));
        for (py::handle arg : node.attr("args")) kid(arg);
        py::list names;
        for (py::handle kw : node.attr("keywords")) {
            kid(kw.attr("value"));
            names.append(kw.attr("arg"));
        }
        n.kwnames = py::len(names) ? py::object(py::tuple(names)) : py::object(py::none());
    } else if (kind == "BinOp") {
        static const char* const ops[] = {"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr",
                                          "BitXor"};
        n.op = Op::Binary;
        std::string op = type_name(node.attr("op"));
        for (int i = 0; i < 10; ++i)
            if (op == ops[i]) n.code = i;
        kid(node.attr("left"));
        kid(node.attr("right"));
    } else if (kind == "UnaryOp") {
        std::string op = type_name(node.attr("op"));
        n.op = op == "UAdd" ? Op::Positive : op == "USub" ? Op::Negative : op == "Not" ? Op::Not : Op::Invert;
        kid(node.attr("operand"));
    } else if (kind == "BoolOp") {
        n.op = type_name(node.attr("op")) == "And" ? Op::And : Op::Or;
        for (py::handle v : node.attr("values")) kid(v);
    } else if (kind == "Compare") {
        static const char* const ops[] = {"Lt", "LtE", "Eq", "NotEq", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
        n.op = Op::Compare;
        kid(node.attr("left"));
        for (py::handle c : node.attr("comparators")) kid(c);
        for (py::handle o : node.attr("ops")) {
            std::string op = type_name(o);
            for (int i = 0; i < 10; ++i)
                if (op == ops[i]) n.cmps.push_back(i);
        }
    } else if (kind == "IfExp") {
        n.op = Op::If;
        kid(node.attr("test"));
        kid(node.attr("body"));
        kid(node.attr("orelse"));
    } else if (kind == "Dict") {
        n.op = Op::Dict;
        py::object keys = node.attr("keys"), values = node.attr("values");
        for (Py_ssize_t i = 0; i < py::len(keys); ++i) {
            kid(keys[py::int_(i)]);
            kid(values[py::int_(i)]);
        }
    } else {  // Tuple, List, Set
        n.op = kind == "Tuple" ? Op::Tuple : kind == "List" ? Op::List : Op::Set;
        for (py::handle e : node.attr("elts")) kid(e);
    }
    p.nodes.push_back(std::move(n));
    return static_cast<int>(p.nodes.size() - 1);
}

// Evaluates node `at` for one row; a new reference, or null with the
// error set.
struct Runner {
    const Program& p;
    std::vector<PyObject*> columns;  // borrowed lists, one per column name
    Py_ssize_t row = 0;

    PyObject* eval(int at) {
        const Node& n = p.nodes[at];
        switch (n.op) {
            case Op::Const: return Py_NewRef(n.value.ptr());
            case Op::Column: return Py_NewRef(PyList_GET_ITEM(columns[n.code], row));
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

    PyObject* unary(const Node& n, PyObject* (*fn)(PyObject*)) {
        PyObject* v = eval(n.kids[0]);
        if (!v) return nullptr;
        PyObject* r = fn(v);
        Py_DECREF(v);
        return r;
    }

    PyObject* binary(const Node& n) {
        PyObject* l = eval(n.kids[0]);
        if (!l) return nullptr;
        PyObject* r = eval(n.kids[1]);
        if (!r) return Py_DECREF(l), nullptr;
        PyObject* out = nullptr;
        switch (n.code) {
            case kAdd: out = PyNumber_Add(l, r); break;
            case kSub: out = PyNumber_Subtract(l, r); break;
            case kMul: out = PyNumber_Multiply(l, r); break;
            case kDiv: out = PyNumber_TrueDivide(l, r); break;
            case kFloorDiv: out = PyNumber_FloorDivide(l, r); break;
            case kMod: out = PyNumber_Remainder(l, r); break;
            case kPow: out = PyNumber_Power(l, r, Py_None); break;
            case kAnd: out = PyNumber_And(l, r); break;
            case kOr: out = PyNumber_Or(l, r); break;
            default: out = PyNumber_Xor(l, r); break;
        }
        Py_DECREF(l);
        Py_DECREF(r);
        return out;
    }

    // a < b < c: each comparison in turn, stopping at the first false one,
    // whose result is the value (as the interpreter does).
    PyObject* compare(const Node& n) {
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

    PyObject* call(const Node& n) {
        const std::size_t k = n.kids.size();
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
            args[done] = eval(n.kids[done]);
            if (!args[done]) break;
        }
        if (done == k) {
            Py_ssize_t nkw = n.kwnames.is_none() ? 0 : PyTuple_GET_SIZE(n.kwnames.ptr());
            out = PyObject_Vectorcall(n.value.ptr(), args, k - nkw, nkw ? n.kwnames.ptr() : nullptr);
        }
        for (std::size_t i = 0; i < done; ++i) Py_DECREF(args[i]);
        return out;
    }

    PyObject* display(const Node& n) {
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

// What apply's result building would treat as a sequence (its first
// result decides between a Series and an expanded frame).
bool sequence_like(PyObject* v) {
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return false;
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(it);
    Py_ssize_t n = PyObject_Length(v);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

py::object checked_formula_tree(py::handle code, const py::set& udf_names) {
    py::object tree = import_attr("ast", "parse")(code, "<formula>", "eval");
    Checker{udf_names}.check(tree);
    return tree;
}

py::object evaluate_rows(py::handle df, py::handle tree, py::handle formula_class) {
    const Py_ssize_t rows = py::len(df.attr("index"));
    if (rows == 0) return py::object();
    // apply hands over rows of the frame's value array unless the row's
    // common type is an extension type (then it takes real rows), and wraps
    // an all date-time array; both stay with apply.
    py::object np = py::module_::import("numpy");
    py::object first_row = df.attr("iloc")[py::int_(0)];
    if (!py::isinstance(first_row.attr("dtype"), np.attr("dtype"))) return py::object();
    py::object values = df.attr("values");
    if (Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr())) return py::object();
    std::string kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
    if (kind == "M" || kind == "m") return py::object();
    Program p;
    try {
        p.root = build(p, tree, formula_class);
    } catch (const TooDeep&) {
        return py::object();
    }

    // The row values apply hands over: the frame's value array (the
    // columns' common type), one column of it per name read.
    py::object columns = df.attr("columns");
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    std::vector<py::object> column_lists;
    for (const py::object& name : p.column_names) {
        py::object loc;
        try {
            loc = columns.attr("get_loc")(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return py::object();  // apply raises the KeyError in the row, where it is reached
        }
        if (!PyLong_CheckExact(loc.ptr())) return py::object();
        column_lists.push_back(list_type(values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), loc)]));
    }

    Runner run{p, {}, 0};
    for (const py::object& l : column_lists) run.columns.push_back(l.ptr());
    py::list results(rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        // Ctrl-C is seen between rows, as the interpreter's own loop would.
        if ((i & 4095) == 4095 && PyErr_CheckSignals() < 0) throw py::error_already_set();
        run.row = i;
        PyObject* v = run.eval(p.root);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(results.ptr(), i, v);
        if (i == 0 && sequence_like(v)) return py::object();
    }
    py::object series = mod_attr("pd").attr("Series")(results);
    series.attr("index") = df.attr("index");
    return series;
}

}  // namespace tabshaper
