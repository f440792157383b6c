// Module start-up: the imports, then LocalFileReadStats, SheetbookFile and
// LocalFile with every method in its fixed order.
#include "diskitem.hpp"
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace diskitem {
using namespace qvkit;

py::object core_def(const char* name) { return global("CoreDef").attr(name); }

py::object call_kw(py::handle fn, py::tuple args, py::dict kwargs) {
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

py::dict with_bad_lines(py::handle self, py::dict kwargs) {
    for (auto item : py::dict(self.attr("bad_lines_param"))) kwargs[item.first] = item.second;
    return kwargs;
}

namespace {

// A whole number from outside as a long long: beyond its range, the nearest end.
long long saturated(py::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

long long stream_size(py::handle stream) {
    py::object at = stream.attr("tell")();
    long long size = saturated(stream.attr("seek")(0, 2));
    stream.attr("seek")(at);
    return size;
}

// ZIP records are little-endian.
uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string read_at(py::handle file, long long at, long long n) {
    file.attr("seek")(at);
    py::bytes got = file.attr("read")(n);
    return std::string(got);
}

[[noreturn]] void bad_zip(const std::string& why) {
    raise_text(import_attr("zipfile", "BadZipFile").ptr(), py::str(why));
}

[[noreturn]] void damaged(const std::string& why) { bad_zip("Damaged ZIP archive: " + why); }

// The reader trusts the central directory as far as it parses: a damaged
// length in one entry hides the entries after it, and the archive opens
// with members missing. So the directory is walked as the end record
// describes it (found as the reader finds it), and must hold exactly the
// entries the end record counts, fill exactly its stated size and list as
// many entries as the reader found.
void check_central_directory(py::handle file, long long size, py::handle zf) {
    constexpr long long kEnd = 22, kLocator = 20, kEnd64 = 56, kEntry = 46;
    long long tail_at = std::max(0LL, size - 65535 - kEnd);
    std::string tail = read_at(file, tail_at, size - tail_at);
    auto at = [&](long long pos) { return reinterpret_cast<const unsigned char*>(tail.data()) + (pos - tail_at); };
    long long end = -1;
    if (size >= kEnd && tail.compare(size_t(size - kEnd - tail_at), 4, "PK\x05\x06") == 0 && le(at(size - 2), 2) == 0)
        end = size - kEnd;
    else if (size_t found = tail.rfind("PK\x05\x06"); found != std::string::npos && found + kEnd <= tail.size())
        end = tail_at + static_cast<long long>(found);
    if (end < 0) damaged("no end record");
    uint64_t entries = le(at(end + 10), 2), on_disk = le(at(end + 8), 2), cd_size = le(at(end + 12), 4);
    long long cd_end = end;
    if (end >= kLocator + kEnd64 && read_at(file, end - kLocator, 4) == "PK\x06\x07") {
        std::string end64 = read_at(file, end - kLocator - kEnd64, kEnd64);
        if (end64.compare(0, 4, "PK\x06\x06") == 0) {
            const auto* r = reinterpret_cast<const unsigned char*>(end64.data());
            cd_end = end - kLocator - kEnd64;
            on_disk = le(r + 24, 8), entries = le(r + 32, 8), cd_size = le(r + 40, 8);
        }
    }
    if (on_disk != entries) damaged("its end record counts " + std::to_string(on_disk) + " entries on this disk of " +
                                    std::to_string(entries));
    if (cd_size > uint64_t(cd_end)) damaged("its central directory is larger than the archive");
    std::string cd = read_at(file, cd_end - static_cast<long long>(cd_size), static_cast<long long>(cd_size));
    const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
    uint64_t listed = 0;
    size_t pos = 0;
    while (pos < cd.size()) {
        if (cd.size() - pos < size_t(kEntry) || cd.compare(pos, 4, "PK\x01\x02") != 0) break;
        size_t next = pos + kEntry + le(p + pos + 28, 2) + le(p + pos + 30, 2) + le(p + pos + 32, 2);
        if (next > cd.size()) break;
        pos = next;
        ++listed;
    }
    if (pos != cd.size())
        damaged("the entries of its central directory do not fill the " + std::to_string(cd_size) +
                " bytes its end record gives it (entry " + std::to_string(listed + 1) + " does not fit)");
    // Without a zip64 end record the count has 16 bits: writers store more
    // than 65,535 entries modulo 65,536 there, as zipfile accepts.
    bool counted_mod_16_bits = cd_end == end;
    if (counted_mod_16_bits ? listed % 65536 != entries : listed != entries)
        damaged("its central directory lists " + std::to_string(listed) + " entries where its end record counts " +
                std::to_string(entries));
    uint64_t found = py::len(zf.attr("infolist")());
    if (found != listed)
        damaged("its central directory lists " + std::to_string(listed) + " entries where the reader found " +
                std::to_string(found));
}

}  // namespace

void with_zip(py::handle source, const std::function<void(const ZipArchive& zip)>& body) {
    bool is_path = PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) ||
                   truthy(builtin("isinstance")(source, import_attr("os", "PathLike")));
    py::object file = is_path ? open_regular(user_path(source), import_attr("zipfile", "BadZipFile").ptr())
                              : py::reinterpret_borrow<py::object>(source);
    auto close_file = [&]() {
        if (!is_path) return;
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
    };
    py::object zf;
    auto close_both = [&]() {
        if (zf) {
            try {
                zf.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        close_file();
    };
    try {
        long long archive_size = stream_size(file);
        zf = import_attr("zipfile", "ZipFile")(file);
        check_central_directory(file, archive_size, zf);
        body(ZipArchive{zf, file, archive_size});
    } catch (...) {
        close_both();
        throw;
    }
    zf.attr("close")();
    close_file();
}

namespace {

// One size rule for worksheet files, which the writer applies as the reader
// does, checked on the central directory before anything is inflated. No
// member above 4 GiB is opened. Deflate inflates at most 1032 bytes per
// compressed byte (a 258-byte match costs at least two bits), and the
// densest frames come near it (a column of zeros): up to 512 MiB a stored or
// deflated member may declare 1032 times its compressed size, and such
// members together 1032 times the file's real size. Past 512 MiB only 100
// times: real data that large packs far less, while a bomb declaring
// gigabytes from a few megabytes packs near deflate's bound. Other archives
// keep deflate's bound at every size; their bzip2 and LZMA members, with no
// such bound, may declare 4 GiB together.
constexpr long long kDeflateRatio = 1032;
constexpr long long kDenseBytes = 512LL * 1024 * 1024;
constexpr long long kLargeRatio = 100;
constexpr long long kChunkBytes = 1 << 20;
constexpr long long kLocalHeader = 30;

// zipfile's refusal of a member whose data does not match its CRC.
[[noreturn]] void bad_crc(py::handle info) {
    bad_zip(py::cast<std::string>(py::str("Bad CRC-32 for file {!r}").format(info.attr("filename"))));
}

// Where a member's data starts and the name and flags its local header holds.
struct LocalHeader {
    long long data_at;
    std::string name;
    unsigned flags;
};

LocalHeader local_header(const ZipArchive& zip, py::handle info) {
    long long at = saturated(info.attr("header_offset"));
    if (at < 0 || at > zip.size - kLocalHeader) bad_zip("Truncated file header");
    std::string head = read_at(zip.file, at, kLocalHeader);
    if (head.size() != size_t(kLocalHeader)) bad_zip("Truncated file header");
    if (head.compare(0, 4, "PK\x03\x04") != 0) bad_zip("Bad magic number for file header");
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    long long name_size = static_cast<long long>(le(p + 26, 2)), extra_size = static_cast<long long>(le(p + 28, 2));
    return {at + kLocalHeader + name_size + extra_size, read_at(zip.file, at + kLocalHeader, name_size),
            unsigned(le(p + 6, 2))};
}

// A member's text name as zipfile decodes it (UTF-8 when flagged, else cp437);
// bytes that are not UTF-8 never equal a decoded name.
py::object decoded_name(const std::string& raw, unsigned flags) {
    return py::bytes(raw).attr("decode")((flags & 0x800) != 0 ? "utf-8" : "cp437", "surrogateescape");
}

// Inflates one member in chunks that stop at its declared size: a member
// whose data runs on past what it declares fails its CRC check after that
// many bytes instead of filling memory.
py::object inflate(py::handle zf, py::handle info, long long left) {
    py::object stream = zf.attr("open")(info);
    py::object out = global("BytesIO")();
    ClosingFile on_failure{stream};
    while (left > 0) {
        py::bytes chunk = stream.attr("read")(std::min(left, kChunkBytes));
        Py_ssize_t got = PyBytes_GET_SIZE(chunk.ptr());
        if (got == 0) break;
        out.attr("write")(chunk);
        left -= got;
    }
    on_failure.file = py::object();
    stream.attr("close")();
    return out.attr("getvalue")();
}

// bzip2 and LZMA members. zipfile hands their decompressors a whole input
// chunk without an output limit, and a few kilobytes of bzip2 unpack to
// gigabytes at once; here each call gives at most one chunk, up to the
// declared size, and the CRC is checked as zipfile checks it.
py::object inflate_blocks(const ZipArchive& zip, py::handle info, long long left, bool lzma) {
    // zipfile's own checks of the member first (name, flags, password).
    zip.zf.attr("open")(info).attr("close")();
    long long data_at = local_header(zip, info).data_at;
    long long in_left = std::min(saturated(info.attr("compress_size")), zip.size - data_at);
    zip.file.attr("seek")(data_at);
    auto read_in = [&](long long n) {
        py::bytes got = zip.file.attr("read")(std::max(0LL, std::min(n, in_left)));
        in_left -= PyBytes_GET_SIZE(got.ptr());
        return got;
    };
    py::object decompressor;
    if (lzma) {
        // zipfile's LZMA members: a version, the size of the properties, the
        // properties, then a raw LZMA1 stream.
        std::string head = read_in(4);
        if (head.size() < 4) bad_crc(info);
        const auto* p = reinterpret_cast<const unsigned char*>(head.data());
        py::bytes props = read_in(static_cast<long long>(le(p + 2, 2)));
        py::object lzma_mod = py::module_::import("lzma");
        py::object filter = lzma_mod.attr("_decode_filter_properties")(lzma_mod.attr("FILTER_LZMA1"), props);
        decompressor = lzma_mod.attr("LZMADecompressor")(lzma_mod.attr("FORMAT_RAW"),
                                                          py::arg("filters") = py::make_tuple(filter));
    } else {
        decompressor = import_attr("bz2", "BZ2Decompressor")();
    }
    py::object crc32 = import_attr("zlib", "crc32");
    py::object crc = py::int_(0);
    py::object out = global("BytesIO")();
    while (left > 0 && !truthy(decompressor.attr("eof"))) {
        py::bytes input("");
        if (truthy(decompressor.attr("needs_input"))) {
            input = read_in(kChunkBytes);
            if (PyBytes_GET_SIZE(input.ptr()) == 0) break;
        }
        py::bytes got = decompressor.attr("decompress")(input, std::min(left, kChunkBytes));
        crc = crc32(got, crc);
        out.attr("write")(got);
        left -= PyBytes_GET_SIZE(got.ptr());
    }
    if (!crc.equal(info.attr("CRC"))) bad_crc(info);
    return out.attr("getvalue")();
}

}  // namespace

namespace {

// The most bytes a member, or the members together, may declare per
// compressed byte, and how a refusal names that limit.
long long ratio_limit(long long size, bool worksheet) {
    return worksheet && size > kDenseBytes ? kLargeRatio : kDeflateRatio;
}

py::str limit_text(long long size, bool worksheet) {
    long long ratio = ratio_limit(size, worksheet);
    return py::str(ratio == kDeflateRatio ? "(at most {} times as many)" : "(at most {} times as many above {} bytes)")
        .format(ratio, kDenseBytes);
}

}  // namespace

void check_member_size(py::handle name, py::handle declared, long long packed, bool worksheet, const char* verb,
                       PyObject* error) {
    // Zip64 sizes reach 2**64 - 1: beyond a long long they are refused as
    // too large all the same, and named as the archive declares them.
    long long size = saturated(declared);
    py::str member(worksheet ? "Worksheet file member" : "ZIP archive member");
    if (size > kMaxMemberBytes)
        raise_text(error, py::str("{} {} is too large to {}: {} bytes (at most {})")
                              .format(member, name, verb, declared, kMaxMemberBytes));
    if (packed >= 0 && __int128(size) > __int128(packed) * ratio_limit(size, worksheet))
        raise_text(error, py::str("{} {} is too large to {}: it declares {} bytes from {} compressed bytes {}")
                              .format(member, name, verb, size, packed, limit_text(size, worksheet)));
}

void check_total_size(long long total, long long file_size, bool worksheet, const char* verb, PyObject* error) {
    if (__int128(total) > __int128(file_size) * ratio_limit(total, worksheet))
        raise_text(error, py::str("{} is too large to {}: its members declare {} bytes in a file of {} bytes {}")
                              .format(worksheet ? "Worksheet file" : "ZIP archive", verb, total, file_size,
                                      limit_text(total, worksheet)));
}

void check_local_names(const ZipArchive& zip) {
    size_t entry = 0;
    for (py::handle info : zip.zf.attr("infolist")()) {
        ++entry;
        LocalHeader header = local_header(zip, info);
        py::object local = decoded_name(header.name, header.flags);
        py::object central = info.attr("orig_filename");
        if (local.equal(central)) continue;
        damaged(py::cast<std::string>(
            py::str("the name of entry {} in its central directory, {!r}, differs from its local header's, {!r}")
                .format(entry, central, local)));
    }
}

py::dict read_zip_members(const ZipArchive& zip, const py::list& names, bool worksheet) {
    py::object zipfile = py::module_::import("zipfile");
    py::object stored = zipfile.attr("ZIP_STORED"), deflated = zipfile.attr("ZIP_DEFLATED");
    py::object bzip2 = zipfile.attr("ZIP_BZIP2"), lzma = zipfile.attr("ZIP_LZMA");
    std::vector<py::object> infos;
    std::vector<long long> sizes;
    long long bounded_total = 0, unbounded_total = 0;
    for (py::handle name : names) {
        py::object info = zip.zf.attr("getinfo")(name);
        py::object method = info.attr("compress_type");
        bool bounded = method.equal(stored) || method.equal(deflated);
        if (worksheet && !bounded)
            raise_text(PyExc_SystemError,
                       py::str("Worksheet file member {} uses a compression method worksheet files never use ({})")
                           .format(name, method));
        py::object declared = info.attr("file_size");
        long long size = saturated(declared);
        long long packed = std::min(saturated(info.attr("compress_size")), zip.size);
        check_member_size(name, declared, bounded ? packed : -1, worksheet, "open", PyExc_SystemError);
        (bounded ? bounded_total : unbounded_total) += size;
        infos.push_back(info);
        sizes.push_back(size);
    }
    check_total_size(bounded_total, zip.size, worksheet, "open", PyExc_SystemError);
    if (unbounded_total > kMaxMemberBytes)
        raise_text(PyExc_SystemError,
                   py::str("ZIP archive is too large to open: its bzip2 and LZMA members declare {} bytes together "
                           "(at most {})")
                       .format(unbounded_total, kMaxMemberBytes));
    py::dict members;
    for (size_t i = 0; i < infos.size(); ++i) {
        py::object method = infos[i].attr("compress_type");
        if (method.equal(bzip2) || method.equal(lzma))
            members[names[i]] = inflate_blocks(zip, infos[i], sizes[i], method.equal(lzma));
        else
            members[names[i]] = inflate(zip.zf, infos[i], sizes[i]);
    }
    return members;
}

void log_with_error(py::handle logger, const char* level, py::handle msg, py::error_already_set& err) {
    HandledScope scope(err);
    logger.attr(level)(msg, py::arg("exc_info") = true);
}

double number(py::handle value, const char* op) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    if (!PyNumber_Check(v) || PyUnicode_Check(v))
        raise(PyExc_TypeError, std::string("unsupported operand type(s) for ") + op + ": 'float' and '" +
                                   Py_TYPE(v)->tp_name + "'");
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

namespace {

// `from <module> import <name>` stored as a module global.
void import_into(py::module_& m, const char* module, const char* name) {
    m.attr(name) = py::module_::import(module).attr(name);
}

}  // namespace
}  // namespace diskitem

QV_MODULE(diskitem, m) {
    using namespace diskitem;
    for (const char* name : {"os", "base64", "shutil", "sys"}) m.attr(name) = py::module_::import(name);
    import_into(m, "io", "StringIO");
    import_into(m, "datetime", "datetime");
    import_into(m, "stat", "S_ISDIR");
    import_into(m, "io", "BytesIO");
    m.attr("pd") = py::module_::import("pandas");
    import_into(m, "quorvanecore.wiredefs", "FileStatus");
    import_into(m, "quorvanecore.basesettings", "log_manager_glbl");
    import_into(m, "quorvanecore.basetypes", "CoreDef");

    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object bytes_t = builtin("bytes"), list_t = builtin("list"), dict_t = builtin("dict");
    py::object optional = import_attr("typing", "Optional");
    py::object opt_str = optional[str_t], opt_int = optional[int_t], opt_bytes = optional[bytes_t];
    py::object frame = m.attr("pd").attr("DataFrame");
    py::object opt_frame = optional[frame];
    py::object none = py::none();
    // Declared text arguments take text or None; None then fails where it is
    // first used, with that operation's own error.
    auto text_or_none = [&](const char* name, py::handle ann = {}) {
        return req(name, py::reinterpret_borrow<py::object>(ann ? ann : str_t)).text().or_none();
    };

    ClassBuilder stats(m, "LocalFileReadStats");
    stats.method("__init__",
                 {"self", req("file_size", int_t), req("estimated_rows", opt_int),
                  req("estimated_sec_to_process_1_mb", float_t).number(), text_or_none("encoding"),
                  req("encoding_confidence", float_t).number(), opt("preview_text", none, opt_str),
                  opt("preview_df", none, opt_frame)},
                 read_stats_init)
        .method("__str__", {"self"}, read_stats_str, str_t);
    py::object stats_cls = stats.build();

    ClassBuilder sheet(m, "SheetbookFile");
    py::object opt_text_io = optional[m.attr("StringIO")];
    sheet.method("__init__", {"self"}, sheetbook_init)
        .staticmethod("save_sheetbook_file",
                      {text_or_none("path"), text_or_none("sheetbook_data_json"),
                       opt("original_df_str_io", none, opt_text_io), opt("present_df_str_io", none, opt_text_io)},
                      save_sheetbook_file)
        .staticmethod("read_sheetbook_file", {text_or_none("path"), opt("preview_only", py::bool_(false))},
                      read_sheetbook_file, py::str("SheetbookFile"));
    sheet.build();

    ClassBuilder lf(m, "LocalFile");
    lf.method("__init__", {"self"}, local_file_init)
        .staticmethod("_version_tuple", {"v"}, version_tuple)
        .method("_get_sheetbook_file_read_stats", {"self", text_or_none("file_path")}, sheetbook_file_read_stats,
                stats_cls)
        .method("_get_xlsx_file_read_stats", {"self", text_or_none("file_path")}, xlsx_file_read_stats, stats_cls)
        .method("is_binary_string", {"self", req("input_bytes", bytes_t)}, is_binary_string, bool_t);
    // The front end's two name tests take their argument by position only.
    lf.arg_style(ArgStyle::Compiled)
        .staticmethod("is_zip_file", {text_or_none("file_path")}, is_zip_file, bool_t)
        .staticmethod("can_app_open", {text_or_none("path", opt_str)}, can_app_open, bool_t);
    lf.arg_style(ArgStyle::Python)
        .method("_get_any_file_read_stats", {"self", text_or_none("file_path")}, any_file_read_stats, stats_cls)
        .method("get_file_read_stats", {"self", text_or_none("file_path")}, get_file_read_stats, optional[stats_cls])
        .method("_get_directory_read_stats", {"self", text_or_none("path")}, directory_read_stats, optional[stats_cls])
        .method("_get_file_read_stats", {"self", text_or_none("file_path")}, file_read_stats, stats_cls)
        .method("_detect_encoding", {"self", req("bytes_top", bytes_t), opt("bytes_bottom", none, opt_bytes)},
                detect_encoding, import_attr("typing", "Tuple")[py::make_tuple(str_t, float_t)])
        .method("_load_bottom",
                {"self", text_or_none("file_name"), text_or_none("encoding"), req("samples", int_t),
                 opt("estimated_row_count", py::int_(0), opt_int)},
                load_bottom, frame)
        .method("_load_random",
                {"self", text_or_none("file_name"), text_or_none("encoding"), req("samples", int_t),
                 opt("estimated_row_count", py::int_(0), opt_int)},
                load_random, frame)
        .method("load_csv",
                {"self", text_or_none("file_path"), opt("encoding", none, opt_str), opt("sampling", none, opt_str),
                 opt("samples", none, opt_int), opt("estimated_row_count", none, opt_int)},
                load_csv, frame)
        .method("_detect_encoding_from_path", {"self", text_or_none("file_path")}, detect_encoding_from_path, str_t)
        .method("_load_csv",
                {"self", text_or_none("file_path"), text_or_none("encoding"), text_or_none("sampling", opt_str),
                 req("samples", opt_int), req("estimated_row_count", opt_int)},
                load_csv_one, frame)
        .staticmethod("load_non_csv", {text_or_none("file_name")}, load_non_csv, frame)
        .staticmethod("is_cloud_file", {text_or_none("path")}, is_cloud_file, bool_t)
        .staticmethod("get_file_status",
                      {text_or_none("file_path"), req("recursive", bool_t), opt("is_top_level", py::bool_(true)),
                       opt("exclude_hidden", py::bool_(false), bool_t),
                       opt("exclude_with_no_extension", py::bool_(false), bool_t)},
                      get_file_status, import_attr("typing", "List")[m.attr("FileStatus")])
        .staticmethod("get_full_path", {text_or_none("file_name_or_path"), text_or_none("parent_dir")}, get_full_path,
                      str_t)
        .staticmethod("extract_zip", {"input_zip", opt("ignored_files", none, optional[list_t])}, extract_zip, dict_t)
        .staticmethod("create_folder", {text_or_none("full_path")}, create_folder)
        .staticmethod("_is_hidden", {text_or_none("path")}, is_hidden, bool_t)
        .staticmethod("_has_file_extension", {text_or_none("path")}, has_file_extension, bool_t)
        .method("delete_keys", {"self", req("keys", import_attr("typing", "List")[str_t]).text_list(),
                                opt("delete_sub_keys", py::bool_(false), bool_t)},
                delete_keys)
        .method("_delete_directory", {"self", text_or_none("key"), opt("delete_sub_keys", py::bool_(false), bool_t)},
                delete_directory)
        .method("_delete_file", {"self", text_or_none("key")}, delete_file)
        .staticmethod("_is_directory", {text_or_none("key")}, is_directory, bool_t);
    lf.build();
}
