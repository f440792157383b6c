// Call-time module globals, printing, and the short text helpers every
// module calls.
#include "qvkit/values.hpp"

namespace qvkit {

// Imports the module if it is not loaded yet, so a call can run that module's top-level code. For
// a dotted name the attribute is read from the innermost module.
py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

py::object import_attr(const std::string& module, const std::string& attr) {
    return import_attr(module.c_str(), attr.c_str());
}

void print_to(const char* stream, py::args values, const char* end, const char* sep) {
    // The stream is looked up in sys on each call, so output follows a sys.stdout or sys.stderr
    // that was replaced after start-up.
    py::object file = py::module_::import("sys").attr(stream);
    py::module_::import("builtins")
        .attr("print")(*values, py::arg("sep") = sep, py::arg("end") = end, py::arg("file") = file);
}

void print_err(const std::string& text) { print_to("stderr", py::make_tuple(text)); }
void print_out(const std::string& text) { print_to("stdout", py::make_tuple(text)); }

// Unlike import_attr, this does not import: the module must already be in sys.modules, or the
// lookup raises KeyError. A name rebound in the module is seen by the next call.
py::object module_global(const char* module, const char* name) {
    return py::module_::import("sys").attr("modules")[py::str(module)].attr(name);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::str text(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release()); }

py::str cat(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle part : parts) items.append(text(part));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), items.ptr())).release());
}

py::object str_cat(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& part : parts) items.append(py::str(part));
    return steal(PyUnicode_Join(py::str("").ptr(), items.ptr()));
}

std::u32string code_points(py::handle text, const char* what) {
    // Checked first: the C API reads any object as text without a check.
    as_str(text, what);
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    // The length comes from the text object, not from a search for a terminator, so zero code
    // points inside the text are kept.
    std::u32string out(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buf);
    return out;
}

py::str from_code_points(const char32_t* data, size_t size) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(size))).release());
}

void debug(py::handle owner, py::handle message) { owner.attr("logger").attr("debug")(message); }

void raise_text(PyObject* type, py::handle message) {
    // The message goes in as a Python object, so code points with no UTF-8 form survive;
    // error_already_set then takes over the pending error.
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Splits in one pass by shell quoting. Adjoining pieces form one word, so a'b c'"d" gives the
// single word ab cd. Nothing is expanded: $, * and # are ordinary characters.
std::vector<std::string> shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    const size_t n = text.size();
    auto unclosed = [] { throw py::value_error("No closing quotation"); };
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;  // a backslash-newline joins lines
            continue;
        }
        // Set before a quote is read, so '' on its own yields an empty word instead of vanishing.
        in_word = true;
        if (c == '\\') {
            // A trailing backslash escapes nothing and stays.
            word += i + 1 < n ? text[i + 1] : c;
            // After a trailing backslash this lands one past n, which the i < n test still ends.
            i += 2;
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) unclosed();
            word.append(text, i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (true) {
                if (i >= n) unclosed();
                char d = text[i];
                if (d == '"') break;
                // Inside double quotes a backslash escapes just these five characters; before
                // another one, such as the letter n, both are kept. An escaped newline drops out.
                if (d == '\\' && i + 1 < n && std::string("$`\"\\\n").find(text[i + 1]) != std::string::npos) {
                    if (text[i + 1] != '\n') word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace qvkit
