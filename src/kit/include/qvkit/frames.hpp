// Frames of the lazy engines (Dask and dask_cudf, the pandas API on Spark)
// for writers that take a frame in memory: the rows a sampling method picks
// are chosen where the frame lives and only they are brought into memory,
// with the engine's own call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvkit/kit.hpp"

namespace qvkit {

enum class LazyEngine { None, Dask, Spark };

// Told apart by the module of the frame's class, as QVNEng.get_eng does.
LazyEngine lazy_engine(py::handle df);

enum class Sampling { All, Top, Bottom, Random };

// TOP, BOTTOM or RANDOM in any letter case; None, the empty text and any
// other text mean every row.
Sampling sampling_of(py::handle method);

// A number of rows to sample, checked where a save, an export or a load is
// asked for, before anything changes: None, or a whole number 0 or more (an
// int, a numpy integer, a whole float or Decimal), given back as an int or
// None. A negative or fractional number is refused with ValueError naming
// the argument: pandas' head and tail would read -k as "all but k rows".
// A value that is no number is refused as a wrong kind.
py::object sample_size_arg(py::handle value, const char* arg_name);

// A RANDOM sample of `size` rows out of `rows` asks for no more than the
// frame holds: a larger size is refused with ValueError naming both (and
// what to pass), except where the engine counts the rows (`engine_counts`,
// pandas below 2**63), which refuses in its own words.
void check_random_size(py::handle size, py::handle rows, bool engine_counts);

// The rows `how` picks from a frame in memory with the frame's own calls:
// head(size), tail(size), sample(n=size) (see check_random_size); None as
// `size` picks every row whatever the method, as head(None) does.
py::object sampled_frame(py::handle df, Sampling how, py::handle size);

// The whole frame in memory: compute() or to_pandas(); any other frame itself.
py::object in_memory(py::handle df);

// The rows `method` picks from a lazy frame, in memory, as they are picked
// from the computed frame: TOP its first `size` rows across every partition,
// BOTTOM its last, RANDOM `size` rows drawn without replacement in the order
// drawn (more than the frame holds refused), every row otherwise and for a
// `size` of None.
py::object sampled_in_memory(py::handle df, py::handle method, py::handle size);

// For each date-time column without a zone (of Dask, of the pandas API on
// Spark, or of pandas), the unit pandas shows when it writes the whole
// column as text: "D", the date alone, when every value is a midnight, else
// "s", "ms", "us" or "ns", the finest part any value has. Lazy columns are
// computed together, once (Spark columns must come from one frame).
std::vector<const char*> date_column_units(const std::vector<py::object>& columns);

// How pandas' CSV writer shows the date-times without a zone of one chunk
// of rows: the date alone when every value is a midnight, else the time to
// the second, or to the finest of milli-, micro- or nanoseconds any value
// has. Missing values (kNaT) count for nothing.
enum class DateForm { Date, Seconds, Millis, Micros, Nanos };
// For values counted in 1/per_second of a second since the epoch. Runs
// without the GIL.
DateForm pandas_date_form(const std::int64_t* values, std::size_t n, std::int64_t per_second);
// Counts a second holds for a numpy datetime64 dtype of pandas ("s", "ms",
// "us" or "ns"); 0 for any other.
std::int64_t datetime_per_second(py::handle dtype);
// The values' texts in `form`, as pandas writes them (the year without
// leading zeros), as an object array; kNaT gives None, which to_csv writes
// as its missing-value text.
py::object pandas_date_texts(const std::int64_t* values, std::size_t n, std::int64_t per_second, DateForm form);
// Texts of zoned date-times as pandas writes each one (its Timestamp's
// text): the local time, to the micro- or nanosecond when it has such a
// part, and its offset, "+HH:MM". `utc` are the instants and `wall` pandas'
// local times of them (tz_localize(None)), both in ns, kNaT giving None.
// Null when an offset is not whole minutes (pandas adds its seconds).
py::object pandas_zoned_texts(const std::int64_t* utc, const std::int64_t* wall, std::size_t n);
// For each duration column of one frame of the pandas API on Spark, how
// pandas writes the whole column as text: "D" ("1 days") when every value
// is a whole number of days, else "long" ("1 days 00:00:00"). One Spark job.
std::vector<const char*> duration_column_forms(const std::vector<py::object>& columns);

// For each column of one frame of the pandas API on Spark, whether it holds
// a missing value. One Spark job.
std::vector<bool> spark_columns_with_missing(const std::vector<py::object>& columns);

// A Spark column of durations (day-time intervals) as whole microseconds:
// the epoch plus the duration, read back.
py::object spark_duration_micros(py::handle column);

// df.to_csv(file, **kwargs) into the open file. A lazy frame is written a
// slice at a time, the header once, and each date-time column without a
// zone (and each Spark duration column) in the one format pandas picks for
// the whole column: Dask a partition at a time; Spark's executors write
// pandas' text of each batch of rows, kept compressed on their disks, and
// the driver fetches it a few batches at a time, in order, whatever the
// partitioning.
void write_csv(py::handle df, py::handle file, const py::dict& kwargs);

// What a writer puts into its file: a table (CSV, the worksheet file's parts,
// Excel sheets) writes the column names, each level of a name of several
// levels, and the text cells; JSON also writes the row labels and the texts
// inside a cell's lists, tuples and dicts (a name of several levels and a
// label that is no text only as their text form, which escapes them).
enum class TextTarget { Table, Json };

// Every writer writes UTF-8, which cannot hold a lone surrogate (what
// os.fsdecode makes of bytes that are not UTF-8), nor Arrow text that is not
// UTF-8. Raises UnicodeEncodeError (UnicodeDecodeError for Arrow text) for the
// first such text of a pandas frame, naming its column and row label, before
// anything is written; frames of other libraries are left to their writer.
// Only text cells are looked at (object, string, category and Arrow text
// columns), natively.
void refuse_unwritable_text(py::handle df, TextTarget target = TextTarget::Table);

}  // namespace qvkit
