import datetime
import hashlib
import random
import re
import shutil
import socket
import ssl
import subprocess
import threading

import OpenSSL.crypto
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtensionOID, NameOID

from quorvanecore.tlsdesk import SSLSessionManager
from patience import patient

PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n", re.S)


def blocks(text):
    found = [(m.group(1), m.group(0)) for m in PEM_BLOCK.finditer(text)]
    assert "".join(b for _, b in found) == text, "blocks must follow one another with nothing between"
    return found


def cert(block):
    return x509.load_pem_x509_certificate(block.encode())


def key(block):
    return serialization.load_pem_private_key(block.encode(), None)


@pytest.fixture(scope="module")
def package():
    t0 = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    texts = SSLSessionManager().get_final_package()
    t1 = datetime.datetime.now(datetime.timezone.utc)
    return texts, t0, t1


@pytest.fixture(scope="module")
def parts(package):
    srv_crt, srv_key, app_ca_crt, srv_root, app_user = package[0]
    root_blocks = blocks(srv_root)
    user_blocks = blocks(app_user)
    return {
        "host": cert(srv_crt),
        "host_key": key(srv_key),
        "app_ca": cert(app_ca_crt),
        "srv_root_key": key(root_blocks[0][1]),
        "srv_root": cert(root_blocks[1][1]),
        "app_key": key(user_blocks[0][1]),
        "app": cert(user_blocks[1][1]),
        "app_ca_copy": cert(user_blocks[2][1]),
    }


def test_class_and_instance_fields():
    m = SSLSessionManager()
    assert SSLSessionManager.CERT_NOT_AFTER == 31536000
    assert vars(m) == {"cert_not_before": 0, "cert_not_after": 31536000}


def test_texts_hold_the_blocks_in_order(package):
    kinds = [[k for k, _ in blocks(t)] for t in package[0]]
    assert kinds == [
        ["CERTIFICATE"],
        ["PRIVATE KEY"],
        ["CERTIFICATE"],
        ["PRIVATE KEY", "CERTIFICATE"],
        ["PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"],
    ]
    assert all(type(t) is str for t in package[0])


def test_keys_match_their_certificates(parts):
    def same(k, c):
        return k.public_key().public_numbers() == c.public_key().public_numbers()

    assert same(parts["host_key"], parts["host"])
    assert same(parts["app_key"], parts["app"])
    assert same(parts["srv_root_key"], parts["srv_root"])
    assert parts["app_ca_copy"] == parts["app_ca"]
    for c in ("host", "app", "srv_root", "app_ca"):
        assert parts[c].public_key().key_size == 2048
        assert parts[c].version == x509.Version.v3
        assert parts[c].signature_hash_algorithm.name == "sha512"


def attrs(name):
    return [(a.oid, a.value) for a in name]


@pytest.mark.parametrize(
    "which, cn_prefix, org_prefix",
    [
        ("srv_root", "Quorvane AI Node Session CA ", "Quorvane AI Node Session CA Org "),
        ("app_ca", "Quorvane AI App CA ", "Quorvane AI App CA Org "),
        ("host", None, "Quorvane AI Host Session CA "),
        ("app", None, "Quorvane AI App Session Cert "),
    ],
)
def test_subjects(parts, which, cn_prefix, org_prefix):
    got = attrs(parts[which].subject)
    assert [oid for oid, _ in got] == [
        NameOID.COUNTRY_NAME, NameOID.STATE_OR_PROVINCE_NAME, NameOID.LOCALITY_NAME,
        NameOID.ORGANIZATION_NAME, NameOID.COMMON_NAME,
    ]
    assert [v for _, v in got[:3]] == ["US", "WA", "RODEZOZO"]
    org, cn = got[3][1], got[4][1]
    org_suffix = re.fullmatch(re.escape(org_prefix) + r"(0|[1-9]\d{0,7})", org).group(1)
    assert int(org_suffix) <= 10000000
    if cn_prefix is None:
        assert cn == "localhost"
    else:
        assert cn == cn_prefix + org_suffix


@pytest.mark.parametrize("leaf, ca", [("host", "srv_root"), ("app", "app_ca"), ("srv_root", "srv_root"), ("app_ca", "app_ca")])
def test_issuer_is_the_ca_subject(parts, leaf, ca):
    assert attrs(parts[leaf].issuer) == attrs(parts[ca].subject)
    parts[leaf].verify_directly_issued_by(parts[ca])


