// Test-only module: exposes each kit mechanism so the kit is tested alone.
#include "qvkit/binding.hpp"
#include "qvkit/files.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <unistd.h>

namespace py = pybind11;
using namespace qvkit;

QV_MODULE(_kitprobe, m) {
    py::object builtins = py::module_::import("builtins");

    ClassBuilder probe(m, "Probe");
    probe.method("__init__", {"self", opt("a", py::int_(1)), opt("b", py::none())}, [](const Args& a) {
             a[0].attr("a") = a[1];
             a[0].attr("b") = a[2];
             return py::none();
         })
        .method("add", {"self", req("x", builtins.attr("int")), opt("y", py::int_(0), builtins.attr("int"))},
                [](const Args& a) { return steal(PyNumber_Add(steal(PyNumber_Add(py::object(a[0].attr("a")).ptr(), a[1].ptr())).ptr(), a[2].ptr())); }, builtins.attr("int"))
        .method("spread", {"self", req("first"), varargs("rest"), kwonly("flag", py::bool_(false)), varkw("extra")},
                [](const Args& a) {
                    return py::object(py::make_tuple(a[1], a[2], a[3], a[4]));
                })
        .staticmethod("twice", {req("s", builtins.attr("str"))},
                      [](const Args& a) {
                          check_str(a[0], "s");
                          return steal(PyNumber_Add(a[0].ptr(), a[0].ptr()));
                      })
        .staticmethod("call_in_catch_all", {"fn", varargs("args")},
                      [](const Args& a) {
                          // Swallows whatever the call raises, as careless native code would.
                          try {
                              steal(PyObject_Call(a[0].ptr(), a[1].ptr(), nullptr));
                          } catch (...) {
                          }
                          PyErr_Clear();
                          return py::none();
                      })
        .staticmethod("release_gil_briefly", {},
                      [](const Args&) {
                          {
                              py::gil_scoped_release unlocked;  // takes the GIL back in its destructor
                              ::usleep(500);
                          }
                          return py::none();
                      })
        .staticmethod("takes_dict", {"d"},
                      [](const Args& a) {
                          check_dict(a[0], "d");
                          return py::object(py::bool_(true));
                      })
        .staticmethod("as_type", {"kind", "value"},
                      [](const Args& a) -> py::object {
                          std::string kind = py::cast<std::string>(a[0]);
                          if (kind == "dict") return as_dict(a[1], "The value");
                          if (kind == "list") return as_list(a[1], "The value");
                          if (kind == "int") return as_int(a[1], "The value");
                          if (kind == "bool") return as_bool(a[1], "The value");
                          return as_str(a[1], "The value");
                      })
        .classmethod("make", {"cls"}, [](const Args& a) { return py::object(a[0]()); })
        .property(
            "double_a", [](const Args& a) { return steal(PyNumber_Multiply(py::object(a[0].attr("a")).ptr(), py::int_(2).ptr())); },
            [](const Args& a) {
                a[0].attr("a") = a[1];
                return py::none();
            })
        .staticmethod("check", {"cond"},
                      [](const Args& a) {
                          py_assert(truthy(a[0]), "probe assertion");
                          return py::object(py::str("passed"));
                      })
        .staticmethod("format_handled", {"exc"},
                      [](const Args& a) {
                          // Raise and catch in C++, then look at it as the handled error.
                          try {
                              PyErr_SetObject((PyObject*)Py_TYPE(a[0].ptr()), a[0].ptr());
                              throw py::error_already_set();
                          } catch (py::error_already_set& e) {
                              HandledScope scope(e);
                              return py::object(import_attr("traceback", "format_exc")());
                          }
                      })
        .staticmethod("locked", {"lock", opt("timeout", py::float_(3.0))},
                      [](const Args& a) {
                          LockGuard g(a[0], py::cast<double>(a[1]));
                          return py::object(py::str("held"));
                      })
        .staticmethod("holding", {"lock", "call"},
                      [](const Args& a) {
                          LockGuard g(a[0]);
                          return py::reinterpret_borrow<py::object>(a[1])();
                      })
        .staticmethod("replace_with", {"path", "write", opt("mode", py::int_(0600))},
                      [](const Args& a) {
                          py::object write = py::reinterpret_borrow<py::object>(a[1]);
                          replace_file(a[0], [&](py::handle file) { write(file); }, nullptr, py::cast<int>(a[2]));
                          return py::none();
                      })
        .staticmethod("spawn", {"fn"},
                      [](const Args& a) { return start_thread(py::reinterpret_borrow<py::object>(a[0])); })
        .staticmethod("json_text", {"value", "convert", opt("indent", py::int_(2))},
                      [](const Args& a) { return json_text(a[0], a[1], py::cast<int>(a[2])); });
    probe.build();

    ClassBuilder compiled(m, "Compiled");
    compiled.arg_style(ArgStyle::Compiled);
    auto echo = [](const Args& a) {
        py::list out;
        for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
        return py::object(out);
    };
    compiled.staticmethod("one", {"t"}, echo)
        .staticmethod("none", {}, echo)
        .staticmethod("two", {"a", "b"}, echo)
        .staticmethod("opt", {"a", opt("b", py::int_(1))}, echo)
        .staticmethod("star", {"a", varargs("args")}, echo)
        .staticmethod("names", {req("names").text_list()}, echo);
    compiled.build();

    // Parameters that declare what they take, echoed back as the body saw them.
    ClassBuilder kinds(m, "Kinds");
    kinds.staticmethod("take",
                       {req("t").text(), req("l").list(), req("d").dict(), req("i").integer(), req("n").number(),
                        opt("maybe", py::none()).text(), req("nullable").dict().or_none()},
                       [](const Args& a) {
                           py::list out;
                           for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
                           return py::object(out);
                       })
        .typed_property("names", Expect::List, [](const Args&) { return py::object(py::list()); },
                        [](const Args& a) { return py::reinterpret_borrow<py::object>(a[1]); });
    kinds.build();

    ClassBuilder documented(m, "Documented");
    auto none = [](const Args&) { return py::none(); };
    documented.method("run", {"self"}, none)
        .staticmethod("fixed", {}, none)
        .classmethod("make", {"cls"}, none)
        .property("size", none)
        .method("bare", {"self"}, none)
        .member_docs({{"run", "Runs."}, {"fixed", "Fixed."}, {"make", "Makes."}, {"size", "Size."}});
    documented.build();

    ClassBuilder abs(m, "AbstractProbe", py::tuple(), import_attr("abc", "ABCMeta"));
    abs.method("run", {"self"}, [](const Args&) { return py::none(); }, {}, true);
    abs.build();

    make_enum(m, "Color", py::tuple(), same_named({"RED", "GREEN"}), [](ClassBuilder& cb) {
        cb.staticmethod("from_value", {"value"}, [](const Args& a) {
            return py::object(import_attr("quorvanecore._kitprobe", "Color")(a[0]));
        });
    });

    if (py::module_::import("os").attr("environ").attr("get")("QV_PROBE_FAIL_INIT").is_none() == false)
        raise(PyExc_ValueError, "probe start-up failed");
}
