// Formula rewriting into per-row, whole-column and validation code, the
// text check run before rewriting, and the Spark naming helpers.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "formula.hpp"
#include "formula_scan.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

U32 ascii(const char* s) {
    U32 out;
    while (*s) out += static_cast<char32_t>(static_cast<unsigned char>(*s++));
    return out;
}

U32 lower_ascii(U32 s) {
    for (auto& c : s)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return s;
}

// Catalogue names (item 1 of each row) that are texts.
std::set<U32> catalogue_names() {
    // Read anew on each call, so the set follows the Python list as it is now; a row whose name is
    // not exactly a str is passed over.
    std::set<U32> names;
    for (py::handle row : global("TabshaperC2").attr("arr_fn")) {
        py::object name = row[py::int_(1)];
        if (PyUnicode_CheckExact(name.ptr())) names.insert(to_u32(name));
    }
    return names;
}

U32 upper_ascii(U32 s) {
    for (auto& c : s)
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    return s;
}

// Needs at least one character after the prefix: udf_x and UDF_X pass, a bare udf_ does not.
bool udf_named(const U32& name) { return name.size() > 4 && lower_ascii(name.substr(0, 4)) == U"udf_"; }

[[noreturn]] void unknown_function(const U32& name) {
    raise_text(PyExc_NameError, py::str("Unknown function ") + from_u32(name) +
                                    py::str(". \nCan't find a function you need? Please consider using UDFs"));
}

}  // namespace

U32 formula_function_spelling(const U32& name) {
    const U32 upper = upper_ascii(name);
    return catalogue_names().count(upper) ? upper : U32();
}

// The user-defined prefix is tried before the catalogue, so udf_tax is answered with UDF_TAX(...)
// and the registered name udf_tax; the last text covers names that match neither.
py::str call_spelling(const U32& name) {
    if (udf_named(name))
        return py::str("user-defined functions are called in capitals, {}(...), once register_udf_code has "
                       "registered a function named {}")
            .format(from_u32(upper_ascii(name)), from_u32(lower_ascii(name)));
    const U32 upper = upper_ascii(name);
    if (catalogue_names().count(upper))
        return py::str("formula functions are written in capitals: {}(...)").format(from_u32(upper));
    return py::str("only formula functions, written in capitals (ROUND(...)), and registered user-defined "
                   "ones (UDF_NAME(...)) are called");
}

// The two spellings may differ because the interpreter folds names: the column hint repeats what
// was typed, while the catalogue is searched with the folded name.
py::str name_spelling(const U32& written, const U32& name) {
    py::str text = column_spelling(written);
    const U32 upper = upper_ascii(name);
    if (catalogue_names().count(upper))
        text = text + py::str(", and functions are called with their arguments: {}(...)").format(from_u32(upper));
    return text;
}

py::str keyword_call_note(const U32& formula) {
    py::list notes;
    for (const U32& word : keyword_calls(formula)) notes.append(call_spelling(word));
    return py::str("; ").attr("join")(notes);
}

