// Arrow-held text columns: each chunk's buffers are read in place through
// the Arrow C data interface (the PyCapsule protocol of pyarrow's arrays),
// and a text result is exported through the same interface and imported by
// pyarrow. Arrow arrays are immutable and the chunks are held for the whole
// call, so loops that read only them and our own buffers run without the
// GIL; cells that need the interpreter's case rules keep it.
#include "text_arrow.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "arrow_abi.hpp"
#include "case_map.hpp"
#include "utf8_kernels.hpp"

namespace tabshaper2::arrow_text {

namespace {

using kern::Pos;
using utf8::Str;

// A borrowed view of one Arrow chunk: the pointers belong to the capsules in Column::keep and stay
// valid only while those are held. Cell numbers passed to the methods count from the chunk's own
// start, and the methods add `offset` themselves.
struct Chunk {
    const std::uint8_t* valid;  // validity bits, or null when every cell is set
    const void* offsets;
    const char* data;
    std::int64_t offset;  // of the chunk's first cell in its buffers
    std::int64_t length;
    bool large;  // 64-bit offsets

    // Validity bits run from the lowest bit of each byte: with offset 3, cell 7 is j = 10, so byte
    // 1, bit 2. A set bit means the cell has a value.
    bool missing(std::int64_t i) const {
        const std::int64_t j = offset + i;
        return valid && !((valid[j >> 3] >> (j & 7)) & 1);
    }
    // Start of cell i in `data`. Arrow stores length + 1 offsets, so i == length is allowed and
    // gives the end of the last cell.
    std::int64_t at(std::int64_t i) const {
        const std::int64_t j = offset + i;
        return large ? static_cast<const std::int64_t*>(offsets)[j] : static_cast<const std::int32_t*>(offsets)[j];
    }
    // A view into the chunk's data without a copy. It does not test validity, so callers check
    // missing() first or must not care what lies under a missing cell.
    Str cell(std::int64_t i) const {
        std::int64_t a = at(i);
        return Str{data + a, at(i + 1) - a};
    }
};

// One loaded column. `series` is set by load() and later supplies index, name and array class for
// the result; `keep` must live as long as `chunks`, whose pointers it owns.
struct Column {
    py::object series;
    std::vector<py::object> keep;  // the chunks' capsules
    std::vector<Chunk> chunks;
    // Rows over all chunks, missing ones included.
    std::size_t n = 0;
    std::size_t missing = 0;
    bool large = false;  // the result type: large_string when the column's is

