"""Tunnels run against a real OpenSSH server on loopback.

The server listens on port 22 (ssh's default, which the tunnel uses) of
127.0.0.2 with a host key and authorized keys of its own, for the user
"ubuntu" (created when missing). Binding port 22 and switching to that user
need root, so outside CI the tunnel tests skip with the reason.
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from patience import patient

SSHD = "/usr/sbin/sshd"
SSH_USER = "ubuntu"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + patient(timeout)
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def _children(pid):
    """Every descendant of `pid`, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        parents.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_tree(proc):
    """Kills a server and the per-connection processes it forked (those run
    in sessions of their own, so a process-group kill misses them)."""
    for pid in [proc.pid, *_children(proc.pid)]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait(timeout=patient(10))


def _ensure_user():
    try:
        pwd.getpwnam(SSH_USER)
    except KeyError:
        if shutil.which("useradd") is None or shutil.which("usermod") is None:
            pytest.skip(f"no user {SSH_USER!r} and no useradd/usermod to create one")
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", SSH_USER], check=True)
        # A locked password ("!") makes sshd refuse even key logins.
        subprocess.run(["usermod", "-p", "*", SSH_USER], check=True)


class SshServer:
    """One sshd on `address`:22; `stop()` kills it with its sessions."""

    def __init__(self, address, folder, client_pub):
        self.address = address
        self.folder = folder
        host_key = os.path.join(folder, f"host_key_{address}")
        if not os.path.exists(host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        authorized = os.path.join(folder, "authorized_keys")
        shutil.copyfile(client_pub, authorized)
        os.chmod(authorized, 0o644)
        with open(host_key + ".pub") as f:
            self.host_key_line = f.read().split()[:2]
        self.log_path = os.path.join(folder, f"sshd_{address}.log")
        config = os.path.join(folder, f"sshd_{address}.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                f"ListenAddress {address}:22",
                f"HostKey {host_key}",
                f"AuthorizedKeysFile {authorized}",
                f"PidFile {folder}/sshd_{address}.pid",
                f"AllowUsers {SSH_USER}",
                "StrictModes no",  # the test folders are not the user's own
                "UsePAM no",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication yes",
                "AllowTcpForwarding yes",
                "LogLevel VERBOSE",
                "",
            ]))
        if accepts(address, 22):
            pytest.skip(f"something else already listens on {address}:22")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)
        if not wait_until(lambda: accepts(address, 22) or self.proc.poll() is not None, 10):
            self.stop()
            pytest.skip(f"sshd did not start on {address}:22")
        if self.proc.poll() is not None:
            with open(self.log_path) as f:
                reason = f.read().strip().splitlines()[-1:] or ["no output"]
            pytest.skip(f"sshd could not listen on {address}:22: {reason[0]}")

    def stop(self):
        if self.proc.poll() is None or _children(self.proc.pid):
            kill_tree(self.proc)


@pytest.fixture(scope="session")
def ssh_folder():
    if not os.path.exists(SSHD):
        pytest.skip("OpenSSH server not installed (Debian's openssh-server)")
    for program in ("ssh", "ssh-keygen"):
        if shutil.which(program) is None:
            pytest.skip(f"OpenSSH client not installed (no {program}; Debian's openssh-client)")
    if os.geteuid() != 0:
        pytest.skip("sshd on 127.0.0.2 port 22 with its own user needs root (CI)")
    _ensure_user()
    folder = tempfile.mkdtemp(prefix="portbridge-sshd-")
    os.chmod(folder, 0o755)  # sshd reads the authorized keys as the user
    key = os.path.join(folder, "client_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def sshd(ssh_folder):
    server = SshServer("127.0.0.2", ssh_folder, os.path.join(ssh_folder, "client_key.pub"))
    yield server
    server.stop()


@pytest.fixture
def doomed_sshd(ssh_folder):
    """An sshd of the test's own on 127.0.0.3, for tests that kill it."""
    server = SshServer("127.0.0.3", ssh_folder, os.path.join(ssh_folder, "client_key.pub"))
    yield server
    server.stop()


@pytest.fixture
def pb(fresh_home):
    import quorvanecore.portbridge as module

    return module


@pytest.fixture
def CoreDef(pb):
    return pb.CoreDef


@pytest.fixture
def worker_key(pb, ssh_folder):
    """The worker's key in its instance folder, as the manager finds it."""
    from quorvanecore.hostfiles import InstanceFilesManager

    def place(uuid="6f1c1d8e-2b5a-4c39-9a57-0d3f6a1b2c4d"):
        path = InstanceFilesManager().get_certificate_full_paths(uuid)[2]
        shutil.copyfile(os.path.join(ssh_folder, "client_key"), path)
        os.chmod(path, 0o600)
        return path

    return place


@pytest.fixture
def tunnels(pb):
    """Tunnels made through it are disconnected after the test."""
    made = []

    def make(*args, **kwargs):
        t = pb.TCPTunnel(*args, **kwargs)
        made.append(t)
        return t

    yield make
    for t in made:
        t.disconnect()


@pytest.fixture
def http_service():
    """Small HTTP services on 127.0.0.1, of the kind the worker stand-in starts."""
    from peers.worker import ExtService

    made = []

    def make(**kwargs):
        kwargs.setdefault("body", b"hello through the tunnel")
        svc = ExtService(**kwargs)
        made.append(svc)
        return svc

    yield make
    for svc in made:
        svc.stop()


@pytest.fixture
def fast_keep_alive(CoreDef, monkeypatch):
    """Keep-alive constants lowered for the test."""
    def lower(sleep=0.2, give_up=3, nth=6):
        monkeypatch.setattr(CoreDef, "TEST_TUNNEL_CONNECTION_SEC", sleep)
        monkeypatch.setattr(CoreDef, "TRY_RECONNECTING_FOR_SEC", give_up)
        monkeypatch.setattr(CoreDef, "TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", nth)

    return lower
