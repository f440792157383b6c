// The data pipeline facade: one class whose methods come from one file per
// concern; pipecore.cpp binds the module's names and builds the class in its
// member order.
//   core.cpp      construction, running and recording steps, worksheet files
//   nodestate.cpp the worker's worksheet state, frames, ending the process
//   setup.cpp     Cloud Worker set-up, connection and termination
//   loadsave.cpp  loads and saves through a Cloud Worker, .conn files
//   builders.cpp  step builders
//   custom.cpp    custom code, custom SQL, user-defined functions
//   models.cpp    AI model build, registration and search
#pragma once
#include <initializer_list>

#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace pipecore {
namespace py = pybind11;
using qvkit::Args;
using qvkit::ClassBuilder;

QV_MODULE_SCOPE("quorvanecore.pipecore");
inline constexpr const char* kClass = "DataPipelineInternal";

// a < b with the interpreter's rules
bool lt(py::handle a, py::handle b);
// print(*items) to sys.stdout, or to sys.stderr when `to_err`.
void say(std::initializer_list<py::handle> items, bool to_err = false);
inline void say(py::handle line, bool to_err = false) { say({line}, to_err); }

// The facade's worksheet manager; in Cloud Worker mode before a connection
// it names the missing Cloud Worker instead of failing on None.
py::object manager(py::handle self);
// The manager's worker client for worker requests of the facade; without
// one (local mode, or nothing loaded yet) it names the missing Cloud Worker.
py::object worker_client(py::handle self);
// The running time in seconds, for elapsed-time tests (never the wall clock).
double monotonic();
// Pause through the module's `sleep` (time.sleep unless replaced).
void pause(double seconds);
// Standard Base64 of the UTF-8 bytes of `value`, as text.
py::object b64_text(py::handle value);
// Step(StepType.<type>, params) run through the facade's own run_step.
void run_new_step(py::handle self, const char* type, py::dict params);
// StepParam.<name>
py::object param(const char* name);

void add_core(ClassBuilder& cb);
void add_setup(ClassBuilder& cb);
void add_nodestate(ClassBuilder& cb);
void add_loadsave(ClassBuilder& cb);
void add_builders(ClassBuilder& cb);
void add_custom(ClassBuilder& cb);
void add_models(ClassBuilder& cb);
void add_docs(ClassBuilder& cb);  // after every method is added

}  // namespace pipecore
