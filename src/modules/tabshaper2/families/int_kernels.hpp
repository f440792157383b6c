// The loops of the integer rule's common case: plain C++ over raw buffers of
// numpy's integers, no Python types, safe to run with the GIL released.
//
// One pass computes every row into the result type asked for, each row
// checked (nothing wraps); the caller takes the rule's exact path where a
// row does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tabshaper2::intk {

// The element types of numpy's integer columns.
enum class Type : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64 };

// What a loop computes per row (x the column's value, y the second operand).
enum class Kind : std::uint8_t {
    Copy,      // x
    Zero,      // 0 (ROUND to 20 or more digits left of the point)
    One,       // 1 (POWER to 0)
    Abs,
    Negate,
    Sign,
    Square,
    Cube,
    Power,     // x ** p, p >= 4
    Mod,       // Python's x % y, y != 0
    Quotient,  // Python's x // y, y != 0
    Gcd,
    Lcm,
    Round,     // round(x, -k) for 1 <= k <= 18: the nearest multiple of 10**k, halves to the even one
};

struct Job {
    Kind kind = Kind::Copy;
    Type in = Type::I64;   // the column's type (and a second column's)
    Type out = Type::I64;  // the result's type
    std::size_t n = 0;
    const void* x = nullptr;
    const std::uint8_t* x_missing = nullptr;  // null: no row missing
    // The second operand: a column of type `in` ...
    const void* y = nullptr;
    const std::uint8_t* y_missing = nullptr;
    // ... or one number, as its sign and magnitude (a divisor 2 .. 2**63, a
    // power's exponent, ROUND's 10**k, GCD's and LCM's number).
    bool k_negative = false;
    std::uint64_t k = 0;
    void* result = nullptr;
    std::uint8_t* result_missing = nullptr;  // null: no row can be missing
};

struct Outcome {
    bool fits = true;      // every non-missing row fits the result type
    bool missing = false;  // some row is missing (result_missing set)
};

// Runs the job on this CPU's widest vector unit that the build has a version
// for. A row that does not fit leaves an unspecified value; the caller then
// discards the whole result.
Outcome run(const Job& job);

// The versions `run` chooses from (int_kernels_body.hpp, built once per
// instruction set).
Outcome run_baseline(const Job& job);
Outcome run_avx2(const Job& job);

}  // namespace tabshaper2::intk