    // Calls f(row, cell) for every set cell.
    template <class F>
    void each(F&& f) const {
        // The row number runs on across chunks and also advances over missing cells, so f can use
        // it directly as an index into a whole-column result.
        std::size_t row = 0;
        for (const Chunk& ch : chunks) {
            for (std::int64_t i = 0; i < ch.length; ++i, ++row)
                if (!ch.missing(i)) f(row, ch.cell(i));
        }
    }
};

// Accepts two kinds of dtype: one whose `storage` is a text starting with "pyarrow", and one with
// a `pyarrow_dtype` whose printed name starts with "string" or "large_string". rfind(text, 0) == 0
// is a prefix test.
bool arrow_text_dtype(py::handle dtype) {
    py::object storage = py::getattr(dtype, "storage", py::none());
    if (PyUnicode_Check(storage.ptr())) return py::str(storage).cast<std::string>().rfind("pyarrow", 0) == 0;
    if (!py::hasattr(dtype, "pyarrow_dtype")) return false;
    std::string name = py::str(dtype);
    return name.rfind("string", 0) == 0 || name.rfind("large_string", 0) == 0;
}

// Reads a pandas Series held by pyarrow as text, with at least one set cell.
bool load(py::handle col, Column& c) {
    py::object series_type = py::module_::import("pandas").attr("Series");
    // An exact type match: a Series subclass is refused, since results are built as plain Series.
    if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(series_type.ptr())) return false;
    if (!arrow_text_dtype(col.attr("dtype"))) return false;
    py::object chunked = py::getattr(col.attr("array"), "_pa_array", py::none());
    if (chunked.is_none() || !py::hasattr(chunked, "chunks")) return false;
    c.series = py::reinterpret_borrow<py::object>(col);
    for (py::handle chunk : chunked.attr("chunks")) {
        // The protocol returns a pair of capsules, schema first and array second.
        py::tuple caps = chunk.attr("__arrow_c_array__")();
        auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(caps[0].ptr(), "arrow_schema"));
        auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(caps[1].ptr(), "arrow_array"));
        // PyCapsule_GetPointer has already set the Python error when it returns null.
        if (!schema || !array) throw py::error_already_set();
        // Held from here on, so the structs behind `schema` and `array` outlive this loop and are
        // let go with the Column, also on an early return.
        c.keep.push_back(caps);
        std::string fmt = schema->format;
        // "u" is UTF-8 text with 32-bit offsets and "U" the same with 64-bit offsets; both have
        // exactly the buffers validity, offsets and data. Other layouts are refused.
        if ((fmt != "u" && fmt != "U") || array->n_buffers != 3) return false;
        Chunk ch{static_cast<const std::uint8_t*>(array->buffers[0]), array->buffers[1],
                 static_cast<const char*>(array->buffers[2]), array->offset, array->length, fmt == "U"};
        // Skipped before its offsets are read, since a chunk without cells need not have usable
        // ones. Loops over `chunks` can therefore call at(0) freely.
        if (ch.length == 0) continue;
        // The data buffer may be null when all texts are empty. A non-null pointer keeps the
        // cells' Str apart from the null one that utf8_of uses for failure.
        if (!ch.data) ch.data = "";
        // With no nulls the bitmap need not be read. A null_count of -1 means "not counted", so
        // the bitmap stays and the loop below counts.
        if (array->null_count == 0) ch.valid = nullptr;
        // One chunk with 64-bit offsets is enough to make the whole result large.
        c.large = c.large || ch.large;
        c.n += static_cast<std::size_t>(ch.length);
        if (ch.valid)
            for (std::int64_t i = 0; i < ch.length; ++i) c.missing += ch.missing(i);
        c.chunks.push_back(ch);
    }
    // Columns with no rows or with nothing but missing cells are refused too; callers then return
    // an empty object.
    return c.n > 0 && c.missing < c.n;
}

// Wraps the values in a Series with the source's index and name; __finalize__ then carries over
// the source's metadata. The values must have one entry per source row, in order.
py::object finish(const Column& c, py::object values) {
    py::object series_type = py::module_::import("pandas").attr("Series");
    py::object s = series_type(values, py::arg("index") = c.series.attr("index"),
                               py::arg("name") = c.series.attr("name"), py::arg("copy") = false);
    return s.attr("__finalize__")(c.series, py::arg("method") = "str");
}

// A result of pandas' nullable Int64 or boolean dtype: values and a mask of
// the missing cells.
template <class T>
struct MaskedOut {
    py::array_t<T> values;
    py::array_t<bool> mask;
    // Taken once while the GIL is held, so loops can write results through it without touching a
    // Python object.
    T* v;
    // The values are zeroed because loops through Column::each skip missing cells, which would
    // otherwise leave uninitialised memory under the mask. A true mask entry means missing.
    explicit MaskedOut(const Column& c)
        : values(static_cast<py::ssize_t>(c.n)), mask(static_cast<py::ssize_t>(c.n)), v(values.mutable_data()) {
        std::memset(v, 0, c.n * sizeof(T));
        bool* m = mask.mutable_data();
        std::size_t row = 0;
        for (const Chunk& ch : c.chunks)
            for (std::int64_t i = 0; i < ch.length; ++i) m[row++] = ch.missing(i);
    }
    // `kind` names the class in pandas.arrays and has to suit T: "IntegerArray" for int64,
    // "BooleanArray" for bool.
    py::object give(const Column& c, const char* kind) {
        py::object arrays = py::module_::import("pandas").attr("arrays");
        return finish(c, arrays.attr(kind)(values, mask));
    }
};

