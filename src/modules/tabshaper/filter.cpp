// Filter step. The filter text is parsed into a tree and evaluated as
// column operations of the frame's own library; it is never turned into
// code that is evaluated. `_convert_filter_to_query` still gives the query
// text for callers that show it.
#include <memory>

#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// ------------------------------------------------------------ query text

py::object replace_str_index(const Args& a) {
    py::handle text = a[0], index = a[1], replacement = a[2];
    py::object head, tail;
    py::object builtins = py::module_::import("builtins");
    py::object slice = builtins.attr("slice");
    head = text[slice(py::none(), index)];
    tail = text[slice(index + py::int_(1), py::none())];
    return py::str(head) + py::str(replacement) + py::str(tail);
}

[[noreturn]] void no_closing_bracket() { raise(PyExc_AttributeError, "Formula does not have closing ] for col["); }

py::object convert_filter_to_query(const Args& a) {
    check_str(a[0], "filter_str");
    py::object text = py::reinterpret_borrow<py::object>(a[0]);
    py::handle engine = a[1];
    static const char* const kReplacements[][2] = {
        {"==  BLANK", "== BLANK"},
        {"!=  BLANK", "!= BLANK"},
        {"== BLANK", ".isnull()"},
        {"!= BLANK", ".notnull()"},
        {".startswith(", ".str.startswith(na=False, pat="},
        {".endswith(", ".str.endswith(na=False, pat="},
        {".contains(", ".str.contains(na=False, pat="},
        {"\n", "  "},
    };
    for (const auto& r : kReplacements) text = text.attr("replace")(r[0], r[1]);
    text = text.attr("lstrip")();
    py::str back_tick((eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK")) ? "" : "`");
    py::object replace_index = executor().attr("_replace_str_index");
    while (true) {
        Py_ssize_t open = py::cast<Py_ssize_t>(text.attr("find")("col["));
        if (open < 0) return text;
        Py_ssize_t close = py::cast<Py_ssize_t>(text.attr("find")("]", open));
        if (close < 0) no_closing_bracket();
        text = replace_index(text, close, back_tick);
        text = text.attr("replace")("col[", back_tick, 1);
    }
}

// ------------------------------------------------------------ filter tree

enum class Tok { Col, Str, Num, True_, False_, And, Or, Not, Invert, Minus, Cmp, IsNull, NotNull, TextTest, LParen,
                 RParen, End };

struct Token {
    Tok kind;
    std::size_t pos;
    std::u32string text;  // column name, string value, number text, operator, text test name
};

py::str to_py(const std::u32string& s) {
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] void refuse(const std::u32string& text, std::size_t pos, const char* what) {
    std::u32string near = text.substr(pos, 20);
    raise_text(PyExc_ValueError, py::str("Filter not understood at position {}: {} near '{}'").format(pos, what, to_py(near)));
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || is_digit(c) || c == U'_';
}
bool starts(const std::u32string& s, std::size_t i, std::u32string_view w) { return s.compare(i, w.size(), w) == 0; }

std::vector<Token> tokenize(const std::u32string& s) {
    std::vector<Token> out;
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char32_t c = s[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        std::size_t at = i;
        if (starts(s, i, U"col[")) {
            std::size_t close = s.find(U']', i + 4);
            if (close == std::u32string::npos) no_closing_bracket();
            out.push_back({Tok::Col, at, s.substr(i + 4, close - i - 4)});
            i = close + 1;
        } else if (c == U'\'') {
            std::u32string value;
            ++i;
            bool closed = false;
            while (i < n) {
                char32_t d = s[i];
                if (d == U'\'') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == U'\\' && i + 1 < n) {
                    char32_t e = s[i + 1];
                    switch (e) {
                        case U'n': value += U'\n'; break;
                        case U't': value += U'\t'; break;
                        case U'r': value += U'\r'; break;
                        case U'\\': value += U'\\'; break;
                        case U'\'': value += U'\''; break;
                        case U'"': value += U'"'; break;
                        default: value += U'\\'; value += e; break;
                    }
                    i += 2;
                    continue;
                }
                value += d;
                ++i;
            }
            if (!closed) refuse(s, at, "text without closing quote");
            out.push_back({Tok::Str, at, value});
        } else if (c == U'"') {
            refuse(s, at, "texts are written in single quotes");
        } else if (is_digit(c) || (c == U'.' && i + 1 < n && is_digit(s[i + 1]))) {
            std::size_t j = i;
            while (j < n && is_digit(s[j])) ++j;
            if (j < n && s[j] == U'.') {
                ++j;
                while (j < n && is_digit(s[j])) ++j;
            }
            if (j < n && (s[j] == U'e' || s[j] == U'E')) {
                std::size_t k = j + 1;
                if (k < n && (s[k] == U'+' || s[k] == U'-')) ++k;
                if (k < n && is_digit(s[k])) {
                    while (k < n && is_digit(s[k])) ++k;
                    j = k;
                }
            }
            if (j < n && is_word(s[j])) refuse(s, at, "malformed number");
            out.push_back({Tok::Num, at, s.substr(i, j - i)});
            i = j;
        } else if (starts(s, i, U"==") || starts(s, i, U"!=")) {
            // "== BLANK" / "!= BLANK", with one or two blanks before BLANK.
            bool equal = c == U'=';
            std::size_t j = i + 2, blanks = 0;
            while (j < n && s[j] == U' ' && blanks < 3) ++j, ++blanks;
            if ((blanks == 1 || blanks == 2) && starts(s, j, U"BLANK") && !(j + 5 < n && is_word(s[j + 5]))) {
                out.push_back({equal ? Tok::IsNull : Tok::NotNull, at, {}});
                i = j + 5;
            } else {
                out.push_back({Tok::Cmp, at, s.substr(i, 2)});
                i += 2;
            }
        } else if (starts(s, i, U"<=") || starts(s, i, U">=")) {
            out.push_back({Tok::Cmp, at, s.substr(i, 2)});
            i += 2;
        } else if (c == U'<' || c == U'>') {
            out.push_back({Tok::Cmp, at, s.substr(i, 1)});
            ++i;
        } else if (c == U'&' || c == U'|' || c == U'~' || c == U'(' || c == U')' || c == U'-') {
            Tok k = c == U'&' ? Tok::And : c == U'|' ? Tok::Or : c == U'~' ? Tok::Invert : c == U'(' ? Tok::LParen
                    : c == U')' ? Tok::RParen : Tok::Minus;
            out.push_back({k, at, {}});
            ++i;
        } else if (c == U'.') {
            std::u32string_view tests[] = {U".startswith(", U".endswith(", U".contains("};
            bool found = false;
            for (auto t : tests) {
                if (starts(s, i, t)) {
                    out.push_back({Tok::TextTest, at, std::u32string(t.substr(1, t.size() - 2))});
                    i += t.size();
                    found = true;
                    break;
                }
            }
            if (!found) refuse(s, at, "only .startswith(, .endswith( and .contains( may follow a value");
        } else if (is_word(c)) {
            std::size_t j = i;
            while (j < n && is_word(s[j])) ++j;
            std::u32string w = s.substr(i, j - i);
            if (w == U"and") out.push_back({Tok::And, at, {}});
            else if (w == U"or") out.push_back({Tok::Or, at, {}});
            else if (w == U"not") out.push_back({Tok::Not, at, {}});
            else if (w == U"True") out.push_back({Tok::True_, at, {}});
            else if (w == U"False") out.push_back({Tok::False_, at, {}});
            else if (w == U"BLANK") refuse(s, at, "BLANK is written after \"== \" or \"!= \"");
            else refuse(s, at, "columns are written col[name]");
            i = j;
        } else {
            refuse(s, at, "unexpected character");
        }
    }
    out.push_back({Tok::End, n, {}});
    return out;
}

struct Node {
    enum Kind { Col, Literal, Cmp, And, Or, Not, Invert, IsNull, NotNull, TextTest } kind;
    std::u32string text;  // column name, operator or text test
    py::object value;     // literal
    std::vector<std::unique_ptr<Node>> kids;
};
using NodeP = std::unique_ptr<Node>;

NodeP make(Node::Kind k, std::u32string text = {}) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->text = std::move(text);
    return n;
}

class Parser {
public:
    Parser(const std::u32string& src) : src_(src), toks_(tokenize(src)) {}

    NodeP parse() {
        NodeP n = parse_or();
        if (peek().kind != Tok::End) refuse(src_, peek().pos, "unexpected text");
        return n;
    }

private:
    const Token& peek() const { return toks_[i_]; }
    const Token& next() { return toks_[i_++]; }

    NodeP parse_or() {
        NodeP left = parse_and();
        while (peek().kind == Tok::Or) {
            next();
            NodeP n = make(Node::Or);
            n->kids.push_back(std::move(left));
            n->kids.push_back(parse_and());
            left = std::move(n);
        }
        return left;
    }
    NodeP parse_and() {
        NodeP left = parse_not();
        while (peek().kind == Tok::And) {
            next();
            NodeP n = make(Node::And);
            n->kids.push_back(std::move(left));
            n->kids.push_back(parse_not());
            left = std::move(n);
        }
        return left;
    }
    NodeP parse_not() {
        if (peek().kind == Tok::Not) {
            next();
            NodeP n = make(Node::Not);
            n->kids.push_back(parse_not());
            return n;
        }
        return parse_cmp();
    }
    NodeP parse_cmp() {
        NodeP first = parse_unary();
        if (peek().kind != Tok::Cmp) return first;
        // A chain a < b < c holds when each link holds.
        NodeP n = make(Node::Cmp);
        n->kids.push_back(std::move(first));
        while (peek().kind == Tok::Cmp) {
            n->text += next().text;
            n->text += U' ';
            n->kids.push_back(parse_unary());
        }
        return n;
    }
    NodeP parse_unary() {
        if (peek().kind == Tok::Invert) {
            next();
            NodeP n = make(Node::Invert);
            n->kids.push_back(parse_unary());
            return n;
        }
        return parse_postfix();
    }
    NodeP parse_postfix() {
        NodeP n = parse_primary();
        while (true) {
            Tok k = peek().kind;
            if (k == Tok::IsNull || k == Tok::NotNull) {
                next();
                NodeP w = make(k == Tok::IsNull ? Node::IsNull : Node::NotNull);
                w->kids.push_back(std::move(n));
                n = std::move(w);
            } else if (k == Tok::TextTest) {
                NodeP w = make(Node::TextTest, next().text);
                w->kids.push_back(std::move(n));
                const Token& arg = next();
                if (arg.kind != Tok::Str) refuse(src_, arg.pos, "a text test takes one text in single quotes");
                NodeP lit = make(Node::Literal);
                lit->value = to_py(arg.text);
                w->kids.push_back(std::move(lit));
                if (next().kind != Tok::RParen) refuse(src_, toks_[i_ - 1].pos, "expected )");
                n = std::move(w);
            } else {
                return n;
            }
        }
    }
    NodeP parse_primary() {
        const Token& t = next();
        switch (t.kind) {
            case Tok::Col: return make(Node::Col, t.text);
            case Tok::Str: {
                NodeP n = make(Node::Literal);
                n->value = to_py(t.text);
                return n;
            }
            case Tok::Num: return number(t.text, false);
            case Tok::Minus: {
                const Token& num = next();
                if (num.kind != Tok::Num) refuse(src_, t.pos, "a minus sign stands only before a number");
                return number(num.text, true);
            }
            case Tok::True_:
            case Tok::False_: {
                NodeP n = make(Node::Literal);
                n->value = py::bool_(t.kind == Tok::True_);
                return n;
            }
            case Tok::LParen: {
                NodeP n = parse_or();
                if (next().kind != Tok::RParen) refuse(src_, toks_[i_ - 1].pos, "expected )");
                return n;
            }
            case Tok::End: refuse(src_, t.pos, "the filter ends too early");
            default: refuse(src_, t.pos, "a value or col[name] was expected");
        }
    }
    NodeP number(const std::u32string& text, bool negative) {
        NodeP n = make(Node::Literal);
        py::str s = to_py((negative ? U"-" : U"") + text);
        bool is_int = text.find_first_of(U".eE") == std::u32string::npos;
        n->value = is_int ? py::object(py::int_(py::reinterpret_borrow<py::object>(s)))
                          : py::object(py::float_(py::reinterpret_borrow<py::object>(s)));
        return n;
    }

    const std::u32string& src_;
    std::vector<Token> toks_;
    std::size_t i_ = 0;
};

int cmp_op(std::u32string_view op) {
    if (op == U"==") return Py_EQ;
    if (op == U"!=") return Py_NE;
    if (op == U"<") return Py_LT;
    if (op == U"<=") return Py_LE;
    if (op == U">") return Py_GT;
    return Py_GE;
}

py::object evaluate(const Node& n, py::handle df) {
    switch (n.kind) {
        case Node::Col: return column(df, to_py(n.text));
        case Node::Literal: return n.value;
        case Node::Cmp: {
            py::object result, left = evaluate(*n.kids[0], df);
            std::size_t op_start = 0;
            for (std::size_t k = 1; k < n.kids.size(); ++k) {
                std::size_t op_end = n.text.find(U' ', op_start);
                int op = cmp_op(std::u32string_view(n.text).substr(op_start, op_end - op_start));
                op_start = op_end + 1;
                py::object right = evaluate(*n.kids[k], df);
                py::object link = steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
                result = result ? steal(PyNumber_And(result.ptr(), link.ptr())) : link;
                left = right;
            }
            return result;
        }
        case Node::And:
            return steal(PyNumber_And(evaluate(*n.kids[0], df).ptr(), evaluate(*n.kids[1], df).ptr()));
        case Node::Or:
            return steal(PyNumber_Or(evaluate(*n.kids[0], df).ptr(), evaluate(*n.kids[1], df).ptr()));
        case Node::Not:
        case Node::Invert: return steal(PyNumber_Invert(evaluate(*n.kids[0], df).ptr()));
        case Node::IsNull: return evaluate(*n.kids[0], df).attr("isnull")();
        case Node::NotNull: return evaluate(*n.kids[0], df).attr("notnull")();
        case Node::TextTest: {
            py::object target = evaluate(*n.kids[0], df);
            py::object test = target.attr("str").attr(to_py(n.text));
            return test(n.kids[1]->value, py::arg("na") = false);
        }
    }
    return py::none();
}

py::object run_filter(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object filter_expression = param(step, "FILTER_EXPRESSION");
    executor().attr("get_eng")(df);
    check_str(filter_expression, "filter_str");
    if (filter_expression.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'replace'");
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(filter_expression.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string src(reinterpret_cast<char32_t*>(buf), (std::size_t)PyUnicode_GET_LENGTH(filter_expression.ptr()));
    PyMem_Free(buf);
    NodeP tree = Parser(src).parse();
    py::object mask = evaluate(*tree, df);
    if (!py::hasattr(mask, "index")) refuse(src, 0, "the filter must test at least one column");
    return steal(PyObject_GetItem(df.ptr(), mask.ptr()));
}

}  // namespace

void add_filter(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_replace_str_index", {"text", opt("index", py::int_(0)), opt("replacement", py::str(""))},
                     replace_str_index);
    cls.staticmethod("_convert_filter_to_query", {req("filter_str", a.str), req("engine", a.engine)},
                     convert_filter_to_query, a.str);
    cls.staticmethod("_step_run_filter", {req("df", a.frame), req("step", a.step)}, run_filter);
}

}  // namespace tabshaper
