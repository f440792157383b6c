// Exports of the present frame to CSV, JSON and Excel workbooks, each
// written to a temporary copy beside the target, then moved over it.
#include <cmath>
#include <string>
#include <vector>

#include "qvkit/files.hpp"
#include "qvkit/values.hpp"
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// The new file is made exclusively (no fixed "<target>.tmp"), so a link or a
// user's file of any name is never written through or removed; it gets the
// permissions a new file would, or those of the file it replaces.
void write_then_move(py::handle target, const std::function<void(py::handle file)>& write) {
    replace_file(py::str(user_path(target)), write, nullptr, kUserFileMode);
}

// Case does not matter: the nullable forms print as "Int64", "UInt8",
// "Float64" and must be typed as their numpy kin are.
const char* type_word(py::handle dtype) {
    std::string t = py::cast<std::string>(text(dtype).attr("lower")());
    if (t.find("int") != std::string::npos) return "Integer";
    if (t.find("float") != std::string::npos) return "Float";
    if (t.find("bool") != std::string::npos) return "Bool";
    return "String";
}

bool missing(py::handle v) {
    if (v.is_none()) return true;
    // Not the Bool form: it takes an object as equal to itself, NaN included.
    PyObject* ne = PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE);
    int r = ne ? PyObject_IsTrue(ne) : -1;
    Py_XDECREF(ne);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r != 0;
}

// The text in the failure message: openpyxl re-raises a value it cannot
// convert as a bare ValueError, with the reason only in the one it replaced.
py::object failure_text(py::handle err) {
    py::str own = text(err);
    if (PyUnicode_GET_LENGTH(own.ptr()) > 0) return own;
    py::object why = py::none();
    py::object e = py::reinterpret_borrow<py::object>(err);
    while (why.is_none()) {
        py::object next = py::getattr(e, "__cause__", py::none());
        if (next.is_none()) next = py::getattr(e, "__context__", py::none());
        if (next.is_none()) break;
        if (PyUnicode_GET_LENGTH(text(next).ptr()) > 0) why = text(next);
        e = next;
    }
    py::object name = py::type::handle_of(err).attr("__name__");
    return why.is_none() ? name : cat({name, py::str(": "), why});
}

// openpyxl writes an infinity as an empty number cell; pandas' to_excel
// writes the texts "inf" and "-inf", as here.
py::object infinity_as_text(py::handle v, py::handle np_floating) {
    double x;
    if (PyFloat_Check(v.ptr())) {
        x = PyFloat_AS_DOUBLE(v.ptr());
    } else if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || v.is_none() ||
               !py::isinstance(v, np_floating)) {
        return py::reinterpret_borrow<py::object>(v);
    } else {
        x = py::cast<double>(v);
    }
    if (!std::isinf(x)) return py::reinterpret_borrow<py::object>(v);
    return py::str(x > 0 ? "inf" : "-inf");
}

// A column label as a cell, as pandas' to_excel writes it: a missing label
// as an empty text, numbers and truth values as themselves, a date-time as a
// date cell of pandas' format, a duration as days, anything else (a tuple)
// as its text. Excel has no time zones: a zoned label is refused naming it,
// as pandas refuses it.
struct LabelCell {
    py::object value;
    const char* format = nullptr;
};

