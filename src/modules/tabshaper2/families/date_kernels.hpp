// Plain loops over datetime64[ns] buffers for the whole-column date forms.
// No Python types: the callers release the GIL around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvkit/values.hpp"

namespace tabshaper2::dates {

using qvkit::kNaT;
using qvkit::kNsPerDay;

// One whole-number argument of a column form: a buffer of int64 or of
// double (NaN is missing, other values are truncated toward zero as int()
// does), or a single value that stands for every row.
struct IntPart {
    const std::int64_t* i64 = nullptr;
    const double* f64 = nullptr;
    const std::uint8_t* missing = nullptr;  // optional mask for i64 buffers
    std::int64_t value = 0;
    bool value_missing = false;
};

// Why a row failed; the binding turns it into the interpreter's message.
enum class Fault {
    None,
    Year,         // year outside 1..9999
    Month,        // month outside 1..12
    Day,          // day outside the month
    Hour,
    Minute,
    Second,
    NotFinite,    // a float part that is infinite
    TooLarge,     // a float part beyond the int64 range
    NotWhole,     // a fractional count where only whole counts are allowed
    OutOfBounds,  // the result does not fit datetime64[ns]
    OutOfBoundsDate,  // a built date (a, b, c) does not fit datetime64[ns]
    SpanTooLarge,     // a day count beyond the nanosecond time-span range
};

struct Outcome {
    Fault fault = Fault::None;
    std::size_t row = 0;
    std::int64_t a = 0, b = 0, c = 0;  // values of the failing row, for messages
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
using qvkit::days_from_civil;
using qvkit::to_ns;
using qvkit::civil_from_days;
unsigned days_in_month(std::int64_t y, unsigned m);

// Midnight of year/month/day per row; a missing part gives NaT.
Outcome build_dates(std::size_t n, const IntPart& year, const IntPart& month, const IntPart& day,
                    std::int64_t* out);

// hour:minute:second on 2000-01-01 per row; a missing part gives NaT.
Outcome build_times(std::size_t n, const IntPart& hour, const IntPart& minute, const IntPart& second,
                    std::int64_t* out);

// Adds calendar months (times `scale`, 12 for years), the day clamped to the
// length of the target month and the time of day kept. NaT or a missing
// count gives NaT. With `whole_only`, a fractional float count is a fault.
Outcome add_months(std::size_t n, const std::int64_t* dates, const IntPart& months, std::int64_t scale,
                   bool whole_only, std::int64_t* out);

// Day counts (NaN missing: NaT) as nanosecond spans made the way
// timedelta(days=x) makes them: whole microseconds, the fraction of a
// microsecond rounded half to even.
Outcome day_spans(std::size_t n, const double* days, std::int64_t* out);

// ISO 8601 week number per row; NaT gives a missing week (mask 1).
void iso_weeks(std::size_t n, const std::int64_t* dates, std::int64_t* week, std::uint8_t* missing);

// The interpreter's datetime.strptime for formats made of %Y %m %d %H %M %S,
// white space and other ASCII characters, on ASCII text: the same matching
// (each directive's alternatives in their order, with backtracking; white
// space of the format matching a run of it; letters in any case), the same
// defaults (1900-01-01 00:00:00) and the same date checks.
enum class Strp {
    Parsed,      // *out holds the date-time strptime gives
    ValueError,  // strptime raises ValueError (no match, text left over, no such date)
    Unknown,     // another format or text: ask strptime itself
};
struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};
Strp strptime_common(std::string_view text, std::string_view format, Civil* out);

}  // namespace tabshaper2::dates
