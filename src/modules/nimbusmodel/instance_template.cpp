// Worker images, with the reading of image facts out of EC2 image names.
#include "nimbusmodel.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nimbusmodel {
using namespace qvkit;

namespace {

// Image names are matched as code points; the pattern itself is ASCII.
using Text = std::u32string;

Text to_text(py::handle s) {
    // The argument must be a str, because these macros do not check the type. Each code point
    // takes one element, so offsets in the result equal positions in the Python string.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Text out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ_CHAR(s.ptr(), i);
    return out;
}

py::object to_py(const Text& t, size_t begin, size_t end) {
    // The range is half open, and begin equal to end gives an empty string. The characters are
    // copied, so the result does not depend on t staying alive.
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data() + begin,
                                           static_cast<Py_ssize_t>(end - begin)));
}

// A plain range test, since std::isdigit is undefined for values beyond unsigned char and these
// are full code points.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool literal_at(const Text& t, size_t pos, const char* lit) {
    // The bound is tested before the character is read, so a literal that runs past the end of the
    // text is a mismatch and not an overrun.
    for (size_t i = 0; lit[i]; ++i)
        if (pos + i >= t.size() || t[pos + i] != static_cast<char32_t>(lit[i])) return false;
    return true;
}

size_t literal_len(const char* lit) { return std::char_traits<char>::length(lit); }

// [0-9]+(\.[0-9]+)+ from `pos`, greedy; the end of the version or nothing.
// Every literal that follows a version starts with "_", so the greedy match
// is the only one that can go on.
std::optional<size_t> version_at(const Text& t, size_t pos) {
    // From the start of "1.2.3_min" this returns 5, the offset of the "_". "12_" gives nothing
    // because at least one dot is required, and "1.2." gives 3, leaving the last dot outside.
    size_t i = pos;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == pos) return std::nullopt;
    int parts = 0;
    // A dot is taken only with a digit right after it, and i + 1 is checked first so that the look
    // ahead stays inside the text.
    while (i + 1 < t.size() && t[i] == U'.' && is_digit(t[i + 1])) {
        i += 2;
        while (i < t.size() && is_digit(t[i])) ++i;
        ++parts;
    }
    if (parts == 0) return std::nullopt;
    return i;
}

// Holds offsets, not text, as half-open ranges. They are meaningful only for the Text that was
// given to match_name.
struct NameFacts {
    size_t kind_begin, kind_end;
    size_t version[3][2];  // image, lowest app, recommended app
};

// The first match of
// QUORVANE_AI_(CPU|GPU)_v_<version>_min_app_v_<version>_rec_app_v_<version>.
std::optional<NameFacts> match_name(const Text& t) {
    static const char* const kPrefix = "QUORVANE_AI_";
    static const char* const kJoins[3] = {"_v_", "_min_app_v_", "_rec_app_v_"};
    // Every offset is tried, so other text may stand before the prefix, and whatever follows the
    // third version is ignored. In "QUORVANE_AI_GPU_v_1.2_min_app_v_3.0_rec_app_v_4.5" the kind is
    // [12, 15) and the versions are [18, 21), [32, 35) and [46, 49).
    for (size_t start = 0; start < t.size(); ++start) {
        if (!literal_at(t, start, kPrefix)) continue;
        size_t pos = start + literal_len(kPrefix);
        if (!literal_at(t, pos, "CPU") && !literal_at(t, pos, "GPU")) continue;
        NameFacts f{};
        f.kind_begin = pos;
        f.kind_end = pos + 3;
        pos += 3;
        bool ok = true;
        // Join v comes right before version v, so the order of kJoins fixes the meaning of the
        // slots in NameFacts. A miss at one step gives up this start, and the outer loop moves to
        // the next.
        for (int v = 0; v < 3 && ok; ++v) {
            if (!literal_at(t, pos, kJoins[v])) {
                ok = false;
                break;
            }
            pos += literal_len(kJoins[v]);
            auto end = version_at(t, pos);
            if (!end) {
                ok = false;
                break;
            }
            f.version[v][0] = pos;
            f.version[v][1] = *end;
            pos = *end;
        }
        if (ok) return f;
    }
    return std::nullopt;
}

