// The loops of int_kernels.hpp. Included inside a namespace of its own by each
// file that builds them for one instruction set (int_kernels.cpp,
// int_kernels_avx2.cpp), after the standard headers it uses (<bit>,
// <cstdint>, <cstring>, <limits>, <type_traits>); defines
// `Outcome run_all(const Job&)`.
//
// Every value is read as a sign and a magnitude, computed on the magnitude in
// unsigned arithmetic, and checked against the result type's range before it
// is written: the loops have no data-dependent branch, so the compiler turns
// them into vector code.
// NOLINTBEGIN(bugprone-suspicious-include)

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

template <class T>
constexpr bool is_signed_v = std::numeric_limits<T>::is_signed;

// The largest magnitude a type holds, of positive and of negative values.
template <class Out>
constexpr u64 kPosLimit = u64(std::numeric_limits<Out>::max());
template <class Out>
constexpr u64 kNegLimit = is_signed_v<Out> ? kPosLimit<Out> + 1 : 0;

// The magnitudes a loop computes in: 32 bits where the column and the result
// are 32 bits or less (twice the lanes), else 64.
template <class T, class Out>
using Mag = std::conditional_t<sizeof(T) <= 4 && sizeof(Out) <= 4, u32, u64>;

// All ones where `flag` is true, else 0: selects without a branch (a sign
// taken by a branch costs a misprediction on every other row).
template <class U>
inline U mask_of(bool flag) {
    return U(U(0) - U(flag));
}

// `a` where flag is true, else `b`.
template <class U>
inline U pick(bool flag, U a, U b) {
    return U(b ^ ((a ^ b) & mask_of<U>(flag)));
}

template <class M, class T>
inline M magnitude(T x, bool& neg) {
    if constexpr (is_signed_v<T>) {
        neg = x < 0;
        const M v = static_cast<M>(x);  // modular: -5 is 2**bits - 5
        const M s = mask_of<M>(neg);
        return M((v ^ s) - s);
    } else {
        neg = false;
        return static_cast<M>(x);
    }
}

// Writes neg ? -mag : mag as an Out; whether Out holds it.
template <class Out, class M>
inline bool put(bool neg, M mag, Out* o) {
    using U = std::make_unsigned_t<Out>;
    using C = std::conditional_t<sizeof(M) <= 4 && sizeof(Out) <= 4, u32, u64>;
    const U v = static_cast<U>(mag), s = mask_of<U>(neg);
    *o = static_cast<Out>(U((v ^ s) - s));
    return C(mag) <= pick<C>(neg, C(kNegLimit<Out>), C(kPosLimit<Out>));
}

// Division by one number fixed for the whole column (2 <= d <= 2**(bits-1)):
// a multiplication by its reciprocal rounded up, 2**bits / d, which gives the
// quotient or one more (the error is below v / 2**bits), then corrected by
// the remainder.
template <class M>
struct Divider {
    M d, m;
    explicit Divider(u64 divisor) : d(M(divisor)), m(M(M(~M(0)) / M(divisor) + 1)) {}
    void divmod(M v, M& q, M& r) const {
        M qe;
        if constexpr (sizeof(M) == 4) qe = M((u64(v) * m) >> 32);
        else qe = M((u128(v) * m) >> 64);
        const M re = M(v - qe * d);
        const bool over = re >= d;  // qe was one too many: re wrapped past zero
        q = M(qe - over);
        r = M(re + (d & mask_of<M>(over)));
    }
};

// Floor division by a positive number fixed for the whole column, with no
// sign taken apart: a signed value is shifted by 2**(bits-1) into the
// unsigned range, divided there, and the shift's own quotient and remainder
// taken off again (x = ux - B, ux = q*d + r, B = qb*d + rb). With `shift`
// (signed columns, shift <= B) it divides x + shift (B - shift taken off),
// though x + shift may be past the column's type.
template <class M, class T>
struct FloorDivider {
    static constexpr M kBias = is_signed_v<T> ? M(M(1) << (8 * sizeof(M) - 1)) : M(0);
    Divider<M> div;
    M qb, rb;
    explicit FloorDivider(u64 d, u64 shift = 0)
        : div(d), qb(M(M(kBias - M(shift)) / M(d))), rb(M(M(kBias - M(shift)) % M(d))) {}
    // q as M's two's complement, 0 <= r < d
    void divmod(T x, M& q, M& r) const {
        M qu, ru;
        div.divmod(M(M(x) ^ kBias), qu, ru);
        const bool borrow = ru < rb;
        q = M(qu - qb - M(borrow));
        r = M(ru - rb + (div.d & mask_of<M>(borrow)));
    }
};

