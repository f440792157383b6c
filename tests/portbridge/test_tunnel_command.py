"""The ssh argument list of a tunnel, its display text and its debug line."""
import os
import shlex
import sys

import pytest


def args_of(pb, **kw):
    base = dict(svc_name="mlflow", instance_id="i-1", host_dns="worker.example.com",
                key_path="/keys/my worker/srv_aws.pem", remote_port=5000, local_port=5500)
    base.update(kw)
    return pb.TCPTunnel(**base)


@pytest.mark.parametrize("compress", [True, False])
def test_argument_list(pb, compress):
    t = args_of(pb, compress=compress)
    expected = ["ssh", "-N"] + (["-C"] if compress else []) + [
        "-L", "127.0.0.1:5500:localhost:5000", "ubuntu@worker.example.com",
        "-oStrictHostKeyChecking=accept-new",
        '-oUserKnownHostsFile="/keys/my worker/known_hosts"',
        "-oExitOnForwardFailure=yes", "-oBatchMode=yes", "-oConnectTimeout=15",
        "-i", "/keys/my worker/srv_aws.pem"]
    assert shlex.split(t.ssh_conn_str) == expected
    assert t.ssh_conn_str == shlex.join(expected)


def test_fields_in_order(pb):
    t = args_of(pb, keep_alive=False, open_browser=True)
    assert list(vars(t)) == [
        "logger", "basesettings", "ssh_proc", "svc_name", "instance_id", "host_dns", "key_path", "remote_port",
        "local_port", "keep_alive", "keep_alive_thread_working", "open_browser", "ssh_conn_str",
        "is_http_connection", "healthy_connection", "start_disconnect", "std_out", "std_err"]
    from quorvanecore.basesettings import basesettings_glbl

    assert t.basesettings is basesettings_glbl and t.ssh_proc is None
    assert (t.keep_alive, t.open_browser, t.keep_alive_thread_working) == (False, True, False)
    assert (t.is_http_connection, t.healthy_connection, t.start_disconnect, t.std_out, t.std_err) == (
        None, None, False, b"", b"")


def test_known_hosts_path_is_quoted_for_ssh(pb):
    t = args_of(pb, key_path='/k/a"b%c\\d/key.pem')
    option = shlex.split(t.ssh_conn_str)[7]
    assert option == '-oUserKnownHostsFile="/k/a\\"b%%c\\\\d/known_hosts"'


@pytest.mark.parametrize("host", ["127.0.0.2", "::1", "worker-1.example.com", "ec2.compute.amazonaws.com.", None])
def test_accepted_hosts(pb, host):
    t = args_of(pb, host_dns=host)
    assert "ubuntu@%s" % host in shlex.split(t.ssh_conn_str)


@pytest.mark.parametrize("host", ["-oProxyCommand=touch x", "a b", "w;rm -rf x", "", "-w", "w\n", "wörker", "a..b",
                                  "x" * 64 + ".com", "w\udcff"])
def test_refused_hosts(pb, host):
    with pytest.raises(ValueError, match="Not a valid host name or IP address"):
        args_of(pb, host_dns=host)


@pytest.mark.parametrize("name", ["svc_name", "instance_id", "host_dns", "key_path"])
def test_text_arguments_refuse_other_kinds(pb, name):
    with pytest.raises(TypeError, match=name):
        args_of(pb, **{name: 5})


@pytest.mark.parametrize("debug", [True, False])
def test_debug_line(pb, CoreDef, monkeypatch, log, debug):
    monkeypatch.setattr(CoreDef, "DEBUG", debug)
    t = args_of(pb)
    lines = [l for l in log.lines() if l.startswith("Opening SStunnel")]
    assert lines == (["Opening SStunnel using command:" + t.ssh_conn_str] if debug else [])


