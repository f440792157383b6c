// AWS sessions from the package's credential objects.
#pragma once

#include <pybind11/pybind11.h>

namespace qvkit {
namespace py = pybind11;

// boto3.Session for an AWS credentials object: its named profile when it has
// one, otherwise its keys (access key, secret, session token). boto3 is
// imported on this first need only.
py::object aws_session(py::handle auth);

}  // namespace qvkit
