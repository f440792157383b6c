// Per-element loops of the math family (see math_kernels.hpp).
#include "math_kernels.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace tabshaper2::mathk {

namespace {
// Digits beyond which round() returns the value unchanged, as the
// interpreter's float rounding does ((DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103).
constexpr int kMaxDigits = 323;

// What float() strips around an ASCII text: only these six (the separators
// \x1c to \x1f count as white space only in texts that are not ASCII).
bool is_py_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

namespace {
// 10**k for 0 <= k <= 22, all exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The slow, general way: the exact decimal value rounded half to even
// (printf-style fixed output), read back with correct rounding.
double round_by_text(double x, int digits) {
    char buf[kMaxDigits + 330];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
    if (res.ec != std::errc()) return x;
    double out = x;
    std::from_chars(buf, res.ptr, out);
    return out;
}
}  // namespace

double round_digits(double x, int digits) {
    if (!std::isfinite(x) || x == 0.0 || digits > kMaxDigits) return x;
    if (digits <= 22) {
        // x * 10**digits exactly as p + err (fma gives the product's rounding
        // error), rounded half to even as an integer N; N / 10**digits is then
        // correctly rounded, the same double the text route gives.
        const double scale = kPow10[digits];
        const double p = x * scale;
        if (std::fabs(p) < 4503599627370496.0) {  // 2**52: p has a fraction part
            const double err = std::fma(x, scale, -p);
            double n = std::nearbyint(p);
            const double frac = p - n;  // exact
            if (frac == 0.5 && err > 0.0) n += 1.0;
            else if (frac == -0.5 && err < 0.0) n -= 1.0;
            const double r = n / scale;
            return r == 0.0 ? std::copysign(0.0, x) : r;
        }
    }
    return round_by_text(x, digits);
}

void round_column(const double* in, std::size_t n, int digits, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = round_digits(in[i], digits);
}

bool parse_plain_float(const char* s, std::size_t len, double* out) {
    const char* b = s;
    const char* e = s + len;
    while (b < e && is_py_ascii_space(*b)) ++b;
    while (e > b && is_py_ascii_space(e[-1])) --e;
    if (b == e) return false;
    bool neg = false;
    if (*b == '+' || *b == '-') {
        neg = *b == '-';
        ++b;
    }
    if (b == e || !((*b >= '0' && *b <= '9') || *b == '.')) return false;
    for (const char* p = b; p < e; ++p) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return false;
    }
    double v = 0.0;
    auto res = std::from_chars(b, e, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != e) return false;
    *out = neg ? -v : v;
    return true;
}

FloatText float_text(const char* s, std::size_t len) {
    const char* b = s;
    const char* e = s + len;
    for (const char* p = b; p < e; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80 || *p == '_') return FloatText::Unknown;
    while (b < e && is_py_ascii_space(*b)) ++b;
    while (e > b && is_py_ascii_space(e[-1])) --e;
    if (b < e && (*b == '+' || *b == '-')) ++b;
    if (b == e) return FloatText::NotNumber;
    auto is = [&](const char* word) {
        const std::size_t n = static_cast<std::size_t>(e - b);
        for (std::size_t i = 0; i < n; ++i) {
            char c = b[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (word[i] == '\0' || word[i] != c) return false;
        }
        return word[n] == '\0';
    };
    if (is("inf") || is("infinity") || is("nan")) return FloatText::Number;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* p = b;
    std::size_t digits = 0;
    for (; p < e && digit(*p); ++p) ++digits;
    if (p < e && *p == '.')
        for (++p; p < e && digit(*p); ++p) ++digits;
    if (digits == 0) return FloatText::NotNumber;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        std::size_t exp_digits = 0;
        for (; p < e && digit(*p); ++p) ++exp_digits;
        if (exp_digits == 0) return FloatText::NotNumber;
    }
    return p == e ? FloatText::Number : FloatText::NotNumber;
}

void parse_float_column(const char* const* ptr, const std::size_t* len, std::size_t n, double* out,
                        std::uint8_t* ok) {
    for (std::size_t i = 0; i < n; ++i) {
        ok[i] = ptr[i] != nullptr && parse_plain_float(ptr[i], len[i], &out[i]);
    }
}

