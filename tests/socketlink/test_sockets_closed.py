"""A client closes every socket it opened: the connection a new one replaces
(a download's listing, then its stream), the one the worker closed before
`disconnect`, and the one held by a client that is let go. An unclosed
socket shows as a ResourceWarning when it is collected."""
import gc
import warnings

import pytest

from patience import patient

from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client


@pytest.fixture
def peer():
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as p:
        p.put_file("/data/sales.csv", b"city,qty\nOslo,1\n")
        yield p


@pytest.fixture
def unclosed(peer):
    """unclosed(): the sockets to the peer collected without being closed."""
    # Earlier tests of this process may have used a peer on the same port:
    # their garbage goes before the count starts.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        gc.collect()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)

        def found():
            gc.collect()
            return [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)
                    and "raddr=('127.0.0.1', %d)" % peer.port in str(w.message)]

        yield found


def test_a_download_then_disconnect_leaves_no_socket_open(sl, peer, unclosed, tmp_path):
    client = local_client(sl, peer.port)
    client.api_download_files(["/data/sales.csv"], str(tmp_path / "back"), node_path_to_cut="/data")
    client.disconnect()
    assert (tmp_path / "back" / "sales.csv").read_bytes() == b"city,qty\nOslo,1\n"
    assert unclosed() == []


def test_a_replaced_connection_is_closed_without_a_closing_handshake(sl, peer, unclosed):
    client = local_client(sl, peer.port)
    client.connect()
    first = client.webs
    client.connect()
    assert client.webs is not first and not first.connected and first.sock is None
    del first
    client.disconnect()
    assert unclosed() == []


def test_disconnect_closes_a_connection_the_worker_closed(sl, peer, unclosed):
    client = local_client(sl, peer.port)
    client.connect()
    held = client.webs
    # What the library does when the worker's closing frame arrives: it
    # answers, and the connection is no longer connected, its socket open.
    held.send_close()
    assert not held.connected and held.sock is not None
    client.disconnect()
    assert held.sock is None
    del held
    assert unclosed() == []


def test_a_client_let_go_while_connected_closes_its_socket(sl, peer, unclosed):
    client = local_client(sl, peer.port)
    client.connect()
    del client
    assert unclosed() == []


def _download(client, tmp_path):
    client.api_download_files(["/data/sales.csv"], str(tmp_path / "back"), node_path_to_cut="/data")


def _disconnect_twice(sl, peer, tmp_path):
    client = local_client(sl, peer.port)
    _download(client, tmp_path)
    client.disconnect()
    client.disconnect()


def _many_downloads_one_client(sl, peer, tmp_path):
    client = local_client(sl, peer.port)
    for _ in range(20):
        _download(client, tmp_path)
    client.disconnect()


def _a_new_client_for_each_download_let_go(sl, peer, tmp_path):
    for _ in range(10):
        _download(local_client(sl, peer.port), tmp_path)


def _used_again_after_disconnect(sl, peer, tmp_path):
    client = local_client(sl, peer.port)
    _download(client, tmp_path)
    client.disconnect()
    _download(client, tmp_path)
    client.disconnect()


def _worker_drops_the_request(sl, peer, tmp_path):
    client = local_client(sl, peer.port)
    _download(client, tmp_path)
    peer.scenario = "close"
    with pytest.raises(Exception):
        _download(client, tmp_path)
    client.disconnect()


def _worker_gone_before_disconnect(sl, peer, tmp_path):
    import time

    client = local_client(sl, peer.port)
    _download(client, tmp_path)
    peer.__exit__(None, None, None)
    time.sleep(0.2)
    client.disconnect()


def _disconnect_from_another_thread_midway(sl, peer, tmp_path):
    import os
    import threading

    from peers.worker import wait_for

    for i in range(3):
        peer.put_file("/data/f%d.bin" % i, os.urandom(3 * 1024 * 1024))
    peer.hold_after = 4
    client = local_client(sl, peer.port, timeout=patient(30))
    failed = []

    def download():
        try:
            client.api_download_files(["/data/f%d.bin" % i for i in range(3)], str(tmp_path / "back"),
                                      node_path_to_cut="/data")
        except Exception as e:  # noqa: BLE001 - the download is cut short on purpose
            failed.append(e)

    t = threading.Thread(target=download)
    t.start()
    try:
        assert wait_for(lambda: (tmp_path / "back" / ".quorvanecore-download").exists(), patient(30))
        client.disconnect()
        t.join(patient(30))
        assert not t.is_alive() and failed
    finally:
        peer.release.set()
        t.join(patient(30))
    assert not (tmp_path / "back" / ".quorvanecore-download").exists()


@pytest.mark.parametrize("scenario", [
    _disconnect_twice, _many_downloads_one_client, _a_new_client_for_each_download_let_go,
    _used_again_after_disconnect, _worker_drops_the_request, _worker_gone_before_disconnect,
    _disconnect_from_another_thread_midway,
], ids=lambda f: f.__name__.strip("_"))
def test_no_socket_stays_open(scenario, sl, peer, unclosed, tmp_path):
    scenario(sl, peer, tmp_path)
    assert unclosed() == []
