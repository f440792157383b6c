// Worksheet files: a ZIP archive of the library version, the worksheet
// description (base64 twice) and the original and present data as CSV.
#include "qvkit/files.hpp"
#include "diskitem.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace diskitem {
using namespace qvkit;

namespace {

constexpr const char* kCoreVersion = "core_version";
constexpr const char* kMetaData = "meta_data";
constexpr const char* kOriginal = "original_data.csv";
constexpr const char* kPresent = "present_data.csv";

py::object b64encode(py::handle data) { return global("base64").attr("b64encode")(data); }

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two digits of each 12 bits: half the look-ups of one digit at a time.
struct DigitPairs {
    char pair[4096][2];
    DigitPairs() {
        for (int i = 0; i < 4096; ++i) pair[i][0] = kDigits[i >> 6], pair[i][1] = kDigits[i & 63];
    }
};
const DigitPairs kPairs;

// Standard base64 of n bytes, with padding, as b64encode writes it.
char* base64_into(const unsigned char* in, size_t n, char* out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, kPairs.pair[v >> 12], 2);
        std::memcpy(out + 2, kPairs.pair[v & 4095], 2);
    }
    if (i < n) {
        unsigned v = unsigned(in[i]) << 16 | (i + 1 < n ? unsigned(in[i + 1]) << 8 : 0);
        *out++ = kDigits[v >> 18];
        *out++ = kDigits[v >> 12 & 63];
        *out++ = i + 1 < n ? kDigits[v >> 6 & 63] : '=';
        *out++ = '=';
    }
    return out;
}

size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

// base64 of the base64 of `data` (bytes), in one pass without the GIL and
// without the middle text: the metadata's two encodings by b64encode took
// about 1 time json.dumps of the steps. Blocks of 9 bytes make 12 once
// encoded, a whole number of 3-byte groups, so each block's second encoding
// is that of the middle text's matching part.
py::object base64_twice(py::handle data) {
    const auto* in = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    size_t n = size_t(PyBytes_GET_SIZE(data.ptr()));
    py::object result = steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(base64_size(base64_size(n)))));
    char* out = PyBytes_AS_STRING(result.ptr());
    {
        py::gil_scoped_release unlocked;
        constexpr size_t kBlock = 9 * 4096;
        char middle[kBlock / 3 * 4];
        size_t at = 0;
        for (; at + kBlock <= n; at += kBlock) {
            base64_into(in + at, kBlock, middle);
            out = base64_into(reinterpret_cast<const unsigned char*>(middle), sizeof middle, out);
        }
        char* end = base64_into(in + at, n - at, middle);
        base64_into(reinterpret_cast<const unsigned char*>(middle), size_t(end - middle), out);
    }
    return result;
}

// The cores this process may run on (its affinity, as a test runner or a
// container sets it).
size_t cores_given() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return size_t(std::max(1, CPU_COUNT(&set)));
}

// Whether the process runs under a limit of address space or data: there a
// new thread's stack or thread-local data may find no room, and the C
// library ends the process when a thread's thread-local data cannot be
// allocated.
bool memory_limited() {
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}

// Parts the metadata is deflated in, and the window each is primed with.
constexpr size_t kDeflatePart = 256 * 1024;
constexpr size_t kDeflateWindow = 32 * 1024;
constexpr size_t kDeflateThreads = 8;

