// Throw-away TLS material for a new worker: two self-signed CAs, a server and
// a client certificate, handed out as PEM texts. Nothing is kept.
//
// Keys and the unsigned certificates are pyOpenSSL objects; extensions,
// the request and the signature go through the `cryptography` objects that
// pyOpenSSL exposes, since pyOpenSSL has deprecated its own calls for them.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <string>

namespace py = pybind11;
using namespace qvkit;

namespace {

// Largest unsigned 64-bit value, the inclusive upper bound of the random serial number.
constexpr unsigned long long kMaxSerial = 18446744073709551615ULL;
// Inclusive upper bound of the number put behind the CA and organisation names.
constexpr long kMaxSuffix = 10000000;

// Looked up at each use, so the module body itself imports neither library.
py::object crypto() { return py::module_::import("OpenSSL.crypto"); }
py::object x509() { return py::module_::import("cryptography.x509"); }

// Python's randint includes both ends, so 0 and the upper bound can both be drawn.
py::object randint(py::object lo, py::object hi) { return import_attr("random", "randint")(lo, hi); }

py::object sha512() { return import_attr("cryptography.hazmat.primitives.hashes", "SHA512")(); }

// generate_key fills the PKey in place; the object returned holds the private and the public half.
py::object new_rsa_key() {
    py::object c = crypto();
    py::object key = c.attr("PKey")();
    key.attr("generate_key")(c.attr("TYPE_RSA"), 2048);
    return key;
}

// DER length octets (short or long form).
std::string der_length(size_t n) {
    // Lengths up to 127 are a single octet holding the length itself.
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string octets;
    while (n) {
        // Taken from the low end and put in front, so the most significant octet comes first.
        octets.insert(octets.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    // The first octet is 0x80 plus the number of octets that follow: 300 (0x012C) becomes 82 01
    // 2C.
    return std::string(1, static_cast<char>(0x80 | octets.size())) + octets;
}

// Fails the way the crypto layer fails: with its own error type.
[[noreturn]] void crypto_error(const char* reason) {
    // pyOpenSSL's Error carries a list of (library, function, reason) tuples, so code that unpacks
    // such errors can read this one as well.
    py::list errors;
    errors.append(py::make_tuple("X509 V3 routines", "", reason));
    py::object error = crypto().attr("Error")(errors);
    // Raised with the instance's own type, so callers that catch OpenSSL.crypto.Error see it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The one entry that OpenSSL's "DNS:<host>" configuration value gives: blanks
// around it dropped, an empty value refused. A comma would start a second
// entry of any kind and a NUL would cut the name short, so both are refused
// rather than written into a certificate.
std::string san_dns_name(const std::string& host) {
    // The search runs over the whole std::string, so a NUL in the middle is found too.
    if (host.find(',') != std::string::npos || host.find('\0') != std::string::npos)
        crypto_error("host name is not a single DNS name");
    const char* blanks = " \t\n\v\f\r";
    size_t first = host.find_first_not_of(blanks);
    if (first == std::string::npos) crypto_error("invalid null value");
    // Only the ends are trimmed, and blanks inside the name stay: " a.b " has first = 1 and last =
    // 3, which gives the 3 characters "a.b".
    return host.substr(first, host.find_last_not_of(blanks) - first + 1);
}

// GeneralNames holding one dNSName with the host's bytes as they are
// (no IDNA step), as the "DNS:<host>" configuration line would give.
std::string san_dns_der(const std::string& host) {
    // Built from the inside out, because the outer length also counts the inner tag and length
    // octets. For "localhost" the entry is 82 09 and 9 bytes, 11 in all, so the result starts 30
    // 0B 82 09.
    std::string name = std::string(1, '\x82') + der_length(host.size()) + host;
    return std::string(1, '\x30') + der_length(name.size()) + name;
}

// The five subject attributes pyOpenSSL holds, as a cryptography Name.
py::object to_crypto_name(py::handle name) {
    // Components are taken in the order the certificate holds them, and that order is kept, since
    // names are compared part by part when a chain is built.
    py::object oid = import_attr("cryptography.x509.oid", "NameOID");
    py::object attr_type = x509().attr("NameAttribute");
    py::list attrs;
    for (py::handle comp : name.attr("get_components")()) {
        std::string key = py::cast<std::string>(py::reinterpret_borrow<py::bytes>(py::object(comp[py::int_(0)])));
        // pyOpenSSL gives keys and values as bytes, while NameAttribute wants text; a value that
        // is not UTF-8 raises here.
        py::object value = comp[py::int_(1)].attr("decode")("utf-8");
        const char* oid_name = key == "C"    ? "COUNTRY_NAME"
                               : key == "ST" ? "STATE_OR_PROVINCE_NAME"
                               : key == "L"  ? "LOCALITY_NAME"
                               : key == "O"  ? "ORGANIZATION_NAME"
                               : key == "CN" ? "COMMON_NAME"
                                             : nullptr;
        // An unknown part is an error rather than dropped, so a signed name is never silently
        // shorter than its source. A root certificate passed in with an OU in its subject would
        // fail here.
        if (!oid_name) raise(PyExc_ValueError, "unexpected name attribute " + key);
        attrs.append(attr_type(oid.attr(oid_name), value));
    }
    return x509().attr("Name")(attrs);
}

// pyOpenSSL gives the time as ASN.1 bytes, fourteen digits and a Z. strptime matches that Z as a
// plain letter and returns a time without a zone, so UTC is attached afterwards.
py::object asn1_time(py::handle when) {
    py::object dt = import_attr("datetime", "datetime");
    py::object utc = import_attr("datetime", "timezone").attr("utc");
    return dt.attr("strptime")(py::reinterpret_borrow<py::bytes>(when).attr("decode")("ascii"), "%Y%m%d%H%M%SZ")
        .attr("replace")(py::arg("tzinfo") = utc);
}

// CA gets basic constraints, key usage and a subject key identifier; Host gets only the subject
// alternative name.
enum class ExtSet { CA, Host };

// Adds the extension set to the unsigned certificate and signs it with
// `signer` and sha512; returns the signed pyOpenSSL certificate.
py::object sign_with_extensions(py::handle cert, ExtSet set, py::handle host_utf8, py::handle signer) {
    // The signed certificate is built anew from fields read off `cert`, so names, serial, validity
    // and public key must all be set before this call. `cert` itself is left unsigned.
    py::object x = x509();
    py::object public_key = cert.attr("get_pubkey")().attr("to_cryptography_key")();
    py::object builder = x.attr("CertificateBuilder")(
        py::arg("issuer_name") = to_crypto_name(cert.attr("get_issuer")()),
        py::arg("subject_name") = to_crypto_name(cert.attr("get_subject")()),
        py::arg("public_key") = public_key,
        // Given at construction: the builder's setter refuses a serial of 0,
        // which the random draw may give.
        py::arg("serial_number") = cert.attr("get_serial_number")(),
        py::arg("not_valid_before") = asn1_time(cert.attr("get_notBefore")()),
        py::arg("not_valid_after") = asn1_time(cert.attr("get_notAfter")()), py::arg("extensions") = py::list());
    if (set == ExtSet::CA) {
        // Builders are immutable and add_extension returns a new one, hence the assignments. A
        // path length of 0 lets this CA issue end certificates but no further CA below it.
        builder = builder.attr("add_extension")(
            x.attr("BasicConstraints")(py::arg("ca") = true, py::arg("path_length") = 0), py::arg("critical") = true);
        // The constructor needs every flag. Only signing certificates and revocation lists is
        // allowed, and the last two flags may be true only together with key_agreement.
        builder = builder.attr("add_extension")(
            x.attr("KeyUsage")(py::arg("digital_signature") = false, py::arg("content_commitment") = false,
                               py::arg("key_encipherment") = false, py::arg("data_encipherment") = false,
                               py::arg("key_agreement") = false, py::arg("key_cert_sign") = true,
                               py::arg("crl_sign") = true, py::arg("encipher_only") = false,
                               py::arg("decipher_only") = false),
            py::arg("critical") = true);
        builder = builder.attr("add_extension")(x.attr("SubjectKeyIdentifier").attr("from_public_key")(public_key),
                                                py::arg("critical") = false);
    } else {
        // host_utf8 is read in this branch alone and must be a bytes object; the CA caller passes
        // None.
        std::string host = san_dns_name(py::cast<std::string>(py::reinterpret_borrow<py::bytes>(host_utf8)));
        py::object oid = import_attr("cryptography.x509.oid", "ExtensionOID").attr("SUBJECT_ALTERNATIVE_NAME");
        // Handed over as ready DER under the standard OID, so the library writes the host's bytes
        // without parsing them as a name.
        builder = builder.attr("add_extension")(x.attr("UnrecognizedExtension")(oid, py::bytes(san_dns_der(host))),
                                                py::arg("critical") = false);
    }
    // `signer` is the certificate's own key for a root and the root's key for a host certificate.
    py::object signed_cert = builder.attr("sign")(signer.attr("to_cryptography_key")(), sha512());
    // Back to a pyOpenSSL object, which the PEM dump and later get_subject calls work on.
    return crypto().attr("X509").attr("from_cryptography")(signed_cert);
}

// No cipher is passed, so the PEM text holds the private key unencrypted.
py::bytes pem_key(py::handle key) {
    py::object c = crypto();
    return c.attr("dump_privatekey")(c.attr("FILETYPE_PEM"), key).cast<py::bytes>();
}

py::bytes pem_cert(py::handle cert) {
    py::object c = crypto();
    return c.attr("dump_certificate")(c.attr("FILETYPE_PEM"), cert).cast<py::bytes>();
}

py::object utf8_text(const std::string& buf) { return py::bytes(buf).attr("decode")("utf-8"); }

// Plain decimal without padding, so one to eight digits.
std::string suffix() { return py::cast<std::string>(py::str(randint(py::int_(0), py::int_(kMaxSuffix)))); }

}  // namespace

QV_MODULE(tlsdesk, m) {
    py::object str_t = py::module_::import("builtins").attr("str");
    // The return annotation of get_final_package; it has to match the five texts returned there.
    py::object tuple5 = import_attr("typing", "Tuple")[py::make_tuple(str_t, str_t, str_t, str_t, str_t)];

    // get_final_package drives the other methods and calls them through `self`, so an override in
    // a Python subclass takes effect. Certificates and keys travel between them as (certificate,
    // key) tuples of pyOpenSSL objects and become text only at the end.
    ClassBuilder cls(m, "SSLSessionManager");
    // In seconds, as an offset from the time of creation: 365 * 86400 = 31536000, one year.
    cls.attr("CERT_NOT_AFTER", py::int_(31536000))
        .method("__init__", {"self"},
                [](const Args& a) {
                    a[0].attr("cert_not_before") = py::int_(0);
                    // Read through the instance, so a subclass may set another lifetime; changing
                    // the instance attributes affects only certificates made afterwards.
                    a[0].attr("cert_not_after") = a[0].attr("CERT_NOT_AFTER");
                    return py::none();
                })
        .method("_make_cert", {"self", "cert_name", "cert_org"},
                [](const Args& a) {
                    // Gives an unsigned certificate without issuer or public key; both callers set
                    // these before signing.
                    py::object cert = crypto().attr("X509")();
                    cert.attr("set_serial_number")(randint(py::int_(0), py::int_(kMaxSerial)));
                    // A live view of the certificate's subject: setting attributes on it changes
                    // the certificate itself.
                    py::object subject = cert.attr("get_subject")();
                    subject.attr("C") = py::str("US");
                    subject.attr("ST") = py::str("WA");
                    subject.attr("L") = py::str("RODEZOZO");
                    subject.attr("O") = a[2];
                    subject.attr("CN") = a[1];
                    // X.509 versions count from zero, so 2 means version 3, the one that can hold
                    // extensions.
                    cert.attr("set_version")(2);
                    cert.attr("gmtime_adj_notBefore")(a[0].attr("cert_not_before"));
                    cert.attr("gmtime_adj_notAfter")(a[0].attr("cert_not_after"));
                    return cert;
                })
        .method("generate_ca_root", {req("self"), req("ca_name", str_t), req("cert_org", str_t)},
                [](const Args& a) {
                    py::object key = new_rsa_key();
                    py::object cert = a[0].attr("_make_cert")(a[1], a[2]);
                    // Subject and issuer are the same and the key signs itself, which makes this a
                    // root. The subject is already complete at this point.
                    cert.attr("set_issuer")(cert.attr("get_subject")());
                    cert.attr("set_pubkey")(key);
                    py::object signed_cert = sign_with_extensions(cert, ExtSet::CA, py::none(), key);
                    return py::object(py::make_tuple(signed_cert, key));
                })
        .method("generate_host_cert",
                {req("self"), req("host", str_t), req("cert_org", str_t), req("root_cert"), req("root_key")},
                [](const Args& a) {
                    // A host that is not text fails here, before any key is made.
                    py::object utf8_host = a[1].attr("encode")("utf-8");
                    // This key belongs to the host certificate and is returned with it; the root
                    // key is only used to sign.
                    py::object key = new_rsa_key();
                    // The request only carries the new public key.
                    // Its CN is set through the crypto layer's own name, which
                    // refuses an empty or over-long name with its own error.
                    py::object subject = crypto().attr("X509")().attr("get_subject")();
                    subject.attr("CN") = utf8_host;
                    py::object x = x509();
                    // Signed with the new key, as a request must be; the request is dropped once
                    // its public key has been read.
                    py::object csr = x.attr("CertificateSigningRequestBuilder")()
                                         .attr("subject_name")(to_crypto_name(subject))
                                         .attr("sign")(key.attr("to_cryptography_key")(), sha512());
                    py::object cert = a[0].attr("_make_cert")(utf8_host, a[2]);
                    // Verifiers find the CA by matching this name with the root's subject, so it
                    // is copied from the root certificate.
                    cert.attr("set_issuer")(a[3].attr("get_subject")());
                    cert.attr("set_pubkey")(crypto().attr("PKey").attr("from_cryptography_key")(csr.attr("public_key")()));
                    // Nothing here compares root_key with root_cert; they must be a pair, or the
                    // certificate will not verify against that root.
                    py::object signed_cert = sign_with_extensions(cert, ExtSet::Host, utf8_host, a[4]);
                    return py::object(py::make_tuple(signed_cert, key));
                })
        .staticmethod("get_srv_pem", {"cert", "key"},
                      [](const Args& a) {
                          // Key first, then certificate. Each PEM block ends with a newline, so
                          // the blocks can simply be joined.
                          std::string buf = pem_key(a[1]);
                          buf += std::string(pem_cert(a[0]));
                          return utf8_text(buf);
                      },
                      str_t)
        .staticmethod("get_app_pem", {"cert", "key", "root_cert"},
                      [](const Args& a) {
                          // After the key comes the leaf and then its root, the order in which TLS
                          // chain files are read.
                          std::string buf = pem_key(a[1]);
                          buf += std::string(pem_cert(a[0]));
                          buf += std::string(pem_cert(a[2]));
                          return utf8_text(buf);
                      })
        .method("get_final_package", {req("self"), opt("host_name", py::str("localhost"), str_t)},
                [](const Args& a) {
                    py::handle self = a[0], host = a[1];
                    // Drawn again before each certificate; a root's name and organisation share
                    // one number.
                    std::string s = suffix();
                    py::tuple server_root = self.attr("generate_ca_root")("Quorvane AI Node Session CA " + s,
                                                                          "Quorvane AI Node Session CA Org " + s);
                    s = suffix();
                    py::tuple host_pair = self.attr("generate_host_cert")(host, "Quorvane AI Host Session CA " + s,
                                                                          server_root[0], server_root[1]);
                    s = suffix();
                    // A second root, independent of the first: the client certificate chains to
                    // this one and the server certificate to server_root.
                    py::tuple app_root =
                        self.attr("generate_ca_root")("Quorvane AI App CA " + s, "Quorvane AI App CA Org " + s);
                    s = suffix();
                    // Issued for the same host as the server certificate, so both carry the same
                    // alternative name.
                    py::tuple app_pair = self.attr("generate_host_cert")(host, "Quorvane AI App Session Cert " + s,
                                                                         app_root[0], app_root[1]);
                    py::object srv_crt = utf8_text(pem_cert(host_pair[0]));
                    py::object srv_key = utf8_text(pem_key(host_pair[1]));
                    py::object app_ca_crt = utf8_text(pem_cert(app_root[0]));
                    // Holds the server root's private key as well as its certificate. The app
                    // root's key is not in the result, so no further client certificates can be
                    // issued from what is returned.
                    py::object srv_root_ca_pem = self.attr("get_srv_pem")(server_root[0], server_root[1]);
                    py::object app_user_pem = self.attr("get_app_pem")(app_pair[0], app_pair[1], app_root[0]);
                    // Callers unpack by position: server certificate, server key, app CA
                    // certificate, server root with key, then client key with its chain.
                    return py::object(py::make_tuple(srv_crt, srv_key, app_ca_crt, srv_root_ca_pem, app_user_pem));
                },
                tuple5);
    cls.build();
}
