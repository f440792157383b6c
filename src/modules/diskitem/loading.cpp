// Loading local files into data frames: one CSV file or a folder of them
// with a sampling technique, and the other data files read whole.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "diskitem.hpp"
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"

namespace diskitem {
using namespace qvkit;

py::object read_csv_either(py::handle self, py::handle file, py::dict kwargs) {
    py::object read_csv = global("pd").attr("read_csv");
    auto read = [&](const char* engine) {
        py::dict kw(py::arg("engine") = engine);
        for (auto item : kwargs) kw[item.first] = item.second;
        file.attr("seek")(0);
        return call_kw(read_csv, py::make_tuple(file), with_bad_lines(self, kw));
    };
    try {
        return read("c");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
    }
    return read("python");
}

namespace {

// The physical line on which the first row below a CSV text's header with
// more fields than the header starts, read as pandas' tokenizer reads it
// with its default quoting (a quote opens a quoted field only at the
// field's start; "\r\n", "\r" and "\n" end lines; blank and
// white-space-only lines are skipped). `first_only`: only the first row
// below the header is looked at, the one pandas' reading decides by. Fed
// UTF-8 text in pieces; no Python types, so it runs without the interpreter
// lock.
class LongRowLine {
public:
    // A text that begins below the header gets its field count `header` and
    // the number of its first line.
    explicit LongRowLine(bool first_only, long long header = 0, long long line = 1)
        : line_(line), header_(header), first_only_(first_only) {}
    // False once the answer is known.
    bool feed(const char* p, size_t n) {
        for (size_t i = 0; i < n && !found_ && !done_; ++i) step(p[i]);
        return !found_ && !done_;
    }
    // The line (0 when the text holds no such row), its fields and the header's.
    long long line() const { return found_ ? row_line_ : 0; }
    long long fields() const { return fields_; }
    long long header() const { return header_; }

private:
    // At a row's start, in white space that may make a blank line, at a
    // field's start, inside an unquoted field, inside a quoted one, or just
    // after a quote inside one.
    enum class St { Row, Blank, Field, Bare, Quoted, QuoteSeen };

    void step(char c) {
        bool lf_after_cr = c == '\n' && after_cr_;
        after_cr_ = c == '\r';
        if (lf_after_cr) return;  // the second half of one line end
        bool end = c == '\n' || c == '\r';
        switch (state_) {
            case St::Row:
            case St::Blank:
                if (end) {
                    state_ = St::Row;
                } else if (c == ' ' || c == '\t') {
                    state_ = St::Blank;
                } else {
                    row_line_ = line_;
                    fields_ = 1;
                    state_ = c == '"' && state_ == St::Row ? St::Quoted : St::Bare;
                    if (c == ',') state_ = St::Field, ++fields_;
                }
                break;
            case St::Field:
            case St::QuoteSeen:
                state_ = end ? St::Row : c == '"' ? St::Quoted : c == ',' ? St::Field : St::Bare;
                if (c == ',') ++fields_;
                break;
            case St::Bare:
                state_ = end ? St::Row : c == ',' ? St::Field : St::Bare;
                if (c == ',') ++fields_;
                break;
            case St::Quoted:
                if (c == '"') state_ = St::QuoteSeen;
                break;
        }
        if (!end) return;
        if (state_ == St::Row && row_line_ > 0) {
            if (header_ == 0) {
                header_ = fields_;
            } else if (fields_ > header_) {
                found_ = true;
                return;
            } else {
                done_ = first_only_;
            }
            row_line_ = 0;
        }
        ++line_;
    }