// A text result built cell by cell, exported as an Arrow array.
struct TextOut {
    // Starts with 0 and gains one entry per row, so row i spans offsets[i] to offsets[i + 1]. Kept
    // in 64 bits while building; give_text narrows them if needed.
    std::vector<std::int64_t> offsets{0};
    utf8::Bytes data;
    std::vector<std::uint8_t> bits;  // validity, one bit per cell
    std::int64_t nulls = 0;
    std::size_t rows = 0;

    // The bitmap is rounded up to whole bytes, 10 rows taking (10 + 7) / 8 = 2, and starts all
    // zero, so a row counts as missing until set() marks it.
    explicit TextOut(const Column& c, std::size_t reserve) {
        offsets.reserve(c.n + 1);
        data.reserve(reserve + 1);  // never a null data buffer
        bits.assign((c.n + 7) / 8, 0);
    }
    // Closes the current row: its text must already have been appended to `data`, whose size
    // becomes the row's end. Row 10 sets bit 2 of byte 1.
    void set() {
        bits[rows >> 3] |= static_cast<std::uint8_t>(1u << (rows & 7));
        offsets.push_back(static_cast<std::int64_t>(data.size()));
        ++rows;
    }
    // Repeats the last offset, giving the row an empty span, and leaves its validity bit at zero.
    void null() {
        offsets.push_back(static_cast<std::int64_t>(data.size()));
        ++nulls;
        ++rows;
    }
};

// Owner of the buffers behind an exported array, reached through private_data. The `buffers` table
// lives here as well, because ArrowArray holds only a pointer to it. One of the two offset vectors
// is filled, depending on the width.
struct Exported {
    std::vector<std::int64_t> offsets64;
    std::vector<std::int32_t> offsets32;
    utf8::Bytes data;
    std::vector<std::uint8_t> bits;
    const void* buffers[3];
};

// Frees the buffers, not the ArrowArray struct itself. The interface requires a released struct to
// have a null `release`, which is also how the capsule destructor knows not to release twice.
void release_array(ArrowArray* a) {
    delete static_cast<Exported*>(a->private_data);
    a->release = nullptr;
}

// The format and name are string literals, so there is nothing to free beyond marking the struct
// released.
void release_schema(ArrowSchema* s) { s->release = nullptr; }

// An importer that takes the contents leaves `release` null, so the contents are released here
// only if nobody took them. The struct was allocated by give_text and is deleted in both cases.
void free_schema_capsule(PyObject* cap) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
    if (!s) return;
    if (s->release) s->release(s);
    delete s;
}

void free_array_capsule(PyObject* cap) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(cap, "arrow_array"));
    if (!a) return;
    if (a->release) a->release(a);
    delete a;
}

// The column's own dtype around the built texts; empty when the texts do not
// fit the column's offset width.
py::object give_text(const Column& c, TextOut&& t) {
    auto* ex = new Exported;
    const bool large = c.large;
    // The data size equals the last offset, so this one test covers all of them: up to 2147483647
    // bytes fit 32-bit offsets.
    if (!large && t.data.size() > static_cast<std::size_t>(INT32_MAX)) {
        delete ex;
        return {};
    }
    const std::int64_t n = static_cast<std::int64_t>(t.rows);
    if (large) {
        ex->offsets64 = std::move(t.offsets);
        // The pointers in `buffers` are taken from the vectors' final home in `ex`, after the
        // move, not from `t`.
        ex->buffers[1] = ex->offsets64.data();
    } else {
        ex->offsets32.assign(t.offsets.begin(), t.offsets.end());
        ex->buffers[1] = ex->offsets32.data();
    }
    ex->data = std::move(t.data);
    ex->bits = std::move(t.bits);
    // Arrow allows a null validity buffer when there are no missing cells.
    ex->buffers[0] = t.nulls ? ex->bits.data() : nullptr;
    ex->buffers[2] = ex->data.data();
    auto* schema = new ArrowSchema{large ? "U" : "u", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                                   &release_schema, nullptr};
    auto* array = new ArrowArray{n, t.nulls, 0, 3, 0, ex->buffers, nullptr, nullptr, &release_array, ex};
    py::object scap = qvkit::steal(PyCapsule_New(schema, "arrow_schema", &free_schema_capsule));
    // Until a capsule exists nothing owns the structs, so both are freed by hand. Once `scap`
    // exists its destructor looks after the schema, which is why the second failure below frees
    // just the array.
    if (!scap) {
        release_schema(schema);
        delete schema;
        release_array(array);
        delete array;
        throw py::error_already_set();
    }
    py::object acap = qvkit::steal(PyCapsule_New(array, "arrow_array", &free_array_capsule));
    if (!acap) {
        release_array(array);
        delete array;
        throw py::error_already_set();
    }
    // The import takes over the buffers without copying; they are freed through release_array when
    // pyarrow drops the array.
    py::object pa_array = py::module_::import("pyarrow").attr("Array").attr("_import_from_c_capsule")(scap, acap);
    // Calling the class of the source's own extension array keeps the result in the same kind of
    // pandas array.
    py::object values = py::type::of(c.series.attr("array"))(pa_array);
    return finish(c, values);
}

