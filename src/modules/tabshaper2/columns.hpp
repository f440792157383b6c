// What every formula family shares: the column helpers of the whole-column
// forms, late look-ups of module globals, and the pending-body marker.
#pragma once

#include "catalogue_gen.hpp"
#include "qvkit/values.hpp"

namespace tabshaper2 {

// The formula class, looked up among the module's globals at each call so a
// replaced TabshaperC2 is the one used (NameError when it is absent).
py::object formula_class();

// A module global (pd, datetime, ...) looked up at call time: the module's
// globals first, then the builtins; NameError "name '...' is not defined".
py::object module_global(const char* name);
py::object module_global(PyObject* name);  // an interned name (TS2_NAME)

// True for errors a catch-all fallback may swallow (not KeyboardInterrupt,
// SystemExit and the like).
inline bool swallowable(const py::error_already_set& e) { return !qvkit::is_fatal(e); }

// A new reference to `h`.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// x + y and x - y with the interpreter's rules.
inline py::object add(py::handle x, py::handle y) { return qvkit::steal(PyNumber_Add(x.ptr(), y.ptr())); }
inline py::object sub(py::handle x, py::handle y) { return qvkit::steal(PyNumber_Subtract(x.ptr(), y.ptr())); }

// TabshaperC2.get_pdx(engine): the data-frame module of a whole-column form.
// (Named apart from the helper bodies get_pdx/get_column of namespace body.)
py::object frame_module(py::handle engine);

// TabshaperC2.get_column(pdx, row_count, dtype, value): `value` as a column
// of `row_count` rows (a constant is broadcast; a column comes back as is,
// or through pdx.to_datetime for a "datetime..." dtype).
py::object as_column(py::handle pdx, py::handle row_count, const char* dtype, py::handle value);

// The array module for a form whose deciding value is `value` (its column
// argument, or the first of a variable number): qvkit::array_module, cupy
// for values of the cudf and cupy packages when cupy imports, else numpy.
using qvkit::array_module;

// A pandas column of an extension type (nullable, pyarrow, text) as numpy
// objects: the values the per-row forms read (Python integers exactly,
// pd.NA where missing; a categorical its categories' values, NaN where
// missing). numpy's own reading of such a column goes through floats
// (2**53 + 1 and a gap give 9007199254740992.0 and nan). Null for any
// other value.
py::object python_values(py::handle col);

// The text of every row as the per-row forms write it (str of the value):
// an extension column through its Python values (python_values, so '12'
// and '<NA>' where pandas' own astype(str) of pyarrow integers writes
// '12.0' and 'nan'), any other column by its own astype(str).
py::object column_texts(py::handle col);

// The per-partition callable of the whole-column form being called:
// functools.partial(TabshaperC2.<form>.__per_partition__, engine), which
// calls the form on each plain partition with that partition's row count.
// It pickles by reference, so Dask graphs holding it run on a distributed
// cluster too.
py::object partition_function(const qvkit::Args& a);

// A text made once and kept for the life of the process, as the interpreter
// keeps its interned texts: module and attribute names that per-row forms
// look up on every call, hashed once.
PyObject* intern_text(const char* text);
#define TS2_NAME(text)                                                           \
    ([]() -> PyObject* {                                                         \
        static PyObject* const interned = ::tabshaper2::intern_text(text);       \
        return interned;                                                         \
    }())

// `import name` as a statement inside the call does it: the table of loaded
// modules first, the import machinery only for a module not loaded yet.
py::object import_module(PyObject* name);
// The same by a name given as C text.
inline py::object import(const char* name) { return import_module(py::str(name).ptr()); }

// An attribute looked up by an interned name (TS2_NAME).
inline py::object getattr_name(py::handle obj, PyObject* name) {
    return qvkit::steal(PyObject_GetAttr(obj.ptr(), name));
}

// Raises NotImplementedError for a form whose family has not landed yet.
[[noreturn]] void pending(const char* name);

}  // namespace tabshaper2

// Defines a body that raises NotImplementedError; a family replaces the line
// with the real definition.
#define TS2_PENDING(fn) \
    py::object fn(const qvkit::Args&) { ::tabshaper2::pending(#fn); }
