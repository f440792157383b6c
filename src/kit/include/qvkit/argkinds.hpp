// Argument kinds that a declared Param kind (kit.hpp) cannot say alone: a list
// whose items are texts, a file-system path. Refusals are worded as the
// declared checks word them: "Argument 'x' has incorrect type (expected ...,
// got ...)".
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {

// Any iterable read once, front to back, into a list (a list as it is);
// nothing (a null object) for a value that is not iterable. An iterable's own
// error while it is read is raised.
py::object listed_once(py::handle value);

// A list of texts: any iterable but text, bytes or a dict (which would give
// characters or keys), read once into a list (a list is read from a copy,
// so no change by the caller's code reaches the reader; a list of plain
// texts is given back as it is, and a callee that runs Python code while it
// walks it walks a copy of its own); text subclasses are replaced by the
// text they hold. Anything
// else is refused naming the argument ("expected an iterable of str"), an
// item that is not text naming the argument and the item's place ("item 1").
// A parameter declared `.text_list()` is checked by it.
py::object text_list_arg(py::handle value, const char* arg_name);

// A path as os.fspath gives it (text, os.PathLike, and bytes when `bytes_ok`),
// a text subclass as the text it holds. Anything else, None too, is refused
// naming the argument.
py::object path_arg(py::handle value, const char* arg_name, bool bytes_ok = false);

}  // namespace qvkit