def test_ca_extensions(parts):
    for which in ("srv_root", "app_ca"):
        c = parts[which]
        exts = list(c.extensions)
        assert [(e.oid, e.critical) for e in exts] == [
            (ExtensionOID.BASIC_CONSTRAINTS, True),
            (ExtensionOID.KEY_USAGE, True),
            (ExtensionOID.SUBJECT_KEY_IDENTIFIER, False),
        ]
        assert exts[0].value == x509.BasicConstraints(ca=True, path_length=0)
        ku = exts[1].value
        assert ku.key_cert_sign and ku.crl_sign
        assert not any([ku.digital_signature, ku.content_commitment, ku.key_encipherment,
                        ku.data_encipherment, ku.key_agreement])
        # RFC 5280 method (1): SHA-1 over the subjectPublicKey bits (the PKCS#1 key for RSA).
        bits = c.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        assert exts[2].value.digest == hashlib.sha1(bits).digest()


def test_leaf_extensions(parts):
    for which in ("host", "app"):
        exts = list(parts[which].extensions)
        assert [(e.oid, e.critical) for e in exts] == [(ExtensionOID.SUBJECT_ALTERNATIVE_NAME, False)]
        assert exts[0].value.get_values_for_type(x509.DNSName) == ["localhost"]


def test_validity_starts_now_and_lasts_365_days(parts, package):
    _, t0, t1 = package
    for c in parts.values():
        if not isinstance(c, x509.Certificate):
            continue
        span = (c.not_valid_after_utc - c.not_valid_before_utc).total_seconds()
        assert span in (31536000, 31536001)
        assert t0 <= c.not_valid_before_utc <= t1


def test_offsets_are_read_from_the_instance():
    m = SSLSessionManager()
    m.cert_not_before = -60
    m.cert_not_after = 3600
    c, _ = m.generate_ca_root("ca", "org")
    c = c.to_cryptography()
    assert (c.not_valid_after_utc - c.not_valid_before_utc).total_seconds() in (3660, 3661)


def openssl_verify(tmp_path, ca_pem, leaf_pem):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command-line tool is not installed")
    ca = tmp_path / "ca.pem"
    leaf = tmp_path / "leaf.pem"
    ca.write_text(ca_pem)
    leaf.write_text(leaf_pem)
    return subprocess.run(["openssl", "verify", "-CAfile", str(ca), str(leaf)], capture_output=True, text=True)


def test_openssl_verifies_each_chain_and_refuses_crossed_ones(tmp_path, package):
    srv_crt, _, app_ca_crt, srv_root, app_user = package[0]
    srv_root_cert = blocks(srv_root)[1][1]
    _, app_leaf, app_ca_copy = [b for _, b in blocks(app_user)]
    good = [
        (srv_root_cert, srv_crt),
        (app_ca_crt, app_leaf),
        (app_ca_copy, app_leaf),
        (srv_root_cert, srv_root_cert),
        (app_ca_crt, app_ca_crt),
    ]
    for ca, leaf in good:
        r = openssl_verify(tmp_path, ca, leaf)
        assert r.returncode == 0, r.stdout + r.stderr
    crossed = [(app_ca_crt, srv_crt), (srv_root_cert, app_leaf), (app_ca_crt, srv_root_cert)]
    for ca, leaf in crossed:
        r = openssl_verify(tmp_path, ca, leaf)
        assert r.returncode != 0


def handshake(tmp_path, server_texts, client_texts):
    """Mutual TLS on 127.0.0.1: server with the worker's texts, client as the WebSocket client sets up."""
    srv_crt, srv_key, app_ca_crt = server_texts[:3]
    srv_root, app_user = client_texts[3:]
    (tmp_path / "srv.crt").write_text(srv_crt)
    (tmp_path / "srv.key").write_text(srv_key)
    (tmp_path / "app_ca.crt").write_text(app_ca_crt)
    (tmp_path / "srv_rootCA.pem").write_text(srv_root)
    (tmp_path / "app_user.pem").write_text(app_user)

    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(tmp_path / "srv.crt", tmp_path / "srv.key")
    sctx.load_verify_locations(tmp_path / "app_ca.crt")
    sctx.verify_mode = ssl.CERT_REQUIRED

    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.minimum_version = cctx.maximum_version = ssl.TLSVersion.TLSv1_2
    cctx.check_hostname = False
    cctx.verify_mode = ssl.CERT_REQUIRED
    cctx.load_verify_locations(tmp_path / "srv_rootCA.pem")
    cctx.load_cert_chain(tmp_path / "app_user.pem")

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    result = {}

    def serve():
        conn, _ = listener.accept()
        conn.settimeout(10)
        try:
            with sctx.wrap_socket(conn, server_side=True) as tls:
                result["peer"] = tls.getpeercert()
                tls.sendall(tls.recv(5))
        except (ssl.SSLError, OSError) as exc:
            result["error"] = exc

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=patient(10)) as raw:
            with cctx.wrap_socket(raw) as tls:
                tls.sendall(b"hello")
                echoed = tls.recv(5)
                # TLS 1.2: the server has checked the client certificate once the handshake is done.
                return echoed, result
    finally:
        t.join(patient(10))
        listener.close()


