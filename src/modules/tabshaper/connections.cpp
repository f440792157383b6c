// Steps that reach a connection: save and join.
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object conn_conf_of(py::handle step) {
    return global("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
}

bool is_instance(py::handle obj, const char* cls_name) { return py::isinstance(obj, global(cls_name)); }

// Writes the frame to a new file beside the target and moves it over the
// target: the old file stays until the new one is complete, and no other
// file of the folder is written or removed. Lazy frames are written as one
// file too, as their computed frame would be.
void write_csv_replacing(py::handle df, py::handle file_path) {
    replace_file(py::str(user_path(file_path)), [&](py::handle file) {
        write_csv(df, file, py::dict(py::arg("index") = false, py::arg("encoding") = "utf-8"));
    }, nullptr, kUserFileMode);
}

py::object save(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object conn_conf = conn_conf_of(step);
    if (is_instance(conn_conf, "LocalFileConnConf")) {
        write_csv_replacing(df, conn_conf.attr("file_path"));
    } else if (is_instance(conn_conf, "InMemoryConnConf")) {
        conn_conf.attr("df") = df.attr("copy")();
    } else {
        raise_text(PyExc_SystemError,
                   py::str("Saving to {} can only happen on Cloud Worker").format(conn_conf.attr("conn_type").attr("value")));
    }
    return py::none();
}

// A name for the constant key of a lazy cross join that neither side uses.
py::str free_column_name(py::handle left, py::handle right) {
    std::string name = "__qv_cross_key";
    auto used = [&](const std::string& n) {
        py::str s(n);
        return truthy(left.attr("columns").attr("__contains__")(s)) ||
               truthy(right.attr("columns").attr("__contains__")(s));
    };
    while (used(name)) name += "_";
    return py::str(name);
}

// pandas refuses keys of a number and a text type with advice for
// stacking frames (pd.concat), which a join is not: one key is to be
// retyped.
[[noreturn]] void refuse_mixed_keys(py::error_already_set& e, py::handle left_key, py::handle right_key) {
    if (!e.matches(PyExc_ValueError)) throw;
    py::str text = py::str(e.value());
    const char* advice = ". If you wish to proceed you should use pd.concat";
    if (!truthy(text.attr("startswith")("You are trying to merge on")) || !truthy(text.attr("__contains__")(advice)))
        throw;
    py::object head = text.attr("split")(advice)[py::int_(0)];
    raise_text(PyExc_ValueError,
               py::str("{}: retype one of the keys first (change_column_type), so that the left key {!r} and the "
                       "right key {!r} both hold numbers or both hold text")
                   .format(head, left_key, right_key));
}

py::object join(const Args& a) {
    py::handle step = a[1];
    py::object df = py::reinterpret_borrow<py::object>(a[0]);
    // A step edited by hand or written elsewhere may hold no connection at
    // all: a JSON parser's words would not say what is missing.
    py::object raw_conf = has_param(step, "CONN_CONF") ? param(step, "CONN_CONF") : py::object(py::none());
    if (PyUnicode_Check(raw_conf.ptr()) && !truthy(raw_conf.attr("strip")()))
        raise_text(PyExc_ValueError,
                   py::str("The join step holds no connection: give the right-hand frame as its CONN_CONF "
                           "parameter, InMemoryConnConf(df=frame), and run the step again"));
    py::object conn_conf = conn_conf_of(step);
    py_assert(is_instance(conn_conf, "InMemoryConnConf"),
              "Local quorvanecore can only join in memory. Use Node for other connections");
    py::object df2 = conn_conf.attr("df");
    // Text given in this session (a path, CSV text) is not a frame.
    if (PyUnicode_Check(df2.ptr()) && truthy(df2.attr("strip")()))
        raise_text(PyExc_ValueError,
                   py::str("The join's right-hand frame is the text {!r}, not a frame: read it into a frame first "
                           "(pandas.read_csv for a CSV file) and give InMemoryConnConf(df=frame)").format(df2));
    // A worksheet file cannot keep a frame held in memory: its join step is
    // saved with an empty text there (None where none was given). Each
    // engine's merge would refuse it in words of its own that say nothing
    // of the frame.
    if (df2.is_none() || PyUnicode_Check(df2.ptr()))
        raise_text(PyExc_ValueError,
                   py::str("The join's right-hand frame is missing: a frame held in memory is not saved with a "
                           "worksheet, so a reopened worksheet's join has none. Give it again as the step's "
                           "connection, InMemoryConnConf(df=frame) (the step's CONN_CONF parameter), and run the "
                           "step again"));
    py::object left_key = param(step, "LEFT_KEY_COLUMN_NAME");
    py::object right_key = param(step, "RIGHT_KEY_COLUMN_NAME");
    py::object technique = py::str(param(step, "JOIN_TECHNIQUE")).attr("lower")();
    py::object suffix = param(step, "JOIN_SUFFIX_FOR_OVERLAP");
    py::object summary = param(step, "JOIN_SUMMARY_COLUMN");
    py::object engine = executor().attr("get_eng")(df);
    // A lazy frame joined to a pandas worksheet: pandas' merge names only
    // the class it cannot take.
    if (eq(engine, "PANDAS") && py::hasattr(df2, "npartitions") && py::hasattr(df2, "compute"))
        raise_text(PyExc_TypeError,
                   py::str("The join's right-hand frame is a Dask frame ({}) and the worksheet's a pandas one: give "
                           "it as pandas, InMemoryConnConf(df=frame.compute()), or open the worksheet on the Dask "
                           "frame")
                       .format(py::type::of(df2).attr("__name__")));
    // Each engine's merge words an unknown kind its own way, pandas at
    // times as an error of its own code ("cannot access local variable").
    // Dask's own semi join stays open to Dask frames.
    bool known = eq(technique, "leftsemi") && eq(engine, "DASK");
    for (const char* kind : {"left", "right", "inner", "outer", "cross"}) known = known || eq(technique, kind);
    if (!known)
        raise_text(PyExc_ValueError, py::str("join_technique {!r} is not a join kind: pass Left, Right, Inner, Outer "
                                             "or Cross")
                                         .format(param(step, "JOIN_TECHNIQUE")));
    if (eq(engine, "DASK")) {
        // Rows without a partner take their side's categories from Dask's
        // meta, whose categories not read yet are its stand-in (objects):
        // partitions holding other categories could not be joined; and the
        // rows a join drops would take theirs along. Read first, in one pass
        // over each side.
        df = with_known_categories(df, df.attr("columns"));
        if (py::hasattr(df2, "npartitions")) df2 = with_known_categories(df2, df2.attr("columns"));
    }
    py::dict extra;
    if (!eq(engine, "SPARK")) extra["indicator"] = summary;
    py::tuple suffixes = py::make_tuple("", suffix);
    // A Dask frame of several partitions joined to: Dask's merge would give
    // the rows partition by partition of it (or of its shuffle of the keys),
    // not pandas' order (the left rows in order, each with its partners in
    // theirs), and a partition or tail of its broadcast join fails. Taken
    // as one partition, each partition is joined to it whole, as pandas
    // joins the whole frame; right and outer joins keep Dask's shuffle.
    if (eq(engine, "DASK") && !eq(technique, "right") && !eq(technique, "outer") && py::hasattr(df2, "npartitions") &&
        py::int_(df2.attr("npartitions")).cast<long long>() > 1)
        df2 = df2.attr("repartition")(py::arg("npartitions") = 1);
    else if (eq(engine, "DASK") && py::isinstance(df2, global("pd").attr("DataFrame")))
        df2 = dask_glue("joined_frame")(df2);
    py::object result;
    try {
        if (!eq(technique, "cross") && eq(engine, "DASK")) {
            result = dask_glue("dask_merge")(df, df2, technique, left_key, right_key, suffixes, summary);
        } else if (!eq(technique, "cross")) {
            result = df.attr("merge")(df2, py::arg("how") = technique, py::arg("left_on") = left_key,
                                      py::arg("right_on") = right_key, py::arg("suffixes") = suffixes, **extra);
        } else {
            bool dask_like = eq(engine, "DASK") || eq(engine, "RAPIDS_DASK");
            if (dask_like || eq(engine, "SPARK")) say(py::str("Cross join is experimental and might not work."));
            if (dask_like) {
                // Dask's merge has no cross mode: merge on a constant key, then
                // drop it.
                py::str key = free_column_name(df, df2);
                py::dict assign;
                assign[key] = py::int_(1);
                py::object l = df.attr("assign")(**assign), r = df2.attr("assign")(**assign);
                result = l.attr("merge")(r, py::arg("how") = "inner", py::arg("on") = key,
                                         py::arg("suffixes") = suffixes, **extra);
                py::list drop;
                drop.append(key);
                result = result.attr("drop")(py::arg("columns") = drop);
            } else {
                result = df.attr("merge")(df2, py::arg("how") = technique, py::arg("suffixes") = suffixes, **extra);
            }
        }
    } catch (py::error_already_set& e) {
        refuse_mixed_keys(e, left_key, right_key);
    }
    if (truthy(summary) && extra.contains("indicator")) {
        py::dict rename;
        rename["_merge"] = "_join_summary";
        result = result.attr("rename")(py::arg("columns") = rename);
    }
    bool shuffled = eq(technique, "right") || eq(technique, "outer");
    if (eq(engine, "DASK")) {
        // Rows one side lacks hold missing values, which turn whole numbers
        // into decimals (and truth values into objects) in the partitions
        // that have such rows only; Dask declares the types of its inputs.
        if (eq(technique, "left")) result = typed_as_computed(result);
        if (shuffled) {
            // Dask's shuffle between worker processes gives text categories
            // back as objects, and its P2P join makes wrong partitions when
            // only some are read (a head, a tail): see shuffle_joined, which
            // also numbers the rows afresh, as pandas does. They come in the
            // order of Dask's shuffle of the keys, which differs between
            // computes: ends filled from them would give other rows at each
            // head or tail. Retyped in the same task.
            result = dask_glue("shuffle_joined")(result, computed_types(result));
        } else {
            // pandas numbers the joined rows afresh; Dask each partition from 0.
            result = ends_filled(numbered_lazy(result));
        }
    }
    return result;
}

}  // namespace

void add_save_join(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_save", df_step, save);
    cls.staticmethod("_step_join", df_step, join);
}

}  // namespace tabshaper