LabelCell label_cell(py::handle label, Py_ssize_t at) {
    py::object pd = global("pd"), np = global("np");
    PyObject* v = label.ptr();
    py::object types = pd.attr("api").attr("types");
    if (truthy(types.attr("is_scalar")(label)) && truthy(pd.attr("isna")(label))) return {py::str("")};
    if (PyUnicode_Check(v)) return {py::reinterpret_borrow<py::object>(label)};
    if (PyBool_Check(v) || py::isinstance(label, np.attr("bool_"))) return {py::bool_(PyObject_IsTrue(v) == 1)};
    // numpy's durations are numpy integers too; pandas writes them as text.
    if (py::isinstance(label, np.attr("timedelta64"))) return {text(label)};
    if (PyLong_Check(v) || py::isinstance(label, np.attr("integer"))) return {builtin("int")(label)};
    if (PyFloat_Check(v) || py::isinstance(label, np.attr("floating"))) return {builtin("float")(label)};
    py::object dt = import_attr("datetime", "datetime");
    if (py::isinstance(label, dt)) {
        if (!py::getattr(label, "tzinfo", py::none()).is_none())
            raise_text(PyExc_ValueError,
                       py::str("Column label {!r} (position {}) is a date-time with a time zone, and Excel does not "
                               "support datetimes with timezones; make the labels unaware of their zone, or text, "
                               "before the export")
                           .format(label, at));
        return {py::reinterpret_borrow<py::object>(label), "YYYY-MM-DD HH:MM:SS"};
    }
    if (py::isinstance(label, import_attr("datetime", "date")))
        return {py::reinterpret_borrow<py::object>(label), "YYYY-MM-DD"};
    if (py::isinstance(label, import_attr("datetime", "timedelta")))
        return {steal(PyNumber_TrueDivide(label.attr("total_seconds")().ptr(), py::float_(86400.0).ptr())), "0"};
    return {text(label)};
}

// The sheets of one export and how values become cells.
struct Book {
    py::object wb, data, original, types, cell_cls, np_floating = global("np").attr("floating");
    // The values openpyxl writes as numbers, dates, times, truth values,
    // texts or empty cells (bytes not among them: it would decode them).
    py::object cell_kinds = openpyxl_cell_kinds();
    // The texts openpyxl writes as error cells ("#N/A", "#REF!", ...).
    py::object error_texts = import_attr("openpyxl.cell.cell", "ERROR_CODES");

    static py::object openpyxl_cell_kinds() {
        py::module_ cells = py::module_::import("openpyxl.cell.cell");
        py::tuple own = py::make_tuple(builtin("str"), builtin("bool"), py::type::of(py::none()));
        return steal(PySequence_Concat(py::tuple(cells.attr("NUMERIC_TYPES") + cells.attr("TIME_TYPES")).ptr(),
                                       own.ptr()));
    }

    // Any other value (bytes, containers, complex numbers, periods, ...) is
    // written as its text, as pandas' to_excel writes it.
    py::object written(py::handle value) const {
        if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
        int kind = PyObject_IsInstance(value.ptr(), cell_kinds.ptr());
        if (kind < 0) throw py::error_already_set();
        return kind ? infinity_as_text(value, np_floating) : py::object(text(value));
    }

    // A text that openpyxl would take for a formula ("=...") or an error
    // ("#N/A") is kept as text.
    bool typed_by_openpyxl(py::handle v) const {
        if (!PyUnicode_Check(v.ptr()) || PyUnicode_GET_LENGTH(v.ptr()) == 0) return false;
        if (PyUnicode_ReadChar(v.ptr(), 0) == '=') return true;
        int error = PySequence_Contains(error_texts.ptr(), v.ptr());
        if (error < 0) throw py::error_already_set();
        return error == 1;
    }

    py::object cell(py::handle ws, py::handle value, bool styled, const char* format = nullptr) const {
        py::object v = written(value);
        bool keep_text = typed_by_openpyxl(v);
        if (!styled && !keep_text && format == nullptr) return v;
        py::object c = cell_cls(ws, py::arg("value") = v);
        if (keep_text) c.attr("data_type") = "s";
        if (styled) c.attr("style") = "Pandas";
        if (format != nullptr) c.attr("number_format") = format;
        return c;
    }

    // `formats`: a number format for each cell that has one.
    void append(py::handle ws, const py::list& row, bool styled,
                const std::vector<const char*>* formats = nullptr) const {
        py::list cells;
        Py_ssize_t i = 0;
        for (py::handle v : row) {
            const char* format = formats != nullptr && size_t(i) < formats->size() ? (*formats)[size_t(i)] : nullptr;
            cells.append(cell(ws, v, styled, format));
            ++i;
        }
        ws.attr("append")(cells);
    }
};

