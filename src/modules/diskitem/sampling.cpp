// Bottom and random row sampling of one CSV file. Positions and amounts are
// bytes, and every cut falls on a row start in the file's own encoding (a
// line end outside quoted fields), so multi-byte text, UTF-16 files and
// fields holding line breaks give whole rows.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "diskitem.hpp"
#include "scan.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

constexpr long long kHeaderStep = 64 * 1024;
// Least growth of one stretch of a random sample: there may be thousands.
constexpr long long kStretchStep = 512;

struct View {
    const unsigned char* p;
    size_t n;
};

// An unbuffered binary handle: reads take exactly the bytes asked for.
struct ByteFile {
    py::object file;
    long long size = 0;

    explicit ByteFile(py::handle path) {
        file = open_regular(path, PyExc_OSError, 0);
        size = py::cast<long long>(file.attr("seek")(0, 2));
    }
    ~ByteFile() {
        py::error_scope keep;
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;

    py::bytes read_at(long long offset, long long n) {
        file.attr("seek")(offset);
        py::list pieces;
        while (n > 0) {
            py::object got = file.attr("read")(n);
            Py_ssize_t len = got.is_none() ? 0 : py::len(got);
            if (len == 0) break;
            pieces.append(got);
            n -= len;
        }
        return py::bytes(py::bytes("").attr("join")(pieces));
    }

    // Up to n bytes at `offset`, into memory kept for the next block, so
    // that long runs of blocks touch no new pages.
    View read_block(long long offset, size_t n) {
        if (scratch.size() < n) scratch.resize(std::max(n, scratch.size() * 2));
        file.attr("seek")(offset);
        size_t got = 0;
        while (got < n) {
            py::object into = steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(scratch.data() + got),
                                                            static_cast<Py_ssize_t>(n - got), PyBUF_WRITE));
            py::object read = file.attr("readinto")(into);
            into.attr("release")();
            size_t len = read.is_none() ? 0 : py::cast<size_t>(read);
            if (len == 0) break;
            got += len;
        }
        return {scratch.data(), got};
    }

private:
    std::vector<unsigned char> scratch;
};

View view(const py::bytes& b) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) throw py::error_already_set();
    return {reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(n)};
}

py::bytes slice(const py::bytes& b, size_t from, size_t to) {
    View v = view(b);
    return py::bytes(reinterpret_cast<const char*>(v.p) + from, to - from);
}

// The encoding a text-mode open would use, by its codec's name; UTF-16 and
// UTF-32 without a stated byte order take the one of the file's mark, which
// that open consumes (`mark`, its length).
struct Codec {
    py::object name;
    size_t mark = 0;
};

Codec codec_of(py::handle encoding, const py::bytes& head) {
    py::object name = encoding.is_none() ? import_attr("locale", "getpreferredencoding")(false)
                                         : py::reinterpret_borrow<py::object>(encoding);
    std::string codec = py::cast<std::string>(import_attr("codecs", "lookup")(name).attr("name"));
    View v = view(head);
    auto starts = [&](const char* mark, size_t n) { return v.n >= n && std::memcmp(v.p, mark, n) == 0; };
    if (codec == "utf-16") {
        bool be = starts("\xfe\xff", 2);
        return {text(be ? "utf-16-be" : "utf-16-le"), be || starts("\xff\xfe", 2) ? 2u : 0u};
    }
    if (codec == "utf-32") {
        bool be = starts("\0\0\xfe\xff", 4);
        return {text(be ? "utf-32-be" : "utf-32-le"), be || starts("\xff\xfe\0\0", 4) ? 4u : 0u};
    }
    return {name, 0};
}

// How the file writes the characters that delimit rows: "\n" and "\r",
// the quote and the separator pandas reads with, and a leading byte-order
// mark, each without the codec's own signature.
struct CsvForms {
    scan::LineEnd le;
    std::string quote, delim, bom;
    // Quote and separator are one code unit each, so fields can be followed.
    bool quote_aware = false;
    size_t unit() const { return le.unit(); }
};

