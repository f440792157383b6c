// Engine, value-type, file-type and model-kind vocabularies.
#include "basetypes.hpp"

namespace basetypes {
using namespace qvkit;


// Maps the name of a Python type to its QVN name by exact match after trimming and lowercasing.
// For example " Int " becomes "int" and gives "Integer", while "list" or "datetime.datetime"
// matches no row and gives "Any".
void register_core_type(py::module_& m) {
    ClassBuilder c(m, "QVNCoreType");
    py::object str_t = builtin("str");
    c.staticmethod("python_to_qvn_type", {req("python_type", str_t)}, [](const Args& a) -> py::object {
        check_str(a[0], "python_type");
        // str.strip through the type, so None fails as the interpreter words it.
        py::object t = builtin("str").attr("strip")(a[0]).attr("lower")();
        static const std::pair<const char*, const char*> table[] = {
            {"int", "Integer"}, {"str", "Text"}, {"float", "Decimal"}, {"bool", "Boolean"}, {"datetime", "DateTime"}};
        for (const auto& [py_name, qvn_name] : table)
            if (py_equal(t, py_name)) return py::str(qvn_name);
        return py::str("Any");
    }, str_t);
    c.build();
}

void register_eng(py::module_& m) {
    make_enum(m, "QVNEng", py::tuple(), same_named({"AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"}),
              [](ClassBuilder& c) {
                  // Walks the members and returns the one equal to the value, so the caller gets
                  // the class's own member object and not the argument it passed in. A value that
                  // matches none raises ValueError.
                  c.classmethod("from_value", {"cls", "value"}, [](const Args& a) -> py::object {
                      for (py::handle member : a[0])
                          if (py_equal(member, a[1])) return py::reinterpret_borrow<py::object>(member);
                      raise_text(PyExc_ValueError, add(text(a[1]), py::str(" is not a valid EngConf")));
                  });
                  // Builds the dotted name that get_eng tests. An instance of a built-in type
                  // gives just the class name, so 3 yields "int"; other objects get their module
                  // in front, such as "pandas.core.frame.DataFrame".
                  c.staticmethod("full_class_name", {"o"}, [](const Args& a) -> py::object {
                      py::object cls = a[0].attr("__class__");
                      py::object module = cls.attr("__module__");
                      // The class of str is type, whose module is the builtins module, so this
                      // obtains that module's name without spelling it out.
                      py::object builtins_name = builtin("str").attr("__class__").attr("__module__");
                      if (module.is_none() || py_equal(module, builtins_name)) return cls.attr("__name__");
                      return add(add(module, py::str(".")), cls.attr("__name__"));
                  });
                  // Recognises a frame by its class name alone, so no engine library has to be
                  // imported or even installed. Both tests must pass: the name contains
                  // "DataFrame" and starts with a listed prefix.
                  c.staticmethod("get_eng", {"df"}, [](const Args& a) -> py::object {
                      py::object cls = global("QVNEng");
                      py::object name = cls.attr("full_class_name")(a[0]);
                      int has_frame = PySequence_Contains(name.ptr(), py::str("DataFrame").ptr());
                      if (has_frame < 0) throw py::error_already_set();
                      if (has_frame) {
                          // dask_cudf before dask: every dask_cudf name also starts with dask.
                          static const std::pair<const char*, const char*> rows[] = {{"pandas", "PANDAS"},
                                                                                     {"dask_cudf", "RAPIDS_DASK"},
                                                                                     {"dask", "DASK"},
                                                                                     {"cudf", "RAPIDS"},
                                                                                     {"pyspark", "SPARK"}};
                          // The first matching prefix wins, so a new row whose prefix extends an
                          // existing one has to be placed before it.
                          for (const auto& [prefix, member] : rows)
                              if (truthy(name.attr("startswith")(prefix))) return cls.attr(member);
                      }
                      // Two cases end here: a name without "DataFrame", such as a pandas Series,
                      // and a frame from a library that has no row. Both raise AttributeError with
                      // the full class name in the text.
                      py::object text = add(add(py::str("DataFrame type "), name),
                                            py::str(" unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK "
                                                    "(dask_cudf) or Spark (Pandas compatible) DataFrames"));
                      raise_text(PyExc_AttributeError, text);
                  });
                  // Calling upper on the member itself requires members to behave as text.
                  c.method("__str__", {"self"}, [](const Args& a) -> py::object { return a[0].attr("upper")(); });
              });
}

// Picks the file type from the end of the path, with case respected: "data.csv" gives CSV, while
// "data.CSV" gives None. Callers must be ready for None, as an unknown ending is not an error
// here.
void register_file_type(py::module_& m) {
    make_enum(m, "QVNFileType", py::tuple(), same_named({"CSV", "PART", "PARQUET"}), [](ClassBuilder& c) {
        py::object str_t = builtin("str");
        c.staticmethod("from_path", {req("path", str_t)}, [](const Args& a) -> py::object {
            check_str(a[0], "path");
            static const std::pair<const char*, const char*> rows[] = {
                {".csv", "CSV"}, {".part", "PART"}, {".parquet", "PARQUET"}};
            for (const auto& [ending, member] : rows)
                if (truthy(a[0].attr("endswith")(ending))) return global("QVNFileType").attr(member);
            return py::none();
        }, optional_of(py::str("QVNFileType")));
    });
}

void register_model_type(py::module_& m) {
    // Fetched once at registration; it serves as the base class and, captured by the lambda, as
    // the source of __hash__.
    py::object enum_base = import_attr("enum", "Enum");
    make_enum(
        m, "ModelType", py::make_tuple(enum_base),
        same_named({"CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"}),
        [enum_base](ClassBuilder& c) {
            // Returning the value makes a member's text its bare value, and __eq__ relies on this
            // when the other operand is also a member.
            c.method("__str__", {"self"}, [](const Args& a) -> py::object { return a[0].attr("value"); });
            // Compares texts, so a member equals another object whose str() is the same:
            // REGRESSION equals the string "REGRESSION" as well as itself. Case matters in this
            // comparison.
            c.method("__eq__", {"self", "other"}, [](const Args& a) -> py::object {
                return py::bool_(py_equal(text(a[0].attr("value")), text(a[1])));
            });
            // Defining __eq__ would drop hashing; members stay usable as keys,
            // hashed by name (= value), like their value text.
            c.attr("__hash__", enum_base.attr("__hash__"));
            py::object str_t = builtin("str");
            // Finds a model type by keyword inside free text, ignoring case. "time series" becomes
            // "TIME SERIES", contains "TIME" and gives TIME_SERIES; "cluster" and "clustering"
            // both give CLUSTERING.
            c.classmethod("get_from_str", {"cls", req("str_val", str_t)}, [](const Args& a) -> py::object {
                check_str(a[1], "str_val");
                py::object t = text(a[1]).attr("upper")();
                static const std::pair<const char*, const char*> rows[] = {{"CLASSIFICATION", "CLASSIFICATION"},
                                                                           {"REGRESSION", "REGRESSION"},
                                                                           {"ANOMALY", "ANOMALY"},
                                                                           {"CLUSTER", "CLUSTERING"},
                                                                           {"TIME", "TIME_SERIES"}};
                // Rows are tried from the top, so text holding two keywords takes the earlier row:
                // "time regression" gives REGRESSION, not TIME_SERIES.
                for (const auto& [word, member] : rows)
                    if (PySequence_Contains(t.ptr(), py::str(word).ptr()) == 1) return a[0].attr(member);
                // The message shows the uppercased text, so "foo" is reported as "Unknown model
                // type FOO".
                raise_text(PyExc_NotImplementedError, add(py::str("Unknown model type "), t));
            }, py::str("ModelType"));
        },
        false);
}

}  // namespace basetypes
