// What the worksheet file's writer and reader share with the labels record
// (sheetlabels.cpp): the zones a file names and the options its data parts
// are written with.
#pragma once
#include <string>

#include "sheetkeeper.hpp"

namespace sheetkeeper {

// How to rebuild a zone that pandas cannot name from text: [kind,
// arguments...]; None for a zone of any other kind.
py::object zone_record(py::handle tz);
// The zone a record names; None when the record is not one of ours.
py::object zone_from_record(py::handle record);
// The zone of a type text ("datetime64[ns, Europe/Paris]"); None when pandas
// reads none from it, or when the text names a file by a path.
py::object zone_of_kind(const std::string& kind);

// The keyword arguments of to_csv for a data part of `columns` columns.
py::dict csv_part_options(Py_ssize_t columns);

// Metadata key: per data part whose column labels its header's texts do not
// tell (a label other than text, or labels held in an index of a type other
// than object), what rebuilds them: {"dtype": the index's type, "labels":
// one record per column}, with "range" ([start, stop, step]) for a range of
// ints, "freq" for date-times at a frequency, and "categories" (a record of
// the same form) and "ordered" for categories. A label's record is its text
// itself, null for None, or [kind, value], with the numpy type as a third
// item for a numpy scalar: ["int", "12"], ["float", "-0.0"], ["bool", true],
// ["text", "a", "str_"], ["timestamp", its ISO text (in UTC when zoned),
// unit, zone], ["tuple", [records]]. The header holds the labels' texts as
// before, which readers that do not know the key read.
constexpr const char* kColumnLabels = "csv_column_labels";

// The labels record (csv_column_labels) of a frame's column labels; None when
// the header's texts say it all. A label or a kind of index that would not
// come back as itself is refused (ValueError) naming it and `frame` (the
// worksheet's attribute that holds it), before anything is written.
py::object labels_record(py::handle index, const char* frame, int depth = 0);

// Sets on `df`, read from the data part `part` (its bytes in `buffer`), the
// labels its record gives; without a record, or with one that this reader
// cannot read or the header does not agree with, the header's names stand
// (and the log says so).
void restore_labels(py::handle self, py::handle df, py::handle meta, const char* part, py::handle buffer);

}  // namespace sheetkeeper