// The bytes are cached inside the Python string, so the result is valid only while that object
// lives. Callers must test `p` for null; an empty string has a non-null `p` and n == 0.
Str utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return Str{nullptr, 0};  // not encodable (a lone surrogate)
    }
    return Str{p, n};
}

// Every cell's bytes ASCII (the chunks' data ranges checked at once).
bool all_ascii(const Column& c) {
    // The scan also covers bytes lying under missing cells. Non-ASCII bytes there merely send the
    // caller to its slower path.
    for (const Chunk& ch : c.chunks) {
        std::int64_t a = ch.at(0), b = ch.at(ch.length);
        if (!utf8::is_ascii(ch.data + a, b - a)) return false;
    }
    return true;
}

// Counts bytes under missing cells as well, so it is an upper bound for the set cells' text.
std::size_t data_bytes(const Column& c) {
    std::size_t total = 0;
    for (const Chunk& ch : c.chunks) total += static_cast<std::size_t>(ch.at(ch.length) - ch.at(0));
    return total;
}

// Appends the cell cased by the interpreter's rules; false when the cell is
// not valid UTF-8.
bool cased(const Str& s, bool upper, utf8::Bytes& out) {
    if (casemap::map_utf8(s.p, s.n, upper, out)) return true;
    if (!utf8::valid(s.p, s.n)) return false;
    // The interpreter handles what map_utf8 declined. Its result can differ in length from the
    // input, as "ß" becomes "SS" in upper case. This step needs the GIL.
    py::object text = qvkit::steal(PyUnicode_DecodeUTF8(s.p, s.n, "strict"));
    py::object r = text.attr(upper ? "upper" : "lower")();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
    if (!p) throw py::error_already_set();
    out.append(p, static_cast<std::size_t>(n));
    return true;
}

// Runs `cell(s, out)` for every set cell, appending its text to out; with
// `nogil` the loop runs without the GIL (cells needing no interpreter).
template <class F>
py::object map_cells(const Column& c, std::size_t reserve, bool nogil, F&& cell) {
    TextOut t(c, reserve);
    bool ok = true;
    {
        // The optional's destructor takes the GIL back at the end of this block, before give_text
        // creates Python objects.
        std::optional<py::gil_scoped_release> released;
        if (nogil) released.emplace();
        std::size_t row = 0;
        for (const Chunk& ch : c.chunks) {
            // A failed cell ends this loop and keeps the later chunks' loops from starting; the
            // partly built result is then dropped.
            for (std::int64_t i = 0; i < ch.length && ok; ++i, ++row) {
                if (ch.missing(i)) {
                    t.null();
                    continue;
                }
                // `cell` appends straight to the shared data, and set() afterwards records where
                // its text ends.
                ok = cell(ch.cell(i), t.data);
                t.set();
            }
        }
    }
    if (!ok) return {};
    return give_text(c, std::move(t));
}

}  // namespace

