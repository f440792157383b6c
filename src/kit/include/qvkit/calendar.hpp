// Proleptic Gregorian calendar arithmetic, counted as the interpreter's
// datetime and numpy count it.
#pragma once

#include <cstdint>

namespace qvkit {

// pandas' missing date-time in a datetime64[ns] buffer.
inline constexpr std::int64_t kNaT = INT64_MIN;
inline constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date of a day count since 1970-01-01.
inline void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// ns since the epoch of a day count and a time of day in ns, or false when
// it does not fit datetime64[ns] (NaT's value included).
inline bool to_ns(__int128 days, __int128 tod, std::int64_t& out) {
    __int128 ns = days * kNsPerDay + tod;
    if (ns <= static_cast<__int128>(INT64_MIN) || ns > static_cast<__int128>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(ns);
    return true;
}

}  // namespace qvkit
