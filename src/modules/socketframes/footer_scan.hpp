// Finding the footer at the end of a message: plain scans over the message's
// own storage, so a large body is neither copied nor read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
    const size_t first = len - 2 * kTagLen;
    if (max_windows == 0) return {ScanResult::NoOpeningTag, 0};
    // Windows [lowest, first] are the candidates, nearest to the closing tag first.
    const size_t lowest = first >= max_windows - 1 ? first - (max_windows - 1) : 0;
    if constexpr (sizeof(Unit) == 1) {
        // Byte units: jump between '<' with memrchr instead of testing every window.
        size_t end = first + 1;
        while (end > lowest) {
            const void* hit = memrchr(data + lowest, '<', end - lowest);
            if (!hit) break;
            size_t pos = static_cast<size_t>(static_cast<const Unit*>(hit) - data);
            if (tag_at(pos)) return {ScanResult::Found, pos};
            end = pos;
        }
        return {ScanResult::NoOpeningTag, 0};
    } else {
        for (size_t start = first + 1; start-- > lowest;)
            if (tag_at(start)) return {ScanResult::Found, start};
        return {ScanResult::NoOpeningTag, 0};
    }
}

}  // namespace socketframes
