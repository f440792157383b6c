// Proxy and network settings: proxy addresses, the ssh proxy option and the
// process environment.
#include "basesettings.hpp"
#include "qvkit/files.hpp"

#include <cctype>

namespace basesettings {
using namespace qvkit;

namespace {

// None is tested first because len(None) would raise. The length is in characters, and callers
// choose the limit: "ab" is usable with a minimum of 2 but not with 3.
bool usable(py::handle text, size_t min_len) {
    return !text.is_none() && static_cast<size_t>(py::len(text)) >= min_len;
}

// The host has its own setter because a write must also bring _proxy_enabled up to date, which the
// setters from compare_and_write do not do. Otherwise it follows the same steps: check, lock,
// reload, compare, store.
py::object text_setter_host(const Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    check_str(value, "value");
    // Compared with the value as the file holds it: the later set wins.
    FileLock file_lock(settings_lock_path(self));
    from_file(self);
    // The current host is read through the property, whose fallback is None, so setting None while
    // no host can be read returns here without writing.
    int same = PyObject_RichCompareBool(py::object(self.attr("network__proxy_host")).ptr(), value.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::none();
    // Refusing comes before the store, so a refused text changes neither the setting nor the flag.
    refuse_carriage_return(py::str("proxy_host"), value);
    store_own(self, py::str("network"), py::str("proxy_host"), value);
    self.attr("_proxy_enabled") = py::bool_(usable(value, 3));
    return py::none();
}

// proxy_user_cfg, host, port; (None, None, None) without a usable host.
py::object proxy_setup(const Args& a) {
    py::handle self = a[0];
    py::object host = self.attr("network__proxy_host");
    if (!usable(host, 2)) return py::make_tuple(py::none(), py::none(), py::none());
    host = host.attr("replace")("http://", "").attr("replace")("https://", "");
    py::object port = self.attr("network__proxy_port");
    // A host without a port is an error rather than "no proxy". conf_tuple and conf_for_ssh both
    // catch it, log it and answer with None values.
    if (port.is_none() || !truthy(port))
        raise(PyExc_ValueError, "No proxy port defined. Please update in settings or enter using core.conf file");
    // Stays empty when the user is None or shorter than two characters, and when the password is
    // not usable. Callers treat empty text as "no credentials".
    py::object user_cfg = py::str("");
    py::object user = self.attr("network__proxy_user");
    if (usable(user, 2)) {
        // User "joe" with password "secret" gives "joe:secret@", ready to stand in front of the
        // host. The text is not encoded here: conf_for_ssh uses it as it is, while conf_tuple only
        // tests whether it is empty and builds its own encoded form.
        py::object pwd = self.attr("network__proxy_pwd");
        if (usable(pwd, 2))
            user_cfg = py::str(text_of(user) + ":" + text_of(pwd) + "@");
        else
            self.attr("logger").attr("warning")("Proxy user defined without password. User will be ignored");
    }
    return py::make_tuple(user_cfg, host, port);
}

// By default quote leaves "/" alone; the empty safe argument makes it encode that too, so "p@s/1"
// becomes "p%40s%2F1".
std::string percent_encoded(py::handle text) {
    return py::cast<std::string>(import_attr("urllib.parse", "quote")(text, py::arg("safe") = ""));
}

py::object conf_tuple(const Args& a) {
    py::handle self = a[0];
    try {
        py::tuple setup = self.attr("_get_proxy_setup")();
        py::object user_cfg = setup[0];
        py::object host = setup[1];
        py::object port = setup[2];
        if (host.is_none() || !truthy(host)) return py::make_tuple(py::none(), py::none());
        // Credentials are percent-encoded so ":", "@" or "/" in them cannot
        // change where the address points.
        std::string cred;
        // user_cfg serves only as the sign that both user and password are usable. The two are
        // read again from their properties, because the joined text can no longer be split
        // reliably when one of them contains ":".
        if (truthy(user_cfg))
            cred = percent_encoded(self.attr("network__proxy_user")) + ":" + percent_encoded(self.attr("network__proxy_pwd")) + "@";
        std::string h = text_of(host);
        std::string body = cred + h + ":" + text_of(port);
        std::string https_tag = (!h.empty() && std::isdigit(static_cast<unsigned char>(h[0]))) ? "http" : "https";
        return py::make_tuple(py::str("http://" + body), py::str(https_tag + "://" + body));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // exc_info=True makes logging take the exception from sys.exc_info(), so the scope is
        // entered before the call and lasts until the return.
        HandledScope handled(e);
        self.attr("logger").attr("error")("Could not get proxy info", py::arg("exc_info") = true);
        return py::make_tuple(py::none(), py::none());
    }
}

// Walks the name label by label. For "proxy.example" the first dot is at 5, giving "proxy"; start
// moves to 6, no further dot is found, and "example" is the last label. The length limits are 253
// for the name and 63 for a label.
bool valid_hostname(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = h.find('.', start);
        std::string label = h.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // An empty label refuses "a..b" as well as a leading or trailing dot. This test must come
        // first, since front() and back() need a non-empty string.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// The host as nc's -x takes it; refuses anything but a hostname or an IP address.
std::string checked_host(const std::string& h) {
    try {
        // An address is tried before the hostname rules because an IPv6 address contains ":",
        // which valid_hostname refuses.
        py::object ip = import_attr("ipaddress", "ip_address")(h);
        // The brackets keep the colons of the address apart from the one before the port: "::1"
        // with port 8080 ends up as "[::1]:8080".
        if (py::cast<int>(ip.attr("version")) == 6) return "[" + h + "]";
        return h;
    } catch (py::error_already_set& e) {
        // ValueError only says that the text is not an IP address, so the hostname test gets its
        // turn; other errors go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!valid_hostname(h)) raise(PyExc_ValueError, "Proxy host is not a hostname or an IP address: " + h);
    return h;
}

std::string checked_port(const std::string& p) {
    // Capping the length at five digits keeps the number small enough for stol, and the digits
    // test stands before stol in the condition below, so stol sees digits only. "70000" passes
    // this test but fails the range check.
    bool digits = !p.empty() && p.size() <= 5;
    for (char c : p) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || std::stol(p) < 1 || std::stol(p) > 65535) raise(PyExc_ValueError, "Proxy port is not a number: " + p);
    return p;
}

// Escapes for the double quotes around the whole option, as a POSIX shell
// reads them in the connect scripts and command lines the option goes into.
std::string double_quoted_body(const std::string& s) {
    std::string out;
    for (char c : s) {
        // These four characters keep a special meaning inside double quotes, so each gets a
        // backslash: a$b becomes a\$b. Single quotes, which shlex may add, need none there.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

py::object conf_for_ssh(const Args& a) {
    py::handle self = a[0];
    try {
        // A custom option wins outright: it is returned unchanged, and the host, port and
        // credentials are not looked at.
        py::object custom = self.attr("network__proxy_custom_ssh");
        if (!custom.is_none() && truthy(custom)) return custom;
        py::tuple setup = self.attr("_get_proxy_setup")();
        py::object host = setup[1];
        if (host.is_none() || !truthy(host)) return py::none().cast<py::object>();
        // A host or port that fails its check throws into the handler below, so the caller gets
        // None and the log gets the reason.
        std::string target = checked_host(text_of(host)) + ":" + checked_port(text_of(setup[2]));
        std::string cred = text_of(setup[0]);
        // ssh expands %-tokens in ProxyCommand: a literal "%" is written "%%".
        py::object token = py::str(cred + target).attr("replace")("%", "%%");
        // One shell word for the shell that ssh runs the command with.
        std::string word = py::cast<std::string>(import_attr("shlex", "quote")(token));
        // %h and %p are added after the doubling of "%", so ssh still replaces them with the
        // target host and port. For proxy.example and 8080 the command is: ProxyCommand=nc -X
        // connect -x proxy.example:8080 %h %p
        std::string command = "ProxyCommand=nc -X connect -x " + word + " %h %p";
        // The double-quote escaping goes on last because the outer shell removes it first; ssh and
        // then the inner shell undo the layers beneath. Changing this order would leave escapes in
        // the wrong layer.
        return py::object(py::str("-o \"" + double_quoted_body(command) + "\""));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("error")("Could not get proxy info", py::arg("exc_info") = true);
        return py::none().cast<py::object>();
    }
}

// With a proxy configured, the four variables are overwritten whatever force_overwrite says. The
// flag matters only without one: True removes the variables, False leaves what the environment
// already holds.
py::object apply_proxy(const Args& a) {
    py::handle self = a[0];
    py::tuple urls = self.attr("get_proxy_conf_tuple")();
    py::object environ = import_attr("os", "environ");
    const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
    if (py::isinstance<py::str>(urls[0]) && truthy(urls[0])) {
        // Assigning through os.environ also changes the real process environment, so child
        // processes started later inherit the proxy. Both spellings are set because programs
        // differ in which one they read.
        environ[names[0]] = urls[0];
        environ[names[1]] = urls[0];
        environ[names[2]] = urls[1];
        environ[names[3]] = urls[1];
    } else if (truthy(a[1])) {
        // Deleting a name that os.environ does not hold raises KeyError, hence the test for each
        // one.
        for (const char* name : names)
            if (environ.contains(name)) environ.attr("__delitem__")(name);
    }
    return py::none();
}

}  // namespace

void add_network(ClassBuilder& cb) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object optional_str = import_attr("typing", "Optional")[str_t];
    auto none = [] { return py::none().cast<py::object>(); };

    cb.property(
        "proxy_enabled",
        [](const Args& a) {
            py::handle self = a[0];
            // The answer is worked out on the first read and then kept on the object. After that,
            // the proxy_host setter is what updates it in this code, so a host changed by other
            // means does not show here.
            if (py::hasattr(self, "_proxy_enabled")) return py::object(self.attr("_proxy_enabled"));
            py::object host = self.attr("network__proxy_host");
            if (host.is_none() || !truthy(host))
                self.attr("_proxy_enabled") = host;
            else
                self.attr("_proxy_enabled") = py::bool_(usable(host, 3));
            return py::object(self.attr("_proxy_enabled"));
        },
        nullptr, bool_t);
    cb.property("network__proxy_host", getter_with_fallback("network", "proxy_host", "str", none), text_setter_host,
                optional_str);
    // These four share one shape: "proxy_port" becomes the property network__proxy_port on key
    // proxy_port. The port is handled as text too, which is why checked_port parses it.
    for (const char* key : {"proxy_port", "proxy_user", "proxy_pwd", "proxy_custom_ssh"}) {
        std::string prop = std::string("network__") + key;
        cb.property(prop, getter_with_fallback("network", key, "str", none),
                    compare_and_write(prop, "network", key, true), optional_str);
    }
    cb.property("network__proxy_disable_ssl",
                getter_with_fallback("network", "proxy_disable_ssl", "bool", [] { return py::object(py::bool_(false)); }),
                compare_and_write("network__proxy_disable_ssl", "network", "proxy_disable_ssl", false), bool_t);
    cb.property("network__aws_custom_vpc", getter_with_fallback("network", "aws_custom_vpc", "str", none),
                compare_and_write("network__aws_custom_vpc", "network", "aws_custom_vpc", true), optional_str)
        .property("network__aws_custom_subnet", getter_with_fallback("network", "aws_custom_subnet", "str", none),
                  compare_and_write("network__aws_custom_subnet", "network", "aws_custom_subnet", true), optional_str)
        // Accounts whose worker images are offered: comma-separated ids, "self" or "amazon"; empty offers any.
        .property("network__aws_image_owners", getter_with_fallback("network", "aws_image_owners", "str", none),
                  compare_and_write("network__aws_image_owners", "network", "aws_image_owners", true), optional_str);
    // The functions above reach one another through these Python names: apply_proxy calls
    // get_proxy_conf_tuple, which calls _get_proxy_setup. A renamed entry needs its callers
    // changed as well.
    cb.method("apply_proxy_settings", {"self", opt("force_overwrite", py::bool_(false), bool_t)}, apply_proxy)
        .method("_get_proxy_setup", {"self"}, proxy_setup)
        .method("get_proxy_conf_tuple", {"self"}, conf_tuple)
        .method("get_proxy_conf_for_ssh", {"self"}, conf_for_ssh, optional_str);
}

}  // namespace basesettings
