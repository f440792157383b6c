// CoreConf: the core settings in core.conf, exposed as typed properties.
#include "basesettings.hpp"
#include "qvkit/files.hpp"

namespace basesettings {
using namespace qvkit;

namespace {

// The accepted range is 1 to 1000: the lower rule is a strict "greater than", so 0 is refused
// while 1000 itself passes. Both chunk sizes use these rules, and size_getter takes them when its
// low is 0.
py::object pairs_a() {
    return py::make_tuple(bound_pair(Py_GT, 0, "Must be > 0"), bound_pair(Py_LE, 1000, "Must be <= 1000"));
}

// A size setting: typed integer read with its two rules, then a floor.
Body size_getter(const char* key, long low, const char* low_msg, bool floor) {
    // The lambda runs on each read of the property, long after this function has returned, and it
    // copies key and low_msg as bare pointers. Both must therefore point to text that lives as
    // long as the class, such as the string literals add_core_head passes.
    return [key, low, low_msg, floor](const Args& a) {
        // A low of 20 gives the rules >= 20 and <= 100000, with low_msg as the text of the first;
        // a low of 0 takes the shared 1 to 1000 rules instead.
        py::tuple pairs = low == 0 ? pairs_a()
                                   : py::make_tuple(bound_pair(Py_GE, low, low_msg),
                                                    bound_pair(Py_LE, 100000, "Must be <= 100000"));
        py::object v = typed_get(a[0], "cloud", key, "int", pairs);
        // With floor set, a number below low that typed_get still returns is lifted to low: a
        // stored 10 for the CPU node disk reads as 20. Only the returned value changes here; the
        // stored text is not rewritten.
        if (floor && PyObject_RichCompareBool(v.ptr(), py::int_(low).ptr(), Py_LT) == 1) return py::object(py::int_(low));
        return v;
    };
}

// The text of a key of the user copy only; no fallback to the shipped copy,
// nothing logged or written.
py::object user_copy_text(py::handle self, const char* section, const char* key) {
    // Nothing is caught here: a missing section or key surfaces as a Python exception, which
    // user_copy_getter turns into its fallback.
    return py::object(self.attr("config")[py::str(section)][py::str(key)]);
}

// The lookup and the conversion share one try block, so unreadable text ends the same way as a
// missing key: "abc" under profiler_node_second makes int() raise and the property reads 0. conv
// receives the stored text as it is, with no typed_get in between.
Body user_copy_getter(const char* key, std::function<py::object(py::object)> conv, std::function<py::object()> fallback) {
    return [key, conv, fallback](const Args& a) {
        try {
            return conv(user_copy_text(a[0], "development_settings", key));
        } catch (py::error_already_set& e) {
            // This comes before the fallback so that an error it throws again reaches the caller
            // instead of being hidden behind a default.
            rethrow_unless_exception(e);
            return fallback();
        }
    };
}

// The debug_mode setter writes one level to each of these sections, while its getter looks at
// logger_quorvane alone. That section has to stay in the list, or a set would not show on the next
// read.
constexpr const char* kLogSections[] = {"handler_consoleHandler", "handler_rotatingFileHandler", "logger_root",
                                        "logger_quorvane", "logger_quorvaneAudit"};

}  // namespace

// Gives the text under which a value is stored: True becomes "True" and 1440 becomes "1440". Text
// takes the first branch, so str() is not called on it.
py::object text_form(py::handle value) {
    // A text subclass's own __str__ may give anything: its plain text is taken.
    if (PyUnicode_Check(value.ptr())) return exact_text(value);
    return py::str(value);
}

// The names are taken by value as std::string because the closure outlives the call; add_network,
// for one, passes names built in a loop. The fallback is a function rather than a value, so it is
// evaluated afresh at each failed read.
Body getter_with_fallback(std::string section, std::string key, std::string type_name,
                          std::function<py::object()> fallback) {
    return [section, key, type_name, fallback](const Args& a) {
        try {
            return typed_get(a[0], section, key, type_name);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            return fallback();
        }
    };
}

// Builds a setter that reads the property named prop back and writes only when the new value
// differs. That read includes the getter's fallback: while refresh_interval cannot be read and
// shows as 1440, setting 1440 writes nothing. prop must therefore name a property that reads this
// same section and key.
Body compare_and_write(std::string prop, std::string section, std::string key, bool text_only,
                       bool through_save_value, bool none_ok) {
    return [prop, section, key, text_only, through_save_value, none_ok](const Args& a) {
        py::handle self = a[0];
        py::handle value = a[1];
        // The type checks come before the lock and the reload, so a refused value leaves the file
        // and the object's copy untouched. With none_ok false, as for container__engine, None is
        // refused as well.
        if (text_only) check_str(value, "value");
        if (text_only && !none_ok && value.is_none())
            refuse_kind(value, "value", "str");
        // Compared with the value as the file holds it: the later set wins.
        FileLock file_lock(settings_lock_path(self));
        // The reload has to follow the lock. Done earlier, another process could save between the
        // read and the comparison, and the setter would judge against an outdated value.
        from_file(self);
        py::object current = self.attr(prop.c_str());
        // This is Python equality, so 1440.0 counts as the same as a current 1440 and nothing is
        // written. A result of -1 means the comparison itself raised, and that error is passed on.
        int same = PyObject_RichCompareBool(current.ptr(), value.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return py::none().cast<py::object>();
        // A text goes in unchanged, anything else as its str (decimal, "True"/"False").
        py::object text = text_only ? py::reinterpret_borrow<py::object>(value) : text_form(value);
        refuse_carriage_return(py::str(key), text);  // before the section is made
        // The first path looks up _save_value on the object, so an override in a subclass takes
        // part in the write; the other path calls store_own directly.
        if (through_save_value) {
            self.attr("_save_value")(py::str(section), py::str(key), text);
        } else {
            store_own(self, py::str(section), py::str(key), text);
        }
        return py::none().cast<py::object>();
    };
}

// The types are looked up once, while the class is being built, and serve as annotations.
// Properties given nullptr after their getter get no setter from this function.
void add_core_head(ClassBuilder& cb) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    cb.method("get_default_config_dir", {"self"}, [](const Args&) { return py::object(py::str(module_dir())); }, str_t)
        .method("get_conf_file_name", {"self"}, [](const Args&) { return global("BASESETTINGS"); }, str_t)
        .property(
            "log_path",
            [](const Args&) {
                // The path is put together on each read, so a changed home directory is followed.
                // os.path.join accepts the Path object from home() alongside plain text.
                py::object home = import_attr("pathlib", "Path").attr("home")();
                py::object config_dir = import_attr("quorvanecore.basetypes", "CoreDef").attr("CONFIG_DIR");
                return py::object(import_attr("os.path", "join")(home, config_dir, "logs", "quorvane.log"));
            },
            nullptr, str_t)
        .property("cloud__upload_chunk_mb",
                  [](const Args& a) { return typed_get(a[0], "cloud", "upload_chunk_mb", "int", pairs_a()); }, nullptr,
                  int_t)
        .property("cloud__download_chunk_mb",
                  [](const Args& a) { return typed_get(a[0], "cloud", "download_chunk_mb", "int", pairs_a()); },
                  nullptr, int_t)
        .property("cloud__default_cpu_node_disk_size", size_getter("default_cpu_node_disk_size", 20, "Must be >= 20", true),
                  nullptr, int_t)
        .property("cloud__default_gpu_node_disk_size", size_getter("default_gpu_node_disk_size", 60, "Must be >= 60", true),
                  nullptr, int_t);
}

void add_core_middle(ClassBuilder& cb) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object bool_t = builtin("bool");
    py::object optional = import_attr("typing", "Optional");
    // These lambdas capture nothing, so the copies kept inside the getters stay valid after this
    // function returns.
    auto none = [] { return py::none().cast<py::object>(); };
    auto no = [] { return py::object(py::bool_(false)); };
    cb.property("org_config__refresh_interval_in_minutes",
                getter_with_fallback("org_config", "refresh_interval", "int", [] { return py::object(py::int_(1440)); }),
                compare_and_write("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", false),
                int_t)
        .property("org_config__hash_value", getter_with_fallback("org_config", "hash_value", "str", none),
                  compare_and_write("org_config__hash_value", "org_config", "hash_value", true), optional[str_t])
        .property("org_config__last_check_date", getter_with_fallback("org_config", "last_check_date", "float", none),
                  [](const Args& a) {
                      // Unlike the setters made by compare_and_write, this one does not compare
                      // with the current value: each accepted number is stored.
                      py::handle value = a[1];
                      // Any number is taken as its float; text and other objects are refused.
                      if (!is_number(value)) refuse_kind(value, "value", "float");
                      // Converting first gives integers and floats one stored form, and repr
                      // writes enough digits for the same float to be read back: 5 is stored as
                      // "5.0" and 0.1 as "0.1".
                      py::object number = builtin("float")(value);
                      store_own(a[0], py::str("org_config"), py::str("last_check_date"), py::repr(number));
                      return py::none().cast<py::object>();
                  },
                  optional[builtin("float")])
        .property("cloud__always_wait_until_cloud_vendor_ready",
                  getter_with_fallback("cloud", "always_wait_until_cloud_vendor_ready", "bool", no), nullptr, bool_t)
        .property("cloud__never_wait_until_cloud_vendor_ready",
                  getter_with_fallback("cloud", "never_wait_until_cloud_vendor_ready", "bool", no), nullptr, bool_t)
        .property("mlflow__db_conn_str", getter_with_fallback("mlflow", "db_conn_str", "str", none),
                  compare_and_write("mlflow__db_conn_str", "mlflow", "db_conn_str", true), optional[str_t])
        .property("mlflow__artifacts_uri", getter_with_fallback("mlflow", "artifacts_uri", "str", none),
                  compare_and_write("mlflow__artifacts_uri", "mlflow", "artifacts_uri", true), optional[str_t]);
}