// Whole numbers within 2**51 between int64 and double by their bits (the
// vector unit has no such conversion before AVX-512): 1.5 * 2**52 has a
// unit last bit, so adding the integer to its bits adds it to its value.
constexpr u64 kMagicBits = 0x4338000000000000;
constexpr double kMagic = 6755399441055744.0;
inline double to_double(std::int64_t v) { return std::bit_cast<double>(u64(v) + kMagicBits) - kMagic; }
inline std::int64_t to_int(double v) { return std::int64_t(std::bit_cast<u64>(v + kMagic) - kMagicBits); }

// Floor division of values within 2**50 by 2 <= d < 2**50 in doubles: the
// product by 1/d rounded to the nearest whole number (by adding and taking
// off kMagic: std::floor does not vectorize where floating-point traps are
// kept) is the quotient or one more, as its error is below |x / d| * 2**-52
// < 1/2; the remainder, exact in doubles, is negative in the second case.
// The correction in integers, which the compiler vectorizes where it would
// branch on doubles.
struct FloorDoubles {
    double d, inv;
    std::int64_t di;
    explicit FloorDoubles(u64 divisor) : d(double(divisor)), inv(1.0 / double(divisor)), di(std::int64_t(divisor)) {}
    void divmod(std::int64_t v, std::int64_t& q, std::int64_t& r) const {
        const double x = to_double(v);
        const double q0 = (x * inv + kMagic) - kMagic;
        q = to_int(q0);
        r = to_int(x - q0 * d);
        const std::int64_t over = -std::int64_t(r < 0);
        q += over;
        r += over & di;
    }
};

