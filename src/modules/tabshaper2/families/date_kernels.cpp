// Calendar arithmetic over datetime64[ns] buffers (proleptic Gregorian, as
// the interpreter's datetime and numpy count).
#include "date_kernels.hpp"

#include <iterator>

#include <cmath>

namespace tabshaper2::dates {

namespace {

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. Instants
// before 1970 need this: one nanosecond before the epoch belongs to day -1, not day 0, which keeps
// the time of day left over non-negative. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads row i of a part. Returns false for a missing value.
bool read_part(const IntPart& p, std::size_t i, bool whole_only, std::int64_t& v, Fault& fault) {
    // Set before any return, because add_months passes an uninitialised Fault and tests it after
    // the call. A false result with Fault::None means missing, and v is then left untouched.
    fault = Fault::None;
    if (p.i64) {
        if (p.missing && p.missing[i]) return false;
        v = p.i64[i];
        return true;
    }
    if (p.f64) {
        double x = p.f64[i];
        if (std::isnan(x)) return false;
        if (std::isinf(x)) {
            fault = Fault::NotFinite;
            return false;
        }
        double t = std::trunc(x);
        if (whole_only && t != x) {
            fault = Fault::NotWhole;
            return false;
        }
        // The limit is 2^63 as a double. Its positive value is one past the largest int64, hence
        // >=, while -2^63 itself still fits, hence <. The test must come before the cast, which is
        // undefined for a value out of range.
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) {
            fault = Fault::TooLarge;
            return false;
        }
        v = static_cast<std::int64_t>(t);
        return true;
    }
    if (p.value_missing) return false;
    v = p.value;
    return true;
}

}  // namespace

// m must be in 1..12, since it indexes the table unchecked. build_dates tests the month first, and
// strptime_common gets it from patterns that match nothing else.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// Row i of three integer parts: false when one is missing or (with `fault` set) unreadable.
static bool read_three(const IntPart* const parts[3], std::size_t i, std::int64_t v[3], Fault& fault) {
    bool complete = true;
    for (int k = 0; k < 3; ++k) {
        Fault f = Fault::None;
        if (!read_part(*parts[k], i, false, v[k], f)) {
            if (f != Fault::None) {
                // A fault ends the read at once, but a missing part only clears `complete` and the
                // loop goes on. So a row with a missing year and an infinite month is reported as
                // a fault and does not become NaT.
                fault = f;
                return false;
            }
            complete = false;
        }
    }
    return complete;
}

// Stops at the first row that fails and returns it with its values, so on a fault `out` is filled
// only up to that row and must not be used.
Outcome build_dates(std::size_t n, const IntPart& year, const IntPart& month, const IntPart& day,
                    std::int64_t* out) {
    const IntPart* parts[3] = {&year, &month, &day};
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v[3];
        Fault f = Fault::None;
        if (!read_three(parts, i, v, f)) {
            if (f != Fault::None) return {f, i, 0, 0, 0};
            out[i] = kNaT;
            continue;
        }
        if (v[0] < 1 || v[0] > 9999) return {Fault::Year, i, v[0], v[1], v[2]};
        if (v[1] < 1 || v[1] > 12) return {Fault::Month, i, v[0], v[1], v[2]};
        // Must follow the month test, because days_in_month relies on a month in 1..12. For
        // 2023-02-29 the limit is 28, so the row fails with Fault::Day.
        if (v[2] < 1 || v[2] > days_in_month(v[0], static_cast<unsigned>(v[1])))
            return {Fault::Day, i, v[0], v[1], v[2]};
        std::int64_t days = days_from_civil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]));
        // A valid calendar date can still fail here: int64 nanoseconds around 1970 reach only from
        // about 1677 to 2262, far less than the years 1..9999 accepted above.
        if (!to_ns(days, 0, out[i])) return {Fault::OutOfBoundsDate, i, v[0], v[1], v[2]};
    }
    return {};
}

