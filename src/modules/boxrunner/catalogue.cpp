// Which worker image versions exist, and which one to recommend for an
// application version: the published catalogue (cached on disk), else the
// code host's package registry.
#include "qvkit/files.hpp"

#include "boxrunner.hpp"

namespace boxrunner {
using namespace qvkit;

namespace {

constexpr const char* kCatalogueFile = "k8s-templates-list.txt";
constexpr const char* kCataloguePath = "/k8s-templates/list.txt";
constexpr const char* kVersionsPath = "/users/quorvaneai/packages/container/quorvane/versions";
constexpr const char* kLoadError = "Could not load container image versions";

// The str type is passed along as the third argument because the callers use the value as text,
// for URLs and for the stored registry credential.
py::object text_of_setting(py::handle self, const char* key) {
    return self.attr("basesettings").attr("_get")("container", key, py::module_::import("builtins").attr("str"));
}

// A base URL of the settings with the fixed path added.
py::object endpoint(py::handle self, const char* key, const char* path) {
    // Trailing slashes are cut first because the fixed paths begin with one; a base ending in "/"
    // and one without it give the same URL.
    return str_cat({text_of_setting(self, key).attr("rstrip")("/"), py::str(path)});
}

// None as a bound leaves that end of the slice open, as in Python.
py::object slice_of(py::handle text, py::object start, py::object stop) {
    return text[import_attr("builtins", "slice")(start, stop)];
}

// Gives -1 when the text is absent. Callers must check for that before slicing, since -1 as a
// bound would count from the end and cut off the last character.
py::object find(py::handle text, const char* what) { return text.attr("find")(what); }

void log_tags(py::handle self, py::handle result) {
    log(self, "debug", str_cat({py::str("Available container images and their tags: "), py::str(result)}));
}

// Made a tuple so that versions can be indexed and compare number by number: (2, 3, 10) ranks
// above (2, 3, 9), where the plain texts would rank the other way round.
py::object numbers_of(py::handle text) {
    return py::tuple(global("VersionUtil").attr("parse_version")(text));
}

bool at_least(py::handle a, py::handle b) {
    // A failed comparison gives -1 with the Python error set; it has to be thrown, or -1 would be
    // read as an answer and the error would surface in some later call.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Rebuilds the text from the numbers, so (2, 3, 4) becomes "2.3.4"; whatever else the original tag
// held is not carried over.
py::object dotted(py::handle numbers) {
    py::list parts;
    for (auto n : numbers) parts.append(py::str(n));
    return py::str(".").attr("join")(parts);
}

}  // namespace

// Cuts one catalogue line at its markers. "repo/img:2.4.1 min_v:2.3.0 rec_v:2.4.0" gives
// ("repo/img:2.4.1", "2.4.1", "2.3.0", "2.4.0"). The first item keeps the tag, and the markers
// must come in this order with a single space before each.
py::object parse_k8s_template(const Args& a) {
    py::handle t = a[0];
    check_str(t, "template");
    py::object colon = find(t, ":");
    py_assert(py::cast<long>(colon) >= 0);
    py::object min_v = find(t, " min_v:");
    py_assert(py::cast<long>(min_v) >= 0);
    py::object image = slice_of(t, py::none(), min_v);
    py::object version = slice_of(t, colon + py::int_(1), min_v);
    py::object rec_v = find(t, " rec_v:");
    py_assert(py::cast<long>(rec_v) >= 0);
    // Both markers, " min_v:" and " rec_v:", are 7 characters long with their leading space, hence
    // the 7 here and below. A renamed marker needs its offset changed too.
    py::object min_app = slice_of(t, min_v + py::int_(7), rec_v);
    py::object rec_app = slice_of(t, rec_v + py::int_(7), py::none());
    return py::make_tuple(image, version, min_app, rec_app);
}

// Picks a catalogue text, then reduces it to tags. A good reply is used and cached; a reply with a
// failing status falls back to the cached text, or to a single line made from the application's
// own version. A raised error, such as a timeout or a line that fails to parse, leaves this path
// and hands over to the package registry.
py::object get_all_images_tags(const Args& a) {
    py::handle self = a[0];
    return guarded(
        [&] {
            py::object path = import_attr("os", "path");
            py::object cache = path.attr("join")(path.attr("expanduser")("~"), global("CoreDef").attr("CONFIG_DIR"),
                                                 kCatalogueFile);
            py::object cached = py::none();
            // Read before the request, as the old text serves both as the fallback and as the
            // comparison that decides whether the file is rewritten.
            if (truthy(path.attr("exists")(cache))) cached = import_attr("pathlib", "Path")(cache).attr("read_text")();
            py::object url = endpoint(self, "image_catalogue_url", kCataloguePath);
            py::object reply = import_attr("requests", "get")(url, py::arg("timeout") = 3);
            py::object text;
            if (truthy(reply.attr("ok"))) {
                text = reply.attr("text");
                // No cache counts as different, so the first good reply is written.
                int same = cached.is_none() ? 0 : PyObject_RichCompareBool(text.ptr(), cached.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (!same) {
                    // read_text above decodes with the locale's encoding by default, so the file
                    // is written in that same encoding; otherwise non-ASCII text would not compare
                    // equal on the next call.
                    py::object encoding = import_attr("locale", "getpreferredencoding")(false);
                    replace_file(cache,
                                 [&](py::handle f) { f.attr("write")(text); },
                                 py::cast<std::string>(encoding).c_str());
                }
            } else {
                log(self, "error", str_cat({py::str("Could not get container tags using "), url, py::str(". Err: "),
                                         reply.attr("status_code")}));
                if (!cached.is_none() && truthy(cached)) {
                    log(self, "info", py::str("Using previously cached container templates"));
                    text = cached;
                } else {
                    py::object own = global("CoreDef").attr("CORE_VERSION");
                    log(self, "error", str_cat({py::str("No previous cache of container templates. Will try app version "), own}));
                    // Built in the catalogue's own line format so that it passes through the same
                    // parser below. Own version 2.4.1 ends up as the result [["2.4.1"]].
                    text = str_cat({self.attr("QVN_CONTAINER_IMAGE_NAME"), py::str(":"), own, py::str(" min_v:"), own,
                                 py::str(" rec_v:"), own});
                }
            }
            // The colon is part of the prefix, which keeps out images whose name merely begins
            // with this one.
            py::object prefix = str_cat({self.attr("QVN_CONTAINER_IMAGE_NAME"), py::str(":")});
            py::list tags;
            for (auto raw : text.attr("splitlines")()) {
                py::object line = raw.attr("strip")();
                if (!truthy(line) || truthy(line.attr("startswith")("#"))) continue;
                if (!truthy(line.attr("startswith")(prefix))) continue;
                tags.append(self.attr("_parse_k8s_template")(line)[py::int_(1)]);
            }
            py::list result;
            // The tags are wrapped in an outer list to match the registry's shape, a list of tag
            // lists, which get_image_tags walks with two loops.
            result.append(tags);
            log_tags(self, result);
            return py::object(std::move(result));
        },
        [&](py::error_already_set&) {
            log(self, "error", py::str(kLoadError), true);
            return py::object(self.attr("get_all_images_tags_ghub")());
        });
}

py::object get_all_images_tags_ghub(const Args& a) {
    py::handle self = a[0];
    // Lives outside the guarded body so that the error handler can return what was gathered before
    // a failure, possibly an empty list. Callers get a list and no ordinary error.
    py::list result;
    return guarded(
        [&] {
            py::tuple proxy = self.attr("_get_proxy_settings")();
            py::dict headers;
            headers["Accept"] = "application/vnd.github+json";
            // No stored credential: the registry is read anonymously.
            py::object credential = text_of_setting(self, "registry_auth");
            // The decoded text becomes the whole header value, so the setting must also hold the
            // scheme word that goes before the credential.
            if (truthy(credential))
                headers["Authorization"] = import_attr("base64", "b64decode")(credential).attr("decode")("utf-8");
            py::object reply = import_attr("requests", "get")(
                endpoint(self, "registry_api_url", kVersionsPath), py::arg("headers") = headers,
                py::arg("proxies") = proxy[0], py::arg("verify") = proxy[1], py::arg("timeout") = 3);
            if (!truthy(reply.attr("ok"))) {
                py::object message = str_cat({py::str("Could not get all images tags. Error Code: "), reply.attr("status_code")});
                // Thrown as a Python error so that a failing status takes the same path as a
                // network failure: it is logged and the gathered list is returned.
                PyErr_SetObject(PyExc_SystemError, message.ptr());
                throw py::error_already_set();
            }
            for (auto version : reply.attr("json")()) {
                py::object tags = version[py::str("metadata")][py::str("container")][py::str("tags")];
                // One entry for each image version, holding all its tags together; get_image_tags
                // relies on this grouping when it looks for "latest" beside a number.
                if (truthy(tags)) result.append(tags);
            }
            log_tags(self, result);
            return py::object(result);
        },
        [&](py::error_already_set&) {
            log(self, "error", py::str(kLoadError), true);
            return py::object(result);
        });
}

// Returns (recommended, newer). For an application read as (2, 3, 1) and the lists ["2.3.0"],
// ["2.3.4"] and ["2.4.0", "latest"], the answer is ("2.3.4", "2.4.0"): the highest version of the
// same major and minor, then a higher release line found in a list that also carries "latest".
py::object get_image_tags(const Args& a) {
    py::handle self = a[0];
    check_str(a[1], "app_version");
    // The defaults stand until the search is complete, so an error during it answers ("latest",
    // None).
    py::object recommended = py::str("latest");
    py::object newer = py::none();
    return guarded(
        [&] {
            py::tuple app = numbers_of(a[1]);
            py::object app_major = app[0], app_minor = app[1];
            py::object best = py::make_tuple(0, 0, 0);
            py::object top = py::make_tuple(0, 0, 0);
            auto eq = [](py::handle x, py::handle y) { return x.equal(y); };
            auto gt = [](py::handle x, py::handle y) {
                int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_GT);
                if (r < 0) throw py::error_already_set();
                return r == 1;
            };
            for (auto tag_list : self.attr("get_all_images_tags")()) {
                const bool latest_tagged = truthy(tag_list.attr("__contains__")("latest"));
                for (auto tag : tag_list) {
                    // Skips word tags such as "latest", which have no numbers to compare.
                    if (!truthy(tag[py::int_(0)].attr("isdigit")())) continue;
                    py::tuple v;
                    // A guard for each tag: one version that cannot be parsed is logged and
                    // skipped, and does not end the search.
                    bool read = guarded(
                        [&] {
                            v = numbers_of(tag);
                            return py::object(py::bool_(true));
                        },
                        [&](py::error_already_set&) {
                            log(self, "error", str_cat({py::str("Could not parse image version "), py::reinterpret_borrow<py::object>(tag)}), true);
                            return py::object(py::bool_(false));
                        }).cast<bool>();
                    if (!read) continue;
                    // Whole versions compared as (major, minor, micro).
                    if (eq(v[0], app_major) && eq(v[1], app_minor) && at_least(v, best)) best = v;
                    if (latest_tagged && (gt(v[0], app_major) || (eq(v[0], app_major) && gt(v[1], app_minor))) &&
                        at_least(v, top))
                        top = v;
                }
            }
            // (0, 0, 0) is the starting value and means nothing was found. Since only the major
            // number is tested, a match with major 0 also leaves the default in place.
            if (gt(best[py::int_(0)], py::int_(0))) recommended = dotted(best);
            if (gt(top[py::int_(0)], py::int_(0))) newer = dotted(top);
            return py::object(py::make_tuple(recommended, newer));
        },
        [&](py::error_already_set&) {
            log(self, "error",
                py::str("Could not find the latest compatible image. Will recommend image with the tag 'latest'"), true);
            return py::object(py::make_tuple(recommended, newer));
        });
}

}  // namespace boxrunner
