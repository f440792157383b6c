// Plain record classes described by a field list: their initialiser and
// reading them back from a dictionary or its JSON text.
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {

// How deep records nested in records (a listing's folders) are read and
// written back. Walked with a work list of their own, so the depth costs no
// native stack in any thread; deeper input ends in RecursionError.
inline constexpr size_t kMaxRecordDepth = 1000;
[[noreturn]] void raise_too_deep();

struct Field {
    enum class Init { None, False };
    std::string name;
    Init init = Init::None;  // the default when the caller leaves the field out
};

// __init__(self, <each field by position or name>): runs `before` (for
// attributes that come first, such as a kind tag), then stores the fields
// on the instance in order, so the attribute dictionary keeps that order.
void add_record_init(ClassBuilder& cb, std::vector<Field> fields,
                     std::function<void(py::handle self)> before = nullptr);

// The dictionary behind a record's stored form: a dict as it is, a text
// through json.loads (which must give a dict). Anything else raises
// TypeError naming the argument `arg_name` and `what` it should hold.
py::dict record_mapping(py::handle value, const char* what, const char* arg_name);

// cls(**fields of `mapping`). Keys in `skip` are dropped; any other key
// that names no field raises ValueError naming `what`.
py::object record_from_mapping(py::handle cls, const py::dict& mapping, const std::vector<Field>& fields,
                               const std::vector<std::string>& skip, const char* what);

// step.get_friendly_name() for callers that report a step's outcome
// themselves: a step it cannot describe is named by its type without the
// fallback's console line, and a name longer than kFriendlyNameQuoted
// characters (one quoting a long value) is cut to that prefix (clipped).
inline constexpr Py_ssize_t kFriendlyNameQuoted = 300;
py::object quiet_friendly_name(py::handle step);

}  // namespace qvkit
