import pytest

from peers.k8s_console import ConsolePeer

EMAIL = "me@quorvane.test"
PASSWORD = "s3cret-pw"
HOST_DNS = "cluster.quorvane.test"


@pytest.fixture
def pc(fresh_home):
    import quorvanecore.podconsole as module

    return module


@pytest.fixture
def console():
    peer = ConsolePeer(users={EMAIL: PASSWORD}).start()
    yield peer
    peer.stop()


@pytest.fixture
def make_region(pc):
    from quorvanecore.wirepods import K8sConfig

    def make(host_url, ssl=True, email=EMAIL, password=PASSWORD, **extra):
        conf = K8sConfig(host_url=host_url, host_dns=HOST_DNS, ssl=ssl, email=email, password=password, **extra)
        return pc.K8sRegion(conf)

    return make


@pytest.fixture
def region(make_region, console):
    return make_region(console.url)


@pytest.fixture
def client(pc, region):
    return pc.K8sConsoleClient(region)


@pytest.fixture
def sent(console):
    """The console requests the client made (auth endpoints left out)."""
    return console.console_requests


@pytest.fixture
def transport(pc, monkeypatch):
    """Records the keyword arguments of every HTTP call and passes it on."""
    import requests

    calls = []

    class Recording:
        def __getattr__(self, name):
            real = getattr(requests, name)
            if name not in ("get", "post", "put", "delete"):
                return real

            def call(url, **kwargs):
                calls.append((name, url, kwargs))
                return real(url, **kwargs)

            return call

    monkeypatch.setattr(pc, "requests", Recording())
    return calls


@pytest.fixture
def account():
    """The cluster account the region is configured with."""
    return EMAIL, PASSWORD, HOST_DNS


@pytest.fixture
def worker_type():
    return {"name": "small", "cpu_cores": 2, "memory_gb": 4, "default": True, "price": 3}
