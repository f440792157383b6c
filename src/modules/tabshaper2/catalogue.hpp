// Shapes of the formula catalogue tables that gen_catalogue.py writes from
// catalogue/*.cat, and of the method specs the class body is built from.
#pragma once

#include <cstddef>

#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace tabshaper2 {
namespace py = pybind11;

// An annotation as the class body evaluates it: a text stored as is, or an
// object looked up in the module namespace when the method is created.
enum class Ann {
    None,
    Text,
    UnionIntFloat,
    UnionIntFloatBool,
    UnionIntFloatStr,
    UnionIntFloatNone,
    Bool,
    Any,
    Datetime,
    Pandas,
    Engine,
    FrameUnion,
};

struct AnnSpec {
    Ann kind;
    const char* text;  // for Ann::Text
};

enum class Default { Required, Int, Str, None };

struct DefaultSpec {
    Default kind;
    long long int_value;
    const char* str_value;
};

struct ArgSpec {
    const char* name;
    bool varargs;  // *name
    DefaultSpec def;
    AnnSpec ann;
};

using BodyFn = py::object (*)(const qvkit::Args&);

struct FormSpec {
    const char* name;
    const ArgSpec* args;
    std::size_t nargs;
    AnnSpec ret;
    BodyFn body;
};

// One parameter entry of a descriptor row: marker and display name, type
// text, help text.
struct ParamEntry {
    const char* name;
    const char* type;
    const char* help;
};

struct RowSpec {
    const char* category;
    const char* name;
    const char* description;
    const char* example;
    const char* help_url;
    const char* keywords;
    const ParamEntry* params;
    std::size_t nparams;
    const char* return_type;
    FormSpec per_row;
    FormSpec column;
    bool has_column;
};

// The module object whose body has run (or is running), borrowed; null
// before the first import and after a failed one. The formulas' globals.
PyObject* loaded_module();

extern const RowSpec kRows[];
extern const std::size_t kRowCount;
extern const FormSpec kHelpers[];
extern const std::size_t kHelperCount;

}  // namespace tabshaper2