void isnumber_float_column(const double* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float_text_is_number(in[i]);
}

void reduce_columns(const double* const* cols, const double* consts, std::size_t k, std::size_t n,
                    Reduce op, double* out) {
    const bool product = op == Reduce::Prod || op == Reduce::NanProd;
    const bool skip_nan = op == Reduce::NanSum || op == Reduce::NanProd;
    const double start = product ? 1.0 : 0.0;
    for (std::size_t i = 0; i < n; ++i) out[i] = start;
    for (std::size_t j = 0; j < k; ++j) {
        const double* col = cols[j];
        if (!col) {
            double c = consts[j];
            if (skip_nan && std::isnan(c)) continue;
            if (product) {
                for (std::size_t i = 0; i < n; ++i) out[i] *= c;
            } else {
                for (std::size_t i = 0; i < n; ++i) out[i] += c;
            }
            continue;
        }
        if (skip_nan) {
            if (product) {
                for (std::size_t i = 0; i < n; ++i) out[i] *= std::isnan(col[i]) ? 1.0 : col[i];
            } else {
                for (std::size_t i = 0; i < n; ++i) out[i] += std::isnan(col[i]) ? 0.0 : col[i];
            }
        } else if (product) {
            for (std::size_t i = 0; i < n; ++i) out[i] *= col[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] += col[i];
        }
    }
}

namespace {
int digit_count(std::uint64_t c) {
    int d = 1;
    while (c >= 10) {
        c /= 10;
        ++d;
    }
    return d;
}
constexpr std::uint64_t kPow10u[] = {1ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// The shortest round-trip digits of a non-negative x of its own width
// (to_chars: d[.ddd]e<sign>XX) into d; the number of digits.
template <typename T>
int scientific_digits(T ax, Dec* d) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    int k = 0;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p == '.') continue;
        d->coef = d->coef * 10 + static_cast<std::uint64_t>(*p - '0');
        ++k;
    }
    int sci = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, sci);
    d->exp = sci + 1 - k;
    return k;
}

// Between 1e-4 and 1e16 the text is positional and always shows a fraction
// digit ("7.0", "100.0"), so the exponent is at most -1.
Dec positional(Dec d, int k) {
    const int decpt = d.exp + k;  // x = 0.d1d2... * 10**decpt
    if (decpt > -4 && decpt <= 16 && d.exp > -1) {
        d.coef *= kPow10u[d.exp + 1];
        d.exp = -1;
    }
    return d;
}
}  // namespace

Dec shortest_decimal(double x) {
    Dec d{std::signbit(x), 0, 0};
    const double ax = std::fabs(x);
    int k = 0;  // the number of digits, for the positional rule below
    // Values of at most 15 significant digits with a few decimals (most
    // cells): the one decimal that reads back as x with that many digits is
    // the shortest, since two such decimals are never the same float.
    bool found = false;
    if (ax >= 1e-6 && ax < 1e15) {
        for (int places = 0; places <= 15; ++places) {
            const double scaled = ax * kPow10[places];
            if (scaled >= 1e15) break;
            const double whole = std::nearbyint(scaled);
            if (whole / kPow10[places] == ax) {
                d.coef = static_cast<std::uint64_t>(whole);
                d.exp = -places;
                found = true;
                break;
            }
        }
    }
    if (found) {
        while (d.coef % 10 == 0) {
            d.coef /= 10;
            ++d.exp;
        }
        k = digit_count(d.coef);
    } else {
        k = scientific_digits(ax, &d);
    }
    return positional(d, k);
}

Dec shortest_decimal(float x) {
    Dec d{std::signbit(x), 0, 0};
    return positional(d, scientific_digits(std::fabs(x), &d));
}

