// Internal: the data a native function carries.
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {
struct FnData {
    std::string name, qualname, module;
    std::vector<Param> params;
    Body body;
    py::object doc, return_ann;
    bool abstract = false;
    ArgStyle style = ArgStyle::Python;
    size_t n_positional = 0;    // leading Kind::Normal parameters
    size_t n_pos_defaults = 0;  // of those, how many have defaults
    long varargs_index = -1;
    long varkw_index = -1;
    bool any_expect = false;  // some parameter declares what it takes
};
}  // namespace qvkit
