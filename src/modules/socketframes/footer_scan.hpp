// Finding the footer at the end of a message: plain scans over the message's
// own storage, so a large body is neither copied nor read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace socketframes {

// The marker tag "<)(>" as code units.
inline constexpr char32_t kTag[4] = {U'<', U')', U'(', U'>'};
inline constexpr size_t kTagLen = 4;

enum class ScanResult { NoFooter, Found, NoOpeningTag };

struct Scan {
    ScanResult result;
    size_t footer_start;  // position of the opening tag when Found
};

// Looks at the closing tag, then at most `max_windows` windows backwards from
// it for the opening tag (the nearest one wins).
template <typename Unit>
Scan scan_footer(const Unit* data, size_t len, size_t max_windows) {
    auto tag_at = [data](size_t pos) {
        for (size_t i = 0; i < kTagLen; ++i)
            if (static_cast<char32_t>(data[pos + i]) != kTag[i]) return false;
        return true;
    };
    if (len < kTagLen || !tag_at(len - kTagLen)) return {ScanResult::NoFooter, 0};
    if (len < 2 * kTagLen) return {ScanResult::NoOpeningTag, 0};
    size_t start = len - 2 * kTagLen;
    for (size_t tried = 0; tried < max_windows; ++tried) {
        if (tag_at(start)) return {ScanResult::Found, start};
        if (start == 0) break;
        --start;
    }
    return {ScanResult::NoOpeningTag, 0};
}

}  // namespace socketframes
