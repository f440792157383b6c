import json
import os
import re
import stat
import subprocess
import sys
import uuid as uuidlib

import pytest

from patience import patient


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """`ssh`, `docker`, `podman` and `nc` that only record the arguments they
    were given; `run` takes the script or a command line's arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    out = tmp_path / "argv.json"
    for name in ("ssh", "docker", "podman", "nc"):
        tool = bin_dir / name
        tool.write_text(
            f"#!{sys.executable}\nimport json, os, sys\n"
            f"open({str(out)!r}, 'w').write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]))\n"
        )
        tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def run(script):
        if out.exists():
            out.unlink()
        subprocess.run([script] if isinstance(script, str) else script, check=True, timeout=patient(30), cwd=tmp_path)
        return json.loads(out.read_text())

    return run


def configure(**settings):
    from quorvanecore.basesettings import CoreConf

    conf = CoreConf()
    for name, value in settings.items():
        setattr(conf, name, value)


def expected_ssh(folder, host="ec2-3-4-5-6.compute-1.amazonaws.com"):
    return [
        "ssh",
        "-oStrictHostKeyChecking=accept-new",
        f'-oUserKnownHostsFile="{folder}/known_hosts"',
        "-i",
        f"{folder}/srv_aws.pem",
        f"ubuntu@{host}",
    ]


def test_script_runs_ssh_with_the_worker_key(mgr, uid, instances, fake_bin):
    path = mgr.save_ssh_connection_file(uid, "ec2-3-4-5-6.compute-1.amazonaws.com")
    folder = instances / uid
    assert path == str(folder / "ssh_connect.command")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
    text = open(path).read()
    # The usual layout, with a trailing blank where no proxy text follows.
    assert text == (
        f"#!/bin/bash\nssh -oStrictHostKeyChecking=accept-new '-oUserKnownHostsFile=\"{folder}/known_hosts\"' "
        f'-i "{folder}/srv_aws.pem" ubuntu@ec2-3-4-5-6.compute-1.amazonaws.com '
    )
    assert fake_bin(path) == expected_ssh(folder)


def test_strict_host_checking_leaves_ssh_defaults(mgr, uid, instances, fake_bin):
    path = mgr.save_ssh_connection_file(uid, "10.1.2.3", strict_host_checking=True)
    folder = instances / uid
    assert open(path).read() == f'#!/bin/bash\nssh  -i "{folder}/srv_aws.pem" ubuntu@10.1.2.3 '
    assert fake_bin(path) == ["ssh", "-i", f"{folder}/srv_aws.pem", "ubuntu@10.1.2.3"]


def test_proxy_options_follow_the_address(hf, uid, instances, fake_bin):
    configure(network__proxy_host="proxy.corp.example", network__proxy_port="3128")
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "ec2-3-4-5-6.compute-1.amazonaws.com")
    assert open(path).read().endswith(
        " ubuntu@ec2-3-4-5-6.compute-1.amazonaws.com -o 'ProxyCommand=nc -X connect -x proxy.corp.example:3128 %h %p'"
    )
    assert fake_bin(path) == expected_ssh(instances / uid) + [
        "-o", "ProxyCommand=nc -X connect -x proxy.corp.example:3128 %h %p"
    ]


def test_custom_proxy_text_cannot_run_commands(hf, uid, instances, fake_bin, tmp_path):
    marker = tmp_path / "PWNED"
    configure(network__proxy_host="proxy.corp.example",
              network__proxy_custom_ssh=f'-o "ProxyCommand=nc %h %p"; touch {marker} $(touch {marker})')
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "h.example")
    argv = fake_bin(path)
    assert not marker.exists()
    assert argv[-6:] == ["-o", "ProxyCommand=nc %h %p;", "touch", str(marker), "$(touch", f"{marker})"]


def proxy_command_as_ssh_runs_it(option, host, port):
    """The `sh -c` line ssh makes of a ProxyCommand option: its %-tokens expanded."""
    assert option.startswith("ProxyCommand=")
    tokens = {"%": "%", "h": host, "p": str(port)}
    return ["sh", "-c", "exec " + re.sub("%(.)", lambda m: tokens[m.group(1)], option[len("ProxyCommand="):])]


@pytest.mark.parametrize("password", [
    "pa$$word", "$HOME", "a`id`b", "$(touch {marker})", "`touch {marker}`", "it's", 'say "hi"', "\\\\", "back\\slash\\",
    "two words", " edges ", "tab\tin", "100%h%%", "mix'\"`$\\ x",
])
def test_proxy_password_arrives_as_stored(hf, uid, instances, fake_bin, tmp_path, password):
    marker = tmp_path / "ran"
    password = password.replace("{marker}", str(marker))
    configure(network__proxy_host="proxy.corp.example", network__proxy_port="3128",
              network__proxy_user="pu", network__proxy_pwd=password)
    from quorvanecore.basesettings import CoreConf

    stored = CoreConf().network__proxy_pwd
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "h.example")
    argv = fake_bin(path)  # the script's line, through bash
    assert argv[:len(expected_ssh(instances / uid, "h.example"))] == expected_ssh(instances / uid, "h.example")
    option = argv[argv.index("-o") + 1]
    nc = fake_bin(proxy_command_as_ssh_runs_it(option, "h.example", 22))
    assert nc == ["nc", "-X", "connect", "-x", f"pu:{stored}@proxy.corp.example:3128", "h.example", "22"]
    assert not marker.exists()


@pytest.mark.parametrize("text, words", [
    ('-o "ProxyCommand=nc -x \\$p\\`q\\"r\\\\s\\t %h %p"', ["-o", 'ProxyCommand=nc -x $p`q"r\\s\\t %h %p']),
    ("-oProxyJump='j $x'\\ y -v", ["-oProxyJump=j $x y", "-v"]),
    ("-o \\\n-v", ["-o", "-v"]),
])
def test_custom_proxy_text_is_read_as_the_shell_reads_it(hf, uid, instances, fake_bin, text, words):
    configure(network__proxy_host="proxy.corp.example", network__proxy_custom_ssh=text)
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "h.example")
    assert fake_bin(path)[-len(words):] == words
    # bash reads the custom text alike.
    assert fake_bin(["bash", "-c", "ssh " + text]) == ["ssh"] + words


def test_proxy_is_ignored_when_disabled(hf, uid, instances, fake_bin):
    configure(network__proxy_custom_ssh="-o ProxyJump=jump.example")
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "h.example")
    assert fake_bin(path) == expected_ssh(instances / uid, "h.example")


def test_unusual_home_folder_is_quoted(hf, monkeypatch, tmp_path, fake_bin):
    home = tmp_path / "my home $(touch x) 'q' `id` back\\slash $HOME"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    uid = str(uuidlib.uuid4())
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "h.example")
    assert fake_bin(path) == expected_ssh(home / ".quorvane" / "instances" / uid, "h.example")
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("part", ["100%", 'say "hi"'])
def test_home_folder_ssh_cannot_take_is_refused(hf, monkeypatch, tmp_path, part):
    home = tmp_path / part
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    with pytest.raises(ValueError, match="cannot be used in an ssh command line"):
        hf.InstanceFilesManager().save_ssh_connection_file(str(uuidlib.uuid4()), "h.example")


@pytest.mark.parametrize(
    "dns",
    ["host; rm -rf ~", "-oProxyCommand=touch x", "a b", "", None, "$(id)", "h.example\nid", "-h", "a..b", "x" * 64,
     "h\udc80.example"],
)
def test_host_must_be_a_host_name_or_address(mgr, uid, instances, dns):
    with pytest.raises(ValueError):
        mgr.save_ssh_connection_file(uid, dns)
    assert list((instances / uid).glob("ssh_connect*")) == []


@pytest.mark.parametrize("dns", ["localhost", "10.0.0.5", "::1", "fe80::1", "node-1.example.", "EC2-1.Compute.example"])
def test_accepted_hosts(mgr, uid, instances, fake_bin, dns):
    path = mgr.save_ssh_connection_file(uid, dns)
    assert fake_bin(path)[-1] == f"ubuntu@{dns}"


def test_local_container_form(hf, uid, fake_bin):
    configure(container__engine="podman")
    mgr = hf.InstanceFilesManager()
    path = mgr.save_ssh_connection_file(uid, None, True, True)
    assert open(path).read() == "#!/bin/bash\npodman exec -it quorvane /bin/bash"
    assert fake_bin(path) == ["podman", "exec", "-it", "quorvane", "/bin/bash"]


def test_second_call_replaces_the_script(mgr, uid, fake_bin):
    first = mgr.save_ssh_connection_file(uid, "h.example")
    os.chmod(first, 0o600)
    second = mgr.save_ssh_connection_file(uid, "h.example", is_local_container=True)
    assert first == second
    assert stat.S_IMODE(os.stat(second).st_mode) == 0o700
    assert fake_bin(second) == ["docker", "exec", "-it", "quorvane", "/bin/bash"]


@pytest.mark.parametrize("args", [(1, "h.example"), (b"u", "h.example"), ("UID", 5)])
def test_argument_types(mgr, uid, instances, args):
    args = tuple(uid if a == "UID" else a for a in args)
    with pytest.raises(TypeError):
        mgr.save_ssh_connection_file(*args)
    assert not (instances / uid).exists()


def test_ssh_address_helpers(mgr, uid, instances):
    assert mgr._get_ssh_address_full_path_on_windows(uid) == str(instances / uid / "ssh_address.cmd")
    assert mgr._get_ssh_address_full_path_on_non_windows(uid) == str(instances / uid / "ssh_address.sh")
    assert list((instances / uid).iterdir()) == []


# ------------------------------------------------------------------ Windows branch


def test_windows_script(mgr, uid, instances, windows):
    path = mgr.save_ssh_connection_file(uid, "ec2-3-4-5-6.compute-1.amazonaws.com")
    folder = instances / uid
    assert path == str(folder / "ssh_connect.cmd")
    assert open(path).read() == (
        f'ssh -oStrictHostKeyChecking=accept-new "-oUserKnownHostsFile=""{folder}/known_hosts""" '
        f'-i "{folder}/srv_aws.pem" ubuntu@ec2-3-4-5-6.compute-1.amazonaws.com '
    )
    assert windows.commands == []


def test_windows_script_quotes_for_the_command_interpreter(hf, uid, windows, monkeypatch, tmp_path):
    home = tmp_path / "C:\\Users\\Ann & Bob"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    configure(network__proxy_host="proxy.corp.example", network__proxy_port="3128")
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "10.0.0.7", strict_host_checking=True)
    folder = home / ".quorvane" / "instances" / uid
    # Inside double quotes the interpreter leaves "&" alone; "%" is doubled so
    # ssh gets its own %h and %p tokens.
    assert open(path).read() == (
        f'ssh  -i "{folder}/srv_aws.pem" ubuntu@10.0.0.7 '
        '-o "ProxyCommand=nc -X connect -x proxy.corp.example:3128 %%h %%p"'
    )


def test_windows_local_container(hf, uid, windows):
    configure(container__engine="podman")
    path = hf.InstanceFilesManager().save_ssh_connection_file(uid, "ignored host!", is_local_container=True)
    assert path.endswith("ssh_connect.cmd")
    assert open(path).read() == "podman exec -it quorvane /bin/bash"
