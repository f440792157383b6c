// Every job of the kit at once, for code that uses most of them; a module
// includes the headers of the jobs it uses instead.
#pragma once

#include "qvkit/aws.hpp"
#include "qvkit/binding.hpp"
#include "qvkit/downloads.hpp"
#include "qvkit/files.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"
