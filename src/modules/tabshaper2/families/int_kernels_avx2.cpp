// The integer rule's loops built for CPUs with AVX2 (four 64-bit or eight
// 32-bit lanes, where the baseline build has two or four): numpy picks its
// loops by the CPU too, and the rule's common case keeps pace with it only so.
// `run` (int_kernels.cpp) calls this version only where the CPU has AVX2.
#include "int_kernels.hpp"

// Every header before the target switch: only the loops below are built for
// AVX2, never a function another file may share.
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace tabshaper2::intk {
namespace {
namespace avx2 {
#include "int_kernels_body.hpp"
}  // namespace avx2
}  // namespace
Outcome run_avx2(const Job& job) { return avx2::run_all(job); }
}  // namespace tabshaper2::intk
#pragma GCC pop_options
#else
namespace tabshaper2::intk {
Outcome run_avx2(const Job& job) { return run_baseline(job); }
}  // namespace tabshaper2::intk
#endif
