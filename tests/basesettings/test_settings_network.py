import datetime
import ipaddress
import json
import os
import shlex
import shutil
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from peers.connect_proxy import ConnectProxy
from patience import patient

NETWORK_SHIPPED = "[cloud]\n[network]\nproxy_disable_ssl = False\n"


def network(**keys):
    return "[network]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items())


@pytest.fixture
def net_conf(make_conf):
    def make(**keys):
        return make_conf(shipped=NETWORK_SHIPPED, user=network(**keys))

    return make


def test_no_host(net_conf, logged):
    conf = net_conf(proxy_port="3128")
    assert not conf.proxy_enabled
    assert conf.get_proxy_conf_tuple() == (None, None)
    assert conf.get_proxy_conf_for_ssh() is None
    assert logged.messages("ERROR") == [] and logged.messages("WARNING") == []


def test_custom_ssh_text_needs_no_host(net_conf):
    conf = net_conf(proxy_custom_ssh='-o "ProxyJump=jump.example"')
    assert conf.get_proxy_conf_for_ssh() == '-o "ProxyJump=jump.example"'
    assert not conf.proxy_enabled


@pytest.mark.parametrize(
    "host, enabled, http, https",
    [
        ("ab", False, "http://ab:3128", "https://ab:3128"),
        ("10.0.0.1", True, "http://10.0.0.1:3128", "http://10.0.0.1:3128"),
        ("http://proxy.example", True, "http://proxy.example:3128", "https://proxy.example:3128"),
        ("https://10.1.1.1", True, "http://10.1.1.1:3128", "http://10.1.1.1:3128"),
    ],
)
def test_addresses(net_conf, host, enabled, http, https):
    conf = net_conf(proxy_host=host, proxy_port="3128")
    assert bool(conf.proxy_enabled) is enabled
    assert conf.get_proxy_conf_tuple() == (http, https)
    assert conf.network__proxy_host == host