CsvForms forms_of(py::handle codec) {
    auto encoded = [&](const char* one, const char* two) -> std::string {
        std::string a = py::cast<std::string>(py::str(one).attr("encode")(codec));
        std::string b = py::cast<std::string>(py::str(two).attr("encode")(codec));
        return b.size() > a.size() ? b.substr(a.size()) : std::string();
    };
    CsvForms f;
    try {
        f.le.nl = encoded("\n", "\n\n");
        f.le.cr = encoded("\r", "\r\r");
        f.quote = encoded("\"", "\"\"");
        f.delim = encoded(",", ",,");
        f.bom = encoded("\xef\xbb\xbf", "\xef\xbb\xbf\xef\xbb\xbf");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
    }
    if (f.le.nl.empty()) f.le.nl = "\n";
    if (f.le.cr.size() != f.le.nl.size()) f.le.cr.clear();
    f.quote_aware = f.quote.size() == f.unit() && f.delim.size() == f.unit();
    return f;
}

// Where the tokenizer stands, as pandas' own reads with the default quoting:
// at a row's start, at a field's start, inside an unquoted field (a quote
// there is text), inside a quoted field, or just after a quote inside one.
enum class St : unsigned char { Row, Field, Bare, Quoted, QuoteSeen };  // five, in this order
enum class Unit : unsigned char { End, Quote, Delim, Other };

struct Window {
    const unsigned char* p;
    size_t n;
    const CsvForms& f;
    bool at_eof;

    bool is(size_t i, const std::string& form) const {
        return !form.empty() && i + form.size() <= n && std::memcmp(p + i, form.data(), form.size()) == 0;
    }
    // The unit at i and its length ("\r\n" is one line end).
    Unit at(size_t i, size_t& len) const {
        len = f.unit();
        if (is(i, f.le.nl)) return Unit::End;
        if (is(i, f.le.cr)) {
            if (is(i + len, f.le.nl)) len += f.le.nl.size();
            return Unit::End;
        }
        if (f.quote_aware && is(i, f.quote)) return Unit::Quote;
        if (f.quote_aware && is(i, f.delim)) return Unit::Delim;
        return Unit::Other;
    }
    bool has_quote(size_t from) const {
        for (char c : f.quote)
            if (c != 0) return from < n && std::memchr(p + from, static_cast<unsigned char>(c), n - from);
        return from < n;
    }
};

St advance(St s, Unit u) {
    switch (s) {
        case St::Row:
            if (u == Unit::End) return St::Row;  // a blank line
            [[fallthrough]];
        case St::Field:
            return u == Unit::End ? St::Row : u == Unit::Quote ? St::Quoted : u == Unit::Delim ? St::Field : St::Bare;
        case St::Bare:
            return u == Unit::End ? St::Row : u == Unit::Delim ? St::Field : St::Bare;
        case St::Quoted:
            return u == Unit::Quote ? St::QuoteSeen : St::Quoted;
        case St::QuoteSeen:
            return u == Unit::End ? St::Row : u == Unit::Quote ? St::Quoted : u == Unit::Delim ? St::Field : St::Bare;
    }
    return s;
}

// Follows the window's units from i in state s: `step(unit, before, after,
// next)` for each, until it returns true or the window ends. Gives the index
// reached.
template <class Step>
size_t walk(const Window& w, size_t i, St s, Step&& step) {
    size_t len;
    while (i + w.f.unit() <= w.n) {
        Unit u = w.at(i, len);
        St before = s;
        s = advance(s, u);
        i += len;
        if (step(u, before, s, i)) return i;
    }
    return scan::npos;
}

bool ends_row(Unit u, St after) { return u == Unit::End && after == St::Row; }

// Just past the first row end at or after i, starting in state s; npos when
// the window holds none.
size_t next_row_start(const Window& w, size_t i, St s) {
    return walk(w, i, s, [](Unit u, St, St after, size_t) { return ends_row(u, after); });
}