// The first run of \d+-\d+-\d+_\d+_\d+_\d+ (ASCII digits).
std::optional<std::pair<size_t, size_t>> find_date_run(const Text& t) {
    // Entry n is the separator after digit group n. The sixth group has none, which is why the
    // loop below looks for one only while group is less than 5.
    static const char32_t kSeps[5] = {U'-', U'-', U'_', U'_', U'_'};
    for (size_t start = 0; start < t.size(); ++start) {
        // A match starting inside a run of digits would end where the run's own match ends.
        if (!is_digit(t[start]) || (start > 0 && is_digit(t[start - 1]))) continue;
        // Groups may have any number of digits; whether they form a real date is left to strptime.
        // In "7-2024-03-05_10_20_30" the try at 0 fails, because "-" stands where the third group
        // needs "_" after it, and the try at 2 succeeds with [2, 21).
        size_t i = start;
        bool ok = true;
        for (int group = 0; group < 6 && ok; ++group) {
            size_t begin = i;
            while (i < t.size() && is_digit(t[i])) ++i;
            if (i == begin) ok = false;
            else if (group < 5) {
                if (i < t.size() && t[i] == kSeps[group]) ++i;
                else ok = false;
            }
        }
        if (ok) return std::make_pair(start, i);
    }
    return std::nullopt;
}

py::object template_of(py::handle id, py::handle name, py::handle created, py::handle region, bool is_gpu,
                       py::handle version, py::handle min_app, py::handle rec_app) {
    return global("InstanceTemplate")(py::arg("instance_template_id") = id, py::arg("name") = name,
                                      py::arg("created_date") = created, py::arg("region") = region,
                                      py::arg("is_gpu") = is_gpu, py::arg("version") = version,
                                      py::arg("min_app_version") = min_app, py::arg("rec_app_version") = rec_app);
}

}  // namespace