// Threads joined however the block they run in is left: one left running
// would end the process.
struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// `data` (bytes) deflated raw at `level` by up to kDeflateThreads threads,
// one part each at a time: every part is primed with the 32 KiB before it
// (so matches reach back over the edge) and ends on a byte edge (a sync
// flush), the last one ending the stream. The parts joined are one deflate
// stream, as any zip reader inflates it. Null when one thread would do it
// all (a small member, or one core given). zlib lets other threads run
// while it deflates, so the parts run at once.
py::object deflated_in_parts(py::handle data, int level) {
    if (!PyBytes_Check(data.ptr())) return py::object();
    const size_t n = size_t(PyBytes_GET_SIZE(data.ptr()));
    const size_t parts = (n + kDeflatePart - 1) / kDeflatePart;
    const size_t threads = std::min({cores_given(), kDeflateThreads, parts});
    if (threads < 2 || memory_limited()) return py::object();
    py::object zlib = py::module_::import("zlib");
    py::object view = steal(PyMemoryView_FromObject(data.ptr()));
    std::vector<py::object> done(parts);
    std::vector<std::exception_ptr> failed(threads);
    std::atomic<size_t> next{0};
    auto work = [&](size_t t) {
        py::gil_scoped_acquire held;
        try {
            for (size_t i; (i = next.fetch_add(1)) < parts;) {
                const size_t at = i * kDeflatePart, end = std::min(n, at + kDeflatePart);
                py::object part = view[py::slice(py::int_(at), py::int_(end), py::none())];
                py::object z = i == 0 ? zlib.attr("compressobj")(level, zlib.attr("DEFLATED"), -15)
                                      : zlib.attr("compressobj")(
                                            level, zlib.attr("DEFLATED"), -15, 8, zlib.attr("Z_DEFAULT_STRATEGY"),
                                            view[py::slice(py::int_(at - std::min(at, kDeflateWindow)),
                                                           py::int_(at), py::none())]);
                py::object head = z.attr("compress")(part);
                py::object tail = z.attr("flush")(i + 1 == parts ? zlib.attr("Z_FINISH") : zlib.attr("Z_SYNC_FLUSH"));
                done[i] = head + tail;
            }
        } catch (...) {
            next = parts;  // the others stop at their next part
            failed[t] = std::current_exception();
        }
    };
    {
        py::gil_scoped_release unlocked;
        Joined running;
        for (size_t t = 1; t < threads; ++t) {
            try {
                running.threads.emplace_back(work, t);
            } catch (const std::exception&) {
                break;  // no thread to be had (a process limit, low memory): those started take the rest
            }
        }
        work(0);
    }
    // Short of memory, the member is deflated whole, as it was before (no
    // part held twice); any other failure is the save's.
    bool short_of_memory = false;
    for (std::exception_ptr& e : failed) {
        if (!e) continue;
        try {
            std::rethrow_exception(e);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_MemoryError)) throw;
            short_of_memory = true;
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
        }
    }
    if (short_of_memory) return py::object();
    py::list joined;
    for (py::object& part : done) joined.append(part);
    return py::bytes("").attr("join")(joined);
}

// A member of `size` bytes opened for writing in the archive, deflated at
// `level`, stamped now, with its size known up front so that zip64 records
// appear only when the size needs them (zipfile gives it owner-only
// attributes, as writestr does).
py::object open_member(py::handle zf, const char* name, py::handle size, py::handle level) {
    py::object when = import_attr("time", "localtime")()[py::slice(0, 6, 1)];
    py::object info = import_attr("zipfile", "ZipInfo")(name, py::arg("date_time") = when);
    info.attr("compress_type") = zf.attr("compression");
    info.attr("_compresslevel") = level;
    info.attr("file_size") = size;
    return zf.attr("open")(info, "w");
}

// The metadata member (bytes), deflated at level 1; a large one is deflated
// in parts at once, handed to the archive's writer in place of its own
// deflate.
void write_meta(py::handle zf, py::handle meta) {
    constexpr int kLevel = 1;
    py::object out = open_member(zf, kMetaData, py::int_(py::len(meta)), py::int_(kLevel));
    ClosingFile on_failure{out};
    py::object ready;
    if (py_equal(zf.attr("compression"), import_attr("zipfile", "ZIP_DEFLATED")) && py::hasattr(out, "_compressor") &&
        !out.attr("_compressor").is_none())
        ready = deflated_in_parts(meta, kLevel);
    if (ready) {
        // The writer counts the size and CRC of what it is given and writes
        // what its deflater returns: the parts, once, for the one write.
        auto given = std::make_shared<py::object>(ready);
        auto compress = py::cpp_function([given](py::handle) {
            py::object blob = *given;
            if (!blob) raise(PyExc_RuntimeError, "the metadata was written twice");
            *given = py::object();
            return blob;
        });
        auto flush = py::cpp_function([](py::args) { return py::bytes(""); });
        out.attr("_compressor") = import_attr("types", "SimpleNamespace")(py::arg("compress") = compress,
                                                                            py::arg("flush") = flush);
    }
    out.attr("write")(meta);
    on_failure.file = py::object();
    out.attr("close")();
}