// How a window's rows were found.
struct Rows {
    size_t start = scan::npos, end = scan::npos;
    // The window alone told where its first row starts (or that none does):
    // a window without quotes may lie inside a quoted field all the same.
    bool certain = true;
};

// The first certain row start of a window that begins at byte `base` of the
// file, past the row it starts in; npos when the window cannot tell. A line
// end may lie inside a quoted field, so the text after the first one is
// followed both ways (at a row's start, inside quotes): where both readings
// agree on a row start, every later one is the file's own. At the end of the
// file the reading that ends inside quotes is the wrong one. A window without
// quotes after its first line end (or without one) cannot tell, but at the
// end of the file.
void find_start(const Window& w, uint64_t base, Rows& r) {
    size_t first = scan::after_first_line_end(w.p, w.n, base, w.f.le, w.at_eof);
    if (first == scan::npos || !w.f.quote_aware || !w.has_quote(first)) {
        r.start = first;
        r.certain = w.at_eof;
        return;
    }
    St a = St::Row, b = St::Quoted;
    size_t b_first = scan::npos;
    size_t synced = walk(w, first, St::Quoted, [&](Unit u, St before, St after, size_t next) {
        a = advance(a, u);
        b = after;
        if (b_first == scan::npos && ends_row(u, after) && before != St::Row) b_first = next;
        return a == b;
    });
    if (synced != scan::npos) {
        r.start = a == St::Row ? synced : next_row_start(w, synced, a);
        if (r.start == scan::npos && w.at_eof) r.start = w.n;
        return;
    }
    r.certain = w.at_eof;
    if (!w.at_eof) return;
    bool a_ok = a != St::Quoted, b_ok = b != St::Quoted;
    if (a_ok && !b_ok) r.start = first;
    if (b_ok && !a_ok) r.start = b_first == scan::npos ? w.n : b_first;
}

// The next quote at or after the unit at i (aligned), or npos: the search
// runs on the form's first non-zero byte.
size_t next_quote(const Window& w, size_t i) {
    const std::string& q = w.f.quote;
    size_t off = 0;
    while (off < q.size() && q[off] == 0) ++off;
    if (off == q.size()) return scan::npos;
    const size_t unit = w.f.unit();
    for (size_t from = i + off; from < w.n;) {
        const void* hit = std::memchr(w.p + from, static_cast<unsigned char>(q[off]), w.n - from);
        if (!hit) return scan::npos;
        size_t at = static_cast<size_t>(static_cast<const unsigned char*>(hit) - w.p) - off;
        if ((at - i) % unit == 0 && w.is(at, q)) return at;
        from = at + off + 1;
    }
    return scan::npos;
}

// The state after the window's units from i (aligned) on, entered in state
// s: what `walk` reaches, by jumps. Inside quotes only a quote counts; outside,
// the unit just before a quote tells whether it opens a field.
// The state after the unit at `at` outside quoted fields.
St outside_after(const Window& w, size_t at) {
    size_t len;
    Unit u = w.at(at, len);
    return u == Unit::End ? St::Row : u == Unit::Delim ? St::Field : St::Bare;
}

St state_after(const Window& w, size_t i, St s) {
    const size_t unit = w.f.unit();
    size_t len;
    while (i + unit <= w.n) {
        size_t q = next_quote(w, i);
        if (s == St::QuoteSeen && q != i) {
            s = advance(s, w.at(i, len));
            i += len;
            continue;
        }
        if (q == scan::npos) break;
        if (s != St::Quoted && q != i) s = outside_after(w, q - unit);
        s = advance(s, Unit::Quote);
        i = q + unit;
    }
    if (s != St::Quoted && i + unit <= w.n) s = outside_after(w, i + ((w.n - i) / unit - 1) * unit);
    return s;
}

