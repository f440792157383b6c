// Per-element loops of the math family's whole-column forms: plain C++ over
// raw buffers, no Python types, safe to run with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tabshaper2::mathk {

// round(x, digits) with the interpreter's float rounding: correctly rounded
// from the exact binary value, ties to even, for 0 <= digits. Non-finite
// values and zeros come back unchanged.
double round_digits(double x, int digits);

// Rounds n values into out; digits >= 0.
void round_column(const double* in, std::size_t n, int digits, double* out);

// Parses the common plain forms of a decimal number ("  -12.5e3 ") exactly as
// the interpreter's float() does; false when the text needs the full parser
// (underscores, inf/nan, non-ASCII, malformed text).
bool parse_plain_float(const char* s, std::size_t len, double* out);

// Whether the interpreter's float() accepts an ASCII text, told without
// parsing it; Unknown for texts with underscores or non-ASCII characters,
// which need its full rules.
enum class FloatText { Number, NotNumber, Unknown };
FloatText float_text(const char* s, std::size_t len);

// Parses each text i (ptr[i], len[i]); ptr[i] == nullptr marks an element the
// caller converts itself. ok[i] is 1 where out[i] was set.
void parse_float_column(const char* const* ptr, const std::size_t* len, std::size_t n, double* out,
                        std::uint8_t* ok);

// The number test of a float's text (its shortest round-trip form): true for
// finite values written without an exponent sign "+".
inline bool float_text_is_number(double x) {
    return x - x == 0.0 && (x < 1e16 && x > -1e16);
}
void isnumber_float_column(const double* in, std::size_t n, std::uint8_t* out);

// A decimal number sign * coef * 10**exp, as the decimal facility holds one.
struct Dec {
    bool negative;
    std::uint64_t coef;
    int exp;
};

// The decimal number that the shortest round-trip text of a finite x reads as
// (the interpreter's str(x): "12.5", "7.0", "1e-05", "1.5e+16"), so 7.0 has
// the exponent -1 and 1e-05 the exponent -5.
Dec shortest_decimal(double x);
// The same for a float32's own shortest text (numpy's str of its float32
// scalar: "0.1", not the text of its exact double).
Dec shortest_decimal(float x);

// The limits of a decimal context that quantize obeys.
struct DecLimits {
    long long prec, emin, emax;
};

// v quantized to the exponent q with rounding toward +infinity (ceiling) or
// -infinity, then read as a float with correct rounding. False where the
// decimal facility would signal an invalid operation or where the result
// does not fit these plain integers: the caller then asks that facility.
bool quantize_to_double(Dec v, int q, bool ceiling, DecLimits lim, double* out);

// The cube root correctly rounded (the double nearest the true root), on
// every CPU alike: exact cubes give exact roots (-216000 gives -60.0), NaN,
// infinities and signed zeros come back as they are.
double cbrt_exact(double x);
// Over a column of doubles or of integers (each read as the nearest double,
// as numpy reads them).
void cbrt_column(const double* in, std::size_t n, double* out);
void cbrt_column(const std::int64_t* in, std::size_t n, double* out);
void cbrt_column(const std::uint64_t* in, std::size_t n, double* out);
void cbrt_column(const std::int32_t* in, std::size_t n, double* out);
void cbrt_column(const std::uint32_t* in, std::size_t n, double* out);

enum class Reduce { Sum, Prod, NanSum, NanProd };

// Combines k arguments row by row into out[0..n): argument j is the column
// cols[j] (n values) or, where cols[j] is null, the constant consts[j].
// Accumulates in argument order from 0 (sums) or 1 (products).
void reduce_columns(const double* const* cols, const double* consts, std::size_t k, std::size_t n,
                    Reduce op, double* out);

}  // namespace tabshaper2::mathk