    St state_ = St::Row;
    long long line_ = 1, row_line_ = 0, fields_ = 0, header_ = 0;
    bool first_only_, after_cr_ = false, found_ = false, done_ = false;
};

// That row of a CSV file read in `encoding`: read a piece at a time, only as
// far as the answer.
LongRowLine long_row(py::handle path, py::handle encoding, bool first_only) {
    // pandas reads in UTF-8 when no encoding is given.
    py::object codec = encoding.is_none() ? py::object(text("utf-8")) : py::reinterpret_borrow<py::object>(encoding);
    py::object file = import_attr("io", "open")(path, "r", py::arg("encoding") = codec, py::arg("errors") = "replace",
                                                py::arg("newline") = "");
    ClosingFile closing{file};
    LongRowLine scan(first_only);
    for (Py_ssize_t piece_size = 1 << 16;; piece_size = std::min<Py_ssize_t>(2 * piece_size, 1 << 20)) {
        bool first = piece_size == 1 << 16;
        py::object piece = file.attr("read")(piece_size);
        Py_ssize_t n = 0;
        const char* p = PyUnicode_Check(piece.ptr()) ? PyUnicode_AsUTF8AndSize(piece.ptr(), &n) : nullptr;
        if (p == nullptr) throw py::error_already_set();
        // pandas drops a byte-order mark that the codec kept.
        if (first && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3, n -= 3;
        bool more;
        {
            py::gil_scoped_release unlocked;
            more = scan.feed(p, static_cast<size_t>(n));
        }
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) {
            // The end of the text ends its last row.
            scan.feed("\n", 1);
            break;
        }
        if (!more) break;
    }
    return scan;
}

// The line on which the first row at or after byte `offset` (a row start)
// of the file read in `codec` starts, when that row is longer than `header`
// fields; 0 otherwise. The lines above it are counted as the scan above
// counts them: "\r\n", "\r" and "\n" each end one.
long long long_row_at(py::handle path, py::handle codec, long long offset, long long header) {
    ClosingFile f{open_regular(path, PyExc_OSError, 0)};
    py::object decoders = import_attr("codecs", "getincrementaldecoder")(codec);
    constexpr long long kPiece = 1 << 20;
    // Each piece decoded to UTF-8, up to the end or `stop` bytes in all;
    // `each` returns false once it needs no more.
    auto read = [&](long long stop, auto&& each) {
        py::object decoder = decoders("replace");
        for (long long left = stop;;) {
            py::object piece = f.file.attr("read")(std::min(left, kPiece));
            left -= static_cast<long long>(py::len(piece));
            bool last = py::len(piece) == 0 || left <= 0;
            py::object part = decoder.attr("decode")(piece, last);
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(part.ptr(), &n);
            if (p == nullptr) throw py::error_already_set();
            if (!each(p, static_cast<size_t>(n), last) || last) return;
        }
    };
    long long line = 1;
    bool after_cr = false;
    if (offset > 0)
        read(offset, [&](const char* p, size_t n, bool) {
            py::gil_scoped_release unlocked;
            for (size_t i = 0; i < n; ++i) {
                line += p[i] == '\r' || (p[i] == '\n' && !after_cr);
                after_cr = p[i] == '\r';
            }
            return true;
        });
    LongRowLine scan(true, header, line);
    read(std::numeric_limits<long long>::max(), [&](const char* p, size_t n, bool last) {
        bool more;
        {
            py::gil_scoped_release unlocked;
            more = scan.feed(p, n);
            // The end of the text ends its last row.
            if (more && last) scan.feed("\n", 1);
        }
        return more;
    });
    return scan.line();
}

// The refusal of a CSV file with a row longer than its header, which pandas
// reads as row labels when it is the first row read; `line` 0 when unknown.
[[noreturn]] void refuse_row(py::handle path, long long line, long long header, long long fields) {
    py::object where = line > 0 ? py::object(py::str("Line {} of the file").format(line))
                                : py::object(py::str("A row below the header"));
    raise_text(import_attr("pandas.errors", "ParserError").ptr(),
               py::str("{} has {} fields where its header has {}: pandas would take the fields beyond the "
                       "header's as row labels, which a worksheet does not keep. The file may use another "
                       "separator than the comma, such as ';' or a tab (sep=';' or sep='\\t'), write numbers with "
                       "decimal commas (decimal=','), have a title line above its header (skiprows=1, or the number "
                       "of lines above the header), or end its rows with a separator (index_col=False). To load "
                       "such a file, read it with pandas.read_csv and the arguments that fit it, and pass the frame "
                       "in: load(InMemoryConnConf(df=frame)).\n\nFile path: {}")
                   .format(where, fields, header, path));
}

// Named by the file's first such row, with `header` and `fields` as pandas
// counted them where the text read cannot tell.
[[noreturn]] void refuse_long_row(py::handle path, py::handle encoding, long long header, long long fields) {
    LongRowLine row = long_row(path, encoding, false);
    if (row.line() > 0) refuse_row(path, row.line(), row.header(), row.fields());
    refuse_row(path, 0, header, fields);
}

// The file's first row below its header, which a whole read by pandas
// decides by, is longer than the header.
void refuse_long_first_row(py::handle path, py::handle encoding) {
    LongRowLine row = long_row(path, encoding, true);
    if (row.line() > 0) refuse_row(path, row.line(), row.header(), row.fields());
}

// The header's and the first row's field counts when pandas took fields of
// that row as row labels of `frame`; nothing otherwise.
std::optional<std::pair<long long, long long>> fields_as_labels(py::handle frame) {
    py::object index = py::getattr(frame, "index", py::none());
    py::object pd = global("pd");
    if (PyObject_IsInstance(index.ptr(), pd.attr("Index").ptr()) != 1 ||
        PyObject_IsInstance(index.ptr(), pd.attr("RangeIndex").ptr()) == 1)
        return std::nullopt;
    long long header = static_cast<long long>(py::len(frame.attr("columns")));
    return std::pair{header, header + py::cast<long long>(index.attr("nlevels"))};
}

// pandas takes the leading fields of a first row longer than the header as
// row labels, which a worksheet does not keep (nor do its saves and
// exports): such a read is refused, naming the row and the likely causes.
void refuse_fields_as_labels(py::handle frame, py::handle path, py::handle encoding) {
    if (auto counts = fields_as_labels(frame)) refuse_long_row(path, encoding, counts->first, counts->second);
}

}  // namespace

void refuse_labels_in_sample(py::handle frame) {
    auto counts = fields_as_labels(frame);
    if (!counts) return;
    py::object error = import_attr("pandas.errors", "ParserError")("rows read hold one longer than the header");
    error.attr("header_fields") = counts->first;
    error.attr("row_fields") = counts->second;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

namespace {

py::object empty_csv_message(py::handle path) {
    return cat({text("No columns to parse from file: the file is empty.\n\nFile path: "), path});
}

}  // namespace

py::object reader_path(py::handle path) {
    return PyUnicode_Check(path.ptr()) ? user_path(path) : py::reinterpret_borrow<py::object>(path);
}

void refuse_empty_csv(py::handle path) {
    PyErr_SetObject(import_attr("pandas.errors", "EmptyDataError").ptr(), empty_csv_message(path).ptr());
    throw py::error_already_set();
}

bool is_empty_data(py::error_already_set& err) {
    return err.matches(import_attr("pandas.errors", "EmptyDataError"));
}

// A folder without CSV files (or a path that does not exist, read as a
// folder) is refused in words; pandas would say "No objects to concatenate".
void refuse_no_csv(const py::list& listing, py::handle path) {
    for (auto entry : listing)
        if (truthy(entry.attr("file_path").attr("endswith")(".csv"))) return;
    if (truthy(global("os").attr("path").attr("exists")(path)))
        raise_text(PyExc_ValueError,
                   py::str("No CSV file to load: file_path {!r} holds no file whose name ends with '.csv' (files in "
                           "sub-folders included; no folder whose name begins with '.' is looked into, the one given "
                           "included); pass a CSV file or a folder of them")
                       .format(path));
    raise_text(PyExc_ValueError, py::str("No CSV file to load: file_path {!r} does not exist").format(path));
}

namespace {

py::object concat(const py::list& frames) {
    return global("pd").attr("concat")(frames, py::arg("ignore_index") = true);
}

// "<fmt>" % (value,), as the interpreter formats it.
py::object percent(const char* fmt, py::handle value) {
    return steal(PyUnicode_Format(py::str(fmt).ptr(), py::make_tuple(value).ptr()));
}

// The value, or `fallback` in place of None.
py::object or_default(py::handle value, long long fallback) {
    return value.is_none() ? py::object(py::int_(fallback)) : py::reinterpret_borrow<py::object>(value);
}

bool greater(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT))); }

