// Cloud users and IAM: each concern registers its classes or members; the
// module start-up file builds the classes in their fixed order.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace accountdesk {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.accountdesk");

// A name of the cloud data model or the shared definitions, read at call time.
py::object nimbus(const char* name);
py::object basetypes(const char* name);
// OPResult(**kw)
inline py::object op_result(py::kwargs kw) { return basetypes("OPResult")(**kw); }

// Annotation objects: text, Optional[...], List[...], the model's classes.
py::object str_t();
py::object optional_of(py::handle type);
py::object list_of(py::handle type);
py::object model_type(const char* name);

// `a, b = value` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack2(py::handle value);
// `str` or None, as a typed local of a compiled module demands.
void expect_text(py::handle value);

// Logs through `logger.<level>(text)`; with `exc_info`, the record carries
// the exception being handled.
void log(py::handle logger, const char* level, py::handle text, bool exc_info = false);

// Forms in which the given secret texts may show up in an error text:
// plain, and escaped as str and bytes reprs escape them.
py::list secret_forms(std::initializer_list<py::handle> secrets);
// The secret keys and session tokens an identity manager acts with: those
// stored in its credentials and those its clients were given (a profile's
// included). Only values already loaded are read: nothing is filled or
// refreshed for this. `manager` may be None (not made yet).
py::list secret_forms_of(py::handle auth, py::handle manager);
// Replaces every secret form in a text with "***".
py::object scrub_text(py::handle text, py::handle forms);
// Scrubs the texts of an exception and of every exception chained to it,
// so tracebacks and result texts made from it carry no secret.
void scrub_exception(py::handle exc, py::handle forms);

void register_cloud_user(py::module_& m);
void register_iam_manager(py::module_& m);
void register_aws_iam_manager(py::module_& m);
void register_user_manager(py::module_& m);

// Members of AWSIAMManager, added to its class body in declaration order.
void add_aws_clients(qvkit::ClassBuilder& cb);     // constructor, clients, session
void add_aws_identity(qvkit::ClassBuilder& cb);    // groups, users, identity, keys
void add_aws_converters(qvkit::ClassBuilder& cb);  // replies to CloudUser records
void add_aws_profiles(qvkit::ClassBuilder& cb);    // policy lists, instance profiles
void add_aws_profile_steps(qvkit::ClassBuilder& cb);  // role and profile requests

}  // namespace accountdesk