// cnt_eng is a second name for container__engine. Its getter reads that property and its setter
// writes the same section and key, so a change through either name shows in both.
void add_core_tail(ClassBuilder& cb) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object bool_t = builtin("bool");
    auto no = [] { return py::object(py::bool_(false)); };
    cb.property(
          "debug_mode",
          [](const Args& a) {
              try {
                  // The comparison ignores case, so "debug" and "DEBUG" both read as True, while
                  // other levels read as False, as does a level that cannot be read.
                  py::object level = typed_get(a[0], "logger_quorvane", "level", "str");
                  return py::object(py::bool_(text_of(py::str(level).attr("lower")()) == "debug"));
              } catch (py::error_already_set& e) {
                  rethrow_unless_exception(e);
                  return py::object(py::bool_(false));
              }
          },
          [](const Args& a) {
              // The value is judged by its truth, not its type: 1 or a non-empty text turns
              // debugging on, and 0, "" or None turns it off.
              const char* level = truthy(a[1]) ? "DEBUG" : "INFO";
              FileLock file_lock(settings_lock_path(a[0]));
              py::object config = a[0].attr("config");
              for (const char* section : kLogSections) {
                  // The level is set straight on the config object, so each key is also recorded
                  // with note_set, and one save after the loop covers the whole list. A missing
                  // section raises here and ends the setter before save runs.
                  config[py::str(section)][py::str("level")] = py::str(level);
                  note_set(a[0], py::str(section), py::str("level"));
              }
              save(a[0]);
              return py::none().cast<py::object>();
          },
          bool_t)
        .property("development_settings__use_development_ami",
                  user_copy_getter(
                      "use_development_ami",
                      [](py::object text) {
                          // Only the word "true" counts, in any case and with surrounding blanks
                          // allowed: " True " reads as True, but "1" and "yes" read as False.
                          return py::object(py::bool_(text_of(py::str(text).attr("lower")().attr("strip")()) == "true"));
                      },
                      no),
                  compare_and_write("development_settings__use_development_ami", "development_settings",
                                    "use_development_ami", false),
                  bool_t)
        .property("development_settings__profiler_node_second",
                  user_copy_getter(
                      "profiler_node_second", [](py::object text) { return builtin("int")(text); },
                      [] { return py::object(py::int_(0)); }),
                  nullptr, int_t)
        .property("development_settings__log_websocket_traffic_kb",
                  user_copy_getter(
                      "log_websocket_traffic_kb", [](py::object text) { return builtin("float")(text); },
                      [] { return py::object(py::float_(0.0)); }),
                  nullptr, builtin("float"))
        .property("current_username", [](const Args&) { return import_attr("getpass", "getuser")(); }, nullptr, str_t)
        .property("container__engine",
                  getter_with_fallback("container", "engine", "str", [] { return py::object(py::str("docker")); }),
                  compare_and_write("container__engine", "container", "engine", true, true, false), str_t)
        .property("cnt_eng", [](const Args& a) { return py::object(a[0].attr("container__engine")); },
                  compare_and_write("cnt_eng", "container", "engine", true, true, false), str_t)
        .property("cloud__local_container_enabled",
                  getter_with_fallback("cloud", "local_container_enabled", "bool", no),
                  compare_and_write("cloud__local_container_enabled", "cloud", "local_container_enabled", false, true),
                  bool_t)
        .property("cloud__preview_saas", getter_with_fallback("cloud", "preview_saas", "bool", no), nullptr, bool_t);
}

// ConfBase is fetched from the module, so it must have been registered before this runs; otherwise
// the attribute lookup raises.
void register_core_conf(py::module_& m) {
    py::object base = m.attr("ConfBase");
    // The type of a class is its metaclass, so CoreConf is built with the one ConfBase has.
    ClassBuilder cb(m, "CoreConf", py::make_tuple(base), py::type::of(base));
    // The add functions only fill the builder, so build() has to come after the last of them.
    add_core_head(cb);
    add_sections(cb);
    add_core_middle(cb);
    add_network(cb);
    add_core_tail(cb);
    cb.build();
}

}  // namespace basesettings
