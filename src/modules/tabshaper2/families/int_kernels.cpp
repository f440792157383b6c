// The integer rule's loops for any x86-64 (and other) CPU, and the choice of
// the version this CPU runs (see int_kernels.hpp).
#include "int_kernels.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tabshaper2::intk {

namespace {
namespace baseline {
#include "int_kernels_body.hpp"
}  // namespace baseline
}  // namespace

Outcome run_baseline(const Job& job) { return baseline::run_all(job); }

Outcome run(const Job& job) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return run_avx2(job);
#endif
    return run_baseline(job);
}

}  // namespace tabshaper2::intk
