// Saving a settings file that other processes save too: under the lock of
// the file, a save reads it as it stands and writes into it only what this
// object changed: what it set since its last save (noted by the setters,
// even a value equal to the one it read), and what differs from its last
// read of the file.
#include "basesettings.hpp"
#include "qvkit/files.hpp"

namespace basesettings {
using namespace qvkit;

namespace {

// The keys of each section as the parser holds them (raw text), the
// "DEFAULT" keys under that name: {section: {key: text}}, in file order.
py::dict contents_of(py::handle parser) {
    py::object copy = builtin("dict");
    py::dict out;
    out[py::str("DEFAULT")] = copy(parser.attr("defaults")());
    // The section's own keys: the public views mix the "DEFAULT" keys in.
    py::dict sections = parser.attr("_sections");
    for (auto item : sections) out[item.first] = copy(item.second);
    return out;
}

bool is_default_section(py::handle section) { return py_equal(section, "DEFAULT"); }

// Stores a raw text as it stands: a file's text is not checked again.
void raw_set(py::handle parser, py::handle section, py::handle key, py::handle text) {
    import_attr("configparser", "RawConfigParser").attr("set")(parser, section, key, text);
}

void add_section_of(py::handle parser, py::handle section) {
    if (!is_default_section(section)) ensure_section(parser, section);
}

py::dict part(py::dict contents, py::handle section) {
    if (!contents.contains(section)) return py::dict();
    return py::reinterpret_borrow<py::dict>(py::object(contents[section]));
}

// The object's own state beside its parser, made on first use.
py::dict own_dict(py::handle self, const char* name) {
    if (!py::hasattr(self, name)) self.attr(name) = py::dict();
    return self.attr(name);
}

// The parser of the settings file as it is now; None when it is missing,
// empty or does not read.
py::object file_now(const std::string& path) {
    try {
        py::object os_path = import_attr("os", "path");
        if (!truthy(os_path.attr("isfile")(path)) || py::cast<long long>(os_path.attr("getsize")(path)) == 0)
            return py::none();
        py::object text = import_attr("pathlib", "Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
        py::object parser = import_attr("configparser", "ConfigParser")();
        parser.attr("read_string")(text, py::arg("source") = path);
        return parser;
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        return py::none();
    }
}

// The section list prefix `section` belongs to among those this object
// rewrote, or None.
py::object list_of(py::handle lists, py::handle section) {
    for (auto prefix : lists)
        if (truthy(section.attr("startswith")(prefix))) return py::reinterpret_borrow<py::object>(prefix);
    return py::none();
}

py::list list_sections(py::dict contents, py::handle prefix) {
    py::list out;
    for (auto item : contents)
        if (truthy(item.first.attr("startswith")(prefix))) out.append(py::make_tuple(item.first, item.second));
    return out;
}

// Puts into `file` (a parser of the file as it stands, whose contents are
// `as_read`) what this object changed: each key noted as set since its last
// save, and what differs from `_file_copy`: a key set, changed or removed, a
// section added or removed, a section list rewritten (as a whole: its
// entries are numbered by position). A value this object only filled in (a
// shipped default, a correction) gives way to one another process saved
// meanwhile.
void merge_into(py::handle self, py::handle file, py::dict as_read) {
    if (!py::hasattr(self, "_file_copy")) {
        // Nothing known of the file: the whole copy is this object's.
        self.attr("_file_copy") = py::dict();
    }
    py::dict before = self.attr("_file_copy");
    py::dict now = contents_of(self.attr("config"));
    py::dict filled = own_dict(self, "_filled");
    py::dict lists = own_dict(self, "_section_lists");
    py::dict set_here = own_dict(self, "_set_here");

    for (auto entry : lists) {
        py::handle prefix = entry.first;
        py::list mine = list_sections(now, prefix);
        if (!set_here.contains(prefix) && py_equal(list_sections(before, prefix), mine)) continue;
        for (auto section : py::list(file.attr("sections")()))
            if (truthy(section.attr("startswith")(prefix))) file.attr("remove_section")(section);
        for (auto section : mine) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(section);
            file.attr("add_section")(pair[0]);
            for (auto kv : py::reinterpret_borrow<py::dict>(pair[1])) raw_set(file, pair[0], kv.first, kv.second);
        }
    }

    py::list sections;
    for (auto item : now) sections.append(item.first);
    for (auto item : before)
        if (!now.contains(item.first)) sections.append(item.first);
    for (auto item : set_here)
        if (py::isinstance<py::tuple>(item.first) && !sections.contains(item.first[py::int_(0)]))
            sections.append(item.first[py::int_(0)]);
    for (auto section : sections) {
        if (!list_of(lists, section).is_none()) continue;
        py::dict was = part(before, section), is = part(now, section), there = part(as_read, section);
        py::list keys;
        for (auto kv : is) keys.append(kv.first);
        for (auto kv : was)
            if (!is.contains(kv.first)) keys.append(kv.first);
        for (auto item : set_here)
            if (py::isinstance<py::tuple>(item.first) && py_equal(item.first[py::int_(0)], section) &&
                !keys.contains(item.first[py::int_(1)]))
                keys.append(item.first[py::int_(1)]);
        for (auto key : keys) {
            py::object old_text = was.attr("get")(key), new_text = is.attr("get")(key);
            py::tuple where = py::make_tuple(section, key);
            // Set here since the last save: it goes in, even as the value read.
            const bool own = set_here.contains(where);
            if (!own && py_equal(old_text, new_text)) continue;
            if (!own && filled.contains(where) && py_equal(filled[where], new_text) &&
                !py_equal(there.attr("get")(key), old_text))
                continue;  // filled in here, saved by another process: theirs stays
            if (new_text.is_none()) {
                if (is_default_section(section) || truthy(file.attr("has_section")(section)))
                    file.attr("remove_option")(section, key);
            } else {
                add_section_of(file, section);
                raw_set(file, section, key, new_text);
            }
        }
        if (is_default_section(section)) continue;
        if (now.contains(section) && !before.contains(section)) add_section_of(file, section);
        // A section removed here goes, unless another process put keys of its own in it.
        if (!now.contains(section) && before.contains(section) && truthy(file.attr("has_section")(section)) &&
            py::len(part(contents_of(file), section)) == 0)
            file.attr("remove_section")(section);
    }
}

// Makes `to` hold what `from` holds, in its order; the parser object stays
// the same, and so do its sections where their order allows.
void mirror(py::handle from, py::handle to) {
    py::dict want = contents_of(from);
    py::list order = from.attr("sections")();
    for (auto section : py::list(to.attr("sections")()))
        if (!want.contains(section)) to.attr("remove_section")(section);
    py::list kept = to.attr("sections")();
    if (!py_equal(kept, order[py::slice(0, static_cast<py::ssize_t>(kept.size()), 1)]))
        for (auto section : kept) to.attr("remove_section")(section);
    py::dict have = contents_of(to);
    for (auto item : want) {
        py::handle section = item.first;
        add_section_of(to, section);
        py::dict keys = py::reinterpret_borrow<py::dict>(item.second);
        for (auto kv : part(have, section))
            if (!keys.contains(kv.first)) to.attr("remove_option")(section, kv.first);
        for (auto kv : keys) raw_set(to, section, kv.first, kv.second);
    }
}

void write_parser(py::handle self, py::handle parser) {
    LockGuard hold(self.attr("write_lock"));
    std::string path = py::cast<std::string>(self.attr("get_config_file_path")());
    // Written beside the user copy and moved over it: a crash mid-write
    // never leaves a truncated settings file.
    replace_file(py::str(path), [&](py::handle file) { parser.attr("write")(file); });
}

}  // namespace

std::string settings_lock_path(py::handle self) { return user_copy_path(self); }

void note_file_copy(py::handle self) { self.attr("_file_copy") = contents_of(self.attr("config")); }

void note_recreated(py::handle self, const std::string& path) {
    py::object file = file_now(path);
    if (!file.is_none()) self.attr("_file_copy") = contents_of(file);
}

void fill(py::handle self, py::handle section, py::handle key, py::handle value) {
    py::object config = self.attr("config");
    store(config, section, key, value);
    own_dict(self, "_filled")[py::make_tuple(section, config.attr("optionxform")(key))] =
        config.attr("get")(section, key, py::arg("raw") = true);
}

void note_section_list(py::handle self, py::handle prefix) {
    own_dict(self, "_section_lists")[prefix] = py::none();
    own_dict(self, "_set_here")[prefix] = py::none();
}

void note_set(py::handle self, py::handle section, py::handle key) {
    own_dict(self, "_set_here")[py::make_tuple(section, self.attr("config").attr("optionxform")(key))] = py::none();
}

void store_own(py::handle self, py::handle section, py::handle key, py::handle value) {
    FileLock file_lock(settings_lock_path(self));
    py::object config = self.attr("config");
    ensure_section(config, section);
    store(config, section, key, value);
    note_set(self, section, key);
    save(self);
}

void refresh(py::handle self) {
    std::string path = settings_lock_path(self);
    FileLock file_lock(path);
    py::object file = file_now(path);
    if (file.is_none()) return;
    py::dict as_read = contents_of(file);
    merge_into(self, file, as_read);
    mirror(file, self.attr("config"));
    self.attr("_file_copy") = as_read;
    // Cached from the copy's proxy host, which the file may just have changed.
    if (py::hasattr(self, "_proxy_enabled")) py::delattr(self, "_proxy_enabled");
}

void from_file(py::handle self) {
    try {
        refresh(self);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);  // this object's copy serves
    }
}

void save_merged(py::handle self) {
    FileLock file_lock(settings_lock_path(self));
    // The object's copy becomes the file as it stands with this object's
    // changes in it, and is written whole with its own writer. A user copy
    // that is missing (or does not read) gets the copy as it was.
    refresh(self);
    write_parser(self, self.attr("config"));
    note_file_copy(self);
    own_dict(self, "_filled").clear();
    own_dict(self, "_set_here").clear();
}

}  // namespace basesettings