@pytest.fixture
def proxy(pb, monkeypatch):
    """Proxy settings in a configuration of the test's own, seen by new tunnels."""
    from quorvanecore.basesettings import CoreConf

    def set_proxy(host="proxy.local", port="3128", user="pu", pwd="s3cret pass", custom=None):
        conf = CoreConf()
        settings = dict(network__proxy_host=host, network__proxy_port=port, network__proxy_user=user,
                        network__proxy_pwd=pwd, network__proxy_custom_ssh=custom)
        for name, value in settings.items():
            if value is not None:
                setattr(conf, name, value)
        monkeypatch.setattr(pb, "basesettings_glbl", conf)
        return conf

    return set_proxy


def test_generated_proxy_hop_keeps_the_password_off_the_command_line(pb, proxy, CoreDef, monkeypatch, log):
    monkeypatch.setattr(CoreDef, "DEBUG", True)
    proxy()
    t = args_of(pb)
    argv = shlex.split(t.ssh_conn_str)
    hop = argv[-1]
    assert hop.startswith("-oProxyCommand=")
    assert shlex.split(hop[len("-oProxyCommand="):]) == [
        sys.executable.replace("%", "%%"), "-P", "-m", "quorvanecore._connecthop", "%h", "%p"]
    assert "s3cret" not in t.ssh_conn_str
    assert not any("s3cret" in line for line in log.lines())


def test_custom_proxy_text_is_split_and_masked(pb, proxy, CoreDef, monkeypatch, log):
    monkeypatch.setattr(CoreDef, "DEBUG", True)
    proxy(custom='-o "ProxyCommand=nc -X connect -x u:s3cret@p:3128 %h %p"')
    t = args_of(pb)
    argv = shlex.split(t.ssh_conn_str)
    assert argv[-2:] == ["-o", "ProxyCommand=nc -X connect -x u:s3cret@p:3128 %h %p"]
    (line,) = [l for l in log.lines() if l.startswith("Opening SStunnel")]
    assert "s3cret" not in line and line.endswith(" ***")
    assert line == "Opening SStunnel using command:" + shlex.join(argv[:-2]) + " ***"


def test_custom_proxy_text_is_read_as_the_shell_reads_it(pb, proxy):
    # Inside double quotes the shell drops the backslash before $ and `.
    proxy(custom='-o "ProxyCommand=nc -x u:pa\\$\\`w@p:3128 %h %p"')
    argv = shlex.split(args_of(pb).ssh_conn_str)
    assert argv[-2:] == ["-o", "ProxyCommand=nc -x u:pa$`w@p:3128 %h %p"]


def test_failed_proxy_option_leaves_ssh_direct(pb, proxy, log):
    proxy(port=None)  # no port: the settings log the error and give no option
    t = args_of(pb)
    assert shlex.split(t.ssh_conn_str)[-1] == "/keys/my worker/srv_aws.pem"
    assert "Could not get proxy info" in log.lines()


def test_disconnect_before_connect(pb, log):
    t = args_of(pb)
    t.disconnect()
    t.disconnect()
    assert t.start_disconnect is True and t.ssh_proc is None
    assert log.lines() == []


def test_connect_without_keep_alive_opens_browser_tab(pb, monkeypatch):
    import webbrowser

    opened, workers = [], []
    monkeypatch.setattr(webbrowser, "open_new_tab", lambda url: opened.append(url))
    monkeypatch.setattr(pb.TCPTunnel, "_connect_worker", lambda self: workers.append(self))
    monkeypatch.setattr(pb.TCPTunnel, "_keep_alive_async", lambda self: pytest.fail("no loop wanted"))
    t = args_of(pb, keep_alive=False, open_browser=True, local_port=9000)
    t.connect()
    assert opened == ["http://localhost:9000/"]
    from peers.worker import wait_for

    assert wait_for(lambda: workers == [t])
    assert t.keep_alive_thread_working is False


