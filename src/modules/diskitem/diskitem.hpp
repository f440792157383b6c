// Local files and worksheet files: each concern defines its method bodies;
// the module start-up file lays out the classes in their fixed order.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"

#include <functional>

namespace diskitem {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.diskitem");

py::object core_def(const char* name);
// value.<method>(*args, **kwargs) with a keyword dictionary spread in.
py::object call_kw(py::handle fn, py::tuple args, py::dict kwargs);
// `kwargs` with the toolkit's bad-line keywords added (self.bad_lines_param).
py::dict with_bad_lines(py::handle self, py::dict kwargs);
// pd.read_csv(file, engine="c", **kwargs, bad-line keywords) from the start of
// an open binary file; once more with engine "python" when that fails.
py::object read_csv_either(py::handle self, py::handle file, py::dict kwargs);
// A path a reader opens: text with a leading "~" expanded as the writers
// expand it (qvkit::user_path); None as it is.
py::object reader_path(py::handle path);
// pandas made row labels of the fields of a longer row read first among
// sampled rows: refused (pandas' ParserError, carrying the two field counts),
// for the loader to name the file's row.
void refuse_labels_in_sample(py::handle frame);
// An empty CSV file is refused as pandas refuses it (EmptyDataError, "No
// columns to parse from file"), naming the file: it is not a corrupted one.
// Inside a handler the caught error stays attached as the context.
[[noreturn]] void refuse_empty_csv(py::handle path);
bool is_empty_data(py::error_already_set& err);
// A binary file object over a regular file, never waiting on a FIFO (the kit's).
using qvkit::open_regular;
// Closes a Python file object on every way out; an error on its way out
// stays the one reported.
struct ClosingFile {
    py::object file;
    ~ClosingFile() {
        if (!file) return;
        py::error_scope keep;
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
};
// An archive open for reading: the reader, the file under it and its size.
struct ZipArchive {
    py::handle zf;
    py::handle file;
    long long size;
};
// Opens a ZIP archive (a path, opened only when it is a regular file, or a
// binary stream), runs `body` on it, closes it.
void with_zip(py::handle source, const std::function<void(const ZipArchive& zip)>& body);
// The named members of an open archive, name -> bytes. Refused before any is
// inflated: stored or deflated members past the size rule (check_member_size,
// check_total_size), bzip2 and LZMA members declaring more than 4 GiB
// together (SystemError). Worksheet files
// (`worksheet`) hold stored and deflated members only. Each member is inflated
// in bounded chunks up to its declared size.
py::dict read_zip_members(const ZipArchive& zip, const py::list& names, bool worksheet);
// No archive member above 4 GiB is read, nor written into a worksheet file.
inline constexpr long long kMaxMemberBytes = 4LL * 1024 * 1024 * 1024;
// The size rule of worksheet files, shared by the writer ("save") and the
// reader ("open"), which raise `error` naming the limit: a member declaring
// more than 4 GiB, or more than 1032 times its `packed` (compressed) bytes up
// to 512 MiB and 100 times above (1032 at every size outside `worksheet`
// files; a `packed` below 0 is not compared); members together declaring
// `total` bytes in a file of `file_size`, the same ratios.
void check_member_size(py::handle name, py::handle declared, long long packed, bool worksheet, const char* verb,
                       PyObject* error);
void check_total_size(long long total, long long file_size, bool worksheet, const char* verb, PyObject* error);
// Every entry's name in the central directory is the one its local header
// holds; a changed name would hide a member from a reader that asks by name.
void check_local_names(const ZipArchive& zip);
// A logger line with the caught error attached, as inside `except`.
void log_with_error(py::handle logger, const char* level, py::handle msg, py::error_already_set& err);
// A number of the interpreter for C++ arithmetic; anything else is refused
// with the interpreter's operand error for `op`.
double number(py::handle value, const char* op);

// Worksheet file (SheetbookFile).
py::object sheetbook_init(const Args& a);
py::object save_sheetbook_file(const Args& a);
py::object read_sheetbook_file(const Args& a);

// Read statistics record and the statistics of LocalFile.
py::object read_stats_init(const Args& a);
py::object read_stats_str(const Args& a);
py::object local_file_init(const Args& a);
py::object version_tuple(const Args& a);
py::object sheetbook_file_read_stats(const Args& a);
py::object xlsx_file_read_stats(const Args& a);
py::object is_binary_string(const Args& a);
py::object is_zip_file(const Args& a);
py::object can_app_open(const Args& a);
py::object any_file_read_stats(const Args& a);
py::object get_file_read_stats(const Args& a);
py::object directory_read_stats(const Args& a);
py::object file_read_stats(const Args& a);
// The statistics' row estimate of a CSV file from its two windows alone.
py::object csv_row_estimate(py::handle file_path);

// Encoding detection.
py::object detect_encoding(const Args& a);
py::object detect_encoding_from_path(const Args& a);

// Row sampling and loading.
py::object load_bottom(const Args& a);
py::object load_random(const Args& a);
py::object load_csv(const Args& a);
py::object load_csv_one(const Args& a);
py::object load_non_csv(const Args& a);
py::object is_cloud_file(const Args& a);
// ValueError naming `path` when `listing` (its get_file_status) holds no
// ".csv" file, or when it does not exist.
void refuse_no_csv(const py::list& listing, py::handle path);
// None or "" -> "all", anything else lower-cased.
py::object normalise_sampling(py::handle sampling);

// Listing and file system operations.
py::object get_file_status(const Args& a);
py::object get_full_path(const Args& a);
py::object extract_zip(const Args& a);
py::object create_folder(const Args& a);
py::object is_hidden(const Args& a);
py::object has_file_extension(const Args& a);
py::object delete_keys(const Args& a);
py::object delete_directory(const Args& a);
py::object delete_file(const Args& a);
py::object is_directory(const Args& a);

}  // namespace diskitem
