// User-defined functions: their registration text, the registry of
// functions registered from scripts, the source check and the catalogue
// descriptor read from one file.
#include "formula.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// The registration text, the source check and the catalogue row all take a function's name through
// this call, so they agree on it; get_udf_name cuts the name out by its own rule.
py::object method_name(py::handle code) { return global("Step").attr("get_method_name_in_code")(code); }
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
// Gives str.find's answer: -1 when absent, otherwise an index counted from the beginning of the
// text even when the search begins at a later start.
Py_ssize_t find(py::handle text, const char* what, py::object start = py::int_(0)) {
    return text.attr("find")(what, start).cast<Py_ssize_t>();
}
// Follows Python's slice rules, so an end past the text is cut to its length; callers pass
// PY_SSIZE_T_MAX for "to the end".
py::object cut(py::handle text, Py_ssize_t from, Py_ssize_t to) { return text[py::slice(from, to, 1)]; }

// Rebuilds the function catalogue from the UDF folder. The sources keep the order in which they
// were listed while the records are sorted, so one index in arr_udf and arr_udf_code need not mean
// the same function.
py::object populate_arr_udf_related(const Args& a) {
    py::handle self = a[0];
    py::object lists = self.attr("_get_udf_lists")();
    py::object rows = lists[py::int_(0)], sources = lists[py::int_(1)];
    self.attr("arr_udf_code") = sources;
    py::object arr_udf = self.attr("arr_udf");
    // The list is emptied in place, so whoever already holds it sees the new records.
    arr_udf.attr("clear")();
    if (py::len(rows) > 0) {
        // Item 1 of a row is the upper-cased function name that describe puts there.
        py::object ordered = builtin("sorted")(rows, py::arg("key") = import_attr("operator", "itemgetter")(1));
        py::object record = global("QVNFunction");
        for (py::handle row : ordered) arr_udf.attr("append")(record(row));
    }
    return py::none();
}

// A function written inside another function or a class comes indented
// (inspect.getsource keeps the indentation, decorators included): the
// indentation of its first line is taken off every line that starts with
// it, so it runs as if written at the left margin. Lines indented less (a
// multi-line text's own lines) and line ends stay as written; a source
// already at the margin is not changed.
py::object to_left_margin(const py::object& source) {
    py::list lines = source.attr("splitlines")(true);
    py::object indent = py::str("");
    for (py::handle line : lines) {
        py::object rest = line.attr("lstrip")(" \t");
        if (py::len(rest.attr("strip")()) == 0) continue;  // a blank line says nothing
        indent = line[py::slice(0, py::len(line) - py::len(rest), 1)];
        break;
    }
    const Py_ssize_t width = py::len(indent);
    if (width == 0) return source;
    py::list out;
    for (py::handle line : lines)
        out.append(truthy(line.attr("startswith")(indent)) ? py::object(line[py::slice(width, static_cast<Py_ssize_t>(py::len(line)), 1)])
                                                           : py::reinterpret_borrow<py::object>(line));
    return steal(PyUnicode_Join(py::str("").ptr(), out.ptr()));
}

// Pieces are joined once at the end: adding each to a growing text would
// copy it again for every function.
py::object get_udf_registration_code(const Args& a) {
    // The sources and the dictionary lines are gathered apart because each line, such as
    // __udf_dict['udf_tax'] = udf_tax, uses a name that exists only after its def has run; all the
    // lines therefore follow all the code.
    py::list code, dictionary;
    for (py::handle item : a[0]) {
        py::object udf_code = add(py::str(""), item);  // a non-text item fails as text concatenation does
        udf_code = to_left_margin(udf_code);
        code.append(udf_code);
        // A source may end without a line end; the break keeps the next def from being joined to
        // its last line.
        code.append("\n\n");
        py::object name = method_name(udf_code);
        dictionary.append(py::str("__udf_dict['{}'] = {}\n").format(name, name));
    }
    py::str empty("");
    py::object all_code = steal(PyUnicode_Join(empty.ptr(), code.ptr()));
    // The joined text is searched, so the import is added once however many functions mention the
    // word. It goes in front because annotations and default values are evaluated as each def
    // runs.
    if (find(all_code, "datetime") > 0) all_code = add(py::str("from datetime import datetime\n"), all_code);
    return add(all_code, steal(PyUnicode_Join(empty.ptr(), dictionary.ptr())));
}

