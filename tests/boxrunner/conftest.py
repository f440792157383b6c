import os
import socket

import pytest

from peers import container_engine, programs, terminal
from peers.image_hosts import CatalogueHost, RegistryHost


@pytest.fixture
def conf(fresh_home):
    """A core configuration of the test's own (the process-wide one may read an earlier test's home)."""
    import quorvanecore.basesettings as bs

    c = bs.CoreConf()
    # Both image sources point at a loopback port nobody listens on until a test starts its stand-in.
    for key in ("image_catalogue_url", "registry_api_url"):
        c._save_value("container", key, f"http://127.0.0.1:{dead_port()}")
    return c


@pytest.fixture(name="dead_port")
def dead_port_fixture():
    return dead_port


def dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def helper(conf):
    from quorvanecore.boxrunner import ContainerHelper

    h = ContainerHelper()
    h.basesettings = conf
    return h


@pytest.fixture
def engine(tmp_path, monkeypatch):
    """The engine stand-in, installed as `docker` and `podman` first on PATH."""
    return container_engine.on_path(tmp_path, monkeypatch)


@pytest.fixture
def terminal_programs(tmp_path, monkeypatch):
    """Stand-in terminal programs first on PATH; returns their state folder."""
    bin_dir, state = tmp_path / "term-bin", tmp_path / "term-state"
    programs.install(bin_dir, terminal.NAMES, "peers.terminal", state)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return state


def image_host(make, key):
    """A fixture serving one of the image sources, named in the settings while it runs."""

    @pytest.fixture
    def fixture(conf):
        host = make().start()
        conf._save_value("container", key, host.url)
        yield host
        host.stop()

    return fixture


catalogue = image_host(CatalogueHost, "image_catalogue_url")
registry = image_host(RegistryHost, "registry_api_url")
