// The one-command script that opens a shell on a worker.
#include "hostfiles.hpp"

#include "qvkit/values.hpp"

#include <cctype>
#include <string_view>
#include <vector>

namespace hostfiles {
using namespace qvkit;

namespace {

constexpr const char* kKnownHostsFile = "known_hosts";

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

// RFC 1123 host name (a trailing dot allowed) or an IPv4/IPv6 address.
bool valid_host(const std::string& host) {
    try {
        import_attr("ipaddress", "ip_address")(host);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    if (h.empty() || h.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = h.find('.', start);
        if (!label_ok(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool plain_token(const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
        if (!std::isalnum(c) && std::string_view("_@+=:,./\\-").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

// One argument of a batch file line: inside double quotes the command
// interpreter leaves every character but '%' alone ('%' is doubled); quotes
// inside are doubled and backslashes before a quote doubled, so the program
// receives the token unchanged.
std::string cmd_quote(const std::string& t) {
    if (plain_token(t)) return t;
    if (t.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        raise(PyExc_ValueError, "A line break cannot be written into the connect script");
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : t) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes, '\\');
            out += "\"\"";
        } else {
            out.append(backslashes, '\\');
            out += c == '%' ? std::string("%%") : std::string(1, c);
        }
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

// A text's UTF-8 bytes; one with no UTF-8 form (lone surrogates, such as an
// undecodable folder name) fails with the interpreter's UnicodeEncodeError.
std::string utf8(py::handle text) {
    return py::cast<std::string>(py::bytes(py::str(text).attr("encode")("utf-8")));
}

std::string sh_quote(const std::string& t) { return py::cast<std::string>(import_attr("shlex", "quote")(t)); }

// A path in double quotes, as the connect line always writes the key. The
// path holds no '"' or '%' (refused earlier); for the shell, '$', '`' and
// '\\' are escaped so they stay literal.
std::string dq_path(const std::string& path, bool windows) {
    std::string out = "\"";
    for (char c : path) {
        if (!windows && (c == '$' || c == '`' || c == '\\')) out += '\\';
        out += c;
    }
    return out + '"';
}

// The proxy text is written in shell syntax; split it into its arguments as
// the shell would, so that re-quoting each one hands ssh the same words.
std::vector<std::string> split_args(const std::string& text, bool windows) {
    if (!windows) return shell_words(text);
    py::object lexer = import_attr("shlex", "shlex")(text, py::arg("posix") = true);
    lexer.attr("whitespace_split") = true;
    lexer.attr("commenters") = "";
    // Backslashes are path separators on Windows, not escapes.
    lexer.attr("escape") = "";
    std::vector<std::string> out;
    for (py::handle tok : py::list(lexer)) out.push_back(py::cast<std::string>(tok));
    return out;
}

}  // namespace

void add_connect_script(ClassBuilder& cls) {
    py::object str_t = import_attr("builtins", "str");

    cls.method("_get_ssh_address_full_path_on_windows", {req("self"), req("uuid")},
               [](const Args& a) {
                   check_str(a[1], "uuid");
                   return path_join(a[0].attr("get_instance_dir")(a[1]), "ssh_address.cmd");
               });
    cls.method("_get_ssh_address_full_path_on_non_windows", {req("self"), req("uuid")},
               [](const Args& a) {
                   check_str(a[1], "uuid");
                   return path_join(a[0].attr("get_instance_dir")(a[1]), "ssh_address.sh");
               });

    cls.method(
        "save_ssh_connection_file",
        {req("self"), req("uuid"), req("dns"), opt("strict_host_checking", py::bool_(false)),
         opt("is_local_container", py::bool_(false))},
        [](const Args& a) {
            check_str(a[1], "uuid");
            check_str(a[2], "dns");
            py::handle self = a[0];
            py::object conf = self.attr("basesettings");
            const bool windows = is_windows();

            std::string proxy_setup;
            if (truthy(conf.attr("proxy_enabled"))) {
                py::object text = conf.attr("get_proxy_conf_for_ssh")();
                if (!text.is_none()) proxy_setup = utf8(text);
            }

            auto quote = [windows](const std::string& t) { return windows ? cmd_quote(t) : sh_quote(t); };
            // Laid out as the usual connect line; only the quoting is ours.
            std::string line;
            if (truthy(a[4])) {
                line = quote(utf8(conf.attr("cnt_eng"))) + " exec -it quorvane /bin/bash";
            } else {
                std::string dns;
                if (!a[2].is_none()) {
                    try {
                        dns = utf8(a[2]);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
                    }
                }
                if (!valid_host(dns))
                    raise(PyExc_ValueError, "Not a valid host name or IP address: " +
                                                py::cast<std::string>(py::repr(a[2])));
                std::string key_path = utf8(self.attr("_get_key_pair_pem_instance_full_path")(a[1]));
                std::string known_hosts =
                    utf8(path_join(self.attr("get_instance_dir")(a[1]), kKnownHostsFile));
                // ssh expands '%' in identity and known-hosts file names and
                // cannot take a '"' inside a quoted option value.
                for (const std::string& p : {key_path, known_hosts})
                    if (p.find_first_of("%\"") != std::string::npos)
                        raise(PyExc_ValueError, "The instance folder path cannot be used in an ssh command line: " + p);
                line = "ssh ";
                if (!truthy(a[3])) {
                    // Trust the worker's key on first contact, remember it per
                    // worker, and refuse a changed key afterwards.
                    line += "-oStrictHostKeyChecking=accept-new " +
                            quote("-oUserKnownHostsFile=\"" + known_hosts + "\"");
                }
                line += " -i " + dq_path(key_path, windows) + " " + quote("ubuntu@" + dns) + " ";
                std::string proxy;
                for (const auto& t : split_args(proxy_setup, windows)) {
                    if (!proxy.empty()) proxy += ' ';
                    proxy += quote(t);
                }
                line += proxy;
            }

            const char* file_name = windows ? "ssh_connect.cmd" : "ssh_connect.command";
            if (!windows) line = "#!/bin/bash\n" + line;

            py::object path = path_join(self.attr("get_instance_dir")(a[1]), file_name);
            py::module_ os = py::module_::import("os");
            if (truthy(import_attr("os.path", "lexists")(path))) os.attr("remove")(path);
            // Meant to be run: owner may read, write and execute, nobody else.
            py::object flags = steal(PyNumber_Or(steal(PyNumber_Or(os.attr("O_WRONLY").ptr(), os.attr("O_CREAT").ptr())).ptr(),
                                                 os.attr("O_EXCL").ptr()));
            py::object fd = os.attr("open")(path, flags, 0700);
            py::object f;
            try {
                os.attr("chmod")(path, 0700);
                f = import_attr("builtins", "open")(fd, "wt");
            } catch (py::error_already_set&) {
                os.attr("close")(fd);
                throw;
            }
            try {
                f.attr("write")(line);
            } catch (py::error_already_set&) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
            return path;
        },
        str_t);
}

}  // namespace hostfiles