// Checks the text line by line without parsing or running it. An empty result means the source
// passed, which is how get_udf_function_metadata reads it; otherwise each failed test has added
// its own line.
py::object validate_udf(const Args& a) {
    take_text(a, 0, "code");
    py::object lines = a[0].attr("splitlines")();
    long definitions = 0;
    bool outside = false;
    for (py::handle line : lines) {
        // Only a def at the left margin counts, so a helper function nested in the body leaves the
        // count at 1.
        bool def = truthy(line.attr("startswith")("def "));
        if (def) ++definitions;
        // Any text at the margin other than a def sets the flag: an import, a comment, a
        // decorator, even a line of a multi-line text. The comparison with lstrip lets through
        // lines that begin with other white space, such as a form feed.
        if (py::len(line) > 0 && !def && !truthy(line.attr("startswith")(" ")) &&
            !truthy(line.attr("startswith")("\t")) && py::len(line) == py::len(line.attr("lstrip")()))
            outside = true;
    }
    py::object name = method_name(a[0]);
    py::object result = py::str("");
    auto append = [&](py::object line) { result = add(result, line); };
    if (definitions != 1) append(py::str("UDFs can should have one function defined. {} was found\n").format(definitions));
    if (outside) append(py::str("UDFs cannot have code or comments outside of function definition\n"));
    if (!truthy(name.attr("startswith")("udf_"))) append(py::str("UDFs need to start with the name udf_\n"));
    return result;
}

}  // namespace

// The name lies between "def ", four characters long, and the first bracket: in "def udf_tax(x):"
// the bracket is at 11, and characters 4 to 10 give udf_tax. An empty name raises AttributeError
// with the source in its message.
py::object get_udf_name(const Args& a) {
    take_text(a, 0, "udf_code");
    py::handle code = a[0];
    if (code.is_none()) steal(PyObject_GetItem(code.ptr(), py::slice(4, -1, 1).ptr()));  // the interpreter's TypeError
    py::object name = cut(code, 4, find(code, "("));
    if (py::len(name) > 0) return name;
    raise_text(PyExc_AttributeError, py::str("Could not parse UDF code:\n") + py::str(code));
}

// Keeps the function's source text, not the function object. inspect.getsource raises for a
// callable without Python source, such as a built-in, and then nothing is appended.
py::object register_udf_code(const Args& a) {
    py::object inspect = py::module_::import("inspect");
    if (!PyCallable_Check(a[1].ptr())) raise(PyExc_AttributeError, "The passed parameter is not a function");
    py::object code = inspect.attr("getsource")(a[1]);
    a[0].attr("_arr_non_gui_udf_code").attr("append")(code);
    return py::none();
}

// Hands out the stored list itself, so a caller that changes it changes the registry.
py::object get_registered_udf_code_list(const Args& a) { return a[0].attr("_arr_non_gui_udf_code"); }

py::object reset_registered_udf_code_list(const Args& a) {
    // A new list is bound instead of emptying the old one, so a list handed out earlier keeps its
    // contents.
    a[0].attr("_arr_non_gui_udf_code") = py::list();
    return py::none();
}