// Text of `value` as the message shows it ("None" when missing).
py::object shown(py::handle value) { return py::str(value); }

constexpr const char* kColumnTypes = "csv_column_types";

// Reads the members a worksheet file is made of, by name only: members
// nobody asked for are never inflated (limits: read_zip_members). Every
// entry's name is checked, as a renamed member would go missing unseen, and
// a name held twice is refused, as only one of the two would be read.
// `names` receives every entry's name.
py::dict read_members(py::handle path, bool preview_only, py::list& names) {
    py::dict members;
    with_zip(path, [&](const ZipArchive& zip) {
        check_local_names(zip);
        names = zip.zf.attr("namelist")();
        py::list wanted;
        for (const char* name : {kCoreVersion, kMetaData, kOriginal, kPresent}) {
            py::str key(name);
            py::object count = names.attr("count")(key);
            if (py::cast<Py_ssize_t>(count) > 1)
                raise_text(PyExc_SystemError,
                           py::str("Worksheet file holds {} members named {}, of which only one could be read")
                               .format(count, key));
            if (preview_only && std::string(name) == kOriginal) continue;
            if (names.contains(key)) wanted.append(key);
        }
        members = read_zip_members(zip, wanted, true);
    });
    if (preview_only) members[py::str(kOriginal)] = py::none();
    return members;
}

// A data member that the metadata lists (it has column types for it) was
// written; an archive without it lost it, and its worksheet would open
// without that data.
void check_listed_members(py::handle meta, const py::list& names) {
    if (!PyDict_Check(meta.ptr())) return;
    py::object types = py::reinterpret_borrow<py::dict>(meta).attr("get")(kColumnTypes);
    if (!PyDict_Check(types.ptr())) return;
    for (const char* name : {kOriginal, kPresent}) {
        py::str key(name);
        if (py::reinterpret_borrow<py::dict>(types).contains(key) && !names.contains(key))
            raise_text(PyExc_SystemError,
                       py::str("Worksheet file has no member {}, which its metadata ({}) lists: the file lost "
                               "that data")
                           .format(key, kColumnTypes));
    }
}

// The saved version is newer than ours, compared as versions; any doubt
// (no version, not a version) counts as not newer.
bool saved_is_newer(py::handle saved) {
    try {
        py::object parse = import_attr("packaging.version", "parse");
        return truthy(steal(PyObject_RichCompare(parse(saved).ptr(), parse(core_def("CORE_VERSION")).ptr(), Py_GT)));
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return false;
    }
}

// One data member as a byte buffer and its size, when the archive had it.
void set_data(py::handle record, const py::dict& members, const char* name, const char* io_field,
              const char* size_field) {
    py::str key(name);
    if (!members.contains(key)) return;
    py::object data = members[key];
    if (truthy(data)) record.attr(size_field) = py::len(data);
    record.attr(io_field) = data.is_none() ? global("BytesIO")() : global("BytesIO")(data);
}

// Characters read and encoded, or bytes written, at a time.
constexpr Py_ssize_t kChunk = 1 << 20;

// The UTF-8 size of a text, counted without encoding it.
long long utf8_size(py::handle text) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) return n;
    int kind = PyUnicode_KIND(s);
    const void* chars = PyUnicode_DATA(s);
    long long size = 0;
    py::gil_scoped_release unlocked;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, chars, i);
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return size;
}

// A data member's text, from the start of its stream to the end, written
// without a whole second copy: an in-memory UTF-8 text stream
// (TextIOWrapper over BytesIO) gives its bytes as they lie; a StringIO's
// text is encoded a slice at a time (reading it in parts would widen it to
// four bytes a character); any other text stream is read in chunks, once
// to size it and once to write it.
class MemberText {
public:
    MemberText(py::handle stream, const char* name) : stream_(py::reinterpret_borrow<py::object>(stream)) {
        py::object io = py::module_::import("io");
        py::object buffer = py::getattr(stream, "buffer", py::none());
        if (isinstance(buffer, io.attr("BytesIO")) && isinstance(stream, io.attr("TextIOWrapper")) &&
            py_equal(import_attr("codecs", "lookup")(stream.attr("encoding")).attr("name"), py::str("utf-8")) &&
            py_equal(stream.attr("errors"), py::str("strict"))) {
            stream.attr("flush")();
            bytes_ = buffer;
            size_ = py::cast<long long>(buffer.attr("getbuffer")().attr("nbytes"));
        } else if (isinstance(stream, io.attr("StringIO"))) {
            // Characters never outnumber their UTF-8 bytes: past the limit in
            // characters, refused before the text is copied.
            check_member_size(py::str(name), stream.attr("seek")(0, 2), -1, true, "save", PyExc_ValueError);
            text_ = stream.attr("getvalue")();
            if (!PyUnicode_Check(text_.ptr())) raise(PyExc_TypeError, "a data stream must give text");
            size_ = utf8_size(text_);
        } else {
            each_chunk([&](py::handle chunk) {
                size_ += PyBytes_GET_SIZE(chunk.ptr());
                return size_ <= kMaxMemberBytes;
            });
        }
    }

