// JSON text as the interpreter's json module writes it, made natively.
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {

// The text json.dumps(value, default=convert, indent=indent) gives, the same
// to the byte: lists, tuples, dicts, texts, numbers, True, False and None
// (their subclasses as json reads them) are written here, without a Python
// call a value; anything else is given to `convert` and its result written.
// Whatever json.dumps would refuse (a value holding itself, a key of no
// kind JSON writes, a converter's error, nesting past the interpreter's
// reach) is left to json.dumps itself, which raises as it does.
py::object json_text(py::handle value, py::handle convert, int indent);

}  // namespace qvkit