void register_instance_template(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object opt_str = ann_optional(str_t);
    // The module must already hold the datetime module under this name, along with CloudRegion.
    py::object date_t = m.attr("datetime").attr("datetime");
    py::object region_t = m.attr("CloudRegion");

    ClassBuilder cb(m, "InstanceTemplate");
    // Used for reading the stamp in create_from and for writing it in friendly_name, so the two
    // stay alike. A change here must still fit the digit groups and separators that find_date_run
    // accepts.
    cb.attr("DATE_FORMAT", py::str("%Y-%m-%d_%H_%M_%S"))
        .attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", py::int_(0))
        .attr("NAME_GROUP_VERSION_INDEX", py::int_(1))
        .attr("NAME_GROUP_MIN_APP_VERSION_INDEX", py::int_(3))
        .attr("NAME_GROUP_REC_APP_VERSION_INDEX", py::int_(5))
        .method("__init__",
                {req("self"), req("instance_template_id", str_t), req("name", str_t), req("created_date", date_t),
                 req("region", region_t), opt("is_gpu", py::bool_(false), bool_t),
                 opt("version", py::none(), opt_str), opt("min_app_version", py::none(), opt_str),
                 opt("rec_app_version", py::none(), opt_str)},
                [](const Args& a) {
                    check_str(a[1], "instance_template_id");
                    check_str(a[2], "name");
                    const char* names[] = {"instance_template_id", "name", "created_date", "region",
                                           "is_gpu", "version", "min_app_version", "rec_app_version"};
                    // Parameters are stored in order, with a[0] being self: "instance_template_id"
                    // takes a[1] and "rec_app_version" takes a[8].
                    for (size_t i = 0; i < 8; ++i) a[0].attr(names[i]) = a[i + 1];
                    return py::none();
                },
                py::none())
        .method("__str__", {"self"},
                [](const Args& a) {
                    py::handle s = a[0];
                    return join({py::str("InstanceTemplate: id:"), text(s.attr("instance_template_id")),
                                 py::str(",  version : "), text(s.attr("version")), py::str(" ,  name: "),
                                 text(s.attr("name"))});
                },
                str_t)
        .property("friendly_name",
                  [](const Args& a) {
                      py::handle s = a[0];
                      py::object kind = py::str(truthy(s.attr("is_gpu")) ? "GPU" : "CPU");
                      py::object created = s.attr("created_date");
                      py::object version = s.attr("version");
                      // Without a date or a version the label cannot be put together, so the raw
                      // image name is shown. Otherwise the result looks like "GPU_v_1.2 -
                      // 2024-03-05_10_20_30 - [us-east-1]".
                      if (created.is_none() || version.is_none()) return py::object(s.attr("name"));
                      return join({kind, py::str("_v_"), text(version), py::str(" - "),
                                   py::object(created.attr("strftime")(s.attr("DATE_FORMAT"))), py::str(" - ["),
                                   text(s.attr("region").attr("name")), py::str("]")});
                  },
                  nullptr, str_t)
        .staticmethod(
            "create_from",
            {req("image_template_id", str_t), req("image_template_name", str_t), req("creation_date", date_t),
             req("region", region_t)},
            [](const Args& a) {
                check_str(a[0], "image_template_id");
                check_str(a[1], "image_template_name");
                // Starts as the date passed in and is replaced only once a stamp has been parsed
                // in full, so a failed parse cannot leave it half set.
                py::object created = py::reinterpret_borrow<py::object>(a[2]);
                try {
                    py::object words = a[1].attr("split")(" ");
                    py::object name_word = words[py::int_(0)];
                    // A name without a space has no second word. The IndexError raised here goes
                    // to the outer handler and yields a template without facts, even if the first
                    // word would have matched.
                    py::object date_word = words[py::int_(1)];
                    try {
                        Text date_text = to_text(date_word);
                        if (auto run = find_date_run(date_text)) {
                            py::object stamp = to_py(date_text, run->first, run->second);
                            // A run of digits can still be no date: "2024-13-05_10_20_30" passes
                            // find_date_run, but strptime raises for month 13. The inner try keeps
                            // that from ending the reading of the name.
                            created = global("datetime").attr("datetime").attr("strptime")(
                                stamp, global("InstanceTemplate").attr("DATE_FORMAT"));
                        }
                    } catch (py::error_already_set& e) {
                        rethrow_unless_exception(e);  // an unreadable stamp leaves the given date
                    }
                    Text name_text = to_text(name_word);
                    auto facts = match_name(name_text);
                    // None means the name has two words but its first one does not follow the
                    // naming pattern. This differs from a name that raises while being split,
                    // which still gives a template.
                    if (!facts) return py::object(py::none());
                    // match_name accepts just "CPU" or "GPU" at this place, so the first letter
                    // decides.
                    bool is_gpu = name_text[facts->kind_begin] == U'G';
                    py::object versions[3];
                    for (int v = 0; v < 3; ++v)
                        versions[v] = to_py(name_text, facts->version[v][0], facts->version[v][1]);
                    return template_of(a[0], a[1], created, a[3], is_gpu, versions[0], versions[1], versions[2]);
                } catch (py::error_already_set& e) {
                    // If the error is not thrown again, control leaves the try and reaches the
                    // plain template below, with is_gpu False and no versions.
                    rethrow_unless_exception(e);
                }
                // A name that cannot be taken apart still lists the image.
                return template_of(a[0], a[1], created, a[3], false, py::none(), py::none(), py::none());
            },
            ann_optional(py::str("InstanceTemplate")));
    cb.build();
}

}  // namespace nimbusmodel