    long long size() const { return size_; }

    // Hands `write` each chunk of UTF-8 bytes in order, while it returns true.
    void each_chunk(const std::function<bool(py::handle)>& write) const {
        if (bytes_) {
            py::object view = bytes_.attr("getbuffer")();
            try {
                for (long long at = 0; at < size_; at += kChunk)
                    if (!write(view[py::slice(at, std::min(size_, at + kChunk), 1)])) break;
            } catch (...) {
                view.attr("release")();
                throw;
            }
            view.attr("release")();
        } else if (text_) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(text_.ptr());
            for (Py_ssize_t at = 0; at < n; at += kChunk) {
                py::object part = steal(PyUnicode_Substring(text_.ptr(), at, std::min(n, at + kChunk)));
                if (!write(part.attr("encode")("utf-8"))) break;
            }
        } else {
            stream_.attr("seek")(0);
            for (;;) {
                py::object part = stream_.attr("read")(kChunk);
                if (!PyUnicode_Check(part.ptr())) raise(PyExc_TypeError, "a data stream must give text");
                if (PyUnicode_GET_LENGTH(part.ptr()) == 0 || !write(part.attr("encode")("utf-8"))) break;
            }
        }
    }

    // Where the caller finds its stream after a save: at its end.
    void leave_at_end() const { stream_.attr("seek")(0, 2); }

private:
    static bool isinstance(py::handle value, py::handle type) {
        int is = PyObject_IsInstance(value.ptr(), type.ptr());
        if (is < 0) throw py::error_already_set();
        return is == 1;
    }

    py::object stream_, bytes_, text_;
    long long size_ = 0;
};

// Streams one data member into the archive, deflated as writestr would.
void write_member(py::handle zf, const char* name, const MemberText& text) {
    py::object out = open_member(zf, name, py::int_(text.size()), zf.attr("compresslevel"));
    ClosingFile on_failure{out};
    text.each_chunk([&](py::handle chunk) {
        out.attr("write")(chunk);
        return true;
    });
    on_failure.file = py::object();
    out.attr("close")();
}

}  // namespace

py::object sheetbook_init(const Args& a) {
    py::handle self = a[0];
    self.attr("saving_core_version") = py::none();
    self.attr("sheetbook_data_dict") = py::none();
    self.attr("original_data_bytes_io") = py::none();
    self.attr("original_data_size") = py::int_(0);
    self.attr("present_data_bytes_io") = py::none();
    self.attr("present_data_size") = py::int_(0);
    return py::none();
}