// Calls are rewritten name by name where a token starts, never inside
// quoted text or a column reference (TODAY( holds no call of DAY).
py::object replace_function_names(const Args& a) {
    take_text(a, 2, "formula_str");
    py::handle engine = a[0], row_count = a[1];
    const bool use_fast = truthy(a[3]), has_udf = truthy(a[4]);
    U32 text = to_u32(a[2]);
    std::vector<CallName> calls = call_names(text);
    if (calls.empty()) return py::reinterpret_borrow<py::object>(a[2]);
    std::set<U32> names = catalogue_names();
    U32 fast_tail;
    // The tail takes the place of the call's opening bracket and hands over engine and row count
    // first. For engine E and 100 rows, ROUND(x, 1) becomes TabshaperC2.qvn_round_fast('E', 100,x,
    // 1). The tree check's check_arity takes these two off again when it counts the arguments.
    if (use_fast) fast_tail = U"_fast('" + to_u32(py::str(engine)) + U"', " + to_u32(py::str(row_count)) + U",";
    U32 out;
    std::size_t at = 0;
    for (const CallName& c : calls) {
        out.append(text, at, c.begin - at);
        at = c.end;
        // Tested before the catalogue lookup, which raises for a name it does not hold. The
        // lower-case spelling is the one udf_calls collects and the tree check compares with.
        if (has_udf && c.udf_shape) {
            out += lower_ascii(c.name) + U"(";
            continue;
        }
        if (!names.count(c.name)) unknown_function(c.name);
        U32 n = c.name;
        // A method name cannot hold a dot, so a catalogue name A.B is called as qvn_a_b. The
        // lookup above needs the dotted form, so this comes after it.
        for (auto& ch : n)
            if (ch == U'.') ch = U'_';
        // The tree check recognises a formula function by this TabshaperC2.qvn_ prefix, so the two
        // must change together.
        out += U"TabshaperC2.qvn_" + lower_ascii(n) + (use_fast ? fast_tail : U32(U"("));
    }
    out.append(text, at, U32::npos);
    return from_u32(out);
}

namespace {

// `text` with each "col[N]" replaced by `code(N)`, built in one pass (the
// text after a reference is copied once); a "col[" without a later "]"
// calls `unclosed`, which raises.
template <class Code>
U32 rewrite_references(const U32& text, Code code, void (*unclosed)()) {
    U32 out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t start = text.find(U"col["); start != U32::npos; start = text.find(U"col[", pos)) {
        std::size_t close = text.find(U']', start);
        // This must not return: close + 1 would wrap to 0 and the loop would find the same
        // reference for ever.
        if (close == U32::npos) unclosed();
        out.append(text, pos, start - pos);
        // Skips the four characters of col[ and stops before the first closing bracket, so a name
        // cannot contain one; col[] passes an empty name.
        out += code(text.substr(start + 4, close - start - 4));
        pos = close + 1;
    }
    out.append(text, pos, U32::npos);
    return out;
}

[[noreturn]] void unclosed_column() { raise(PyExc_AttributeError, "Formula does not have closing ] for col["); }

[[noreturn]] void spark_unclosed() {
    raise(PyExc_AttributeError, "Formula does not have closing ] for column statement col[");
}

}  // namespace

// The name is written as an escaped literal.
py::object replace_column_names(const Args& a) {
    take_text(a, 0, "formula_str");
    const bool use_fast = truthy(a[1]), remove = truthy(a[2]);
    return from_u32(rewrite_references(
        to_u32(a[0]),
        [&](const U32& name) -> U32 {
            // The fast flag wins over remove. The names df and _qvn_row are the ones the tree
            // check lets a subscript read.
            if (use_fast) return U"df[" + quoted_literal(name) + U"]";
            // The placeholder keeps a column's own name out of the text check, so col[import date]
            // is not refused for its name.
            if (remove) return U"_col_name_";
            return U"_qvn_row[" + quoted_literal(name) + U"]";
        },
        unclosed_column));
}

py::set udf_calls(py::handle formula) {
    py::set names;
    if (!PyUnicode_Check(formula.ptr())) return names;  // the rewriting reports it
    for (const CallName& c : call_names(to_u32(formula)))
        if (c.udf_shape) names.add(from_u32(lower_ascii(c.name)));
    return names;
}

// The text check is skipped only for a formula that calls a user-defined
// function (it would take the call for an unknown name); the tree check of
// the evaluating caller still covers such a formula.
py::object convert_to_pandas_function(const Args& a) {
    take_text(a, 2, "formula_str");
    py::object cls = executor();
    const bool has_udf = truthy(a[4]);
    const py::str formula = from_u32(trimmed(to_u32(a[2])));
    if (!has_udf || py::len(udf_calls(formula)) == 0) cls.attr("_validate_eval")(formula);
    // Both rewriting steps must get the same flag: whole-column functions go with df[...], per-row
    // ones with _qvn_row[...].
    py::object code = cls.attr("_replace_column_names_for_pandas")(formula, a[3]);
    return cls.attr("_replace_function_names")(a[0], a[1], code, a[3], a[4]);
}