Outcome build_times(std::size_t n, const IntPart& hour, const IntPart& minute, const IntPart& second,
                    std::int64_t* out) {
    const std::int64_t base = days_from_civil(2000, 1, 1) * kNsPerDay;
    const IntPart* parts[3] = {&hour, &minute, &second};
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v[3];
        Fault f = Fault::None;
        if (!read_three(parts, i, v, f)) {
            if (f != Fault::None) return {f, i, 0, 0, 0};
            out[i] = kNaT;
            continue;
        }
        if (v[0] < 0 || v[0] > 23) return {Fault::Hour, i, v[0], v[1], v[2]};
        if (v[1] < 0 || v[1] > 59) return {Fault::Minute, i, v[0], v[1], v[2]};
        if (v[2] < 0 || v[2] > 59) return {Fault::Second, i, v[0], v[1], v[2]};
        out[i] = base + ((v[0] * 60 + v[1]) * 60 + v[2]) * 1000000000LL;
    }
    return {};
}

Outcome add_months(std::size_t n, const std::int64_t* dates, const IntPart& months, std::int64_t scale,
                   bool whole_only, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t count;
        Fault f;
        bool have = read_part(months, i, whole_only, count, f);
        // Tested before the NaT check, so an unreadable count fails the call even in a row whose
        // date is missing. `count` is set only when `have` is true.
        if (f != Fault::None) return {f, i, 0, 0, 0};
        if (!have || dates[i] == kNaT) {
            out[i] = kNaT;
            continue;
        }
        // Anything past ~600 years leaves datetime64[ns] whatever the start.
        if (count > 100000000 || count < -100000000) return {Fault::OutOfBounds, i, dates[i], count, 0};
        const std::int64_t days = floor_div(dates[i], kNsPerDay);
        // Never negative, as `days` was rounded down. It is carried unchanged to the new date.
        const std::int64_t tod = dates[i] - days * kNsPerDay;
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        // Months are counted from year 0 with January as 0, so a year change falls out of the
        // division. 2024-01-31 plus 1 month gives 24289, which is year 2024, remainder 1, so
        // February, and the day is cut to 29. Minus 1 month gives 24287, which is December 2023.
        // The limit on count keeps the product far inside int64.
        const std::int64_t total = y * 12 + (m - 1) + count * scale;
        const std::int64_t ny = floor_div(total, 12);
        const unsigned nm = static_cast<unsigned>(total - ny * 12) + 1;
        if (ny < 1 || ny > 9999) return {Fault::OutOfBounds, i, dates[i], count, 0};
        const unsigned last = days_in_month(ny, nm);
        if (d > last) d = last;
        if (!to_ns(days_from_civil(ny, nm, d), tod, out[i])) return {Fault::OutOfBounds, i, dates[i], count, 0};
    }
    return {};
}

Outcome day_spans(std::size_t n, const double* days, std::int64_t* out) {
    constexpr double kUsPerDay = 86400.0 * 1e6;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = days[i];
        if (std::isnan(x)) {
            out[i] = kNaT;
            continue;
        }
        if (std::isinf(x)) return {Fault::NotFinite, i, 0, 0, 0};
        // Far past the span range of datetime64[ns]; keeps the products below exact in int64.
        if (std::fabs(x) >= 1e6) return {Fault::SpanTooLarge, i, 0, 0, 0};
        double whole_days;
        // modf cuts toward zero and both pieces keep the sign of x, so they add up without a
        // borrow. -1.25 days becomes -1 and -0.25, or -86400000000 and -21600000000 microseconds.
        const double frac = std::modf(x, &whole_days);
        double whole_us;
        const double left = std::modf(kUsPerDay * frac, &whole_us);
        std::int64_t us = static_cast<std::int64_t>(whole_days) * 86400000000LL + static_cast<std::int64_t>(whole_us);
        if (left != 0.0) {
            double r = std::round(left);
            if (std::fabs(r - left) == 0.5) {
                // Exactly halfway: to the even total.
                const double odd = static_cast<double>(us & 1);
                // Picks the neighbour that makes the total even, where std::round would go away
                // from zero. With us = 1 and left = 0.5, odd is 1 and r becomes 1, giving 2. With
                // us = 2, r becomes 0 and the total stays 2.
                r = 2.0 * std::round((left + odd) * 0.5) - odd;
            }
            us += static_cast<std::int64_t>(r);
        }
        // The product needs 128 bits: a span of 200000 days passes the test above but is 1.728e19
        // nanoseconds, beyond int64, and has to reach to_ns unwrapped to be refused.
        if (!to_ns(0, static_cast<__int128>(us) * 1000, out[i])) return {Fault::SpanTooLarge, i, 0, 0, 0};
    }
    return {};
}

