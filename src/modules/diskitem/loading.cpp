// Loading local files into data frames: one CSV file or a folder of them
// with a sampling technique, and the other data files read whole.
#include "diskitem.hpp"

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

py::object empty_csv_message(py::handle path) {
    return cat({text("No columns to parse from file: the file is empty.\n\nFile path: "), path});
}

}  // namespace

void refuse_empty_csv(py::handle path) {
    PyErr_SetObject(import_attr("pandas.errors", "EmptyDataError").ptr(), empty_csv_message(path).ptr());
    throw py::error_already_set();
}

bool is_empty_data(py::error_already_set& err) {
    return err.matches(import_attr("pandas.errors", "EmptyDataError"));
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

py::object load_csv(const Args& a) {
    take_text(a, 1, "file_path");
    py::handle self = a[0], path = a[1], samples = a[4], estimate = a[5];
    py::object encoding = py::reinterpret_borrow<py::object>(a[2]);
    if (encoding.is_none()) encoding = self.attr("_detect_encoding_from_path")(path);
    if (truthy(global("os").attr("path").attr("isfile")(path)))
        return self.attr("_load_csv")(path, encoding, a[3], samples, estimate);

    py::list listing = self.attr("get_file_status")(path, py::arg("recursive") = true);
    py::object sampling = normalise_sampling(a[3]);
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
    if (sampling.equal(text("top")))
        return concat(collect_whole_files(self, listing, false, encoding, samples, estimate)).attr("head")(samples);
    if (sampling.equal(text("bottom")))
        return concat(collect_whole_files(self, listing, true, encoding, samples, estimate)).attr("tail")(samples);
    return py::none();
}

namespace {

py::object load_csv_technique(const Args& a) {
    py::handle self = a[0], path = a[1], encoding = a[2];
    py::object sampling = normalise_sampling(a[3]);
    py::object samples = or_default(a[4], 1000);
    py::object estimate = or_default(a[5], 1000);
    if (sampling.equal(text("all"))) {
        ClosingFile f{open_regular(path)};
        return read_csv_either(self, f.file, py::dict(py::arg("encoding") = encoding));
    }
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
        return global("pd").attr("DataFrame")(chunk);
    }
    if (sampling.equal(text("bottom"))) return self.attr("_load_bottom")(path, encoding, samples, estimate);
    if (sampling.equal(text("random"))) return self.attr("_load_random")(path, encoding, samples, estimate);
    PyErr_SetObject(PyExc_AttributeError, percent("Unknown sampling technique %s", sampling).ptr());
    throw py::error_already_set();
}

}  // namespace

py::object load_csv_one(const Args& a) {
    take_text(a, 1, "file_path");
    take_text(a, 2, "encoding");
    try {
        return load_csv_technique(a);
    } catch (py::error_already_set& err) {
        // The statistics may have refused the file already.
        if (!is_empty_data(err) || text(err.value()).equal(empty_csv_message(a[1]))) throw;
        HandledScope scope(err);
        refuse_empty_csv(a[1]);
    }
}

py::object load_non_csv(const Args& a) {
    take_text(a, 0, "file_name");
    py::handle name = a[0];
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
    take_text(a, 0, "path");
    return a[0].attr("lower")().attr("startswith")("s3");
}

}  // namespace diskitem