py::object validate_eval(const Args& a) {
    take_text(a, 0, "formula");
    py::object cls = executor();
    py::object text = cls.attr("_replace_column_names_for_pandas")(a[0], false, true);
    // With the fast flag off, the engine and the count of -1 do not reach the text. An unknown
    // function name already raises NameError here, before the searches below.
    text = cls.attr("_replace_function_names")(global("QVNEng").attr("PANDAS"), -1, text, false);
    // Taking these out joins texts split by concatenation: 'imp' + 'ort' becomes import, which the
    // searches then find.
    for (const char* gone : {"'", "\"", "\n", "+", " "}) text = text.attr("replace")(gone, "");
    U32 stripped = to_u32(text);
    auto has = [&](const char* part) { return stripped.find(ascii(part)) != U32::npos; };
    if (has(".__") || has("__.") || has(")__") || has("__("))
        raise(PyExc_RuntimeError, "Accessing private members with __ is not supported");
    if (has("import")) raise(PyExc_RuntimeError, "Importing libraries is not supported");
    if (has("ast.")) raise(PyExc_RuntimeError, "Using ast is not supported");
    if (has("lambda")) raise(PyExc_RuntimeError, "Using lambda functions is not supported");
    if (has("eval(")) raise(PyExc_RuntimeError, "Using eval is not supported");
    if (has("exec(")) raise(PyExc_RuntimeError, "Using exec is not supported");
    return py::none();
}

// ---------------------------------------------------------------- Spark

py::object get_python_safe_name(const Args& a) {
    take_text(a, 0, "statement");
    // A whole run of other characters becomes one underscore: Price (EUR) gives Price_EUR_.
    return import_attr("re", "sub")("[^0-9a-zA-Z]+", "_", a[0]);
}

py::object get_spark_final_formula_name(const Args& a) {
    take_text(a, 0, "new_column_name");
    py::object safe = executor().attr("_get_python_safe_name")(a[0]);
    return py::str("_qvn_formula_") + py::str(safe.attr("lower")());
}

// Each column gets the index of its name, numbered in order of first
// appearance.
py::object get_spark_eval(const Args& a) {
    take_text(a, 0, "formula_str");
    std::unordered_map<U32, std::size_t> index;
    return from_u32(rewrite_references(
        to_u32(a[0]),
        [&](const U32& name) {
            // The size is read before the insertion, so a new name gets the next free index and a
            // known one keeps its own: col[a] + col[b] * col[a] becomes args[0] + args[1] *
            // args[0].
            std::size_t i = index.try_emplace(name, index.size()).first->second;
            return U"args[" + ascii(std::to_string(i).c_str()) + U"]";
        },
        spark_unclosed));
}

// Lists the names in the order get_spark_eval numbers them, so the two must keep the same scan and
// duplicate rule: col[a] + col[b] * col[a] gives "a, b", where b is args[1].
py::object get_formula_col_args(const Args& a) {
    take_text(a, 0, "formula_str");
    const U32 text = to_u32(a[0]);
    std::unordered_set<U32> seen;
    U32 out;
    for (std::size_t start = text.find(U"col["); start != U32::npos; start = text.find(U"col[", start)) {
        std::size_t close = text.find(U']', start);
        if (close == U32::npos) spark_unclosed();
        U32 name = text.substr(start + 4, close - start - 4);
        if (seen.insert(name).second) {
            if (seen.size() > 1) out += U", ";
            out += name;
        }
        start = close + 1;
    }
    return from_u32(out);
}

}  // namespace tabshaper