// Just past the last row end after r.start (a row start), or npos; the end
// of the file ends the last row.
void find_end(const Window& w, uint64_t base, Rows& r) {
    if (!w.f.quote_aware || !w.has_quote(r.start)) {
        size_t end = scan::after_last_line_end(w.p + r.start, w.n - r.start, base + r.start, w.f.le, w.at_eof);
        r.end = w.at_eof ? w.n : end == scan::npos ? end : r.start + end;
        return;
    }
    walk(w, r.start, St::Row, [&](Unit u, St, St after, size_t next) {
        if (ends_row(u, after)) r.end = next;
        return false;
    });
    if (w.at_eof) r.end = w.n;
}

// The header row of a window that starts the file: its length (npos when the
// window ends first) and its separators. A byte-order mark and blank lines
// before it are skipped, as pandas skips them.
struct Header {
    size_t end = scan::npos;
};

Header header_of(const Window& w) {
    Header h;
    size_t i = w.is(0, w.f.bom) ? w.f.bom.size() : 0;
    h.end = walk(w, i, St::Row, [&](Unit u, St before, St after, size_t) {
        return ends_row(u, after) && before != St::Row;
    });
    if (h.end == scan::npos && w.at_eof) h.end = w.n;
    return h;
}

// The rows of a window at byte `base`: from `start` when it is known (the
// header's end), else from the first certain row start. `entered`: the
// state at the window's first whole unit, when known, which tells its rows
// without quotes.
Rows rows_of(const py::bytes& b, long long base, const CsvForms& f, bool at_eof, size_t start = scan::npos,
             std::optional<St> entered = std::nullopt) {
    View v = view(b);
    py::gil_scoped_release nogil;
    Window w{v.p, v.n, f, at_eof};
    Rows r;
    r.start = start;
    if (entered) r.start = next_row_start(w, scan::first_aligned(static_cast<uint64_t>(base), f.unit()), *entered);
    else if (start == scan::npos) find_start(w, static_cast<uint64_t>(base), r);
    if (r.start == scan::npos) return r;
    find_end(w, static_cast<uint64_t>(base), r);
    return r;
}

// The state after the window's units from `start` (a unit's start), entered
// there in state s.
St state_at_end(const py::bytes& b, const CsvForms& f, size_t start, St s = St::Row) {
    View v = view(b);
    py::gil_scoped_release nogil;
    return state_after(Window{v.p, v.n, f, false}, start, s);
}

// The state at byte `at` of the file (a unit's start), from the bytes
// before it, read backwards a block at a time (each twice the last) until
// they fix the state whatever preceded them, or back to byte `known_at`,
// whose state is `known`. Quoted fields that close make the readings meet
// within a few rows; a file without quotes is read back to `known_at`.
St state_at(ByteFile& file, const CsvForms& f, long long known_at, St known, long long at) {
    constexpr int kStates = 5;
    constexpr long long kLongest = 1 << 20;  // a multiple of every unit
    std::array<St, kStates> fixed;           // the state at `at`, by the state at `from`
    for (int k = 0; k < kStates; ++k) fixed[k] = static_cast<St>(k);
    long long from = at, length = kStretchStep;
    while (from > known_at) {
        long long start = std::max(known_at, from - length);
        View v = file.read_block(start, static_cast<size_t>(from - start));
        bool quoted;
        {
            py::gil_scoped_release nogil;
            Window w{v.p, v.n, f, false};
            // Without a quote, only the last unit tells, outside quotes.
            quoted = w.has_quote(0);
            size_t unit = f.unit();
            std::array<St, kStates> through;
            for (int k = 0; k < kStates; ++k) {
                St s = static_cast<St>(k);
                if (quoted) s = state_after(w, 0, s);
                else if (s != St::Quoted && v.n >= unit) s = outside_after(w, (v.n / unit - 1) * unit);
                through[k] = fixed[static_cast<int>(s)];
            }
            fixed = through;
        }
        from = start;
        if (std::all_of(fixed.begin(), fixed.end(), [&](St s) { return s == fixed[0]; })) return fixed[0];
        // Text without quotes is read back in blocks that grow faster.
        length = std::min((quoted ? 2 : 8) * length, kLongest);
    }
    return fixed[static_cast<int>(known)];
}

