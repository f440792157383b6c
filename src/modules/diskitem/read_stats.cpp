// Read statistics of local files: the record, the toolkit's construction and
// the measurement of each kind of file before it is loaded.
#include <algorithm>
#include <cmath>

#include "diskitem.hpp"
#include "scan.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

// Bytes in one megabyte; the timings below are scaled by it into seconds per megabyte.
constexpr double kMb = 1048576.0;

// The setting counts kilobytes, so a value of 100 gives a window of 102400 bytes. It is looked up
// on each call rather than kept.
long long block_bytes() { return py::cast<long long>(core_def("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS")) * 1024; }

// Throws the pending Python error when the object is not bytes. The scan runs without the GIL,
// which works because bytes are immutable and the caller holds the object for the whole call.
size_t count_line_feeds(py::handle data) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) < 0) throw py::error_already_set();
    py::gil_scoped_release nogil;
    return scan::count_byte(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(n), '\n');
}

py::object now() { return global("datetime").attr("now")(); }
double seconds_between(py::handle start, py::handle end) {
    return py::cast<double>((end - start).attr("total_seconds")());
}

// Rows from a window count: scaled by size over window, 0 -> 10, header off.
long long estimate_rows(double file_size, double block_size, double lines_per_block) {
    // Floating division by zero would not stop in C++ and would leave a value that cannot be cast
    // to an integer, so Python's own error is raised instead.
    if (block_size == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
    // For a 10000-byte file, a 1000-byte window and 21 line feeds this gives 10000 / 1000 * 21 =
    // 210, returned as 209 once the header is taken off. A result of 1 stays 1, so the answer is
    // never zero.
    long long rows = static_cast<long long>(std::trunc(file_size / block_size * lines_per_block));
    if (rows == 0) return 10;
    return rows >= 2 ? rows - 1 : rows;
}

// The head and tail windows of a file, each read timed, with their line feeds.
struct Windows {
    // Both are bytes objects. For a file no longer than one window, each holds the whole file.
    py::object top, bottom;
    double top_sec = 0, bottom_sec = 0;
    size_t lines_top = 0, lines_bottom = 0;
};

// Takes an open binary file at its start and leaves it at its end. csv_row_estimate relies on that
// final position to learn the size.
Windows read_windows(py::handle file, long long block_size) {
    py::object os = global("os");
    Windows w;
    py::object t0 = now();
    w.top = file.attr("read")(block_size);
    w.top_sec = seconds_between(t0, now());
    w.lines_top = count_line_feeds(w.top);
    file.attr("seek")(0, os.attr("SEEK_END"));
    long long here = py::cast<long long>(file.attr("tell")());
    // Keeps the seek from going before the start: with a 300-byte file and a 1000-byte window,
    // delta is 300 and the tail is read from offset 0.
    long long delta = std::min(block_size, here);
    file.attr("seek")(here - delta, os.attr("SEEK_SET"));
    py::object t1 = now();
    w.bottom = file.attr("read")(delta);
    w.bottom_sec = seconds_between(t1, now());
    w.lines_bottom = count_line_feeds(w.bottom);
    return w;
}

// Scales the mean line feed count of the two windows to the whole file. With 40 and 60 line feeds
// and a file ten windows long, 10 * 50 = 500 gives 499 rows.
long long window_estimate(const Windows& w, long long file_size, long long block_size) {
    // A short file fills only part of the window, so the file size is the true divisor. The ratio
    // becomes 1 and 12 line feeds give 11 rows. A size of zero ends in the ZeroDivisionError of
    // estimate_rows.
    if (file_size < block_size) block_size = file_size;
    double average = (static_cast<double>(w.lines_top) + static_cast<double>(w.lines_bottom)) / 2;
    return estimate_rows(static_cast<double>(file_size), static_cast<double>(block_size), average);
}

py::object make_stats(py::object file_size, py::object estimated_rows, py::object sec_per_mb, py::object encoding,
                      py::object confidence, py::object preview_text, py::object preview_df) {
    return global("LocalFileReadStats")(
        py::arg("file_size") = file_size, py::arg("estimated_rows") = estimated_rows,
        py::arg("estimated_sec_to_process_1_mb") = sec_per_mb, py::arg("encoding") = encoding,
        py::arg("encoding_confidence") = confidence, py::arg("preview_text") = preview_text,
        py::arg("preview_df") = preview_df);
}

// The ".csv" and ".part" measurement: two timed windows, the encoding from
// both, the preview parse timed too. Every failure becomes one message.
py::object measure_delimited(py::handle self, py::handle file_path) {
    // These starting values are what the error message reports when a failure comes before
    // detection has finished.
    py::object encoding = text("utf-8");
    py::object confidence = py::int_(0);
    // Marks that the error in flight came from refusing an empty file, so the handler passes it on
    // unchanged instead of wrapping it in the general message.
    bool empty = false;
    try {
        py::object os = global("os");
        long long block_size = block_bytes();
        long long file_size = py::cast<long long>(os.attr("stat")(file_path).attr("st_size"));
        // Opened before the size is checked, so an empty file that cannot be opened is reported
        // through the general message, not as empty.
        ClosingFile f{open_regular(file_path)};
        if (file_size == 0) {
            empty = true;
            refuse_empty_csv(file_path);
        }
        Windows w = read_windows(f.file, block_size);
        py::sequence pair = self.attr("_detect_encoding")(w.top, w.bottom);
        encoding = pair[0];
        confidence = pair[1];
        self.attr("logger").attr("debug")(
            cat({text("Detected encoding: "), encoding, text(", confidence: "), confidence}));
        long long rows = window_estimate(w, file_size, block_size);
        // window_estimate shortened only its own copy. The speeds below need the bytes really
        // read: 524288 bytes in 0.01 s is 0.02 s per megabyte, but would come out as 0.01 if
        // divided by a 1048576-byte window.
        if (file_size < block_size) block_size = file_size;
        // The quicker of the two reads stands for the disk speed, so one slow read does not raise
        // the estimate.
        double sec_to_read_1_mb = kMb * std::min(w.top_sec, w.bottom_sec) / static_cast<double>(block_size);

        py::object t2 = now();
        // Limiting the parse to as many rows as the head window has line feeds keeps it to roughly
        // one window of data, which is why block_size can also divide the parse time below.
        py::object preview =
            read_csv_either(self, f.file, py::dict(py::arg("nrows") = w.lines_top, py::arg("encoding") = encoding));
        double df_sec = seconds_between(t2, now());
        double sec_to_df_read_1_mb = kMb * df_sec / static_cast<double>(block_size);
        double fast = std::min(sec_to_read_1_mb, sec_to_df_read_1_mb);
        double slow = std::max(sec_to_read_1_mb, sec_to_df_read_1_mb);
        // The blend leans towards the quicker figure: 0.02 and 0.12 seconds per megabyte give
        // 0.012 + 0.048 = 0.06.
        return make_stats(py::int_(file_size), py::int_(rows), py::float_(0.6 * fast + 0.4 * slow), encoding,
                          confidence, py::none(), preview);
    } catch (py::error_already_set& err) {
        // Has to come first: whatever it rethrows skips both the logging and the replacement error
        // below.
        rethrow_unless_exception(err);
        if (empty) throw;
        // Blank lines only: as empty as a file of no bytes.
        if (is_empty_data(err)) {
            HandledScope scope(err);
            refuse_empty_csv(file_path);
        }
        log_with_error(self.attr("logger"), "error", cat({text("Could not get file stats "), file_path}), err);
        // Turns the fraction into a percentage with two decimals, so 0.98764 is shown as 98.76.
        // The multiplication goes through Python because the detector may return any numeric type.
        py::object percent = builtin("round")(steal(PyNumber_Multiply(confidence.ptr(), py::int_(100).ptr())), 2);
        py::object msg = py::str(
                             "Could not read file with detected encoding '{0}' (detection confidence is {1}%).\n"
                             "File can be corrupted, please consider exporting from the source system again, "
                             "ideally with 'utf-8' encoding.\n\nFile path: {2}")
                             .format(encoding, percent, file_path);
        HandledScope scope(err);  // the cause stays attached to the new error
        PyErr_SetObject(PyExc_Exception, msg.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

// Estimates rows from the two windows alone, with no encoding detection and no parsing.
py::object csv_row_estimate(py::handle file_path) {
    long long block_size = block_bytes();
    ClosingFile f{open_regular(file_path)};
    Windows w = read_windows(f.file, block_size);
    // The tail read stopped at the end of the file, so the current position is the file size. Any
    // seek placed between the two calls would break this.
    long long file_size = py::cast<long long>(f.file.attr("tell")());
    return py::int_(window_estimate(w, file_size, block_size));
}

py::object read_stats_init(const Args& a) {
    py::handle self = a[0];
    // Both are numbers (declared), held as floats.
    py::object sec = builtin("float")(a[3]);
    py::object confidence = builtin("float")(a[5]);
    // Both conversions are done before this point, so a value that float() refuses raises while
    // none of the attributes has been set.
    self.attr("file_size") = a[1];
    self.attr("estimated_rows") = a[2];
    self.attr("estimated_sec_to_process_1_mb") = sec;
    self.attr("encoding") = a[4];
    self.attr("encoding_confidence") = confidence;
    self.attr("preview_text") = a[6];
    self.attr("preview_df") = a[7];
    return py::none();
}

// Leaves the two previews out, which keeps the text short whatever the file holds.
py::object read_stats_str(const Args& a) {
    py::handle s = a[0];
    return cat({text("file_size: "), s.attr("file_size"), text(" estimated_rows: "), s.attr("estimated_rows"),
                 text(" estimated_sec_to_process_1_mb: "), s.attr("estimated_sec_to_process_1_mb"),
                 text(" encoding: "), s.attr("encoding"), text(" encoding_confidence: "),
                 s.attr("encoding_confidence"), text(" ")});
}

py::object local_file_init(const Args& a) {
    py::handle self = a[0];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    // Read as a version, so release tags ("2.2.0rc1", "3.0.0.dev0") compare too.
    py::object parse = import_attr("packaging.version", "parse");
    py::object installed = parse(py::str(global("pd").attr("__version__")));
    py::dict param;
    // pandas 1.3.0 brought in on_bad_lines to replace the older pair of flags, so the installed
    // version decides which keywords read_csv accepts. Either way malformed lines are dropped
    // without a warning. A pre-release such as 1.3.0rc1 sorts below 1.3.0 and gets the older pair.
    if (truthy(steal(PyObject_RichCompare(installed.ptr(), parse("1.3.0").ptr(), Py_LT)))) {
        param["error_bad_lines"] = false;
        param["warn_bad_lines"] = false;
    } else {
        param["on_bad_lines"] = "skip";
    }
    self.attr("bad_lines_param") = param;
    return py::none();
}

// Turns "1.10.2" into (1, 10, 2), so that 1.10 compares above 1.9, which it would not as text. A
// piece that is not a whole number, such as "0rc1", makes int() raise.
py::object version_tuple(const Args& a) {
    py::list parts;
    for (auto piece : a[0].attr("split")(".")) parts.append(builtin("int")(piece));
    return py::tuple(parts);
}

py::object sheetbook_file_read_stats(const Args& a) {
    py::handle self = a[0];
    py::object sheet = global("SheetbookFile").attr("read_sheetbook_file")(a[1], py::arg("preview_only") = true);
    py::object buffer = sheet.attr("present_data_bytes_io");
    // A sheet without data still gets a full record, with zero size and zero rows, so callers need
    // no separate case.
    if (buffer.is_none())
        return make_stats(py::int_(0), py::int_(0), py::int_(0), text("utf-8"), py::int_(0), text(""), py::none());
    long long file_size = py::cast<long long>(sheet.attr("present_data_size"));
    // Limited to the data size so that the divisions below use the bytes really read. It can be
    // zero, which is why both have a fallback.
    long long block_size = std::min(block_bytes(), file_size);
    py::object t0 = now();
    py::object top = buffer.attr("read")(block_size);
    double top_sec = seconds_between(t0, now());
    double lines = static_cast<double>(count_line_feeds(top));
    long long rows = 10;
    // Only the head is sampled here, unlike for delimited files. Empty data would make
    // estimate_rows raise, so it keeps the preset 10 rows, and the speed falls back to 0.1 below.
    if (block_size > 0) rows = estimate_rows(static_cast<double>(file_size), static_cast<double>(block_size), lines);
    double sec = block_size > 0 ? kMb * top_sec / static_cast<double>(block_size) : 0.1;
    // The timed read moved the position forward; without the rewind the preview would start after
    // the sampled window.
    buffer.attr("seek")(0);
    py::dict kwargs(py::arg("nrows") = core_def("SHEETBOOK_FILE_PREVIEW_TOP_ROWS"), py::arg("encoding") = "utf-8");
    py::object preview = call_kw(global("pd").attr("read_csv"), py::make_tuple(buffer), with_bad_lines(self, kwargs));
    return make_stats(py::int_(file_size), py::int_(rows), py::float_(sec), text("utf-8"), py::int_(0), text(""),
                      preview);
}

py::object xlsx_file_read_stats(const Args& a) {
    py::handle self = a[0];
    // Stays None when the workbook cannot be read. The failure is only logged, and the record then
    // carries neither a preview nor a row count.
    py::object frame = py::none();
    try {
        ClosingFile f{open_regular(a[1])};
        frame = global("pd").attr("read_excel")(f.file);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        log_with_error(self.attr("logger"), "debug",
                       cat({text("Could not read df from Excel file "), a[1]}), err);
    }
    // Outside the try block, so a missing file still raises here even though the failed open above
    // was swallowed.
    py::object size = global("os").attr("stat")(a[1]).attr("st_size");
    // The whole sheet was loaded, so this is an exact count, not an estimate. The py::object
    // wrapper gives both branches of the conditional one type.
    py::object rows = frame.is_none() ? py::none() : py::object(py::int_(py::len(frame)));
    return make_stats(size, rows, py::int_(0), text("utf-8"), py::int_(0), text(""), frame);
}

py::object is_binary_string(const Args& a) {
    check_exact(a[1], &PyBytes_Type, "input_bytes");
    if (a[1].is_none()) {
        // With no bytes to examine the answer is binary, which makes a caller such as
        // any_file_read_stats skip decoding.
        a[0].attr("logger").attr("warning")("Could not detect if file is binary");
        return py::bool_(true);
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[1].ptr(), &p, &n) < 0) throw py::error_already_set();
    bool binary;
    {
        // The inner block ends the GIL release before the Python result is built, as creating
        // objects needs the lock.
        py::gil_scoped_release nogil;
        binary = scan::has_binary_byte(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(n));
    }
    return py::bool_(binary);
}

py::object is_zip_file(const Args& a) {
    try {
        py::object is_zipfile = import_attr("zipfile", "is_zipfile");
        if (a[0].is_none()) return py::bool_(truthy(is_zipfile(a[0])));
        // Only a regular file can hold an archive; opening a FIFO to look would
        // block. What cannot be opened is no archive, as is_zipfile answers.
        // A leading "~" is the user's home, as extract_zip reads it.
        py::object file;
        try {
            file = open_regular(reader_path(a[0]));
        } catch (py::error_already_set& err) {
            // A file that cannot be opened answers false silently. Other errors go to the outer
            // handler, which prints them before also answering false.
            if (!err.matches(PyExc_OSError)) throw;
            return py::bool_(false);
        }
        ClosingFile f{file};
        return py::bool_(truthy(is_zipfile(f.file)));
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        // There is no instance here and so no logger, which is why the message goes to stderr.
        builtin("print")(cat({text("Could not detect if "), a[0], text(" is a zip file")}),
                         py::arg("file") = py::module_::import("sys").attr("stderr"));
        return py::bool_(false);
    }
}

py::object can_app_open(const Args& a) {
    // None and the empty string answer false here, before endswith is called on them.
    if (!truthy(a[0])) return py::bool_(false);
    // Only the ending of the name is compared, and case matters: "a.csv" passes and "a.CSV" does
    // not. The file itself is never opened.
    for (py::object end : std::initializer_list<py::object>{text(".csv"), core_def("APP_FILE_TYPE"), text(".parquet"), text(".part"), text(".xlsx")})
        if (truthy(a[0].attr("endswith")(end))) return py::bool_(true);
    return py::bool_(false);
}

py::object any_file_read_stats(const Args& a) {
    py::handle self = a[0];
    py::object path = py::reinterpret_borrow<py::object>(a[1]);
    py::object size = global("os").attr("stat")(path).attr("st_size");
    // "?" with confidence 0 is what the record shows for a file taken as binary, since detection
    // is skipped for it.
    py::object encoding = text("?");
    py::object confidence = py::int_(0);
    py::object preview = py::none();
    {
        ClosingFile f{open_regular(path)};
        py::object top = f.file.attr("read")(block_bytes());
        py::object logger = self.attr("logger");
        if (truthy(self.attr("is_binary_string")(top))) {
            logger.attr("debug")(cat({text("File detected as binary, skipping preview: "), path}));
        } else {
            py::sequence pair = self.attr("_detect_encoding")(top);
            encoding = pair[0];
            confidence = pair[1];
            logger.attr("debug")(cat({text("Detected encoding: "), encoding, text(", confidence: "), confidence}));
            try {
                // A failed decode costs only the preview: it stays None, while the detected
                // encoding and its confidence are still reported.
                preview = top.attr("decode")(encoding);
            } catch (py::error_already_set& err) {
                rethrow_unless_exception(err);
                logger.attr("warning")(cat({text("Could not get preview info for: "), path}));
            }
        }
    }
    // No rows are counted and nothing is timed for these files, hence None for the rows and 0 for
    // the speed.
    return make_stats(size, py::none(), py::int_(0), encoding, confidence, preview, py::none());
}

py::object get_file_read_stats(const Args& a) {
    py::object path = reader_path(a[1]);
    // Whatever is not an existing regular file takes the directory route, including a path that
    // does not exist.
    if (truthy(global("os").attr("path").attr("isfile")(path))) return a[0].attr("_get_file_read_stats")(path);
    return a[0].attr("_get_directory_read_stats")(path);
}

// Measures only the first listed file in full and scales its bytes per row to the summed size of
// the listing. An empty listing gives None instead of a record.
py::object directory_read_stats(const Args& a) {
    py::handle self = a[0];
    py::list listing = self.attr("get_file_status")(a[1], py::arg("recursive") = true, py::arg("exclude_hidden") = true,
                                                   py::arg("exclude_with_no_extension") = true);
    if (listing.empty()) return py::none();
    py::object total = py::int_(0);
    for (auto entry : listing) total = steal(PyNumber_Add(total.ptr(), entry.attr("file_size").ptr()));
    py::object stats = self.attr("_get_file_read_stats")(listing[0].attr("file_path"));
    // No estimate when the first file gives none (or too few bytes per row to scale by).
    py::object estimate = py::none();
    py::object rows = stats.attr("estimated_rows");
    if (!rows.is_none() && truthy(rows)) {
        // If the first file has 10050 bytes and 100 rows, this is 100 after truncation, and a
        // total of 1000000 bytes gives 10000 rows. Below one byte per row it truncates to 0, and
        // the check that follows avoids dividing by it.
        double size_per_row = std::trunc(number(stats.attr("file_size"), "/") / number(rows, "/"));
        if (size_per_row > 0)
            estimate = py::int_(static_cast<long long>(std::trunc(number(total, "/") / size_per_row)));
    }
    // Must follow the calculation above, which still needs the first file's own size. The record
    // is changed in place, so its encoding, speed and preview remain those of the first file.
    stats.attr("file_size") = total;
    stats.attr("estimated_rows") = estimate;
    return stats;
}

// Chooses the measurement by extension alone. A missing file and a name without an extension are
// both refused before any measurement starts.
py::object file_read_stats(const Args& a) {
    py::handle self = a[0];
    py::object path = py::reinterpret_borrow<py::object>(a[1]);
    if (!truthy(global("os").attr("path").attr("exists")(path))) {
        PyErr_SetObject(PyExc_FileNotFoundError, cat({text("File not found "), path}).ptr());
        throw py::error_already_set();
    }
    py::object extension = import_attr("quorvanecore.toolbelt", "ObjectMetaTextUtil").attr("get_extension")(path);
    py_assert(truthy(extension), "Could not read file extension");
    if (extension.equal(core_def("APP_FILE_TYPE"))) return self.attr("_get_sheetbook_file_read_stats")(path);
    if (extension.equal(text(".xlsx"))) return self.attr("_get_xlsx_file_read_stats")(path);
    // Every other extension gets the general measurement, which reads one window and makes no row
    // estimate.
    if (!extension.equal(text(".csv")) && !extension.equal(text(".part")))
        return self.attr("_get_any_file_read_stats")(path);
    return measure_delimited(self, path);
}

}  // namespace diskitem