def test_ssh_output_is_decoded_with_replacement(pb, log):
    t = args_of(pb)
    t.ssh_conn_str = shlex.join([sys.executable, "-c",
                                 "import sys; sys.stdout.buffer.write(b'o\\xff'); sys.stderr.buffer.write(b'e\\xfe')"])
    t._connect_worker()
    assert (t.std_out, t.std_err) == (b"o\xff", b"e\xfe")
    assert t.ssh_proc.returncode == 0
    assert log.lines()[-1] == "Stopped TCP tunnel. std_out:o\ufffd std_err:e\ufffd"
    assert log.lines()[-2] == "Connecting to TCP tunnel"


def test_ssh_runs_without_a_shell_and_without_input(pb, tmp_path):
    t = args_of(pb)
    marker = tmp_path / "ran"
    t.ssh_conn_str = shlex.join([sys.executable, "-c",
                                 "import sys; print(repr(sys.argv[1:]), repr(sys.stdin.read()))",
                                 "$(touch %s)" % marker, ";", "|"])
    t._connect_worker()
    assert t.std_out.decode().strip() == "['$(touch %s)', ';', '|'] ''" % marker
    assert not marker.exists()


def test_loop_error_clears_the_flag_and_a_later_connect_starts_a_loop(pb, monkeypatch, CoreDef):
    from peers.worker import wait_for

    monkeypatch.setattr(CoreDef, "TEST_TUNNEL_CONNECTION_SEC", 0.05)
    monkeypatch.setattr(pb.TCPTunnel, "_connect_worker", lambda self: None)
    monkeypatch.setattr(pb.TCPTunnel, "test_tcp_connection_on_port", staticmethod(lambda port: False))
    monkeypatch.setattr(pb.TCPTunnel, "test_http_connection_on_port", staticmethod(lambda port: False))
    loops = []
    real_loop = pb.TCPTunnel._keep_alive_async

    def counted(self):
        loops.append(self)
        real_loop(self)

    monkeypatch.setattr(pb.TCPTunnel, "_keep_alive_async", counted)
    import time as time_module

    real_sleep = time_module.sleep

    def failing_sleep(seconds):
        if seconds == 3:  # the first wait of the loop
            raise RuntimeError("sleep failed")
        real_sleep(seconds)

    monkeypatch.setattr(time_module, "sleep", failing_sleep)
    unhandled = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unhandled.append(u.exc_value))
    t = args_of(pb)
    t.connect()
    assert wait_for(lambda: len(loops) == 1 and t.keep_alive_thread_working is False)
    assert wait_for(lambda: [str(e) for e in unhandled] == ["sleep failed"])
    monkeypatch.setattr(time_module, "sleep", real_sleep)
    t.connect()
    assert wait_for(lambda: len(loops) == 2 and t.is_http_connection is False)
    assert t.keep_alive_thread_working is True
    t.disconnect()
    assert wait_for(lambda: t.keep_alive_thread_working is False)


def test_dropped_tunnel_disconnects(pb, monkeypatch):
    import gc

    unhandled = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unhandled.append(u.exc_value))
    calls = []
    # Other tunnels dropped meanwhile disconnect too: each is known by its name.
    monkeypatch.setattr(pb.TCPTunnel, "disconnect", lambda self: calls.append(self.svc_name))
    t = args_of(pb, svc_name="dropped-1")
    del t
    gc.collect()
    assert calls.count("dropped-1") == 1
    monkeypatch.setattr(pb.TCPTunnel, "disconnect", lambda self: 1 / 0)
    t = args_of(pb, svc_name="dropped-2")
    del t
    gc.collect()
    assert not any(isinstance(e, ZeroDivisionError) for e in unhandled)  # the error was swallowed


def test_failed_kill_is_logged_not_raised(pb, log):
    class Stuck:
        def kill(self):
            raise PermissionError("not yours")

    t = args_of(pb)
    t.ssh_proc = Stuck()
    t.disconnect()
    (record,) = log.records
    assert record.getMessage() == "Could not disconnect tcp tunnel" and record.levelname == "DEBUG"
    assert isinstance(record.exc_info[1], PermissionError) and t.start_disconnect is True