py::object len(py::handle col) {
    Column c;
    if (!load(col, c)) return {};
    MaskedOut<std::int64_t> out(c);
    {
        py::gil_scoped_release nogil;
        std::int64_t* v = out.v;
        std::size_t row = 0;
        for (const Chunk& ch : c.chunks) {
            // In an ASCII chunk one byte is one character, so lengths follow from the offsets
            // alone. Missing cells get a number too, but the mask hides it.
            const bool ascii = utf8::is_ascii(ch.data + ch.at(0), ch.at(ch.length) - ch.at(0));
            for (std::int64_t i = 0; i < ch.length; ++i, ++row) {
                std::int64_t a = ch.at(i), b = ch.at(i + 1);
                v[row] = ascii ? b - a : utf8::count_cp(ch.data + a, b - a);
            }
        }
    }
    return out.give(c, "IntegerArray");
}

py::object change_case(py::handle col, bool upper) {
    Column c;
    if (!load(col, c)) return {};
    const std::size_t bytes = data_bytes(c);
    if (all_ascii(c)) {
        TextOut t(c, bytes);
        {
            py::gil_scoped_release nogil;
            std::size_t row = 0;
            // ASCII case mapping keeps each length, so the total is known beforehand and the cells
            // are written straight into place instead of appended.
            char* out = t.data.room(bytes);
            t.data.resize(bytes);
            std::int64_t at = 0;
            for (const Chunk& ch : c.chunks) {
                for (std::int64_t i = 0; i < ch.length; ++i, ++row) {
                    // Missing cells are converted as well: `bytes` includes whatever lies under
                    // them, and `at` must advance over it so that the output is filled without
                    // gaps.
                    Str s = ch.cell(i);
                    (upper ? kern::ascii_upper : kern::ascii_lower)(s.p, out + at, static_cast<std::size_t>(s.n));
                    at += s.n;
                    // set() and null() cannot be used here, because they take the offset from
                    // data.size(), which already has its final value. Offsets, bits, nulls and
                    // rows are therefore kept by hand.
                    t.offsets.push_back(at);
                    if (ch.missing(i))
                        ++t.nulls;
                    else
                        t.bits[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
                }
            }
            t.rows = row;
        }
        return give_text(c, std::move(t));
    }
    // The extra eighth is room for texts that grow when cased. The GIL is kept because cased() may
    // call the interpreter.
    return map_cells(c, bytes + bytes / 8, false, [&](const Str& s, utf8::Bytes& out) { return cased(s, upper, out); });
}

py::object map_method(py::handle col, const char* method, bool text_out) {
    Column c;
    if (!load(col, c)) return {};
    // The unbound method of `str`, called below with the text as its sole argument.
    py::object fn = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(method);
    auto call = [&](const Str& s) -> py::object {
        PyObject* text = PyUnicode_DecodeUTF8(s.p, static_cast<Py_ssize_t>(s.n), "strict");
        if (!text) {
            PyErr_Clear();
            return {};  // not valid UTF-8: pandas' path
        }
        PyObject* r = PyObject_Vectorcall(fn.ptr(), &text, 1, nullptr);
        Py_DECREF(text);
        return qvkit::steal(r);
    };
    if (text_out) {
        return map_cells(c, data_bytes(c) + 1, false, [&](const Str& s, utf8::Bytes& out) {
            py::object r = call(s);
            if (!r) return false;
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
            if (!p) throw py::error_already_set();
            out.append(p, static_cast<std::size_t>(n));
            return true;
        });
    }
    MaskedOut<bool> out(c);
    bool ok = true;
    const kern::Test test = kern::test_of(method);  // ASCII cells tested natively
    c.each([&](std::size_t row, const Str& s) {
        // each() cannot be stopped early, so after a failure the remaining cells are passed over.
        if (!ok) return;
        if (test != kern::Test::None && utf8::is_ascii(s.p, s.n)) {
            out.v[row] = kern::ascii_test(s.p, s.n, test);
            return;
        }
        py::object r = call(s);
        ok = static_cast<bool>(r);
        // The test methods return the bool singletons, so comparing identity with Py_True is
        // enough.
        out.v[row] = ok && r.ptr() == Py_True;
    });
    if (!ok) return {};
    return out.give(c, "BooleanArray");
}

py::object slice(py::handle col, Pos start, Pos stop) {
    Column c;
    if (!load(col, c)) return {};
    // A slice is never longer than its cell, so the source's size is room enough.
    TextOut t(c, data_bytes(c));
    {
        py::gil_scoped_release nogil;
        std::size_t row = 0;
        for (const Chunk& ch : c.chunks) {
            for (std::int64_t i = 0; i < ch.length; ++i, ++row) {
                if (ch.missing(i)) {
                    t.null();
                    continue;
                }
                Str s = ch.cell(i);
                std::int64_t lo = 0, hi = 0;
                // Sets lo and hi to byte positions within the cell, which is what the append below
                // needs.
                utf8::slice(s, start, stop, lo, hi);
                t.data.append(s.p + lo, static_cast<std::size_t>(hi - lo));
                t.set();
            }
        }
    }
    return give_text(c, std::move(t));
}

py::object find(py::handle col, py::handle sub, Pos start, Pos end, long long add, bool upper) {
    Str needle = utf8_of(sub);
    if (!needle.p) return {};
    Column c;
    if (!load(col, c)) return {};
    // The needle's length in code points, where needle.n is its length in bytes.
    const std::int64_t needle_cp = PyUnicode_GET_LENGTH(sub.ptr());
    MaskedOut<std::int64_t> out(c);
    std::int64_t* v = out.v;
    if (!upper) {
        {
            py::gil_scoped_release nogil;
            // `add` shifts whatever the search returns, so with add = 1 a match at position 0 is
            // reported as 1; a miss is shifted likewise.
            c.each([&](std::size_t row, const Str& s) { v[row] = utf8::find(s, needle, needle_cp, start, end) + add; });
        }
        return out.give(c, "IntegerArray");
    }
    // Searched in upper case, as the cells' upper-cased texts.
    utf8::Bytes scratch;
    bool ok = true;
    // The needle is searched as given, so it must already be in upper case to match. Positions
    // refer to the cased text: after a "ß" turned into "SS" they lie one further on than in the
    // original cell.
    c.each([&](std::size_t row, const Str& s) {
        if (!ok) return;
        // Empties the buffer between cells so that one allocation can serve many of them.
        scratch.resize(0);
        ok = cased(s, true, scratch);
        v[row] = utf8::find(Str{scratch.data(), static_cast<std::int64_t>(scratch.size())}, needle, needle_cp, start,
                            end) + add;
    });
    if (!ok) return {};
    return out.give(c, "IntegerArray");
}

namespace {

// A measure of every set cell against one text, `f(cell, needle)`, as
// pandas' Int64 (T = int64) or boolean (T = bool); the loop reads only the
// column and the needle, without the GIL.
template <class T, class F>
py::object per_cell(py::handle col, py::handle sub, F&& f) {
    // The needle's bytes belong to `sub`, which the caller must keep alive for the call. With the
    // GIL released in the loop, f must not touch Python objects.
    Str needle = utf8_of(sub);
    if (!needle.p) return {};
    Column c;
    if (!load(col, c)) return {};
    MaskedOut<T> out(c);
    {
        py::gil_scoped_release nogil;
        T* v = out.v;
        c.each([&](std::size_t row, const Str& s) { v[row] = f(s, needle); });
    }
    return out.give(c, std::is_same_v<T, bool> ? "BooleanArray" : "IntegerArray");
}

}  // namespace

py::object match(py::handle col, py::handle sub, bool at_end) {
    return per_cell<bool>(col, sub, [at_end](const Str& s, const Str& needle) {
        return at_end ? utf8::ends_with(s, needle) : utf8::starts_with(s, needle);
    });
}

py::object contains(py::handle col, py::handle pat) {
    return per_cell<bool>(col, pat, [](const Str& s, const Str& needle) {
        // A byte search is enough for UTF-8: a valid needle cannot match starting in the middle of
        // another character. An empty needle is found in every set cell.
        return std::string_view(s.p, static_cast<std::size_t>(s.n))
                   .find(std::string_view(needle.p, static_cast<std::size_t>(needle.n))) != std::string_view::npos;
    });
}

py::object count(py::handle col, py::handle sub) {
    return per_cell<std::int64_t>(col, sub, [](const Str& s, const Str& needle) { return utf8::count(s, needle); });
}

py::object replace(py::handle col, py::handle old, py::handle repl, long long max_count) {
    Str o = utf8_of(old), r = utf8_of(repl);
    if (!o.p || !r.p || o.n == 0) return {};  // an empty old text goes between code points: pandas' path
    Column c;
    if (!load(col, c)) return {};
    std::size_t bytes = data_bytes(c);
    return map_cells(c, bytes, true, [&](const Str& s, utf8::Bytes& out) {
        utf8::replace(s, o, r, max_count, out);
        return true;
    });
}

py::object pad(py::handle col, long long width, char side, Py_UCS4 fill) {
    Column c;
    if (!load(col, c)) return {};
    std::string fs;
    utf8::encode(fill, fs);
    const utf8::Str f{fs.data(), static_cast<std::int64_t>(fs.size())};
    // A surrogate has no valid UTF-8 form, so such a fill would put malformed text into the
    // result.
    if (fill >= 0xD800 && fill <= 0xDFFF) return {};
    const std::size_t bytes = data_bytes(c);
    // Appends k copies of the fill character; a one-byte fill goes in as a single run.
    auto fill_n = [&](utf8::Bytes& out, std::int64_t k) {
        if (f.n == 1)
            out.append(static_cast<std::size_t>(k), f.p[0]);
        else
            for (std::int64_t i = 0; i < k; ++i) out.append(f.p, static_cast<std::size_t>(f.n));
    };
    return map_cells(c, bytes + c.n * 4, true, [&](const Str& s, utf8::Bytes& out) {
        // The width is counted in code points, so a cell's byte length serves only when it is
        // ASCII.
        const std::int64_t len = utf8::is_ascii(s.p, s.n) ? s.n : utf8::count_cp(s.p, s.n);
        const std::int64_t marg = width - len;
        // A cell already at or over the width is copied unchanged, whatever the side.
        if (marg <= 0) {
            out.append(s.p, static_cast<std::size_t>(s.n));
            return true;
        }
        std::int64_t left = 0;
        switch (side) {
            case 'l': left = marg; break;
            case 'r': left = 0; break;
            // An odd margin gives its spare character to the left only if the width is odd too:
            // width 7 with 4 characters has margin 3 and puts 2 left, 1 right; width 6 with 3
            // characters puts 1 left, 2 right.
            case 'b': left = marg / 2 + (marg & width & 1); break;  // str.center
            default: {
                // str.zfill: a leading sign stays in front of the zeros
                std::int64_t from = 0;
                // The sign is written first and skipped in the copy below: "-5" at width 4 has
                // margin 2 and becomes "-005". This branch writes '0' and ignores `fill`.
                if (s.n > 0 && (s.p[0] == '+' || s.p[0] == '-')) {
                    out.push_back(s.p[0]);
                    from = 1;
                }
                out.append(static_cast<std::size_t>(marg), '0');
                out.append(s.p + from, static_cast<std::size_t>(s.n - from));
                return true;
            }
        }
        fill_n(out, left);
        out.append(s.p, static_cast<std::size_t>(s.n));
        fill_n(out, marg - left);
        return true;
    });
}

py::object repeat(py::handle col, long long k) {
    Column c;
    if (!load(col, c)) return {};
    // As with Python's str * k, a negative count gives empty texts; missing cells stay missing.
    if (k < 0) k = 0;
    const std::size_t bytes = data_bytes(c);
    // Dividing the limit instead of multiplying keeps the test itself from overflowing, and it
    // guarantees that the reserve size below cannot wrap. The column's offset width is still
    // checked in give_text.
    if (k > 0 && bytes > static_cast<std::size_t>(INT64_MAX / 4) / static_cast<std::size_t>(k)) return {};
    return map_cells(c, bytes * static_cast<std::size_t>(k), true, [&](const Str& s, utf8::Bytes& out) {
        for (long long i = 0; i < k; ++i) out.append(s.p, static_cast<std::size_t>(s.n));
        return true;
    });
}

py::object concat(const std::vector<py::handle>& args) {
    // Constants first: their text conversion may run any code.
    std::vector<py::object> consts(args.size());
    // Anything with an `astype` attribute is taken as a column, the rest as constants. From here
    // on a non-null consts[k] marks argument k as a constant.
    for (std::size_t k = 0; k < args.size(); ++k)
        if (!py::hasattr(args[k], "astype")) consts[k] = qvkit::steal(PyObject_Str(args[k].ptr()));
    // Sized once and not resized afterwards, since `first` points to one of its elements.
    std::vector<Column> cols(args.size());
    std::vector<Str> parts(args.size());
    const Column* first = nullptr;
    py::object name;
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (consts[k]) {
            // Borrowed from the string in consts[k], which lives until the function returns.
            parts[k] = utf8_of(consts[k]);
            if (!parts[k].p) return {};
            continue;
        }
        if (!load(args[k], cols[k])) return {};
        if (!first) {
            first = &cols[k];
            name = args[k].attr("name");
            continue;
        }
        // Rows are joined by position, so the columns must have equal lengths and equal indexes;
        // no alignment is attempted.
        if (cols[k].n != first->n || !qvkit::truthy(first->series.attr("index").attr("equals")(args[k].attr("index"))))
            return {};
        // Names survive only where every column agrees.
        int same = PyObject_RichCompareBool(name.ptr(), args[k].attr("name").ptr(), Py_EQ);
        // A comparison that raises counts as disagreement, so its error is cleared and the name
        // becomes None.
        if (same < 0) PyErr_Clear();
        if (same != 1) name = py::none();
    }
    // With constants alone there is no index to build a result on.
    if (!first) return {};
    const std::size_t n = first->n;
    // Each column as one cell per row, its chunks laid end to end.
    std::vector<std::vector<Str>> cells(args.size());
    // A missing cell contributes this text, so the joined result has no missing rows.
    static const Str missing_text{"<NA>", 4};
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (consts[k]) continue;
        cells[k].reserve(n);
        for (const Chunk& ch : cols[k].chunks)
            for (std::int64_t i = 0; i < ch.length; ++i) cells[k].push_back(ch.missing(i) ? missing_text : ch.cell(i));
    }
    py::array out = py::module_::import("numpy").attr("empty")(n, py::arg("dtype") = "object");
    auto** items = static_cast<PyObject**>(out.mutable_data());
    utf8::Bytes row;
    for (std::size_t i = 0; i < n; ++i) {
        row.resize(0);
        for (std::size_t k = 0; k < args.size(); ++k) {
            const Str& s = consts[k] ? parts[k] : cells[k][i];
            row.append(s.p, static_cast<std::size_t>(s.n));
        }
        PyObject* u = PyUnicode_DecodeUTF8(row.data() ? row.data() : "", static_cast<Py_ssize_t>(row.size()), "strict");
        if (!u) throw py::error_already_set();
        // numpy fills a new object array with None, so each slot already holds a reference. The
        // slot takes over `u` before the old reference is dropped.
        PyObject* old = items[i];
        items[i] = u;
        Py_XDECREF(old);
    }
    py::object series_type = py::module_::import("pandas").attr("Series");
    // The result is a plain object column on the first column's index, whatever string dtype the
    // inputs had.
    return series_type(out, py::arg("index") = first->series.attr("index"), py::arg("name") = name,
                       py::arg("dtype") = "object");
}

}  // namespace tabshaper2::arrow_text