namespace {

// The docstring of the module-level function `name` as its source writes
// it (from 3.13 the compiler strips its common indentation from __doc__);
// `doc` where the source holds no such function or docstring.
py::object written_doc(py::handle source, py::handle name, py::object doc) {
    py::object ast = py::module_::import("ast");
    py::tuple kinds = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    py::object tree = parse_source(source, "<unknown>", "exec");
    py::object body = tree.attr("body");
    py::object found;
    // Only the module's top-level statements are looked at, and the loop runs to the end: of two
    // definitions with one name the last is kept, as it is when the module runs.
    for (py::handle node : body) {
        const int is_def = PyObject_IsInstance(node.ptr(), kinds.ptr());
        if (is_def < 0) throw py::error_already_set();
        if (!is_def) continue;
        const int named = PyObject_RichCompareBool(py::object(node.attr("name")).ptr(), name.ptr(), Py_EQ);
        if (named < 0) throw py::error_already_set();
        if (named) found = py::reinterpret_borrow<py::object>(node);
    }
    if (!found) return doc;
    py::object raw = ast.attr("get_docstring")(found, py::arg("clean") = false);
    return raw.is_none() ? doc : raw;
}

// Phase 2 of the analysis: the file's source has passed the checks.
py::object describe(py::handle source, py::handle name) {
    // Turns a type's text, as the signature writes it, into the catalogue's type.
    py::object qvn_type = global("QVNCoreType").attr("python_to_qvn_type");
    // The module's own namespace: the functions stay visible to later
    // custom code.
    py::object ns = py::module_::import("quorvanecore.tabshaper").attr("__dict__");
    // Running the def also evaluates its decorators, defaults and annotations; an error there ends
    // the description, and the caller reports the file as not valid. The eval calls below need the
    // function to exist already.
    builtin("exec")(source, ns);
    // The helper goes into separate locals so that the module's namespace does not gain a name
    // "signature".
    py::dict locals;
    locals["signature"] = import_attr("inspect", "signature");
    py::object eval = builtin("eval");
    py::str sig(eval(add(add(py::str("signature("), name), py::str(")")), ns, locals));
    // A function without a docstring gives the text "None" here; it holds no colon, so the
    // description below stays "No description".
    py::str doc(written_doc(source, name, eval(add(name, py::str(".__doc__")), ns)));

    py::object return_type = py::str("Any");
    // For "(x: int, y=2) -> float" the arrow is at 14: the return type is read from what follows
    // it, and the parameters from "x: int, y=2" once the brackets are gone.
    Py_ssize_t arrow = find(sig, "->");
    if (arrow > 0) return_type = qvn_type(cut(sig, arrow + 2, PY_SSIZE_T_MAX));
    py::object params_text = arrow > -1 ? cut(sig, 0, arrow) : py::object(sig);
    params_text = params_text.attr("replace")("(", "").attr("replace")(")", "").attr("strip")();
    py::list params;
    // Splitting an empty text would still give one empty piece, and so a parameter without a name.
    if (py::len(params_text) > 0) {
        for (py::handle piece_h : params_text.attr("split")(",")) {
            py::object piece = py::reinterpret_borrow<py::object>(piece_h);
            py::object def = py::str("");
            // The default is cut off before the colon is looked for, so a colon inside a default
            // is not taken for the start of a type.
            Py_ssize_t eq_at = find(piece, "=");
            if (eq_at > 0) {
                def = cut(piece, eq_at + 1, PY_SSIZE_T_MAX).attr("strip")();
                piece = cut(piece, 0, eq_at);
            }
            py::object pname, ptype = py::str("Any");
            Py_ssize_t colon = find(piece, ":");
            if (colon > 0) {
                pname = cut(piece, 0, colon).attr("strip")();
                ptype = qvn_type(cut(piece, colon + 1, PY_SSIZE_T_MAX).attr("strip")());
            } else {
                pname = piece.attr("strip")();
            }
            // The closing colon belongs to the tag, so a search for x does not stop at the entry
            // for x2.
            py::object tag = add(add(py::str(":param "), pname), py::str(":"));
            py::object description = py::str("No description");
            Py_ssize_t at = doc.attr("find")(tag).cast<Py_ssize_t>();
            if (at > 0) {
                Py_ssize_t from = at + py::len(tag);
                Py_ssize_t end = find(doc, "\n", py::int_(at));
                description = cut(doc, from, end < 0 ? PY_SSIZE_T_MAX : end).attr("strip")();
            }
            // A parameter without a default is marked with "!", as in "!x"; one with a default
            // shows it in its description, as in "(Default=2) No description". The mark is added
            // only now because the docstring tag needs the bare name.
            if (py::len(def) > 0)
                description = add(py::str("(Default={}) ").format(def), description);
            else
                pname = add(py::str("!"), pname);
            py::list entry;
            entry.append(pname);
            entry.append(ptype);
            entry.append(description);
            params.append(entry);
        }
    }
    py::object description = py::str("No description");
    if (py::len(doc) > 0) {
        Py_ssize_t colon = find(doc, ":");
        // The summary is whatever precedes the first colon, normally that of the first :param tag;
        // a colon within the summary ends it early.
        if (colon > 0) description = cut(doc, 0, colon).attr("strip")();
    }
    Py_ssize_t ret = find(doc, ":return:");
    if (ret > -1) {
        // The 8 is the length of ":return:", so the text taken begins just after the tag.
        Py_ssize_t end = find(doc, "\n", py::int_(ret + 8));
        if (end > -1)
            description = add(description, add(py::str("\nReturns: "), cut(doc, ret + 8, end).attr("strip")()));
    }
    // The positions matter: populate_arr_udf_related sorts on item 1 and passes the whole row to
    // QVNFunction.
    py::list row;
    row.append("UDF");
    row.append(name.attr("upper")());
    row.append(description);
    row.append("");
    row.append("");
    row.append("");
    row.append(params);
    row.append(return_type);
    return std::move(row);
}

}  // namespace

// Gives the catalogue row and the source, or a pair of None after printing the reason, so one bad
// file does not stop the listing of the folder.
py::object get_udf_function_metadata(const Args& a) {
    take_text(a, 0, "udf_file_path");
    py::handle path = a[0];
    py::object none_pair = py::make_tuple(py::none(), py::none());
    try {
        py::object source = read_text_file(path);
        // The check must come before describe, which runs the source.
        py::object errors = executor().attr("validate_udf")(source);
        if (py::len(errors) > 0) {
            say(add(add(add(py::str("UDF not valid "), path), py::str("\n")), errors));
            return none_pair;
        }
        py::object name = method_name(source);
        try {
            return py::make_tuple(describe(source, name), source);
        } catch (py::error_already_set& e) {
            // Exceptions outside Exception, such as KeyboardInterrupt, go on to the caller here
            // and in the outer handler.
            if (!e.matches(PyExc_Exception)) throw;
            say(add(add(add(py::str("UDF not valid "), path), py::str("\n")), py::str(e.value())));
            return none_pair;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        say(py::str(e.value()));
        return none_pair;
    }
}

void add_udf_lists_fill(ClassBuilder& cls, const Anns& a) {
    cls.method("populate_arr_udf_related", {"self"}, populate_arr_udf_related);
    cls.staticmethod("_get_udf_registration_code", {req("arr_udf_code", a.list_of_str)}, get_udf_registration_code,
                     a.str);
}

void add_validate_udf(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("validate_udf", {req("code", a.str)}, validate_udf, a.str);
}

}  // namespace tabshaper