void iso_weeks(std::size_t n, const std::int64_t* dates, std::int64_t* week, std::uint8_t* missing) {
    for (std::size_t i = 0; i < n; ++i) {
        if (dates[i] == kNaT) {
            week[i] = 0;
            missing[i] = 1;
            continue;
        }
        const std::int64_t days = floor_div(dates[i], kNsPerDay);
        // 1970-01-01 was a Thursday: Monday-based weekday 3.
        std::int64_t wd = (days + 3) % 7;
        // The % operator keeps the sign of the dividend. 1969-12-28 is day -4, which gives -1 and
        // then 6, a Sunday.
        if (wd < 0) wd += 7;
        const std::int64_t thursday = days - wd + 3;  // decides the ISO year
        std::int64_t y;
        unsigned m, d;
        civil_from_days(thursday, y, m, d);
        // Counts whole weeks from 1 January of the Thursday's year. 2021-01-01 is a Friday, its
        // week's Thursday is 2020-12-31, 365 days after 2020-01-01, and 365 / 7 + 1 gives week 53.
        week[i] = (thursday - days_from_civil(y, 1, 1)) / 7 + 1;
        missing[i] = 0;
    }
}

namespace {
// White space as the regular expression \s sees it in ASCII text.
bool re_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One alternative of a directive: up to four positions, each a digit range
// or (lo == ' ') a blank.
struct Alt {
    int len;
    char lo[4], hi[4];
};
// strptime's patterns, alternatives in the order the expression tries them.
const Alt kYear[] = {{4, {'0', '0', '0', '0'}, {'9', '9', '9', '9'}}};
// Two-digit forms come before the single digit, and Matcher::match falls back when the rest fails.
// Under %m%d, "111" reads as month 11, day 1, while "11" leaves no day after month 11 and is read
// again as month 1, day 1.
const Alt kMonth[] = {{2, {'1', '0'}, {'1', '2'}}, {2, {'0', '1'}, {'0', '9'}}, {1, {'1'}, {'9'}}};
const Alt kDay[] = {{2, {'3', '0'}, {'3', '1'}}, {2, {'1', '0'}, {'2', '9'}}, {2, {'0', '1'}, {'0', '9'}},
                    {1, {'1'}, {'9'}}, {2, {' ', '1'}, {' ', '9'}}};
const Alt kHour[] = {{2, {'2', '0'}, {'2', '3'}}, {2, {'0', '0'}, {'1', '9'}}, {1, {'0'}, {'9'}}};
const Alt kMinute[] = {{2, {'0', '0'}, {'5', '9'}}, {1, {'0'}, {'9'}}};
// 60 and 61 have to match here although strptime_common refuses them later. Without them, %S%M
// would read "605" as second 6, minute 05 and accept it.
const Alt kSecond[] = {{2, {'6', '0'}, {'6', '1'}}, {2, {'0', '0'}, {'5', '9'}}, {1, {'0'}, {'9'}}};

// The order is tied to the list of defaults that strptime_common puts in Matcher::value. kFields
// is the number of fields and sizes the arrays.
enum Field { kY, kMo, kD, kH, kMi, kS, kFields };
// `field` counts only for a Directive and `ch` only for a Literal. The other kinds carry fillers
// there.
struct Tok {
    enum Kind { Directive, Literal, Space } kind;
    Field field;
    char ch;
};
constexpr std::size_t kMaxToks = 48;

struct Matcher {
    std::string_view text;
    const Tok* toks;
    std::size_t ntoks;
    int value[kFields];
    std::size_t end = 0;

