#include "case_map.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "text_kernels.hpp"
#include "utf8_kernels.hpp"

namespace py = pybind11;

namespace tabshaper2::casemap {

namespace {

// Blocks of 256 code points, made on first use; an entry points at its
// mapping in `pool` (null: not asked yet). Touched only with the GIL.
struct Table {
    std::vector<std::unique_ptr<const Mapped*[]>> blocks = std::vector<std::unique_ptr<const Mapped*[]>>(0x1100);
    std::deque<Mapped> pool;  // references stay valid as it grows
};

Table& table(bool upper) {
    static Table* t[2] = {new Table, new Table};  // kept for the process: no teardown order issues
    return *t[upper ? 1 : 0];
}

Mapped ask(std::uint32_t c, bool upper) {
    PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(c));
    if (!ch) throw py::error_already_set();
    PyObject* r = PyObject_CallMethod(ch, upper ? "upper" : "lower", nullptr);
    Py_DECREF(ch);
    if (!r) throw py::error_already_set();
    Mapped m{};
    Py_ssize_t n = PyUnicode_GET_LENGTH(r);
    if (n > 3) {
        Py_DECREF(r);
        throw std::runtime_error("case mapping longer than three code points");
    }
    std::string bytes;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 u = PyUnicode_READ_CHAR(r, i);
        m.cp[i] = u;
        if (u > m.maxchar) m.maxchar = u;
        utf8::encode(u, bytes);
    }
    Py_DECREF(r);
    m.ncp = static_cast<std::uint8_t>(n);
    m.nbytes = static_cast<std::uint8_t>(bytes.size());
    bytes.copy(m.bytes, bytes.size());
    return m;
}

}  // namespace

const Mapped& of(std::uint32_t c, bool upper) {
    Table& t = table(upper);
    auto& block = t.blocks[c >> 8];
    if (!block) {
        block.reset(new const Mapped*[256]);
        std::fill(block.get(), block.get() + 256, nullptr);
    }
    const Mapped*& e = block[c & 0xFF];
    if (!e) {
        t.pool.push_back(ask(c, upper));
        e = &t.pool.back();
    }
    return *e;
}

namespace {

// of() with the table at hand: a known code point costs two loads.
inline const Mapped& lookup(Table& t, std::uint32_t c, bool upper) {
    const Mapped* const* block = t.blocks[c >> 8].get();
    return block && block[c & 0xFF] ? *block[c & 0xFF] : of(c, upper);
}

}  // namespace

bool map_utf8(const char* p, std::int64_t n, bool upper, utf8::Bytes& out) {
    // A mapping is at most three times as long as its code point in UTF-8.
    const std::size_t mark = out.size();
    char* w = out.room(3 * static_cast<std::size_t>(n));
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    const auto* end = q + n;
    const char lo = upper ? 'a' : 'A';
    const int shift = upper ? -32 : 32;
    Table& t = table(upper);
    while (q < end) {
        if (end - q >= 8) {
            std::uint64_t word;
            std::memcpy(&word, q, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                word = kern::ascii_case_word(word, upper);
                std::memcpy(w, &word, 8);
                w += 8;
                q += 8;
                continue;
            }
        }
        if (*q < 0x80) {
            char c = static_cast<char>(*q++);
            *w++ = (c >= lo && c <= lo + 25) ? static_cast<char>(c + shift) : c;
            continue;
        }
        const unsigned char* at = q;
        std::uint32_t c = utf8::decode_checked(at, end);
        q = at;
        if (c == utf8::invalid || (!upper && c == capital_sigma)) return false;
        const Mapped& m = lookup(t, c, upper);
        std::memcpy(w, m.bytes, m.nbytes);
        w += m.nbytes;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    (void)mark;
    return true;
}

namespace {

inline std::uint32_t ascii_case(std::uint32_t c, bool upper) {
    if (upper) return c >= 'a' && c <= 'z' ? c - 32 : c;
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

template <class T>
void write_mapped(const T* in, Py_ssize_t len, bool upper, PyObject* u) {
    const int kind = PyUnicode_KIND(u);
    void* data = PyUnicode_DATA(u);
    Py_ssize_t at = 0;
    Table& t = table(upper);
    for (Py_ssize_t i = 0; i < len; ++i) {
        const std::uint32_t c = in[i];
        if (c < 0x80) {  // ASCII letters map to ASCII letters, one for one
            PyUnicode_WRITE(kind, data, at++, ascii_case(c, upper));
            continue;
        }
        const Mapped& m = lookup(t, c, upper);
        for (int k = 0; k < m.ncp; ++k) PyUnicode_WRITE(kind, data, at++, m.cp[k]);
    }
}

template <class T>
bool measure(const T* in, Py_ssize_t len, bool upper, Py_ssize_t& total, Py_UCS4& maxchar) {
    Table& t = table(upper);
    for (Py_ssize_t i = 0; i < len; ++i) {
        const std::uint32_t c = in[i];
        if (c < 0x80) {
            ++total;
            const std::uint32_t a = ascii_case(c, upper);
            if (a > maxchar) maxchar = a;
            continue;
        }
        if (!upper && c == capital_sigma) return false;
        const Mapped& m = lookup(t, c, upper);
        total += m.ncp;
        if (m.maxchar > maxchar) maxchar = m.maxchar;
    }
    return true;
}

}  // namespace

PyObject* map_text(PyObject* s, bool upper) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    bool ok = kind == PyUnicode_1BYTE_KIND   ? measure(static_cast<const Py_UCS1*>(data), len, upper, total, maxchar)
              : kind == PyUnicode_2BYTE_KIND ? measure(static_cast<const Py_UCS2*>(data), len, upper, total, maxchar)
                                             : measure(static_cast<const Py_UCS4*>(data), len, upper, total, maxchar);
    if (!ok) return nullptr;
    PyObject* u = PyUnicode_New(total, maxchar);
    if (!u) throw py::error_already_set();
    if (kind == PyUnicode_1BYTE_KIND)
        write_mapped(static_cast<const Py_UCS1*>(data), len, upper, u);
    else if (kind == PyUnicode_2BYTE_KIND)
        write_mapped(static_cast<const Py_UCS2*>(data), len, upper, u);
    else
        write_mapped(static_cast<const Py_UCS4*>(data), len, upper, u);
    return u;
}

}  // namespace tabshaper2::casemap