def test_mutual_tls_handshake_on_loopback(tmp_path, package):
    echoed, result = handshake(tmp_path, package[0], package[0])
    assert echoed == b"hello"
    assert "error" not in result
    assert dict(x[0] for x in result["peer"]["subject"])["commonName"] == "localhost"


@pytest.fixture(scope="module")
def other_package():
    return SSLSessionManager().get_final_package()


@pytest.mark.parametrize("client_from_other", [(4,), (3,)], ids=["foreign-client-cert", "foreign-server-ca"])
def test_handshake_refuses_material_of_another_package(tmp_path, package, other_package, client_from_other):
    mixed = [other_package[i] if i in client_from_other else t for i, t in enumerate(package[0])]
    with pytest.raises((ssl.SSLError, ConnectionError)):
        handshake(tmp_path, package[0], mixed)


def test_random_draws_cover_their_whole_ranges(monkeypatch):
    calls = []

    def extreme(lo, hi):
        calls.append((lo, hi))
        return hi

    monkeypatch.setattr(random, "randint", extreme)
    texts = SSLSessionManager().get_final_package()
    assert set(calls) == {(0, 10000000), (0, 18446744073709551615)}
    assert len(calls) == 8
    ca = cert(blocks(texts[3])[1][1])
    assert ca.serial_number == 18446744073709551615
    assert ca.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value.endswith(" 10000000")


@pytest.mark.filterwarnings("ignore::cryptography.utils.CryptographyDeprecationWarning")
def test_zero_draws(monkeypatch):
    monkeypatch.setattr(random, "randint", lambda lo, hi: lo)
    texts = SSLSessionManager().get_final_package()
    leaf = cert(texts[0])
    assert leaf.serial_number == 0
    assert leaf.subject.get_attributes_for_oid(NameOID.ORGANIZATION_NAME)[0].value == "Quorvane AI Host Session CA 0"


def test_non_ascii_host_goes_in_as_utf8_without_idna():
    texts = SSLSessionManager().get_final_package("bücher.example")
    for leaf in (cert(texts[0]), cert(blocks(texts[4])[1][1])):
        assert leaf.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "bücher.example"
        san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        assert san.get_values_for_type(x509.DNSName) == ["bücher.example"]
        assert "xn--" not in leaf.public_bytes(serialization.Encoding.PEM).decode()


def test_host_that_is_not_text_fails_after_the_server_ca(monkeypatch):
    made = []
    original = SSLSessionManager.generate_ca_root

    def spy(self, *args):
        made.append(args)
        return original(self, *args)

    monkeypatch.setattr(SSLSessionManager, "generate_ca_root", spy)
    with pytest.raises(AttributeError):
        SSLSessionManager().get_final_package(None)
    assert len(made) == 1


@pytest.mark.parametrize(
    "host",
    # Empty or too long for a CN, blank as a DNS value, or read by the
    # extension syntax as more than one entry (or cut short).
    ["", "a" * 65, " ", "a,b", "a,DNS:evil.example", "a, IP:10.0.0.1", "a\x00.evil.example"],
)
def test_host_names_the_crypto_layer_cannot_take_fail_with_its_error(host):
    with pytest.raises(OpenSSL.crypto.Error):
        SSLSessionManager().get_final_package(host)


def test_dns_entry_drops_surrounding_blanks_as_the_extension_syntax_does():
    texts = SSLSessionManager().get_final_package(" h.example\t")
    leaf = cert(texts[0])
    assert leaf.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == " h.example\t"
    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.DNSName) == ["h.example"]


def test_pem_helpers_are_static_and_concatenate():
    m = SSLSessionManager()
    c, k = m.generate_ca_root("ca", "org")
    h, hk = m.generate_host_cert("h.local", "org", c, k)
    srv = SSLSessionManager.get_srv_pem(c, k)
    assert [kind for kind, _ in blocks(srv)] == ["PRIVATE KEY", "CERTIFICATE"]
    app = m.get_app_pem(h, hk, c)
    assert [kind for kind, _ in blocks(app)] == ["PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"]
    assert cert(blocks(app)[2][1]) == c.to_cryptography()