bool quantize_to_double(Dec v, int q, bool ceiling, DecLimits lim, double* out) {
    std::uint64_t c = v.coef;
    if (v.exp >= q) {
        const int shift = v.exp - q;
        if (c != 0) {
            if (digit_count(c) + shift > lim.prec || digit_count(c) + shift > 19) return false;
            c *= kPow10u[shift];
        } else if (1 + shift > lim.prec) {
            return false;
        }
    } else {
        const int shift = q - v.exp;
        std::uint64_t rest = 0;
        if (shift > 19) {
            rest = c;
            c = 0;
        } else {
            rest = c % kPow10u[shift];
            c /= kPow10u[shift];
        }
        // Toward +infinity lifts a positive magnitude, toward -infinity a
        // negative one.
        if (rest != 0 && ceiling != v.negative) ++c;
        if (digit_count(c) > lim.prec) return false;
    }
    // The adjusted exponent of the result stays within the context's range.
    const long long adj = static_cast<long long>(q) + digit_count(c) - 1;
    if (adj > lim.emax || adj < lim.emin || q < lim.emin - lim.prec + 1) return false;
    // An exact integer over an exact power of ten: one correctly rounded
    // division.
    if (c <= (1ULL << 53) && q <= 0 && q >= -22) {
        const double f = static_cast<double>(c) / kPow10[-q];
        *out = v.negative ? -f : f;
        return true;
    }
    char buf[48];
    char* p = buf;
    if (v.negative) *p++ = '-';
    auto r = std::to_chars(p, buf + 30, c);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    *p++ = 'e';
    r = std::to_chars(p, buf + sizeof buf, q);
    if (r.ec != std::errc()) return false;
    double f = 0;
    auto parsed = std::from_chars(buf, r.ptr, f);
    if (parsed.ec != std::errc() || parsed.ptr != r.ptr) return false;
    *out = f;
    return true;
}

// ------------------------------------------------------------- cube roots

namespace {
using u64 = std::uint64_t;
using u128 = unsigned __int128;

// A positive finite double as m * 2**e, m an integer below 2**53.
struct Binary {
    u64 m;
    int e;
};
Binary split(double v) {
    u64 bits = std::bit_cast<u64>(v);
    int biased = int(bits >> 52 & 0x7ff);
    u64 fraction = bits & ((u64(1) << 52) - 1);
    if (biased == 0) return {fraction, -1074};
    return {fraction | u64(1) << 52, biased - 1075};
}

// A 256-bit integer, lowest limb first.
struct Wide {
    u64 w[4] = {0, 0, 0, 0};
};
int bit_length(const Wide& a) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i]) return 64 * i + 64 - std::countl_zero(a.w[i]);
    return 0;
}
Wide shifted_left(const Wide& a, int s) {  // 0 <= s, and the result fits
    Wide r;
    const int limbs = s / 64, bits = s % 64;
    for (int i = 3; i >= limbs; --i) {
        u64 v = a.w[i - limbs] << bits;
        if (bits && i - limbs > 0) v |= a.w[i - limbs - 1] >> (64 - bits);
        r.w[i] = v;
    }
    return r;
}
int compare(const Wide& a, const Wide& b) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}
// m**3 for m below 2**55 (below 2**165).
Wide cube(u64 m) {
    u128 square = u128(m) * m;
    u128 low = u128(u64(square)) * m, high = u128(u64(square >> 64)) * m;
    u128 middle = (low >> 64) + u64(high);
    Wide r;
    r.w[0] = u64(low);
    r.w[1] = u64(middle);
    r.w[2] = u64(middle >> 64) + u64(high >> 64);
    return r;
}

// The sign of (m * 2**e)**3 - x, exactly.
int cube_minus(u64 m, int e, Binary x) {
    Wide left = cube(m), right;
    right.w[0] = x.m;
    int left_exp = 3 * e, right_exp = x.e;
    int left_top = bit_length(left) + left_exp, right_top = bit_length(right) + right_exp;
    if (left_top != right_top) return left_top < right_top ? -1 : 1;
    // The same top bit: the shift is below either's length, so both fit.
    if (left_exp > right_exp)
        left = shifted_left(left, left_exp - right_exp);
    else
        right = shifted_left(right, right_exp - left_exp);
    return compare(left, right);
}

// The sign of ((a + b) / 2)**3 - x for adjacent positive doubles a < b.
int midpoint_cube_minus(double a, double b, Binary x) {
    Binary p = split(a), q = split(b);
    int e = std::min(p.e, q.e);
    return cube_minus((p.m << (p.e - e)) + (q.m << (q.e - e)), e - 1, x);
}
double next_up(double v) { return std::bit_cast<double>(std::bit_cast<u64>(v) + 1); }
double next_down(double v) { return std::bit_cast<double>(std::bit_cast<u64>(v) - 1); }

