import pytest

from peers.worker import WorkerNode as Node
from peers.worker import local_client, peer, refused  # noqa: F401  (peer, refused: fixtures)


@pytest.fixture
def sl(fresh_home):
    import quorvanecore.socketlink as module

    return module


@pytest.fixture
def client(sl, peer):
    """A client of the peer's worker process, through the local-worker port rule."""
    return local_client(sl, peer.port)


@pytest.fixture
def make_client(sl):
    def make(peer_or_port, timeout=None, **node_kwargs):
        port = peer_or_port if isinstance(peer_or_port, int) else peer_or_port.port
        return local_client(sl, port, timeout, **node_kwargs)

    return make


class Calls:
    """Stands in for the library's connect call: records its arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, url, **kwargs):
        self.calls.append((url, kwargs))
        return FakeConnection()


class FakeConnection:
    def __init__(self):
        self.connected = True
        self.closed = 0
        self.headers = {}
        self.timeouts = []

    def settimeout(self, timeout):
        self.timeouts.append(timeout)

    def close(self):
        self.closed += 1
        self.connected = False


@pytest.fixture
def recorded(sl, monkeypatch):
    calls = Calls()
    monkeypatch.setattr(sl, "create_connection", calls)
    return calls


class Request:
    """A request object as the client uses it: its JSON text and its name."""

    def __init__(self, text, name="Probe"):
        self._text = text
        self.name = name

    def to_json(self):
        return self._text


@pytest.fixture
def sleeps(monkeypatch):
    """Records the sleeps between connection attempts instead of sleeping."""
    import threading
    import time

    seen = []
    mine, real = threading.current_thread(), time.sleep

    def sleep(seconds):
        # Threads other tests left running keep their own pace.
        if threading.current_thread() is mine:
            seen.append(seconds)
        else:
            real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return seen


@pytest.fixture(scope="session")
def tls_package(tmp_path_factory):
    """A worker certificate package and the worker's side of it as files."""
    import quorvanecore.tlsdesk as tlsdesk

    srv_crt, srv_key, app_ca_crt, srv_root, app_user = tlsdesk.SSLSessionManager().get_final_package()
    folder = tmp_path_factory.mktemp("worker_tls")
    files = {}
    for name, content in (("srv.crt", srv_crt), ("srv.key", srv_key), ("app_ca.crt", app_ca_crt)):
        (folder / name).write_text(content)
        files[name] = str(folder / name)
    return {"srv_rootCA_pem": srv_root, "app_user_pem": app_user, **files}


@pytest.fixture(scope="session")
def other_tls_package(tmp_path_factory):
    """A second, unrelated package: its CA vouches for nothing of the first."""
    import quorvanecore.tlsdesk as tlsdesk

    srv_crt, srv_key, app_ca_crt, srv_root, app_user = tlsdesk.SSLSessionManager().get_final_package()
    folder = tmp_path_factory.mktemp("other_tls")
    (folder / "srv.crt").write_text(srv_crt)
    (folder / "srv.key").write_text(srv_key)
    return {"srv_rootCA_pem": srv_root, "app_user_pem": app_user,
            "srv.crt": str(folder / "srv.crt"), "srv.key": str(folder / "srv.key")}


def save_instance_certs(node, package, tmp_path):
    """Writes the client's side of a package into the node's instance folder,
    as the launch of a worker does."""
    from quorvanecore.hostfiles import InstanceFilesManager

    key = tmp_path / "key.pem"
    key.write_text("key")
    InstanceFilesManager().save_certificates(node.uuid, package["srv_rootCA_pem"], package["app_user_pem"], str(key))
    return InstanceFilesManager().get_certificate_full_paths(node.uuid)


@pytest.fixture
def settings(sl):
    """The process-wide settings; proxy and chunk values put back afterwards."""
    conf = sl.basesettings_glbl
    proxy = {k: getattr(conf, k) for k in ("network__proxy_host", "network__proxy_port", "network__proxy_user",
                                           "network__proxy_pwd")}
    chunk = conf.config.get("cloud", "upload_chunk_mb", fallback=None)
    yield conf
    for key, value in proxy.items():
        setattr(conf, key, value or "")
    if chunk is None:
        conf.config.remove_option("cloud", "upload_chunk_mb")
    else:
        conf.config["cloud"]["upload_chunk_mb"] = chunk


@pytest.fixture
def make_node():
    return Node


@pytest.fixture
def req():
    return Request


@pytest.fixture
def instance_certs(tmp_path):
    return lambda node, package: save_instance_certs(node, package, tmp_path)