// The start of the file, read from `first` bytes on, doubling until it holds
// the header row (the whole file when no row ends).
struct Head {
    py::bytes data{""};
    Header header;
    bool at_eof = false;
    // Without the mark the codec consumes: pandas drops one more itself.
    py::bytes header_row(const Codec& codec) const {
        return header.end == view(data).n && codec.mark == 0 ? data : slice(data, codec.mark, header.end);
    }
};

Head read_head(ByteFile& f, const CsvForms& forms, long long first) {
    long long want = std::max<long long>(first, 1);
    Head h;
    while (true) {
        long long have = static_cast<long long>(view(h.data).n);
        h.data = py::bytes(h.data + f.read_at(have, std::min(want, f.size) - have));
        h.at_eof = want >= f.size;
        View v = view(h.data);
        {
            py::gil_scoped_release nogil;
            Window w{v.p, v.n, forms, h.at_eof};
            h.header = header_of(w);
        }
        if (h.header.end != scan::npos) return h;
        want *= 2;
    }
}

// The first read for the header: about two rows' worth.
long long header_guess(double bytes_per_row) {
    return static_cast<long long>(std::min(static_cast<double>(kHeaderStep), std::max(128.0, 2 * bytes_per_row)));
}

// The estimate asked of the read statistics when the caller gave none. Their
// preview parses with the encoding they guess; when that fails, the same
// estimate comes from their windows alone: the rows are sampled in the
// encoding given, whatever the guess.
py::object settle_estimate(py::handle self, py::handle file_name, py::handle estimate) {
    if (truthy(estimate)) return py::reinterpret_borrow<py::object>(estimate);
    try {
        return self.attr("get_file_read_stats")(file_name).attr("estimated_rows");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        if (Py_TYPE(err.value().ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_Exception)) throw;
        // A file the windows cannot measure either (an empty one) keeps the
        // statistics' own error.
        bool measured = true;
        py::object rows;
        try {
            rows = csv_row_estimate(file_name);
        } catch (py::error_already_set& again) {
            rethrow_unless_exception(again);
            measured = false;
        }
        if (!measured) throw;
        return rows;
    }
}