// The nearest double found by exact tests of the midpoints around c.
double nearest_by_midpoints(double c, Binary bx) {
    for (int step = 0; step < 64; ++step) {
        double up = next_up(c);
        if (midpoint_cube_minus(c, up, bx) < 0) {
            c = up;
            continue;
        }
        double down = next_down(c);
        if (midpoint_cube_minus(down, c, bx) > 0) {
            c = down;
            continue;
        }
        break;
    }
    return c;
}
}  // namespace

double cbrt_exact(double x) {
    if (!(x - x == 0.0) || x == 0.0) return x + x;  // NaN, infinities and zeros as they are
    // Powers of 2**900 taken out and their roots put back, exactly: the
    // steps below then neither overflow nor leave the normal range.
    double ax = std::fabs(x), scale = 1.0;
    if (ax < 0x1p-900) {
        ax *= 0x1p900;
        scale = 0x1p-300;
    } else if (ax > 0x1p900) {
        ax *= 0x1p-900;
        scale = 0x1p300;
    }
    // A first root within about 3% (the exponent's bits divided by 3), then
    // two of Halley's steps: within 2**-46, some tens of ulps.
    double c = std::bit_cast<double>(std::bit_cast<u64>(ax) / 3 + (u64(0x2A9F7893) << 32));
    for (int step = 0; step < 2; ++step) {
        double c3 = c * c * c;
        c *= (c3 + 2.0 * ax) / (2.0 * c3 + ax);
    }
    // With ax = X * 2**ex and c = C * 2**ec, the true root lies
    // (X * 2**(ex - 3ec) - C**3) / (3 C**2) ulps from c, to far better than
    // the margin. That difference of integers is below 2**121 (c checked
    // close), so 128 bits that wrap hold it exactly. c moves by the nearest
    // whole number of ulps where that is clear, inside its binade; exact
    // midpoint tests decide the rest.
    const Binary bx = split(ax), bc = split(c);
    const int shift = bx.e - 3 * bc.e;
    const bool close = std::fabs(c * c * c - ax) < ax * 0x1p-30;
    if (close && shift >= 0 && shift < 128) {
        const auto diff = static_cast<__int128>((u128(bx.m) << shift) - u128(bc.m) * bc.m * bc.m);
        // As a double: the high half exact, the low one to 2**11 (far below an
        // ulp's share) through a signed conversion, which takes no branch.
        const double wide =
            double(std::int64_t(diff >> 64)) * 0x1p64 + double(std::int64_t(u64(diff) >> 11)) * 0x1p11;
        const double mantissa = double(bc.m);
        const double ulps = wide / (3.0 * mantissa * mantissa);
        // Rounded to the nearest whole number without a branch on its sign
        // (half the values are below c, half above: a branch mispredicts).
        constexpr double kRound = 0x1.8p52;
        const auto steps = std::int64_t((ulps + kRound) - kRound);
        const u64 moved = bc.m + u64(steps);
        constexpr double kMargin = 0x1p-20;
        if (std::fabs(ulps - double(steps)) < 0.5 - kMargin && moved > (u64(1) << 52) && moved < (u64(1) << 53) - 1)
            return std::copysign(std::bit_cast<double>(std::bit_cast<u64>(c) + u64(steps)) * scale, x);
        if (std::fabs(ulps) < 1e6) c = std::bit_cast<double>(std::bit_cast<u64>(c) + u64(steps));
    }
    return std::copysign(nearest_by_midpoints(c, split(ax)) * scale, x);
}

namespace {
template <typename T>
void cbrt_each(const T* in, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = cbrt_exact(static_cast<double>(in[i]));
}
}  // namespace

void cbrt_column(const double* in, std::size_t n, double* out) { cbrt_each(in, n, out); }
void cbrt_column(const std::int64_t* in, std::size_t n, double* out) { cbrt_each(in, n, out); }
void cbrt_column(const std::uint64_t* in, std::size_t n, double* out) { cbrt_each(in, n, out); }
void cbrt_column(const std::int32_t* in, std::size_t n, double* out) { cbrt_each(in, n, out); }
void cbrt_column(const std::uint32_t* in, std::size_t n, double* out) { cbrt_each(in, n, out); }

}  // namespace tabshaper2::mathk