[[noreturn]] void refuse_sampling(py::handle sampling) {
    PyErr_SetObject(PyExc_AttributeError, percent("Unknown sampling technique %s", sampling).ptr());
    throw py::error_already_set();
}

// "top" and "bottom" over a folder: whole files until more than `samples`
// rows are in, taken in listing order or from the end.
py::list collect_whole_files(py::handle self, const py::list& listing, bool from_end, py::handle encoding,
                             py::handle samples, py::handle estimate) {
    py::list frames;
    py::object collected = py::int_(0);
    size_t n = listing.size();
    for (size_t k = 0; k < n; ++k) {
        py::object entry = listing[from_end ? n - 1 - k : k];
        if (greater(collected, samples)) break;
        py::object path = entry.attr("file_path");
        if (!truthy(path.attr("endswith")(".csv"))) continue;
        py::object frame = self.attr("_load_csv")(path, encoding, "all", samples, estimate);
        frames.append(frame);
        collected = steal(PyNumber_Add(collected.ptr(), frame.attr("shape")[py::int_(0)].ptr()));
    }
    if (from_end) frames.attr("reverse")();
    return frames;
}

}  // namespace

py::object normalise_sampling(py::handle sampling) {
    if (sampling.is_none() || (PyUnicode_Check(sampling.ptr()) && PyUnicode_GetLength(sampling.ptr()) == 0))
        return text("all");
    return sampling.attr("lower")();
}