double true_div(double a, double b) {
    if (b == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    return a / b;
}

// Parses the assembled rows, decoded once, strictly: a byte the encoding
// cannot read is refused as a whole or top read refuses it, not replaced.
// Line ends stay as the file has them: pandas ends rows at each kind, and a
// quoted field keeps its own.
py::object parse_rows(py::handle self, const py::bytes& data, py::handle codec) {
    py::object text_rows = data.attr("decode")(codec);
    py::object buffer = global("StringIO")(text_rows, py::arg("newline") = "");
    // The instance's bad-line keywords are the ones the installed pandas knows.
    py::dict kwargs = with_bad_lines(self, py::dict(py::arg("sep") = ","));
    py::object frame;
    try {
        frame = call_kw(global("pd").attr("read_table"), py::make_tuple(buffer), kwargs);
    } catch (...) {
        buffer.attr("close")();
        throw;
    }
    buffer.attr("close")();
    refuse_labels_in_sample(frame);
    return frame;
}

// False when the text cannot hold `rows` rows (each but the last ends a
// line), so a read sure to fall short is grown without being parsed.
bool may_hold(const py::bytes& b, const scan::LineEnd& le, double rows) {
    View v = view(b);
    size_t ends;
    {
        py::gil_scoped_release nogil;
        ends = scan::line_end_bound(v.p, v.n, le);
    }
    return static_cast<double>(ends) + 1 >= rows;
}

bool rows_compare(py::handle frame, py::handle samples, int op) {
    return truthy(steal(PyObject_RichCompare(py::int_(py::len(frame)).ptr(), samples.ptr(), op)));
}
bool more_rows_than(py::handle frame, py::handle samples) { return rows_compare(frame, samples, Py_GT); }
bool fewer_rows_than(py::handle frame, py::handle samples) { return rows_compare(frame, samples, Py_LT); }

py::object drawn(py::handle frame, py::handle samples) {
    return frame.attr("sample")(py::arg("n") = samples).attr("reset_index")(py::arg("drop") = true);
}

// Rows longer than the estimate leave a read short of the rows wanted: it is
// then grown geometrically (never past the file), so what is read stays
// within twice what the sample needs (or `least`, when less was read).
long long grown(long long now, long long least, long long limit) {
    return std::min(limit, std::max(2 * now, least));
}

// One stretch of a random sample: the bytes [lo, hi) of its share [start, end).
struct Stretch {
    long long start, end, lo, hi;
    py::bytes data;
    // The state at the byte `entered_at` (lo's first whole unit), once read.
    long long entered_at;
    St entered;
};

// Widens a stretch to `length` bytes inside its share, forward first, reading
// only the bytes it did not hold.
void widen(ByteFile& f, Stretch& s, long long length) {
    length = std::max(length, s.hi - s.lo);
    long long hi = std::min(s.end, s.lo + length);
    long long lo = std::max(s.start, hi - length);
    if (lo < s.lo) s.data = py::bytes(f.read_at(lo, s.lo - lo) + s.data);
    if (hi > s.hi) s.data = py::bytes(s.data + f.read_at(s.hi, hi - s.hi));
    s.lo = lo;
    s.hi = hi;
}

py::object random_main(py::handle self, py::handle file_name, py::handle encoding, py::handle samples_obj,
                       py::handle estimate) {
    double estimated = number(estimate, "/");
    double samples = number(samples_obj, "/");
    ByteFile f(file_name);
    Codec codec = codec_of(encoding, f.read_at(0, 4));
    CsvForms forms = forms_of(codec.name);
    double file_size = static_cast<double>(f.size);
    double bytes_per_row = true_div(file_size, estimated);

    long long chunks = static_cast<long long>(std::trunc(true_div(estimated, samples)));
    if (chunks == 0) chunks = 1;
    while (chunks > 1 && bytes_per_row * 10 > file_size / static_cast<double>(chunks)) --chunks;
    // Fewer than 20 rows would come from one stretch: each row then has a
    // stretch of its own, so they come from all over the file.
    bool few = samples < 20;
    if (static_cast<double>(chunks) * 10 > samples) {
        long long by_rows = static_cast<long long>(std::trunc(samples / 10));
        chunks = few ? std::max<long long>(1, std::min(chunks, static_cast<long long>(samples))) : by_rows;
        if (chunks == 0) chunks = 1;
    }
    double per_chunk = samples / static_cast<double>(chunks);
    double rows_needed = samples < 50000    ? std::ceil(per_chunk * 1.3)
                         : samples < 100000 ? std::ceil(per_chunk * 1.2)
                                            : std::trunc(per_chunk * 1.05);
    // A stretch loses the row it starts in: small ones read one more.
    if (few) rows_needed += 1;
    long long to_read = static_cast<long long>(std::trunc(rows_needed * bytes_per_row));
    long long bytes_per_chunk = static_cast<long long>(std::trunc(file_size / static_cast<double>(chunks)));
    to_read = std::min(to_read, bytes_per_chunk);

    Head head = read_head(f, forms, header_guess(bytes_per_row));
    py::bytes header = head.header_row(codec);
    const long long header_len = static_cast<long long>(head.header.end);
    const size_t unit = forms.unit();

    // Each stretch lies at a random place of its share of the file, so every
    // row may be drawn. The numbers come from numpy's global source, as the
    // draw of the rows does.
    py::list places = import_attr("numpy.random", "random_sample")(chunks).attr("tolist")();
    std::vector<Stretch> stretches;
    stretches.reserve(static_cast<size_t>(chunks));
    for (long long i = 0; i < chunks; ++i) {
        long long start = i * bytes_per_chunk, end = i + 1 < chunks ? start + bytes_per_chunk : f.size;
        double slack = static_cast<double>(end - start - to_read) + 1;
        double place = py::cast<double>(places[static_cast<size_t>(i)]);
        long long at = std::min(start + static_cast<long long>(std::floor(place * slack)), end - to_read);
        stretches.push_back({start, end, at, at, py::bytes(""), -1, St::Row});
        widen(f, stretches.back(), to_read);
    }

    // A grown read aims at the rows the stretches were meant to hold, so the
    // sample is still drawn from more rows than it keeps.
    double grown_target = std::max(samples, rows_needed * static_cast<double>(chunks));
    bool first_read = true;
    while (true) {
        // Stretches that fill their shares are the whole file: its rows are
        // everything after the header.
        bool whole_file = to_read >= bytes_per_chunk;
        py::list pieces;
        pieces.append(header);
        // Rows start at the header's end. A stretch that cannot tell where
        // its rows start (one without quotes may lie inside a quoted field)
        // is followed from the last byte whose state is known.
        long long known_at = header_len;
        St known = St::Row;
        for (Stretch& s : stretches) {
            if (whole_file) {
                widen(f, s, s.end - s.start);
                if (s.hi > header_len)
                    pieces.append(s.lo >= header_len ? s.data : slice(s.data, header_len - s.lo, view(s.data).n));
                continue;
            }
            if (s.hi <= header_len) continue;
            bool at_eof = s.hi >= f.size;
            Rows r = rows_of(s.data, s.lo, forms, at_eof,
                             s.lo < header_len ? static_cast<size_t>(header_len - s.lo) : scan::npos);
            size_t first = scan::first_aligned(static_cast<uint64_t>(s.lo), unit);
            bool followed = !r.certain;
            if (followed) {
                // Without quotes to follow, only pandas reading the file tells.
                if (!forms.quote_aware) return py::object();
                long long at = s.lo + static_cast<long long>(first);
                if (s.entered_at != at) {
                    s.entered = state_at(f, forms, known_at, known, at);
                    s.entered_at = at;
                }
                r = rows_of(s.data, s.lo, forms, at_eof, scan::npos, s.entered);
            }
            size_t n = view(s.data).n;
            if (r.start != scan::npos || followed) {
                known = r.start != scan::npos ? state_at_end(s.data, forms, r.start)
                                              : state_at_end(s.data, forms, first, s.entered);
                known_at = s.lo + static_cast<long long>(n >= first ? first + (n - first) / unit * unit : first);
            }
            if (r.start == scan::npos || r.end == scan::npos || r.end <= r.start) continue;
            pieces.append(r.start == 0 && r.end == n ? s.data : slice(s.data, r.start, r.end));
        }
        py::bytes joined = py::bytes("").attr("join")(pieces);
        // Without the whole header line the first row read would name the
        // columns; the header takes one of the line ends.
        if (whole_file || may_hold(joined, forms.le, (first_read ? samples : grown_target) + 1)) {
            py::object frame = parse_rows(self, joined, codec.name);
            bool enough = first_read ? !fewer_rows_than(frame, samples_obj)
                                     : static_cast<double>(py::len(frame)) >= grown_target;
            if (whole_file || enough) return more_rows_than(frame, samples_obj) ? drawn(frame, samples_obj) : frame;
        }
        first_read = false;
        to_read = grown(to_read, kStretchStep, bytes_per_chunk);
        for (Stretch& s : stretches) widen(f, s, to_read);
    }
}

// Every n-th row of the whole file, read by pandas itself.
py::object every_nth(py::handle self, py::handle file_name, py::handle encoding, py::handle samples,
                     py::handle estimate) {
    double wanted = number(samples, "/");
    auto step = [&](double rows) {
        long long n = static_cast<long long>(std::trunc(true_div(rows, wanted)));
        return n == 0 ? 1 : n;
    };
    long long nth = step(number(estimate, "/"));
    while (true) {
        auto last_row = std::make_shared<long long>(0);
        py::cpp_function skip([nth, last_row](py::handle index) {
            long long i = PyLong_AsLongLong(steal(PyNumber_Index(index.ptr())).ptr());
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            *last_row = std::max(*last_row, i);
            return i % nth != 0;
        });
        ClosingFile f{open_regular(file_name)};
        py::object frame =
            read_csv_either(self, f.file, py::dict(py::arg("skiprows") = skip, py::arg("encoding") = encoding));
        // An estimate far above the rows the file holds leaves too few of
        // them, or none: read again with the step the rows seen give.
        long long fits = step(static_cast<double>(*last_row));
        if (static_cast<double>(py::len(frame)) >= wanted || fits >= nth) return frame;
        nth = fits;
    }
}

}  // namespace