// Euclid's greatest common divisor by shifts (Stein's).
inline u64 gcd64(u64 a, u64 b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        if (a > b) {
            const u64 t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// v ** p for a p that keeps it within 64 bits (a square past them wraps, but
// only after the last factor it feeds).
inline u64 upow(u64 v, u64 p) {
    u64 r = 1;
    while (p) {
        if (p & 1) r *= v;
        v *= v;
        p >>= 1;
    }
    return r;
}

// Products of 64-bit magnitudes where one factor is below 2**32 (the other
// may not be): 32-by-32-bit products, each one vector multiply where the
// vector unit has no 64-bit one.
inline u32 times_small(u32 v, u32 small) { return v * small; }
inline u64 times_small(u64 v, u64 small) {
    const u64 s = u32(small);
    return u64(u32(v)) * s + ((u64(u32(v >> 32)) * s) << 32);
}
inline u32 square_small(u32 v) { return v * v; }
inline u64 square_small(u64 v) { return u64(u32(v)) * u64(u32(v)); }

// v ** P, squaring and multiplying, so the compiler vectorizes it. Where
// v ** P fits M, every product is exact in 32-by-32 bits: a square's factor
// is at most the square root of v ** P, below 2**32 (or 2**16 in 32 bits), and
// v is below the other factor. Products past M wrap, unused.
template <u64 P, class M>
inline M const_pow(M v) {
    if constexpr (P == 1) {
        return v;
    } else {
        const M half = square_small(const_pow<P / 2, M>(v));
        if constexpr (P % 2 == 1) return times_small(half, v);
        else return half;
    }
}

// v ** p for 9 <= p < 2**Bits, the same products with p's bits taken
// without a branch: the running product is below the square it is
// multiplied by.
template <int Bits, class M>
inline M bits_pow(M v, u64 p) {
    M r = 1;
    for (int i = 0; i < Bits; ++i) {
        r = pick<M>(((p >> i) & 1) != 0, times_small(v, r), r);
        v = square_small(v);
    }
    return r;
}

// The largest b with b ** p <= limit (p >= 1).
inline u64 root(u64 limit, u64 p) {
    auto at_most = [&](u64 b) {
        if (b <= 1) return true;
        u128 acc = 1;
        for (u64 i = 0; i < p; ++i) {
            acc *= b;
            if (acc > limit) return false;
        }
        return true;
    };
    if (p == 1) return limit;
    u64 lo = 0, hi = p >= 64 ? 1 : (u64(1) << (64 / p + 1));  // 2**(64/p + 1) overshoots
    while (lo < hi) {
        const u64 mid = lo + (hi - lo + 1) / 2;
        if (at_most(mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// ------------------------------------------------------------------ loops

// One column (the second operand, if any, a number the row function holds).
// The buffers are restrict: the result never overlaps an operand (nor the
// row function's own numbers, which the compiler would otherwise reload
// every row instead of vectorizing).
template <class T, class Out, class F>
void each_range(const Job& j, F f, std::size_t begin, std::size_t end, unsigned& bad, unsigned& any) {
    const T* __restrict x = static_cast<const T*>(j.x);
    Out* __restrict out = static_cast<Out*>(j.result);
    if (!j.x_missing) {
        for (std::size_t r = begin; r < end; ++r) {
            Out o;
            bad |= unsigned(!f(x[r], &o));
            out[r] = o;
        }
        if (j.result_missing) std::memset(j.result_missing + begin, 0, end - begin);
        return;
    }
    const u8* __restrict xm = j.x_missing;
    u8* __restrict om = j.result_missing;
    for (std::size_t r = begin; r < end; ++r) {
        Out o;
        const bool ok = f(x[r], &o);
        const u8 m = xm[r];
        out[r] = Out(o & ~mask_of<std::make_unsigned_t<Out>>(m != 0));
        bad |= unsigned(!ok) & unsigned(m == 0);
        any |= m;
        om[r] = m;
    }
}

template <class T, class Out, class F>
Outcome each(const Job& j, F f) {
    unsigned bad = 0, any = 0;
    each_range<T, Out>(j, f, 0, j.n, bad, any);
    return {bad == 0, any != 0};
}

// A 64-bit column in blocks: those whose values are all within 2**50 by
// `near` (in doubles, which the vector unit multiplies four at a time where
// it has no 64-bit integer product), the others by `far`.
constexpr u64 kNear = u64(1) << 50;

template <class T, class Out, class Near, class Far>
Outcome each_split(const Job& j, Near near, Far far) {
    constexpr std::size_t kBlock = 1024;
    const T* __restrict x = static_cast<const T*>(j.x);
    unsigned bad = 0, any = 0;
    for (std::size_t b = 0; b < j.n; b += kBlock) {
        const std::size_t e = b + kBlock < j.n ? b + kBlock : j.n;
        u64 out_of_reach = 0;
        for (std::size_t r = b; r < e; ++r) {
            if constexpr (is_signed_v<T>) out_of_reach |= (u64(x[r]) + kNear) >> 51;
            else out_of_reach |= u64(x[r]) >> 50;
        }
        if (out_of_reach == 0) each_range<T, Out>(j, near, b, e, bad, any);
        else each_range<T, Out>(j, far, b, e, bad, any);
    }
    return {bad == 0, any != 0};
}

// Two columns of type T; the row function also tells a row missing (a zero
// divisor).
template <class T, class Out, class F>
Outcome each2(const Job& j, F f) {
    const T* x = static_cast<const T*>(j.x);
    const T* y = static_cast<const T*>(j.y);
    const u8* xm = j.x_missing;
    const u8* ym = j.y_missing;
    Out* out = static_cast<Out*>(j.result);
    u8* om = j.result_missing;
    unsigned bad = 0, any = 0;
    for (std::size_t r = 0; r < j.n; ++r) {
        Out o;
        bool gap = false;
        const bool ok = f(x[r], y[r], &o, &gap);
        const bool m = gap || (xm && xm[r]) || (ym && ym[r]);
        out[r] = m ? Out(0) : o;
        bad |= unsigned(!ok) & unsigned(!m);
        any |= unsigned(m);
        if (om) om[r] = m;
    }
    return {bad == 0, any != 0};
}

// ---------------------------------------------------------- row functions

// A positive divisor fixed for the column: `fn(q, r, o)` writes a row from
// the floor's quotient and remainder, of the integer divider (M) or, in a
// 64-bit column's blocks within 2**50, of the doubles' (int64).
template <class T, class Out, class M, class F>
Outcome by_divisor(const Job& j, F fn, u64 shift = 0) {
    const FloorDivider<M, T> div(j.k, shift);
    auto whole = [div, fn](T x, Out* o) {
        M q, r;
        div.divmod(x, q, r);
        return fn(q, r, o);
    };
    if constexpr (sizeof(T) == 8) {
        if (j.k < kNear) {
            // x + shift stays within 2**51, where the doubles are exact.
            const FloorDoubles fd(j.k);
            const auto by = std::int64_t(shift);
            return each_split<T, Out>(j, [fd, fn, by](T x, Out* o) {
                std::int64_t q, r;
                fd.divmod(std::int64_t(x) + by, q, r);
                return fn(q, r, o);
            }, whole);
        }
    }
    return each<T, Out>(j, whole);
}

// Python's floor division and modulo from the magnitudes' quotient q and
// remainder r (x = sign * mag, divisor = dneg ? -d : d).
template <class Out, class M>
inline bool floor_div(Kind kind, bool neg, bool dneg, M d, M q, M r, Out* o) {
    const bool differ = neg != dneg, up = differ & (r != 0);
    if (kind == Kind::Quotient) return put<Out>(differ, M(q + M(up)), o);
    return put<Out>(dneg, pick<M>(up, M(d - r), r), o);
}

// x ** p (p = j.k >= 4) by `pow(magnitude)`, checked against the result's range.
template <class T, class Out, class M, class Pow>
Outcome power_by(const Job& j, Pow pow) {
    const u64 p = j.k;
    const M top = M(root(kPosLimit<Out>, p)), bottom = M((p & 1) ? root(kNegLimit<Out>, p) : top);
    const bool odd = (p & 1) != 0;
    return each<T, Out>(j, [pow, top, bottom, odd](T x, Out* o) {
        bool neg;
        const M m = magnitude<M>(x, neg);
        const bool negative = neg & odd;
        return (m <= pick<M>(negative, bottom, top)) & put<Out>(negative, pow(m), o);
    });
}

// Not inlined: the loops of every exponent in one function leave the
// compiler's inlining budget short for the other members' loops.
template <class T, class Out, class M, u64 P>
[[gnu::noinline]] Outcome const_power(const Job& j) {
    return power_by<T, Out, M>(j, [](M m) { return const_pow<P, M>(m); });
}

template <class T, class Out, class M, int Bits>
[[gnu::noinline]] Outcome bits_power(const Job& j) {
    const u64 p = j.k;
    return power_by<T, Out, M>(j, [p](M m) { return bits_pow<Bits, M>(m, p); });
}

template <class T, class Out, class M>
Outcome one_column(const Job& j) {
    switch (j.kind) {
        case Kind::Copy:
            return each<T, Out>(j, [](T x, Out* o) { *o = static_cast<Out>(x); return true; });
        case Kind::Zero: return each<T, Out>(j, [](T, Out* o) { *o = 0; return true; });
        case Kind::One: return each<T, Out>(j, [](T, Out* o) { *o = 1; return true; });
        case Kind::Abs:
            return each<T, Out>(j, [](T x, Out* o) {
                bool neg;
                return put<Out>(false, magnitude<M>(x, neg), o);
            });
        case Kind::Negate:
            return each<T, Out>(j, [](T x, Out* o) {
                bool neg;
                const M m = magnitude<M>(x, neg);
                return put<Out>(!neg, m, o);
            });
        case Kind::Sign:
            return each<T, Out>(j, [](T x, Out* o) {
                bool neg;
                const M m = magnitude<M>(x, neg);
                return put<Out>(neg, M(m != 0), o);
            });
        case Kind::Square: {
            const M top = M(root(kPosLimit<Out>, 2));
            return each<T, Out>(j, [top](T x, Out* o) {
                bool neg;
                const M m = magnitude<M>(x, neg);
                return (m <= top) & put<Out>(false, M(m * m), o);
            });
        }
        case Kind::Cube: {
            const M top = M(root(kPosLimit<Out>, 3)), bottom = M(root(kNegLimit<Out>, 3));
            return each<T, Out>(j, [top, bottom](T x, Out* o) {
                bool neg;
                const M m = magnitude<M>(x, neg);
                return (m <= pick<M>(neg, bottom, top)) & put<Out>(neg, M(m * m * m), o);
            });
        }
        case Kind::Power:
            switch (j.k) {
                case 4: return const_power<T, Out, M, 4>(j);
                case 5: return const_power<T, Out, M, 5>(j);
                case 6: return const_power<T, Out, M, 6>(j);
                case 7: return const_power<T, Out, M, 7>(j);
                case 8: return const_power<T, Out, M, 8>(j);
                default: break;
            }
            switch (std::bit_width(j.k)) {
                case 4: return bits_power<T, Out, M, 4>(j);
                case 5: return bits_power<T, Out, M, 5>(j);
                case 6: return bits_power<T, Out, M, 6>(j);
                default: break;
            }
            {
            const u64 p = j.k;
            const u64 top = root(kPosLimit<Out>, p), bottom = (p & 1) ? root(kNegLimit<Out>, p) : top;
            return each<T, Out>(j, [p, top, bottom](T x, Out* o) {
                bool neg;
                const u64 m = magnitude<u64>(x, neg);
                const bool negative = neg && (p & 1);
                return (m <= pick<u64>(negative, bottom, top)) & put<Out>(negative, upow(m, p), o);
            });
            }
        case Kind::Quotient:
            if (!j.k_negative) {
                // |x // d| <= |x|: always the column's type.
                return by_divisor<T, Out, M>(j, [](auto q, auto, Out* o) {
                    *o = static_cast<Out>(static_cast<std::make_signed_t<decltype(q)>>(q));
                    return true;
                });
            }
            // x // -d is minus x / d rounded up: -((x + d - 1) // d).
            if constexpr (is_signed_v<T>) {
                // |x // -d| <= |x| / 2 + 1, d >= 2: the column's type holds it.
                return by_divisor<T, Out, M>(j, [](auto up, auto, Out* o) {
                    using Q = decltype(up);
                    *o = static_cast<Out>(std::make_signed_t<Q>(Q(Q(0) - up)));
                    return true;
                }, j.k - 1);
            } else {
                // Unsigned (x + d - 1 may pass M): up is q + (r != 0).
                return by_divisor<T, Out, M>(j, [](auto q, auto r, Out* o) {
                    using Q = decltype(q);
                    return put<Out>(true, std::make_unsigned_t<Q>(Q(q + Q(r != 0))), o);
                });
            }
        case Kind::Mod: {
            if (!j.k_negative) {
                return by_divisor<T, Out, M>(j, [](auto, auto r, Out* o) {
                    *o = static_cast<Out>(r);
                    return u64(r) <= kPosLimit<Out>;
                });
            }
            // x % -d is minus (d - 1 - r) of the remainder r of x + d - 1
            // by d; unsigned (x + d - 1 may pass M): r - d of x's r, 0
            // where r is.
            const u64 d = j.k;
            if constexpr (is_signed_v<T>) {
                return by_divisor<T, Out, M>(j, [d](auto, auto r, Out* o) {
                    using R = std::make_unsigned_t<decltype(r)>;
                    return put<Out>(true, R(R(d - 1) - R(r)), o);
                }, d - 1);
            } else {
                return by_divisor<T, Out, M>(j, [d](auto, auto r, Out* o) {
                    using R = std::make_unsigned_t<decltype(r)>;
                    return put<Out>(true, R(R(R(d) - R(r)) & mask_of<R>(r != 0)), o);
                });
            }
        }
        case Kind::Round: {
            // The floor's quotient q and remainder r: q + 1 where r is past
            // half of d, or half of it and q odd (2r + q's last bit > d, in
            // one comparison: the compiler vectorizes no other form tried);
            // then q * d where the column's type holds it.
            using S = std::make_signed_t<M>;
            const FloorDivider<M, T> div(j.k);
            const M d = div.div.d;
            const S low = S(-S(kNegLimit<Out> / j.k)), high = S(kPosLimit<Out> / j.k);
            auto whole = [div, d, low, high](T x, Out* o) {
                M q, r;
                div.divmod(x, q, r);
                q = M(q + M(M(r + r + (q & 1)) > d));
                *o = static_cast<Out>(static_cast<S>(M(q * d)));
                if constexpr (is_signed_v<T>) return (S(q) >= low) & (S(q) <= high);
                else return q <= M(high);
            };
            if constexpr (sizeof(T) == 8) {
                if (j.k < kNear) {
                    // Within 2**50 the result is within 2**51: any 64-bit type
                    // holds it, and doubles too.
                    const FloorDoubles fd(j.k);
                    return each_split<T, Out>(j, [fd](T x, Out* o) {
                        std::int64_t q, r;
                        fd.divmod(std::int64_t(x), q, r);
                        q += std::int64_t(r + r + (q & 1) > fd.di);
                        *o = static_cast<Out>(to_int(to_double(q) * fd.d));
                        return true;
                    }, whole);
                }
            }
            return each<T, Out>(j, whole);
        }
        case Kind::Gcd: {
            const u64 k = j.k;
            return each<T, Out>(j, [k](T x, Out* o) {
                bool neg;
                return put<Out>(false, gcd64(magnitude<u64>(x, neg), k), o);
            });
        }
        case Kind::Lcm: {
            const u64 k = j.k;
            return each<T, Out>(j, [k](T x, Out* o) {
                bool neg;
                const u64 m = magnitude<u64>(x, neg);
                const u64 g = gcd64(m, k);
                u64 l;
                const bool over = __builtin_mul_overflow(m / (g | (g == 0)), k, &l);
                return !over && put<Out>(false, l, o);
            });
        }
    }
    return {false, false};
}

template <class T, class Out>
Outcome two_columns(const Job& j) {
    using M = Mag<T, Out>;
    switch (j.kind) {
        case Kind::Mod:
        case Kind::Quotient: {
            const Kind kind = j.kind;
            return each2<T, Out>(j, [kind](T x, T y, Out* o, bool* gap) {
                bool neg, dneg;
                const M m = magnitude<M>(x, neg);
                M d = magnitude<M>(y, dneg);
                *gap = d == 0;
                d = M(d | M(d == 0));
                const M q = M(m / d), r = M(m - q * d);
                return floor_div<Out>(kind, neg, dneg, d, q, r, o);
            });
        }
        case Kind::Gcd:
            return each2<T, Out>(j, [](T x, T y, Out* o, bool*) {
                bool neg;
                const u64 a = magnitude<u64>(x, neg), b = magnitude<u64>(y, neg);
                return put<Out>(false, gcd64(a, b), o);
            });
        case Kind::Lcm:
            return each2<T, Out>(j, [](T x, T y, Out* o, bool*) {
                bool neg;
                const u64 a = magnitude<u64>(x, neg), b = magnitude<u64>(y, neg);
                const u64 g = gcd64(a, b);
                u64 l;
                const bool over = __builtin_mul_overflow(a / (g | (g == 0)), b, &l);
                return !over && put<Out>(false, l, o);
            });
        default: break;
    }
    return {false, false};
}

template <class T, class Out>
Outcome typed(const Job& j) {
    if (j.y) return two_columns<T, Out>(j);
    using M = Mag<T, Out>;
    if constexpr (sizeof(M) == 4) {
        // A divisor past 32-bit magnitudes' divider (2**31): in 64 bits.
        const bool divides = j.kind == Kind::Mod || j.kind == Kind::Quotient || j.kind == Kind::Round;
        if (divides && j.k > (u64(1) << 31)) return one_column<T, Out, u64>(j);
    }
    return one_column<T, Out, M>(j);
}

// The result is the column's own type or int64.
template <class T>
Outcome with_column_type(const Job& j) {
    const Type own = j.in;
    if (j.out == own) return typed<T, T>(j);
    if (j.out == Type::I64) return typed<T, std::int64_t>(j);
    return {false, false};
}

Outcome run_all(const Job& j) {
    switch (j.in) {
        case Type::I8: return with_column_type<std::int8_t>(j);
        case Type::I16: return with_column_type<std::int16_t>(j);
        case Type::I32: return with_column_type<std::int32_t>(j);
        case Type::I64: return with_column_type<std::int64_t>(j);
        case Type::U8: return with_column_type<std::uint8_t>(j);
        case Type::U16: return with_column_type<std::uint16_t>(j);
        case Type::U32: return with_column_type<std::uint32_t>(j);
        case Type::U64: return with_column_type<std::uint64_t>(j);
    }
    return {false, false};
}

// NOLINTEND(bugprone-suspicious-include)