// openpyxl streams each write-only sheet into a temporary file of its own
// that only its exit hook would remove: a failed export removes them now.
void discard_sheet_files(py::handle wb) {
    py::module_ os = py::module_::import("os");
    py::object listed = import_attr("openpyxl.worksheet._writer", "ALL_TEMP_FILES");
    for (py::handle ws : wb.attr("_sheets")) {
        py::object writer = py::getattr(ws, "_writer", py::none());
        if (writer.is_none()) continue;
        try {
            py::object rows = py::getattr(ws, "_rows", py::none());
            if (!rows.is_none()) rows.attr("close")();
            writer.attr("close")();
        } catch (py::error_already_set& err) {
            rethrow_unless_exception(err);  // the file goes all the same
        }
        py::object out = writer.attr("out");
        if (!PyUnicode_Check(out.ptr()) || !truthy(listed.attr("__contains__")(out))) continue;
        try {
            os.attr("remove")(out);
            listed.attr("remove")(out);
        } catch (py::error_already_set& err) {
            rethrow_unless_exception(err);
        }
    }
}

// A sheet holds at most CoreDef.MAX_EXCEL_ROWS rows (the header included)
// and 16,384 columns; a workbook past that opens nowhere. Checked on the
// frame's shape before anything is copied or written.
constexpr Py_ssize_t kMaxExcelColumns = 16384;

void check_fits_sheet(py::handle df, bool prep) {
    Py_ssize_t rows = py::len(df) + 1, cols = py::len(df.attr("columns")) + (prep ? 1 : 0);
    py::object max_rows = core_def("MAX_EXCEL_ROWS");
    if (rows <= py::cast<Py_ssize_t>(max_rows) && cols <= kMaxExcelColumns) return;
    py::object msg = py::str("Too large for an Excel sheet: {} rows with the header and {} columns (a sheet holds "
                             "at most {} rows and {} columns)")
                         .format(rows, cols, max_rows, kMaxExcelColumns);
    raise_text(PyExc_ValueError, msg);
}

}  // namespace

void check_one_level_labels(py::handle df, const char* cannot_be, const char* because) {
    py::object levels = df.attr("columns").attr("nlevels");
    if (py::cast<Py_ssize_t>(levels) == 1) return;
    raise_text(PyExc_ValueError, py::str("Column labels of {} levels cannot be {}: {}; join the levels into one first")
                                     .format(levels, cannot_be, because));
}