py::object load_bottom(const Args& a) {
    py::handle self = a[0], file_name = a[1], samples = a[3];
    ByteFile f(file_name);
    py::object estimate = settle_estimate(self, file_name, a[4]);
    Codec codec = codec_of(a[2], f.read_at(0, 4));
    CsvForms forms = forms_of(codec.name);
    double bytes_per_row = true_div(static_cast<double>(f.size), number(estimate, "/"));
    Head head = read_head(f, forms, header_guess(bytes_per_row));
    py::bytes header = head.header_row(codec);
    const long long header_len = static_cast<long long>(head.header.end);
    // Bounded by the file before it becomes an integer: a block past what a
    // long long holds is the whole file all the same.
    double wanted = number(samples, "*");
    double block = std::nearbyint(1.05 * wanted * bytes_per_row);
    long long delta = block >= static_cast<double>(f.size) ? f.size : block > 0 ? static_cast<long long>(block) : 0;
    long long from = f.size - delta;
    py::bytes block_data = f.read_at(from, delta);
    py::object frame;
    while (true) {
        // From the header on, the rows are the file's own; a block starting
        // later keeps the rows after its first certain row start.
        bool whole = from <= header_len;
        size_t cut = rows_of(block_data, from, forms, true, whole ? static_cast<size_t>(header_len - from) : scan::npos)
                         .start;
        if (cut != scan::npos) {
            py::bytes rows = slice(block_data, cut, view(block_data).n);
            if (whole || may_hold(rows, forms.le, wanted)) {
                try {
                    frame = parse_rows(self, py::bytes(header + rows), codec.name);
                } catch (py::error_already_set& err) {
                    // A longer row first: where the sample began, for the
                    // refusal to name the row it met.
                    if (py::hasattr(err.value(), "header_fields")) {
                        err.value().attr("row_offset") = py::int_(from + static_cast<long long>(cut));
                        err.value().attr("row_codec") = codec.name;
                    }
                    throw;
                }
                if (whole || !fewer_rows_than(frame, samples)) break;
            }
        }
        long long start = f.size - grown(f.size - from, kHeaderStep, f.size);
        block_data = py::bytes(f.read_at(start, from - start) + block_data);
        from = start;
    }
    if (more_rows_than(frame, samples))
        return frame.attr("tail")(samples).attr("reset_index")(py::arg("drop") = true);
    return frame;
}

py::object load_random(const Args& a) {
    py::handle self = a[0], file_name = a[1], encoding = a[2], samples = a[3];
    py::object estimate = py::reinterpret_borrow<py::object>(a[4]);
    try {
        estimate = settle_estimate(self, file_name, estimate);
        py::object frame = random_main(self, file_name, encoding, samples, estimate);
        if (frame) return frame;
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        if (truthy(core_def("DEBUG"))) throw;
    }
    // Every n-th row of an estimate too low may still be more than asked.
    py::object frame = every_nth(self, file_name, encoding, samples, estimate);
    return more_rows_than(frame, samples) ? drawn(frame, samples) : frame;
}

}  // namespace diskitem
