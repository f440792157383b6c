"""A client closes every socket it opened: the connection a new one replaces
(a download's listing, then its stream), the one the worker closed before
`disconnect`, and the one held by a client that is let go. An unclosed
socket shows as a ResourceWarning when it is collected."""
import gc
import warnings

import pytest

from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client


@pytest.fixture
def peer():
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as p:
        p.put_file("/data/sales.csv", b"city,qty\nOslo,1\n")
        yield p


@pytest.fixture
def unclosed(peer):
    """unclosed(): the sockets to the peer collected without being closed."""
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
