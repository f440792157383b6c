// Bottom and random row sampling of one CSV file. Positions and amounts are
// bytes, and every cut falls on a line end in the file's own encoding, so
// multi-byte text and UTF-16 files give whole rows.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "diskitem.hpp"
#include "scan.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

constexpr long long kHeaderStep = 64 * 1024;
// Least growth of one stretch of a random sample: there may be thousands.
constexpr long long kStretchStep = 512;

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
};

struct View {
    const unsigned char* p;
    size_t n;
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
// UTF-32 without a stated byte order take the one of the file's mark.
py::object codec_name(py::handle encoding, const py::bytes& head) {
    py::object name = encoding.is_none() ? import_attr("locale", "getpreferredencoding")(false)
                                         : py::reinterpret_borrow<py::object>(encoding);
    std::string codec = py::cast<std::string>(import_attr("codecs", "lookup")(name).attr("name"));
    View v = view(head);
    if (codec == "utf-16") return text(v.n >= 2 && v.p[0] == 0xFE && v.p[1] == 0xFF ? "utf-16-be" : "utf-16-le");
    if (codec == "utf-32")
        return text(v.n >= 4 && v.p[0] == 0 && v.p[1] == 0 && v.p[2] == 0xFE && v.p[3] == 0xFF ? "utf-32-be"
                                                                                              : "utf-32-le");
    return name;
}

// "\n" and "\r" as the codec writes them, without any byte-order mark.
scan::LineEnd line_end_of(py::handle codec) {
    auto encoded = [&](const char* one, const char* two) -> std::string {
        std::string a = py::cast<std::string>(py::str(one).attr("encode")(codec));
        std::string b = py::cast<std::string>(py::str(two).attr("encode")(codec));
        return b.size() > a.size() ? b.substr(a.size()) : std::string();
    };
    scan::LineEnd le;
    try {
        le.nl = encoded("\n", "\n\n");
        le.cr = encoded("\r", "\r\r");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
    }
    if (le.nl.empty()) le.nl = "\n";
    if (le.cr.size() != le.nl.size()) le.cr.clear();
    return le;
}

size_t first_end(const py::bytes& b, long long base, const scan::LineEnd& le, bool at_eof) {
    View v = view(b);
    py::gil_scoped_release nogil;
    return scan::after_first_line_end(v.p, v.n, static_cast<uint64_t>(base), le, at_eof);
}
size_t last_end(const py::bytes& b, long long base, const scan::LineEnd& le, bool at_eof) {
    View v = view(b);
    py::gil_scoped_release nogil;
    return scan::after_last_line_end(v.p, v.n, static_cast<uint64_t>(base), le, at_eof);
}

// The first line of the file with its line end (the whole file when it has none).
py::bytes header_line(ByteFile& f, const scan::LineEnd& le) {
    long long want = kHeaderStep;
    while (true) {
        py::bytes head = f.read_at(0, std::min(want, f.size));
        bool at_eof = want >= f.size;
        size_t end = first_end(head, 0, le, at_eof);
        if (end != scan::npos) return slice(head, 0, end);
        if (at_eof) return head;
        want *= 2;
    }
}

py::object settle_estimate(py::handle self, py::handle file_name, py::handle estimate) {
    if (truthy(estimate)) return py::reinterpret_borrow<py::object>(estimate);
    return self.attr("get_file_read_stats")(file_name).attr("estimated_rows");
}

double true_div(double a, double b) {
    if (b == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    return a / b;
}

// Parses the assembled rows: decoded once, every kind of line end read as "\n".
py::object parse_rows(py::handle self, const py::bytes& data, py::handle codec) {
    py::object text_rows = data.attr("decode")(codec, "replace");
    py::object buffer = global("StringIO")(text_rows, py::arg("newline") = py::none());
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

// Rows longer than the estimate leave a read short of the rows wanted: it is
// then grown geometrically (never past the file), so what is read stays
// within twice what the sample needs (or `least`, when less was read).
long long grown(long long now, long long least, long long limit) {
    return std::min(limit, std::max(2 * now, least));
}

py::object random_main(py::handle self, py::handle file_name, py::handle encoding, py::handle samples_obj,
                       py::handle estimate) {
    double estimated = number(estimate, "/");
    double samples = number(samples_obj, "/");
    ByteFile f(file_name);
    py::object codec = codec_name(encoding, f.read_at(0, 4));
    scan::LineEnd le = line_end_of(codec);
    double file_size = static_cast<double>(f.size);
    double bytes_per_row = true_div(file_size, estimated);

    long long chunks = static_cast<long long>(std::trunc(true_div(estimated, samples)));
    if (chunks == 0) chunks = 1;
    while (chunks > 1 && bytes_per_row * 10 > file_size / static_cast<double>(chunks)) --chunks;
    if (static_cast<double>(chunks) * 10 > samples) {
        chunks = static_cast<long long>(std::trunc(samples / 10));
        if (chunks == 0) chunks = 1;
    }
    double per_chunk = samples / static_cast<double>(chunks);
    double rows_needed = samples < 50000    ? std::ceil(per_chunk * 1.3)
                         : samples < 100000 ? std::ceil(per_chunk * 1.2)
                                            : std::trunc(per_chunk * 1.05);
    long long to_read = static_cast<long long>(std::trunc(rows_needed * bytes_per_row));
    long long bytes_per_chunk = static_cast<long long>(std::trunc(file_size / static_cast<double>(chunks)));
    to_read = std::min(to_read, bytes_per_chunk);

    // Each stretch keeps what was read of it, so a longer read adds only
    // the bytes after it.
    std::vector<py::bytes> read(static_cast<size_t>(chunks), py::bytes(""));
    // A grown read aims at the rows the stretches were meant to hold, so the
    // sample is still drawn from more rows than it keeps.
    double grown_target = std::max(samples, rows_needed * static_cast<double>(chunks));
    bool whole_file = false, first_read = true;
    while (true) {
        py::list pieces;
        bool has_header = whole_file;
        for (long long i = 0; i < chunks; ++i) {
            long long at = i * bytes_per_chunk;
            py::bytes& data = read[static_cast<size_t>(i)];
            long long have = static_cast<long long>(view(data).n);
            // Read as one, the stretches end where the next begins and the
            // last at the end of the file.
            long long until = !whole_file ? at + to_read : i + 1 < chunks ? at + bytes_per_chunk : f.size;
            if (until > at + have) data = py::bytes(data + f.read_at(at + have, until - at - have));
            if (whole_file) {
                pieces.append(data);
                continue;
            }
            size_t len = view(data).n;
            // The file's last line counts even without a line end after it.
            bool at_eof = at + static_cast<long long>(len) >= f.size;
            size_t start = i == 0 ? 0 : first_end(data, at, le, at_eof);
            if (start == scan::npos) continue;
            size_t end = at_eof ? len : last_end(data, at, le, at_eof);
            if (end == scan::npos || end <= start) continue;
            pieces.append(slice(data, start, end));
            has_header = has_header || i == 0;
        }
        py::bytes joined = py::bytes("").attr("join")(pieces);
        // One stretch that is the whole file has nothing more to give.
        bool last = whole_file || to_read >= f.size;
        // Without the whole header line the first row read would name the
        // columns; the header takes one of the line ends.
        if (last || (has_header && may_hold(joined, le, (first_read ? samples : grown_target) + 1))) {
            py::object frame = parse_rows(self, joined, codec);
            bool enough = first_read ? !fewer_rows_than(frame, samples_obj)
                                     : static_cast<double>(py::len(frame)) >= grown_target;
            if (last || enough) {
                if (more_rows_than(frame, samples_obj))
                    return frame.attr("sample")(py::arg("n") = samples_obj).attr("reset_index")(py::arg("drop") = true);
                return frame;
            }
        }
        first_read = false;
        to_read = grown(to_read, kStretchStep, bytes_per_chunk);
        // Stretches that touch leave no row out between them.
        whole_file = to_read >= bytes_per_chunk;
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
    check_str(a[1], "file_name");
    check_str(a[2], "encoding");
    py::handle self = a[0], file_name = a[1], samples = a[3];
    ByteFile f(file_name);
    py::object estimate = settle_estimate(self, file_name, a[4]);
    py::object codec = codec_name(a[2], f.read_at(0, 4));
    scan::LineEnd le = line_end_of(codec);
    py::bytes header = header_line(f, le);
    double bytes_per_row = true_div(static_cast<double>(f.size), number(estimate, "/"));
    // Bounded by the file before it becomes an integer: a block past what a
    // long long holds is the whole file all the same.
    double wanted = number(samples, "*");
    double block = std::nearbyint(1.05 * wanted * bytes_per_row);
    long long delta = block >= static_cast<double>(f.size) ? f.size : block > 0 ? static_cast<long long>(block) : 0;
    long long from = f.size - delta;
    py::bytes block_data = f.read_at(from, delta);
    py::object frame;
    while (true) {
        size_t cut = first_end(block_data, from, le, true);
        py::bytes rows = cut == scan::npos ? block_data : slice(block_data, cut, view(block_data).n);
        if (from == 0 || may_hold(rows, le, wanted)) {
            frame = parse_rows(self, py::bytes(header + rows), codec);
            if (from == 0 || !fewer_rows_than(frame, samples)) break;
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
    check_str(a[1], "file_name");
    check_str(a[2], "encoding");
    py::handle self = a[0], file_name = a[1], encoding = a[2], samples = a[3];
    py::object estimate = py::reinterpret_borrow<py::object>(a[4]);
    try {
        estimate = settle_estimate(self, file_name, estimate);
        return random_main(self, file_name, encoding, samples, estimate);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        if (truthy(core_def("DEBUG"))) throw;
        return every_nth(self, file_name, encoding, samples, estimate);
    }
}

}  // namespace diskitem
