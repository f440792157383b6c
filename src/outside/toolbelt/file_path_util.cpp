// Local file path tests.
#include "toolbelt.hpp"

#include "qvkit/values.hpp"

namespace toolbelt {
using namespace qvkit;

void register_file_paths(py::module_& m) {
    ClassBuilder util(m, "FilePathUtil");
    util.staticmethod("has_extension", {"path"}, [](const Args& a) {
        // The platform's own rule: the last component has a dot that is not
        // its first character ("a/b.csv" yes, "a/.hidden" and "a.d/b" no).
        py::object ext = import_attr("os.path", "splitext")(path_arg(a[0], "path", true))[py::int_(1)];
        return py::object(py::bool_(truthy(ext)));
    });
    util.build();
}

}  // namespace toolbelt
