// Strict UTF-8 over raw bytes, shared by the writers' text checks and the
// encoding detection.
#pragma once

#include <cstdint>

namespace qvkit {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF are not), or -1.
// With `cut_end_ok`, a sequence the end of the bytes cuts off counts as
// well-formed when the bytes it has could be completed (a window cut out of
// a file).
int64_t invalid_utf8_at(const unsigned char* p, int64_t n, bool cut_end_ok = false);

}  // namespace qvkit