    // Returns the number read at pos, or -1 when the alternative does not fit or would run past
    // the end of the text. A blank position adds no digit, so " 5" reads as 5.
    static int fits(std::string_view t, std::size_t pos, const Alt& alt) {
        if (pos + alt.len > t.size()) return -1;
        int v = 0;
        for (int i = 0; i < alt.len; ++i) {
            char c = t[pos + i];
            if (alt.lo[i] == ' ') {
                if (c != ' ') return -1;
                continue;
            }
            if (c < alt.lo[i] || c > alt.hi[i]) return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    }

    // The first way the tokens from i on match at pos, as the expression
    // engine finds it; depth is bounded by the token count.
    bool match(std::size_t i, std::size_t pos) {
        if (i == ntoks) {
            end = pos;
            return true;
        }
        const Tok& tk = toks[i];
        if (tk.kind == Tok::Literal) {
            return pos < text.size() && lower(text[pos]) == lower(tk.ch) && match(i + 1, pos + 1);
        }
        if (tk.kind == Tok::Space) {
            std::size_t run = 0;
            while (pos + run < text.size() && re_space(text[pos + run])) ++run;
            // Stops at 1, so white space in the format needs at least one such character in the
            // text.
            for (std::size_t k = run; k >= 1; --k)  // greedy, then giving back
                if (match(i + 1, pos + k)) return true;
            return false;
        }
        const Alt* alts = nullptr;
        std::size_t nalts = 0;
        switch (tk.field) {
            case kY: alts = kYear, nalts = std::size(kYear); break;
            case kMo: alts = kMonth, nalts = std::size(kMonth); break;
            case kD: alts = kDay, nalts = std::size(kDay); break;
            case kH: alts = kHour, nalts = std::size(kHour); break;
            case kMi: alts = kMinute, nalts = std::size(kMinute); break;
            default: alts = kSecond, nalts = std::size(kSecond); break;
        }
        for (std::size_t k = 0; k < nalts; ++k) {
            int v = fits(text, pos, alts[k]);
            if (v < 0) continue;
            // The value is stored only once all the later tokens have matched, so abandoned
            // attempts leave no trace and fields without a directive keep their defaults.
            if (match(i + 1, pos + alts[k].len)) {
                value[tk.field] = v;
                return true;
            }
        }
        return false;
    }
};
}  // namespace

Strp strptime_common(std::string_view text, std::string_view format, Civil* out) {
    Tok toks[kMaxToks];
    std::size_t n = 0;
    bool seen[kFields] = {};
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Guards the fixed array before each token is added. Exactly 48 tokens are accepted, and a
        // longer format is left to strptime itself.
        if (n == kMaxToks) return Strp::Unknown;
        char c = format[i];
        if (static_cast<unsigned char>(c) >= 0x80) return Strp::Unknown;
        if (re_space(c)) {
            while (i + 1 < format.size() && re_space(format[i + 1])) ++i;
            // A whole run becomes one token. Two tokens in a row would each demand a character,
            // and a double space in the format would no longer match a single one in the text.
            toks[n++] = {Tok::Space, kY, ' '};
        } else if (c == '%') {
            if (i + 1 == format.size()) return Strp::Unknown;
            Field f;
            switch (format[++i]) {
                case 'Y': f = kY; break;
                case 'm': f = kMo; break;
                case 'd': f = kD; break;
                case 'H': f = kH; break;
                case 'M': f = kMi; break;
                case 'S': f = kS; break;
                default: return Strp::Unknown;
            }
            if (seen[f]) return Strp::Unknown;  // the expression refuses a repeated group
            seen[f] = true;
            toks[n++] = {Tok::Directive, f, 0};
        } else {
            toks[n++] = {Tok::Literal, kY, c};
        }
    }
    if (text.size() > 256) return Strp::Unknown;
    // Answers Unknown and not ValueError, because the interpreter's patterns also accept digits
    // and white space outside ASCII.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return Strp::Unknown;
    Matcher m{text, toks, n, {1900, 1, 1, 0, 0, 0}};
    // match may succeed with text left over, and no other reading is then tried: "311" under %d
    // gives day 31 and ends at position 2, which is an error.
    if (!m.match(0, 0) || m.end != text.size()) return Strp::ValueError;
    const std::int64_t year = m.value[kY];
    const unsigned month = static_cast<unsigned>(m.value[kMo]), day = static_cast<unsigned>(m.value[kD]);
    // datetime refuses year 0, a day the month lacks and seconds 60 and 61.
    if (year < 1 || day > days_in_month(year, month) || m.value[kS] > 59) return Strp::ValueError;
    *out = {year, month, day, static_cast<unsigned>(m.value[kH]), static_cast<unsigned>(m.value[kMi]),
            static_cast<unsigned>(m.value[kS])};
    return Strp::Parsed;
}

}  // namespace tabshaper2::dates