namespace {

// A file that the encoding given cannot read: the decoder's error, saying
// how to read the file all the same.
[[noreturn]] void refuse_undecodable(py::error_already_set& err, py::handle encoding) {
    py::object e = err.value();
    py::object reason = py::str("{}; the file is not {} text: pass encoding=None to detect its encoding, or the "
                                "encoding it is written in (a DataPipelineInternal's load takes neither: load the "
                                "file with pipe.sheetkeeper.load(LocalFileConnConf(file_path=...), encoding=None))")
                            .format(e.attr("reason"), encoding);
    py::object again = py::reinterpret_borrow<py::object>(PyExc_UnicodeDecodeError)(
        e.attr("encoding"), e.attr("object"), e.attr("start"), e.attr("end"), reason);
    PyException_SetCause(again.ptr(), e.release().ptr());
    PyErr_SetObject(PyExc_UnicodeDecodeError, again.ptr());
    throw py::error_already_set();
}

py::object load_csv_in(const Args& a);

}  // namespace

py::object load_csv(const Args& a) {
    try {
        return load_csv_in(a);
    } catch (py::error_already_set& err) {
        // A detected encoding reads what it detected; only a given one is the caller's to change.
        if (a[2].is_none() || !err.matches(PyExc_UnicodeDecodeError)) throw;
        refuse_undecodable(err, a[2]);
    }
}