namespace {

py::object chosen_rows(py::handle df, py::handle method, py::handle size, bool prep) {
    if (lazy_engine(df) != LazyEngine::None) {
        // Counted before every row is brought into memory.
        if (sampling_of(method) == Sampling::All) check_fits_sheet(df, prep);
        py::object rows = sampled_in_memory(df, method, size);
        check_fits_sheet(rows, prep);
        return rows;
    }
    // Every other method exports the frame itself: the caller's reset_index
    // already makes the copy it works on.
    py::object rows = sampled_frame(df, sampling_of(method), size);
    check_fits_sheet(rows, prep);
    return rows;
}

py::object export_to_xl(const Args& a) {
    py::handle self = a[0], target = a[1];
    bool prep = truthy(a[4]);
    py::object size = sample_size_arg(a[3], "sample_size");
    return guarded(
        [&]() -> py::object {
            py::object timer = self.attr("timer");
            timer.attr("start")();
            py::module_ openpyxl;
            try {
                openpyxl = py::module_::import("openpyxl");
            } catch (py::error_already_set& err) {
                if (!err.matches(PyExc_ImportError)) throw;
                raise(PyExc_ImportError, "Could not import openpyxl. Please try to manually install it");
            }
            // The sheets hold one header row of names (and "__Data_Types" one
            // name per row): labels of several levels have no place there.
            check_one_level_labels(self.attr("sheetbook").attr("df"), "exported to Excel",
                                   "the sheet has one header row of names");
            py::object frame = chosen_rows(self.attr("sheetbook").attr("df"), a[2], size, prep);
            refuse_unwritable_text(frame);  // openpyxl would write a workbook no reader opens
            frame = frame.attr("reset_index")(py::arg("drop") = true);
            Py_ssize_t n = py::len(frame), c = py::len(frame.attr("columns"));

            Book book;
            book.wb = openpyxl.attr("Workbook")(py::arg("write_only") = true);
            try {
                book.cell_cls = import_attr("openpyxl.cell", "WriteOnlyCell");
                py::object styles = py::module_::import("openpyxl.styles");
                py::object header_style = styles.attr("NamedStyle")(py::arg("name") = "Pandas");
                header_style.attr("font") = styles.attr("Font")(py::arg("bold") = true);
                header_style.attr("alignment") = styles.attr("Alignment")(py::arg("horizontal") = "center");
                book.wb.attr("add_named_style")(header_style);
                book.data = book.wb.attr("create_sheet")("Data");
                book.data.attr("freeze_panes") = "A2";
                if (prep) {
                    book.original = book.wb.attr("create_sheet")("__Original_Data");
                    book.types = book.wb.attr("create_sheet")("__Data_Types");
                    book.original.attr("sheet_state") = "veryHidden";
                    book.types.attr("sheet_state") = "veryHidden";
                    book.data.attr("column_dimensions")["A"].attr("hidden") = true;
                    book.append(book.types, py::list(py::make_tuple("index", "Integer")), false);
                    py::object dtypes = frame.attr("dtypes");
                    Py_ssize_t at = 0;
                    for (py::handle col : frame.attr("columns")) {
                        LabelCell name = label_cell(col, at);
                        py::str kind(type_word(dtypes.attr("iloc")[py::int_(at++)]));
                        std::vector<const char*> formats{name.format};
                        book.append(book.types, py::list(py::make_tuple(name.value, kind)), false, &formats);
                    }
                }

                bool first_written = true;
                std::vector<const char*> header_formats;
                auto emit = [&](py::list row) {
                    bool all_missing = true;
                    for (py::handle v : row)
                        if (!missing(v)) {
                            all_missing = false;
                            break;
                        }
                    if (all_missing) return;
                    if (prep && first_written) row[0] = py::str("index");
                    const std::vector<const char*>* formats = first_written ? &header_formats : nullptr;
                    if (prep) book.append(book.original, row, false, formats);
                    book.append(book.data, row, first_written, formats);
                    first_written = false;
                };
                py::list header;
                if (prep) {
                    header.append(py::none());
                    header_formats.push_back(nullptr);
                }
                Py_ssize_t at = 0;
                for (py::handle col : frame.attr("columns")) {
                    LabelCell name = label_cell(col, at++);
                    header.append(name.value);
                    header_formats.push_back(name.format);
                }
                emit(header);
                // The nullable columns' missing value: an empty cell, as None,
                // and missing for the all-missing-row rule.
                py::object na = global("pd").attr("NA");
                // Nullable boolean columns yield numpy's bool, which openpyxl
                // writes as the number 1 or 0: it becomes a boolean cell, as
                // a bool column's values do.
                py::object np_bool = global("np").attr("bool_");
                auto cell = [&](py::handle v) -> py::object {
                    if (v.is(na)) return py::none();
                    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(np_bool.ptr()))
                        return py::bool_(PyObject_IsTrue(v.ptr()) == 1);
                    return py::reinterpret_borrow<py::object>(v);
                };
                Py_ssize_t position = 0;
                for (py::handle values : frame.attr("itertuples")(py::arg("index") = false, py::arg("name") = py::none())) {
                    py::list row;
                    if (prep) row.append(py::int_(position));
                    for (py::handle v : values) row.append(cell(v));
                    emit(row);
                    ++position;
                }
                if (prep) {
                    py::object letter = import_attr("openpyxl.utils", "get_column_letter")(c + 1);
                    book.data.attr("auto_filter").attr("ref") = cat({py::str("A1:"), letter, py::int_(n + 2)});
                }
                write_then_move(target, [&](py::handle file) {
                    book.wb.attr("save")(file);
                    book.wb.attr("close")();
                });
            } catch (...) {
                discard_sheet_files(book.wb);
                throw;
            }
            return self.attr("success")(cat({py::str("Excel export completed in "), timer.attr("seconds_passed"),
                                             py::str(" seconds. File: "), target}));
        },
        [&](py::error_already_set& err) -> py::object {
            return self.attr("error")(
                py::arg("msg") = cat({py::str("Excel Export Failed failed ("), failure_text(err.value()), py::str(")")}),
                py::arg("details") = global("Err").attr("get_err_traceback")());
        });
}

