// APIFooter: writes the JSON footer between two marker tags and finds it at
// the end of a received text or byte message.
#include "socketframes.hpp"

#include "footer_scan.hpp"

namespace socketframes {
using namespace qvkit;

namespace {

// Wraps a footer dictionary as JSON between two marker tags, and finds and parses it again at the
// end of a message. locate picks the text or the byte path, and both use scan_footer and return
// the parsed footer with the position of its opening tag, or two Nones if the message does not end
// in a tag. That position counts characters for str and bytes for buffers: in hi<)(>{}<)(> it is 2
// for both, but an é in the body takes one character and two UTF-8 bytes. This text has to match
// kTag, or locate would miss what generate writes.
constexpr const char* kTagText = "<)(>";

// The module's own globals, read at call time so callers can patch them; the
// module is taken from sys.modules, which is all an import would do here.
py::object module_global(const char* name) {
    PyObject* mod = PyImport_GetModule(py::str(kModule).ptr());
    // Null without a pending error means the module is not in sys.modules, so the fallback imports
    // it; null with one is a failed lookup and is thrown.
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return import_attr(kModule, name);
    }
    return steal(mod).attr(name);
}

// The limit counts start positions tried, not message length: a limit of 3 finds footer text of up
// to 2 units, such as {}. Zero or less becomes 0, as a negative number cast to size_t would turn
// into a huge limit.
size_t max_windows() {
    py::object limit = module_global("CoreDef").attr("API_MAX_MESSAGE_FOOTER_LEN");
    long long n = py::cast<long long>(limit);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Also the outcome when the footer is longer than the window limit allows, as the scan stops
// before its opening tag.
[[noreturn]] void raise_no_opening_tag() {
    raise(PyExc_SystemError, "Could not get message footer. Found the end tag but not the opening tag");
}

py::object found(py::object footer_text, size_t start) {
    py::object footer = module_global("json").attr("loads")(footer_text);
    return py::make_tuple(footer, py::int_(start));
}

py::object locate_text(py::handle message) {
    PyObject* s = message.ptr();
    const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    const size_t windows = max_windows();
    Scan scan{};
    // The kind gives the width of a stored character. Scanning in that width makes footer_start a
    // character index, which is what PyUnicode_Substring expects.
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: scan = scan_footer(static_cast<const Py_UCS1*>(data), len, windows); break;
        case PyUnicode_2BYTE_KIND: scan = scan_footer(static_cast<const Py_UCS2*>(data), len, windows); break;
        default: scan = scan_footer(static_cast<const Py_UCS4*>(data), len, windows); break;
    }
    if (scan.result == ScanResult::NoFooter) return py::make_tuple(py::none(), py::none());
    if (scan.result == ScanResult::NoOpeningTag) raise_no_opening_tag();
    // Only the footer text is copied.
    py::object text = steal(PyUnicode_Substring(s, static_cast<Py_ssize_t>(scan.footer_start + kTagLen),
                                                static_cast<Py_ssize_t>(len - kTagLen)));
    return found(text, scan.footer_start);
}

py::object locate_bytes(py::handle message) {
    Py_buffer view;
    if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    // Declared only after the buffer was obtained, and releases it on each way out, including the
    // throws below.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto* data = static_cast<const unsigned char*>(view.buf);
    const size_t len = static_cast<size_t>(view.len);
    Scan scan = scan_footer(data, len, max_windows());
    if (scan.result == ScanResult::NoFooter) return py::make_tuple(py::none(), py::none());
    if (scan.result == ScanResult::NoOpeningTag) raise_no_opening_tag();
    const char* footer = reinterpret_cast<const char*>(data + scan.footer_start + kTagLen);
    // Takes off the body and both tags: length 12 with the opening tag at 2 leaves 12 - 2 - 8 = 2
    // bytes. The scan starts 8 units before the end, so this cannot go negative.
    const auto footer_len = static_cast<Py_ssize_t>(len - scan.footer_start - 2 * kTagLen);
    py::object text = steal(PyUnicode_DecodeUTF8(footer, footer_len, "strict"));
    return found(text, scan.footer_start);
}

}  // namespace

void register_api_footer(py::module_& m) {
    py::object str_t = builtin("str");
    py::object dict_t = builtin("dict");
    py::object optional = import_attr("typing", "Optional");
    py::object tuple_t = import_attr("typing", "Tuple");

    ClassBuilder cls(m, "APIFooter");
    // Set apart from the loop below because its value differs from its name.
    cls.attr("NO_BODY", py::str(")NO_BODY("));
    for (const char* key :
         {"COMPRESSION", "IS_STR_BEFORE_COMPRESSION", "START_MULTI_PART_APP_TO_NODE", "STOP_MULTI_PART_APP_TO_NODE",
          "START_MULTI_PART_NODE_TO_APP", "STOP_MULTI_PART_NODE_TO_APP", "OP_RESULT", "OP_RESULT_MSG",
          "OP_RESULT_DETAILS", "NODE_PATH", "CLOUD_PATH", "CLIENT_PATH", "FILE_OPERATION", "FILE_CHUNK",
          "FILE_MODIFIED_EPOCH"})
        cls.attr(key, py::str(key));
    cls.staticmethod("generate", {req("footer_dict", dict_t).dict()},
                     [](const Args& a) {
                         // The interpreter's JSON writer with its defaults is the wire format.
                         py::object text = module_global("json").attr("dumps")(a[0]);
                         py::str tag(kTagText);
                         py::object head = steal(PyUnicode_Concat(tag.ptr(), text.ptr()));
                         return steal(PyUnicode_Concat(head.ptr(), tag.ptr()));
                     },
                     str_t);
    cls.staticmethod("locate", {req("message")},
                     [](const Args& a) {
                         py::handle message = a[0];
                         // str has no buffer interface, so it needs its own branch; bytes,
                         // bytearray and memoryview take the other.
                         if (PyUnicode_Check(message.ptr())) return locate_text(message);
                         if (PyObject_CheckBuffer(message.ptr())) return locate_bytes(message);
                         refuse_kind(message, "message", "str or bytes");
                     },
                     tuple_t[py::make_tuple(optional[dict_t], optional[builtin("int")])]);
    cls.build();
}

}  // namespace socketframes