namespace {

py::object load_csv_in(const Args& a) {
    py::object path = reader_path(a[1]);
    py::handle self = a[0], estimate = a[5];
    py::object samples = sample_size_arg(a[4], "samples");
    py::object encoding = py::reinterpret_borrow<py::object>(a[2]);
    if (encoding.is_none()) encoding = self.attr("_detect_encoding_from_path")(path);
    if (truthy(global("os").attr("path").attr("isfile")(path)))
        return self.attr("_load_csv")(path, encoding, a[3], samples, estimate);

    py::object sampling = normalise_sampling(a[3]);
    // A technique no file takes is refused for a folder too, before any
    // listing (it read nothing and gave None).
    bool known = false;
    for (const char* technique : {"all", "random", "top", "bottom"}) known = known || sampling.equal(text(technique));
    if (!known) refuse_sampling(sampling);
    py::list listing = self.attr("get_file_status")(path, py::arg("recursive") = true);
    refuse_no_csv(listing, path);
    if (sampling.equal(text("all")) || sampling.equal(text("random"))) {
        py::list frames;
        for (auto entry : listing) {
            py::object file = entry.attr("file_path");
            if (truthy(file.attr("endswith")(".csv")))
                frames.append(self.attr("_load_csv")(file, encoding, "all", samples, estimate));
        }
        py::object joined = concat(frames);
        if (sampling.equal(text("all"))) return joined;
        // As for one file: no size means 1000, and a short folder gives all its rows.
        py::object wanted = or_default(samples, 1000);
        if (!greater(py::int_(py::len(joined)), wanted)) return joined;
        return joined.attr("sample")(py::arg("n") = wanted, py::arg("ignore_index") = true);
    }
    // As for one file: no size means 1000.
    py::object wanted = or_default(samples, 1000);
    const bool top = sampling.equal(text("top"));
    py::object joined = concat(collect_whole_files(self, listing, !top, encoding, wanted, estimate));
    return joined.attr(top ? "head" : "tail")(wanted);
}

// A whole read, or its first rows, as pandas gives them: refused when pandas
// took fields of the file as row labels.
py::object read_with_labels_checked(py::handle self, py::handle path, py::handle encoding, py::dict kwargs) {
    ClosingFile f{open_regular(path)};
    kwargs["encoding"] = encoding;
    py::object frame = read_csv_either(self, f.file, kwargs);
    refuse_fields_as_labels(frame, path, encoding);
    return frame;
}

py::object load_csv_technique(py::handle self, py::handle path, const Args& a) {
    py::handle encoding = a[2];
    py::object sampling = normalise_sampling(a[3]);
    py::object samples = or_default(sample_size_arg(a[4], "samples"), 1000);
    py::object estimate = or_default(a[5], 1000);
    if (sampling.equal(text("all"))) return read_with_labels_checked(self, path, encoding, py::dict());
    // No rows drawn is the file's columns without rows, as "bottom" gives
    // for 0; the random reader would divide by it.
    if (sampling.equal(text("random")) && !truthy(samples))
        return read_with_labels_checked(self, path, encoding, py::dict(py::arg("nrows") = 0));
    if (sampling.equal(text("top"))) {
        ClosingFile f{open_regular(path)};
        py::object reader =
            read_csv_either(self, f.file, py::dict(py::arg("chunksize") = samples, py::arg("encoding") = encoding));
        py::object chunk;
        try {
            chunk = reader.attr("get_chunk")(samples);
        } catch (...) {
            reader.attr("close")();
            throw;
        }
        reader.attr("close")();
        refuse_fields_as_labels(chunk, path, encoding);
        return global("pd").attr("DataFrame")(chunk);
    }
    // Samples hold rows from anywhere, which pandas reads below the header:
    // the file's own first row, read alone, tells whether a whole read would
    // take fields as row labels.
    const char* sampler = sampling.equal(text("bottom")) ? "_load_bottom"
                          : sampling.equal(text("random")) ? "_load_random"
                                                           : nullptr;
    if (sampler) {
        py::object frame;
        try {
            frame = self.attr(sampler)(path, encoding, samples, estimate);
        } catch (py::error_already_set& err) {
            // A longer row first among the sampled ones (refuse_labels_in_sample).
            py::object header = py::getattr(err.value(), "header_fields", py::none());
            py::object fields = py::getattr(err.value(), "row_fields", py::none());
            if (!err.matches(import_attr("pandas.errors", "ParserError")) || !PyLong_Check(header.ptr()) ||
                !PyLong_Check(fields.ptr()))
                throw;
            HandledScope scope(err);
            // A sample read from a known row on (the bottom one) names that
            // row, not the file's first long one.
            py::object offset = py::getattr(err.value(), "row_offset", py::none());
            if (PyLong_Check(offset.ptr())) {
                long long line = long_row_at(path, err.value().attr("row_codec"), py::cast<long long>(offset),
                                             py::cast<long long>(header));
                if (line > 0) refuse_row(path, line, py::cast<long long>(header), py::cast<long long>(fields));
            }
            refuse_long_row(path, encoding, py::cast<long long>(header), py::cast<long long>(fields));
        }
        refuse_long_first_row(path, encoding);
        return frame;
    }
    refuse_sampling(sampling);
}

}  // namespace

py::object load_csv_one(const Args& a) {
    py::object path = reader_path(a[1]);
    try {
        return load_csv_technique(a[0], path, a);
    } catch (py::error_already_set& err) {
        // The statistics may have refused the file already.
        if (!is_empty_data(err) || text(err.value()).equal(empty_csv_message(path))) throw;
        HandledScope scope(err);
        refuse_empty_csv(path);
    }
}

py::object load_non_csv(const Args& a) {
    py::object name = reader_path(a[0]);
    py::object pd = global("pd");
    const char* reader = truthy(name.attr("endswith")(".xlsx"))   ? "read_excel"
                         : truthy(name.attr("endswith")(".json")) ? "read_json"
                                                                  : nullptr;
    if (reader) {
        ClosingFile f{open_regular(name)};
        return pd.attr(reader)(f.file);
    }
    if (truthy(name.attr("endswith")(".pickle"))) {
        // Unpickling runs whatever code the file names; a file from a worker
        // or a shared folder cannot be trusted with that.
        PyErr_SetObject(PyExc_NotImplementedError,
                        percent("Pickle files are not loaded: unpickling a file can run code it carries. %s", name)
                            .ptr());
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_NotImplementedError,
                    percent("File type not supported yet. %s", name).ptr());
    throw py::error_already_set();
}

py::object is_cloud_file(const Args& a) {
    return a[0].attr("lower")().attr("startswith")("s3");
}

}  // namespace diskitem