py::object save_sheetbook_file(const Args& a) {
    py::object path = user_path(a[0]);
    py::object text = a[1].attr("encode")("utf-8");
    py::object meta = PyBytes_Check(text.ptr()) ? base64_twice(text) : b64encode(b64encode(text));

    py::object os = global("os");
    py::object os_path = os.attr("path");
    py::object folder = os_path.attr("dirname")(path);
    // A path ending in a separator, "." or ".." names a folder, where no
    // file can be written: refused as writing a file there is, before a
    // folder is made.
    py::object base = os_path.attr("basename")(path);
    if (!truthy(base) || py_equal(base, ".") || py_equal(base, "..")) {
        py::object code = import_attr("errno", "EISDIR");
        PyErr_SetObject(PyExc_IsADirectoryError, py::make_tuple(code, os.attr("strerror")(code), path).ptr());
        throw py::error_already_set();
    }
    // Sized first: a member the reader would refuse as too large is refused
    // before anything is made or written.
    std::vector<std::pair<MemberText, const char*>> data;
    for (auto [stream, name] : {std::pair{a[2], kOriginal}, std::pair{a[3], kPresent}}) {
        if (stream.is_none()) continue;
        data.emplace_back(MemberText(stream, name), name);
        check_member_size(py::str(name), py::int_(data.back().first.size()), -1, true, "save", PyExc_ValueError);
    }
    if (truthy(folder) && !truthy(os_path.attr("exists")(folder)))
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    // The archive is written straight into a file beside the target under a
    // name of its own, its members streamed in chunks, and moved over the
    // target once the reader's size rule holds for it: the old file stays
    // whole until then, and no other file of the folder (a "<path>.temp"
    // included) is touched.
    replace_file(
        py::str(path),
        [&](py::handle file) {
            py::object zipfile = py::module_::import("zipfile");
            py::object zf = zipfile.attr("ZipFile")(file, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"));
            // Closed on failure too: left open, the archive would try to
            // finish itself when collected, into a file already gone, and
            // print that failure as well.
            ClosingFile on_failure{zf};
            zf.attr("writestr")(kCoreVersion, core_def("CORE_VERSION"));
            // Deflated at level 1: at the default level this member (the
            // steps' JSON, base64 twice) cost about 2.5 times json.dumps of
            // the steps, at level 1 under 1 time, for an 11% larger member.
            // The reader goes by name and takes any level.
            write_meta(zf, meta);
            for (auto& [text, name] : data) write_member(zf, name, text);
            on_failure.file = py::object();
            zf.attr("close")();
            long long total = 0;
            for (py::handle info : zf.attr("infolist")()) {
                check_member_size(info.attr("filename"), info.attr("file_size"),
                                  py::cast<long long>(info.attr("compress_size")), true, "save", PyExc_ValueError);
                total += py::cast<long long>(info.attr("file_size"));
            }
            check_total_size(total, py::cast<long long>(file.attr("tell")()), true, "save", PyExc_ValueError);
        },
        nullptr, kUserFileMode);
    for (auto& [text, name] : data) text.leave_at_end();
    return py::none();
}

py::object read_sheetbook_file(const Args& a) {
    py::handle path = a[0];
    py::list names;
    py::dict members = read_members(path, truthy(a[1]), names);
    py::object record = global("SheetbookFile")();

    py::object version = py::none();
    try {
        version = members[py::str(kCoreVersion)].attr("decode")("utf-8");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        version = py::none();
    }
    record.attr("saving_core_version") = version;

    if (!members.contains(kMetaData))
        raise_text(PyExc_SystemError,
                   cat({text("Could not find worksheet meta_data. File was saved with version:"), shown(version)}));
    py::object meta = members[py::str(kMetaData)].attr("decode")("utf-8");
    if (!truthy(meta))
        raise_text(PyExc_SystemError,
                   cat({text("Could not find worksheet meta data. File was saved with version:"), shown(version)}));

    py::object json_text;
    try {
        py::object b64decode = global("base64").attr("b64decode");
        json_text = b64decode(b64decode(meta).attr("decode")("utf-8")).attr("decode")("utf-8");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        if (saved_is_newer(version))
            raise_text(PyExc_SystemError,
                       cat({text("File was saved with a newer version "), shown(version), text(" and you have "),
                            core_def("CORE_VERSION"),
                            text("\n\nPlease upgrade Quorvane AI app and try opening the file again.")}));
        raise_text(PyExc_SystemError,
                   cat({text("Could not load worksheet meta data. File was saved with version:"), shown(version),
                        text("\n\nPlease consider upgrading or re-installing Quorvane AI app.")}));
    }
    record.attr("sheetbook_data_dict") = import_attr("json", "loads")(json_text);
    try {
        check_listed_members(record.attr("sheetbook_data_dict"), names);
    } catch (py::error_already_set& err) {
        // The refusal carries the version read, which the worksheet
        // manager's failure text names as for every other failed load.
        err.value().attr("saving_core_version") = version;
        throw;
    }
    set_data(record, members, kOriginal, "original_data_bytes_io", "original_data_size");
    set_data(record, members, kPresent, "present_data_bytes_io", "present_data_size");
    return record;
}

}  // namespace diskitem
