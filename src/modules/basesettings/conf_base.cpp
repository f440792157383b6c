// Settings file base: a shipped copy read only, a user copy created from it
// and saved under the file's lock with the changes of other processes kept
// (saving.cpp).
#include "basesettings.hpp"
#include "qvkit/files.hpp"

namespace basesettings {
using namespace qvkit;

namespace {

py::object os_path() { return import_attr("os", "path"); }

std::string join(py::handle a, py::handle b) { return py::cast<std::string>(os_path().attr("join")(a, b)); }

bool exists(const std::string& path) { return truthy(os_path().attr("exists")(path)); }

// Compares with == and not by identity. A comparison that itself fails is passed on as the Python
// error it raised.
bool same_type(py::handle a, const char* builtin_name) {
    int r = PyObject_RichCompareBool(a.ptr(), builtin(builtin_name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Turns the parser's text into the wanted type. int and float raise on text they cannot read, and
// get_impl answers that with the shipped value. A bool never fails that way: " True " becomes
// true, while "yes", "1" and an empty text all become false.
py::object convert(py::handle key_value, py::handle key_type) {
    if (same_type(key_type, "str")) return py::reinterpret_borrow<py::object>(key_value);
    if (same_type(key_type, "int")) return builtin("int")(key_value);
    if (same_type(key_type, "float")) return builtin("float")(key_value);
    if (same_type(key_type, "bool")) {
        py::object v = py::str(key_value).attr("lower")().attr("strip")();
        return py::bool_(text_of(v) == "true");
    }
    raise(PyExc_SystemError, "Unsupported key_type: " + text_of(key_type));
}

// `predicate, message = pair`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    // Done by hand because the pairs come from Python callers, who expect the messages of a Python
    // unpacking. Only a TypeError is reworded; another error raised while getting the iterator
    // goes on as it is.
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(pair.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object items[3];
    int got = 0;
    // Asks for at most three items: a third already proves there are too many, so even an endless
    // iterator stops here. PyIter_Next returns null both at the end and on an error, hence the
    // PyErr_Occurred check.
    for (; got < 3; ++got) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[got] = steal(next);
    }
    if (got < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

py::object section_of(py::handle config, py::handle section) { return config[section]; }

// Whether a key written by the parser reads back as the same single key. A key
// with a line break, an "=" or ":", a leading "[", "#" or ";" or an empty one
// would corrupt the file, and the next start would move the whole user copy aside.
bool key_survives_the_file(py::handle key) {
    // Found out by a real write and read with a throwaway parser. The key "a=b" is written as "a=b
    // = x" and comes back as key "a", so the comparison fails; "#a" comes back as a comment,
    // leaving no key at all.
    py::object parser_type = import_attr("configparser", "ConfigParser");
    py::object written = parser_type();
    written.attr("add_section")("s");
    written.attr("set")("s", key, "x");
    py::object buffer = import_attr("io", "StringIO")();
    written.attr("write")(buffer);
    py::object back = parser_type();
    try {
        back.attr("read_string")(buffer.attr("getvalue")());
    } catch (py::error_already_set& e) {
        if (e.matches(import_attr("configparser", "Error").ptr())) return false;
        throw;
    }
    if (!truthy(back.attr("has_section")("s"))) return false;
    py::list keys = back.attr("options")("s");
    // The parser lower-cases keys, so the key passed in must already be in that form or it would
    // be refused. save_section_list meets this by passing keys taken from its scratch parser.
    return keys.size() == 1 && truthy(keys[0].attr("__eq__")(key));
}

// ---------------------------------------------------------------- members

py::object init(const Args& a) {
    py::handle self = a[0];
    py::object parser_type = import_attr("configparser", "ConfigParser");
    self.attr("default_config") = parser_type();
    std::string shipped = py::cast<std::string>(self.attr("get_default_config_file_path")());
    // Tested explicitly because ConfigParser.read skips a file it cannot find without any error,
    // which would leave every shipped default missing.
    if (!exists(shipped)) raise(PyExc_FileNotFoundError, "Configuration file " + shipped + " cannot be found.");
    self.attr("default_config").attr("read")(shipped, py::arg("encoding") = "utf-8");
    self.attr("config") = parser_type();
    // Asking for the path also restores a missing or empty user copy, so this has to happen before
    // the read. The parser is created earlier still, so that self.config exists while the copy is
    // being restored.
    py::object user = self.attr("get_config_file_path")();
    self.attr("config").attr("read")(user, py::arg("encoding") = "utf-8");
    // Has to follow the read directly: later saves tell this object's own changes from those of
    // other processes by comparing with what is noted here.
    note_file_copy(self);
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("write_lock") = new_lock();
    // A one-time switch for get_impl: while it is true, the next value that fails validation
    // raises ValueError, and the switch goes back to false. validation_error keeps the message of
    // the last failed check.
    self.attr("raise_validation_error") = py::bool_(false);
    self.attr("validation_error") = py::str("");
    return py::none();
}

// Returns the settings folder below the user's home. The subfolders are made only together with
// the folder itself; if it is already there, none of them is checked, and sub_dir makes up for a
// missing instances or key pairs folder.
py::object get_config_dir(const Args& a) {
    py::handle self = a[0];
    py::object home = py::str(import_attr("pathlib", "Path").attr("home")());
    std::string folder = join(home, self.attr("CONFIG_DIR"));
    if (exists(folder)) return py::str(folder);
    py::object makedirs = import_attr("os", "makedirs");
    makedirs(folder);
    for (const char* sub : {"LOG_DIR", "INSTANCES_DIR", "KEY_PAIRS_DIR"}) makedirs(join(py::str(folder), self.attr(sub)));
    py::object os_helper = import_attr("quorvanecore.toolbelt", "OSHelper");
    if (truthy(os_helper.attr("is_windows")())) os_helper.attr("make_windows_file_hidden")(folder);
    return py::str(folder);
}

// Takes the name of a class constant, not a folder name, so a subclass that overrides the constant
// moves the folder. A folder deleted since the start is made again.
py::object sub_dir(py::handle self, const char* constant) {
    std::string path = join(self.attr("get_config_dir")(), self.attr(constant));
    if (!exists(path)) import_attr("os", "makedirs")(path);
    return py::str(path);
}

py::object get_config_file_path(const Args& a) {
    py::handle self = a[0];
    std::string path = user_copy_path(self);
    // An empty user copy counts as missing: it is restored from the shipped copy.
    if (!exists(path) || py::cast<long long>(os_path().attr("getsize")(path)) == 0) {
        py::object shipped = self.attr("get_default_config_file_path")();
        py::object data;
        {
            py::object f = builtin("open")(shipped, "rb");
            try {
                // Read as bytes, so the user copy starts out identical to the shipped one,
                // comments and line ends included. The file is closed on both paths before the
                // copy is replaced.
                data = f.attr("read")();
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }
        // Created readable by its owner only: the file can hold credentials.
        replace_file(py::str(path), [&](py::handle file) { file.attr("write")(data); }, nullptr);
        // Called only after the replacement has succeeded, since it tells the saving code that the
        // file on disk is now the shipped text and not what this object read before.
        note_recreated(self, path);
    }
    return py::str(path);
}

py::object save_impl(const Args& a) {
    save_merged(a[0]);
    return py::none();
}

// Reads one setting in three steps: find the text, convert it, run the validation pairs. Each step
// falls back to the shipped value, and the user copy may be changed on the way, so this read can
// write to disk.
py::object get_impl(const Args& a) {
    py::handle self = a[0];
    py::handle section = a[1];
    py::handle key = a[2];
    py::handle key_type = a[3];
    py::tuple pairs = py::reinterpret_borrow<py::tuple>(a[4]);
    check_str(section, "section");
    check_str(key, "key");
    py::object config = self.attr("config");
    py::object default_config = self.attr("default_config");
    py::object logger = self.attr("logger");
    const std::string where = "[" + text_of(section) + "][" + text_of(key) + "]";

    // 1. the text, from the user copy or else the shipped copy
    py::object key_value;
    try {
        key_value = section_of(config, section)[key];
    } catch (py::error_already_set& e) {
        // A missing section and a missing key both raise KeyError and lead to the shipped value.
        // Other errors, such as a failed "%" interpolation, are logged and passed on.
        if (e.matches(PyExc_KeyError)) {
            try {
                key_value = section_of(default_config, section)[key];
                logger.attr("debug")(where + " was not found in " + text_of(self.attr("get_conf_file_name")()) +
                                     " file, using default value = " + text_of(key_value));
                // The fill and its save as one step beside other threads' saves,
                // one of which may have brought the key in meanwhile.
                FileLock file_lock(settings_lock_path(self));
                if (!truthy(config.attr("has_option")(section, key))) {
                    ensure_section(config, section);
                    fill(self, section, key, key_value);
                    self.attr("_save")();
                }
                // Another process may have saved a value of its own meanwhile.
                key_value = section_of(config, section)[key];
            } catch (py::error_already_set&) {
                if (truthy(import_attr("quorvanecore.basetypes", "CoreDef").attr("DEBUG")))
                    logger.attr("warning")("Could not find default value for " + where);
                throw;
            }
        } else {
            logger.attr("debug")(where + " could not be read");
            throw;
        }
    }

    // 2. conversion, falling back to the shipped value
    try {
        key_value = convert(key_value, key_type);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // A key without a shipped value makes this lookup raise KeyError, so a setting read as int
        // or float needs a default that converts.
        py::object default_key_value = section_of(default_config, section)[key];
        logger.attr("warning")("Configuration error occurred while reading [" + text_of(section) + "] " +
                               text_of(key) + " = " + text_of(key_value) + " from " +
                               text_of(self.attr("get_conf_file_name")()) + ". Type needs to be " +
                               text_of(key_type) + ". \nUsing default value " + text_of(default_key_value) +
                               ". \nError msg: " + text_of(e.value()));
        key_value = convert(default_key_value, key_type);
        // Puts the corrected text into the parser but does not write the file here. With "abc"
        // stored for an int whose default is "5", the caller gets 5 and the parser holds "5".
        fill(self, section, key, py::str(key_value));
    }

    // 3. validation pairs, in order; the first failing one decides
    for (auto pair : pairs) {
        auto [predicate, message] = unpack_pair(pair);
        if (truthy(predicate(key_value))) continue;
        std::string validation_err = "[" + text_of(section) + "] " + text_of(key) + " value " + text_of(key_value) +
                                     " is not valid. " + text_of(message);
        // The default is tested with the failing predicate alone, and only while assertions are
        // on. As an example, with a value of 0, a "greater than 0" pair and a default of 10, the
        // first test fails, 10 passes, and 10 is filled in, saved and returned.
        py::object default_key_value = convert(section_of(default_config, section)[key], key_type);
        if (assertions_enabled() && !truthy(predicate(default_key_value)))
            raise(PyExc_AssertionError, "Default configuration value fails validation: " + validation_err +
                                            ". \nPlease re-install Quorvane AI to ensure configuration file integrity");
        logger.attr("warning")(validation_err);
        key_value = convert(default_key_value, key_type);
        fill(self, section, key, py::str(key_value));
        self.attr("validation_error") = message;
        if (truthy(self.attr("raise_validation_error"))) {
            // Reset before raising so that the switch works for one failure only. This path leaves
            // without the _save below: the default is in the parser, but this call does not write
            // it to the file.
            self.attr("raise_validation_error") = py::bool_(false);
            py::object err = builtin("ValueError")(message);
            PyErr_SetObject(PyExc_ValueError, err.ptr());
            throw py::error_already_set();
        }
        self.attr("_save")();
        return key_value;
    }
    return key_value;
}

// Returns one dictionary per section whose name starts with the prefix, in the parser's order.
// Reading through the proxy resolves the interpolation, so a stored "50%%" appears as "50%".
py::object get_section_list(const Args& a) {
    py::handle self = a[0];
    py::handle prefix = a[1];
    check_str(prefix, "section_prefix");
    py::object type_dict = a[2].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[2]);
    py::object config = self.attr("config");
    py::list result;
    for (auto name : config.attr("sections")()) {
        if (!truthy(name.attr("startswith")(prefix))) continue;
        py::object proxy = config[name];
        py::dict entry;
        for (auto k : proxy) entry[k] = proxy[k];
        for (auto k : type_dict) {
            // Types for absent keys are ignored. The parser keeps its keys in lower case, so a
            // type_dict key with capitals finds no entry and its value stays text.
            if (!entry.contains(k)) continue;
            py::object text = entry[k];
            try {
                entry[k] = convert(text, type_dict[k]);
            } catch (py::error_already_set& e) {
                rethrow_unless_exception(e);
                // exc_info=True makes logging take the exception that Python is currently
                // handling, and a C++ catch does not set that by itself. The entry keeps its
                // unconverted text, so one bad value does not lose the whole list.
                HandledScope handled(e);
                self.attr("logger").attr("warning")("Unable to convert " + text_of(text) + " to type :" +
                                                        text_of(type_dict[k]),
                                                    py::arg("exc_info") = true);
            }
        }
        result.append(entry);
    }
    return result;
}

// Replaces the whole list stored under a prefix. Elements are numbered from 0, so two elements
// with the prefix "conn" become "conn0" and "conn1"; an empty list removes every section of the
// prefix.
py::object save_section_list(const Args& a) {
    py::handle self = a[0];
    py::handle prefix = a[1];
    py::handle value = a[2];
    check_str(prefix, "section_prefix");
    py_assert(py::isinstance<py::list>(value));
    std::string pre = text_of(prefix);
    // Every element is converted and checked by a scratch parser first, so a
    // bad element is refused before any stored section is removed.
    py::object scratch = import_attr("configparser", "ConfigParser")();
    py::list names;
    size_t i = 0;
    for (auto element : value) {
        py::str name(pre + std::to_string(i));
        if (!py::hasattr(element, "items"))
            raise(PyExc_TypeError, "Argument 'value': entry " + std::to_string(i) + " for the sections '" + pre +
                                       "' is not a dictionary (got " + Py_TYPE(element.ptr())->tp_name + ")");
        // Same conversion as the parser's own (str of every key and value),
        // with "%" doubled so the values read back as given.
        py::dict texts;
        for (auto item : element.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            // None stays None so that the scratch parser refuses it; str() would have stored the
            // word "None" as if it were a value.
            py::object v = kv[1].is_none() ? py::object(py::none())
                                           : py::object(py::str(kv[1]).attr("replace")("%", "%%"));
            py::str k(kv[0]);
            if (!kv[1].is_none()) refuse_carriage_return(k, py::str(kv[1]));
            // Two keys with one text (1 and "1") would silently merge here; the
            // parser refuses them as duplicates, so do the same.
            if (texts.contains(k)) {
                py::object err = import_attr("configparser", "DuplicateOptionError")(name, k.attr("lower")(), "<dict>");
                PyErr_SetObject(py::type::of(err).ptr(), err.ptr());
                throw py::error_already_set();
            }
            texts[k] = v;
        }
        py::dict one;
        one[name] = texts;
        // Also refuses keys that differ only in case, such as "Name" and "name", which pass the
        // test above but are one key to the parser.
        scratch.attr("read_dict")(one);
        for (auto k : scratch[name]) {
            if (!key_survives_the_file(k))
                raise(PyExc_ValueError, "Entry " + std::to_string(i) + " for the sections '" + pre +
                                            "' has a key the settings file cannot hold: " +
                                            py::cast<std::string>(py::repr(k)));
        }
        names.append(name);
        ++i;
    }
    // Held across the change and its save: another thread's save in between
    // would take the copy back to the file.
    FileLock file_lock(settings_lock_path(self));
    py::object config = self.attr("config");
    // Noted before the sections change, so the save replaces the file's list as a whole. Merged
    // key by key, a list cut from three entries to two could keep the third one from the file.
    note_section_list(self, prefix);
    // sections() returns a new list, so removing while looping is fine. Everything that starts
    // with the prefix goes, so one list's prefix must not be the beginning of another section's
    // name.
    for (auto name : config.attr("sections")())
        if (truthy(name.attr("startswith")(prefix))) config.attr("remove_section")(name);
    for (auto name : names) {
        config.attr("add_section")(name);
        // Raw reading keeps the doubled "%%" as it is. Without it the values would arrive with a
        // single "%", which the target parser would treat as interpolation syntax.
        for (auto item : scratch.attr("items")(name, py::arg("raw") = true)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            config.attr("set")(name, kv[0], kv[1]);
        }
    }
    self.attr("_save")();
    return py::none();
}

// Collects numbered keys from 0 up and stops at the first gap: with the format "k{}" and the keys
// k0, k1 and k3, the result holds two values. The format needs a placeholder, because a fixed name
// that is present would be found forever.
py::object get_list(const Args& a) {
    check_dict(a[0], "section_dict");
    check_str(a[1], "key_format");
    py::list out;
    for (long i = 0;; ++i) {
        py::object item_key = a[1].attr("format")(i);
        int has = PySequence_Contains(a[0].ptr(), item_key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) break;
        out.append(a[0][item_key]);
    }
    return out;
}

py::object save_value(const Args& a) {
    py::handle self = a[0];
    check_str(a[1], "section");
    check_str(a[2], "key");
    check_str(a[3], "value");
    // Checked before store_own, so a refused value is turned down without taking the file lock or
    // touching the parser.
    refuse_carriage_return(a[2], a[3]);
    store_own(self, a[1], a[2], a[3]);
    return py::none();
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

void ensure_section(py::handle config, py::handle section) {
    if (!truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
}

void refuse_carriage_return(py::handle key, py::handle value) {
    // The parser indents line feeds in values but not a bare carriage return,
    // which reads back as a line break: the rest of the value would become a
    // line of its own and the next start would find the file broken.
    if (PyUnicode_Check(value.ptr()) && truthy(value.attr("__contains__")("\r")))
        raise(PyExc_ValueError, "The settings file cannot hold a carriage return in the value of " +
                                    py::cast<std::string>(py::repr(key)));
}

// The one place where single values are escaped for the parser: "50%" is stored as "50%%" and
// reads back as "50%". Callers must therefore pass plain text, as text that is already doubled
// would read back with two signs. The section must exist; see ensure_section.
void store(py::handle config, py::handle section, py::handle key, py::handle value) {
    // The parser holds only text; said here, where the refusal can name the value.
    if (!PyUnicode_Check(value.ptr())) refuse_kind(value, "value", "str");
    py::object v = py::reinterpret_borrow<py::object>(value);
    refuse_carriage_return(key, value);
    if (PyUnicode_CheckExact(value.ptr())) v = v.attr("replace")("%", "%%");
    config.attr("set")(section, key, v);
}

void save(py::handle self) { self.attr("_save")(); }

std::string user_copy_path(py::handle self) { return join(self.attr("get_config_dir")(), self.attr("get_conf_file_name")()); }

// Builds the argument list at run time because the number of validation pairs varies; they follow
// the type as separate arguments, in the order in which get_impl tests them.
py::object typed_get(py::handle self, const std::string& section, const std::string& key,
                     const std::string& type_name, py::tuple pairs) {
    py::list args;
    args.append(py::str(section));
    args.append(py::str(key));
    args.append(builtin(type_name.c_str()));
    for (auto p : pairs) args.append(p);
    return steal(PyObject_CallObject(py::object(self.attr("_get")).ptr(), py::tuple(args).ptr()));
}

py::object bound_pair(int op, long bound, const char* message) {
    FnSpec fs;
    fs.name = "<lambda>";
    fs.module = kModule;
    fs.params = {"value"};
    // The setting's value is the left operand: Py_GT with a bound of 0 tests value > 0, so 0 fails
    // and 1 passes. The bound is captured by value because the function outlives this call.
    fs.body = [op, bound](const Args& a) {
        return steal(PyObject_RichCompare(a[0].ptr(), py::int_(bound).ptr(), op));
    };
    return py::make_tuple(make_function(std::move(fs)), py::str(message));
}

void register_conf_base(py::module_& m) {
    py::object str_t = builtin("str");
    py::object dict_t = builtin("dict");
    py::object typing_list = import_attr("typing", "List");
    py::object typing_union = import_attr("typing", "Union");
    py::object optional_dict = import_attr("typing", "Optional")[dict_t];
    py::object value_union = typing_union[py::make_tuple(str_t, builtin("int"), builtin("float"), builtin("bool"))];

    // init uses log_manager_glbl, which the start-up creates before this registration; a settings
    // object made any earlier would fail there.
    ClassBuilder cb(m, "ConfBase", py::make_tuple(import_attr("abc", "ABC")), import_attr("abc", "ABCMeta"));
    cb.attr("CONFIG_DIR", py::str(".quorvane"))
        .attr("LOG_DIR", py::str("logs"))
        .attr("INSTANCES_DIR", py::str("instances"))
        .attr("KEY_PAIRS_DIR", py::str("key_pairs"));
    // get_default_config_dir and get_conf_file_name only return None here. Both file paths are
    // built from what a subclass returns for them, and the user copy carries the same file name as
    // the shipped one.
    cb.method("__init__", {"self"}, init)
        .method("get_default_config_dir", {"self"}, [](const Args&) { return py::none().cast<py::object>(); }, str_t, true)
        .method("get_conf_file_name", {"self"}, [](const Args&) { return py::none().cast<py::object>(); }, str_t, true)
        .method("get_default_config_file_path", {"self"},
                [](const Args& a) {
                    return py::object(py::str(join(a[0].attr("get_default_config_dir")(), a[0].attr("get_conf_file_name")())));
                }, str_t)
        .method("get_config_dir", {"self"}, get_config_dir, str_t)
        .method("get_instances_dir", {"self"}, [](const Args& a) { return sub_dir(a[0], "INSTANCES_DIR"); }, str_t)
        .method("get_key_pairs_dir", {"self"}, [](const Args& a) { return sub_dir(a[0], "KEY_PAIRS_DIR"); }, str_t)
        .method("get_config_file_path", {"self"}, get_config_file_path, str_t)
        .method("_save", {"self"}, save_impl)
        .staticmethod("_convert_key_value", {"key_value", "key_type"},
                      [](const Args& a) { return convert(a[0], a[1]); }, value_union)
        .method("_get",
                {"self", req("section", str_t), req("key", str_t), opt("key_type", str_t), varargs("validation_tuples")},
                get_impl, value_union)
        .staticmethod("_get_list", {req("section_dict", dict_t), req("key_format", str_t)}, get_list,
                      typing_list)
        .method("_get_section_list", {"self", req("section_prefix", str_t), opt("type_dict", py::none(), optional_dict)},
                get_section_list, typing_list[dict_t])
        .method("_save_section_list", {"self", req("section_prefix", str_t), req("value", typing_list[dict_t])},
                save_section_list)
        .method("_save_value", {"self", req("section", str_t), req("key", str_t), req("value", str_t)}, save_value);
    cb.build();
}

}  // namespace basesettings