// JSON keys each row by its label: rows whose labels repeat (a Dask frame
// read from several files numbers each file's rows from 0) would share one
// key, which pandas refuses in words that say neither why nor what to do.
void refuse_repeated_row_labels(py::handle frame) {
    py::object index = frame.attr("index");
    if (truthy(index.attr("is_unique"))) return;
    py::object repeated = index[index.attr("duplicated")()][py::int_(0)];
    raise_text(PyExc_ValueError,
               py::str("Row labels repeat (such as {}): the JSON export keys each row by its label, so no two rows "
                       "may share one. Export to CSV instead (export_to_csv writes no row labels), or give the rows "
                       "labels of their own before the pipeline is made: pandas, df.reset_index(drop=True); Dask, "
                       "whose reset_index numbers each partition from 0 again, "
                       "ddf.set_index(ddf.assign(n=1).n.cumsum() - 1, sorted=True)")
                   .format(clipped(py::repr(plain_value(repeated)), 80)));
}

// CSV and JSON: an entry at the start, the result only to the caller.
Body text_export(const char* kind, std::function<void(py::handle df, py::handle file)> write) {
    std::string k = kind;
    return [k, write](const Args& a) {
        py::handle self = a[0], target = a[1];
        std::string done = "Completed saving to " + k, failed = "Could not save to " + k;
        return guarded(
            [&]() -> py::object {
                self.attr("add_sys_log_success")(cat({py::str("Saving " + k + " to "), target}));
                py::object df = self.attr("sheetbook").attr("df");
                write_then_move(target, [&](py::handle file) { write(df, file); });
                logger(self).attr("debug")(done);
                return global("OPResult")(py::arg("msg") = done, py::arg("success") = true);
            },
            [&](py::error_already_set&) -> py::object {
                log_exc(self, "error", py::str(failed));
                return result_from_error(py::str(failed));
            });
    };
}

}  // namespace

void add_exports(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional");
    py::object str_t = builtin("str"), int_t = builtin("int"), result_t = global("OPResult");
    cb.method("export_to_xl",
              {"self", req("export_file_path", str_t), opt("sampling_method", py::str("ALL"), optional[str_t]),
               opt("sample_size", py::int_(50000), optional[int_t]), opt("for_xl_prep", py::bool_(true))},
              export_to_xl, result_t)
        .method("export_to_csv", {"self", req("file_path", str_t)},
                text_export("csv",
                            [](py::handle df, py::handle file) {
                                write_csv(df, file, py::dict(py::arg("index") = false, py::arg("encoding") = "utf-8"));
                            }),
                result_t)
        .method("export_to_json", {"self", req("file_path", str_t)},
                text_export("json",
                            [](py::handle df, py::handle file) {
                                // pandas' encoder crashes on a name or label it cannot encode
                                py::object frame = in_memory(df);
                                refuse_unwritable_text(frame, TextTarget::Json);
                                refuse_repeated_row_labels(frame);
                                if (py::object note = repeated_columns_note(frame))
                                    raise_text(PyExc_ValueError,
                                               py::str("DataFrame columns must be unique for orient='columns' ({}); "
                                                       "export to CSV, which writes each column, or rename to "
                                                       "names the frame does not hold")
                                                   .format(note));
                                frame.attr("to_json")(file);
                            }),
                result_t);
}

}  // namespace sheetkeeper