def test_missing_port(net_conf, logged):
    conf = net_conf(proxy_host="proxy.example")
    assert conf.proxy_enabled is True
    with pytest.raises(ValueError, match="^No proxy port defined. Please update in settings or enter using core.conf file$"):
        conf._get_proxy_setup()
    assert conf.get_proxy_conf_tuple() == (None, None)
    assert conf.get_proxy_conf_for_ssh() is None
    errors = [r for r in logged.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not get proxy info"] * 2
    assert all(r.exc_info[0] is ValueError for r in errors)


@pytest.mark.parametrize(
    "user, pwd, cfg, warned",
    [("u", "secret", "", False), ("bob", "", "", True), ("bob", "x", "", True), ("bob", "pw", "bob:pw@", False)],
)
def test_proxy_user(net_conf, logged, user, pwd, cfg, warned):
    conf = net_conf(proxy_host="10.0.0.1", proxy_port="3128", proxy_user=user, proxy_pwd=pwd)
    assert conf._get_proxy_setup() == (cfg, "10.0.0.1", "3128")
    assert ("Proxy user defined without password. User will be ignored" in logged.messages("WARNING")) is warned


def test_credentials_percent_encoded_in_addresses(net_conf):
    conf = net_conf(proxy_host="10.0.0.1", proxy_port="3128")
    conf.network__proxy_user = "dom\\bob"
    conf.network__proxy_pwd = "p@ss:w/rd%#"
    http, https = conf.get_proxy_conf_tuple()
    assert http == "http://dom%5Cbob:p%40ss%3Aw%2Frd%25%23@10.0.0.1:3128" == https
    assert conf._get_proxy_setup()[0] == "dom\\bob:p@ss:w/rd%#@"  # the raw form stays as stored


def test_host_setter_renews_cache(net_conf, count_saves):
    conf = net_conf(proxy_host="ab", proxy_port="3128")
    assert not conf.proxy_enabled
    saves = count_saves(conf)
    conf.network__proxy_host = "ab"
    assert saves == [] and not conf.proxy_enabled
    conf.network__proxy_host = "abc"
    assert conf.proxy_enabled is True and len(saves) == 1
    conf.network__proxy_host = ""
    assert conf.proxy_enabled is False


def test_disable_ssl(net_conf, user_copy, read_back):
    conf = net_conf(proxy_disable_ssl="yes")
    assert conf.network__proxy_disable_ssl is False
    conf.network__proxy_disable_ssl = True
    assert read_back(user_copy)["network"]["proxy_disable_ssl"] == "True"
    assert conf.network__proxy_disable_ssl is True


def test_network_section_from_shipped_copy(make_conf, user_copy, read_back):
    conf = make_conf(shipped="[network]\nproxy_port = 8080\n", user="[cloud]\n")
    assert conf.network__proxy_port == "8080"
    assert read_back(user_copy)["network"]["proxy_port"] == "8080"
    assert conf.network__aws_custom_vpc is None and conf.network__proxy_disable_ssl is False
    conf.network__aws_custom_subnet = "subnet-1"
    assert read_back(user_copy)["network"]["aws_custom_subnet"] == "subnet-1"


def test_password_with_percent_reads_back(net_conf, user_copy, read_back):
    conf = net_conf()
    conf.network__proxy_pwd = "50%off%(x)s"
    assert conf.network__proxy_pwd == "50%off%(x)s"
    assert read_back(user_copy)["network"]["proxy_pwd"] == "50%off%(x)s"


def test_text_setter_refuses_text_subclass(net_conf):
    class Text(str):
        pass

    conf = net_conf()
    with pytest.raises(TypeError, match=r"Argument 'value' has incorrect type \(expected str, got Text\)"):
        conf.network__proxy_user = Text("x")


PROXY_VARS = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"]


def test_apply_proxy_settings(net_conf, monkeypatch):
    for name in PROXY_VARS:
        monkeypatch.setenv(name, "old")
    monkeypatch.setenv("OTHER_VAR", "kept")
    conf = net_conf()
    conf.apply_proxy_settings()
    assert [os.environ[n] for n in PROXY_VARS] == ["old"] * 4
    conf.apply_proxy_settings(force_overwrite=True)
    assert [n for n in PROXY_VARS if n in os.environ] == [] and os.environ["OTHER_VAR"] == "kept"
    conf.apply_proxy_settings(True)  # nothing left to remove
    conf = net_conf(proxy_host="proxy.example", proxy_port="3128")
    conf.apply_proxy_settings()
    assert [os.environ[n] for n in PROXY_VARS] == ["http://proxy.example:3128"] * 2 + ["https://proxy.example:3128"] * 2


# ---------------------------------------------------------------- against real clients


def _tls_server(tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(hours=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return str(cert_path), str(key_path)


class _Hello(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        body = f"hello {self.server.label}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def targets(tmp_path):
    plain = ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
    plain.label = "plain"
    secure = ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
    secure.label = "tls"
    cert, key = _tls_server(tmp_path)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    yield plain.server_address[1], secure.server_address[1], cert
    for s in (plain, secure):
        s.shutdown()
        s.server_close()


@pytest.mark.parametrize("user, pwd", [(None, None), ("bob", "p@ss:w/rd%#"), ("dom\\user", "s p a c e")])
def test_requests_through_the_proxy(net_conf, targets, user, pwd):
    plain_port, tls_port, cert = targets
    with ConnectProxy(credentials=(user, pwd) if user else None) as proxy:
        conf = net_conf(proxy_host="127.0.0.1", proxy_port=str(proxy.port))
        if user:
            conf.network__proxy_user = user
            conf.network__proxy_pwd = pwd
        http, https = conf.get_proxy_conf_tuple()
        session = requests.Session()
        session.trust_env = False
        proxies = {"http": http, "https": https}
        assert session.get(f"http://127.0.0.1:{plain_port}/x", proxies=proxies, timeout=patient(10)).text == "hello plain"
        assert session.get(f"https://127.0.0.1:{tls_port}/x", proxies=proxies, verify=cert, timeout=patient(10)).text == "hello tls"
    assert any(r.startswith("CONNECT 127.0.0.1:") for r in proxy.requests)
    if user:
        assert proxy.seen_auth == [(user, pwd), (user, pwd)]


def test_wrong_password_is_refused_by_the_proxy(net_conf, targets):
    plain_port, _, _ = targets
    with ConnectProxy(credentials=("bob", "right")) as proxy:
        conf = net_conf(proxy_host="127.0.0.1", proxy_port=str(proxy.port), proxy_user="bob", proxy_pwd="wrong")
        http, _ = conf.get_proxy_conf_tuple()
        session = requests.Session()
        session.trust_env = False
        assert session.get(f"http://127.0.0.1:{plain_port}/", proxies={"http": http}, timeout=patient(10)).status_code == 407


needs_ssh = pytest.mark.skipif(shutil.which("ssh") is None, reason="no OpenSSH client")


@pytest.fixture
def fake_nc(tmp_path, monkeypatch):
    """An `nc` first on PATH that records its arguments instead of connecting."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "nc.log"
    nc = bin_dir / "nc"
    nc.write_text(f"#!{sys.executable}\nimport json, sys\nopen({str(log)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n")
    nc.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("SHELL", "/bin/sh")

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    return calls


NASTY = ["$(touch {m})", "`touch {m}`", "'; touch {m}; '", '"; touch {m}; "', "a\\b", "50%h", "x;touch {m}"]


@needs_ssh
@pytest.mark.parametrize("nasty", NASTY)
def test_ssh_option_keeps_credentials_one_word(net_conf, fake_nc, tmp_path, nasty):
    marker = tmp_path / "ran"
    secret = nasty.format(m=marker)
    conf = net_conf(proxy_host="127.0.0.1", proxy_port="3128")
    conf.network__proxy_user = "bob"
    conf.network__proxy_pwd = secret
    option = conf.get_proxy_conf_for_ssh()
    assert option.startswith('-o "ProxyCommand=nc -X connect -x ') and option.endswith(' %h %p"')
    # ssh -G parses the option as a connect script's shell passes it on
    shown = subprocess.run(["bash", "-c", f"ssh -G -F /dev/null {option} worker.invalid"],
                           capture_output=True, text=True, timeout=patient(30))
    assert shown.returncode == 0, shown.stderr
    (line,) = [l for l in shown.stdout.splitlines() if l.startswith("proxycommand ")]
    assert line.startswith("proxycommand nc -X connect -x ")
    # ssh then runs it through a shell: nc receives the credentials as one argument
    subprocess.run(["bash", "-c", f"ssh -F /dev/null -o BatchMode=yes {option} worker.invalid true"],
                   capture_output=True, timeout=patient(30), stdin=subprocess.DEVNULL)
    assert fake_nc() == [["-X", "connect", "-x", f"bob:{secret}@127.0.0.1:3128", "worker.invalid", "22"]]
    assert not marker.exists()


@needs_ssh
def test_ssh_option_split_as_an_argument_list(net_conf, fake_nc):
    conf = net_conf(proxy_host="proxy-1.example.com", proxy_port="8080", proxy_user="bob", proxy_pwd="pw")
    argv = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", *shlex.split(conf.get_proxy_conf_for_ssh()), "w.invalid", "true"]
    subprocess.run(argv, capture_output=True, timeout=patient(30), stdin=subprocess.DEVNULL)
    assert fake_nc() == [["-X", "connect", "-x", "bob:pw@proxy-1.example.com:8080", "w.invalid", "22"]]


@pytest.mark.parametrize(
    "host, port",
    [("proxy;touch x", "3128"), ("$(id)", "3128"), ("proxy.example/", "3128"), ("proxy.example", "31 28"),
     ("proxy.example", "3128;id"), ("proxy.example", "70000"), ("-oProxy", "3128")],
)
def test_ssh_option_refuses_odd_host_or_port(net_conf, logged, host, port):
    conf = net_conf(proxy_host=host, proxy_port=port)
    assert conf.get_proxy_conf_for_ssh() is None
    assert logged.messages("ERROR") == ["Could not get proxy info"]


@pytest.mark.parametrize("host, expected", [("10.0.0.1", "10.0.0.1:3128"), ("::1", "'[::1]:3128'"),
                                            ("http://proxy.example", "proxy.example:3128")])
def test_ssh_option_hosts(net_conf, host, expected):
    conf = net_conf(proxy_host=host, proxy_port="3128")
    assert conf.get_proxy_conf_for_ssh() == f'-o "ProxyCommand=nc -X connect -x {expected} %h %p"'
