"""The request frame: construction, addresses, the bearer header, time-outs
and the error results of failed replies."""
import json

import numpy as np
import pytest
import requests


WORKERS = "/console/api/workernode/workernode/"


def test_construction_keeps_region_and_owns_a_token_manager(pc, client, region, console, account):
    EMAIL, PASSWORD, _ = account
    assert list(vars(client)) == ["logger", "region", "k8s_token_manager", "response_converter"]
    assert client.region is region
    tm = client.k8s_token_manager
    assert isinstance(tm, pc.K8sTokenManager) and isinstance(client.response_converter, pc.K8sResponseConverter)
    assert (tm.host_url, tm.email, tm.password, tm.refresh_token) == (console.url, EMAIL, PASSWORD, None)
    assert console.requests == []
    assert list(vars(pc.K8sResponseConverter())) == ["logger"]


def test_construction_asserts_a_kubernetes_region(pc, run_py):
    from quorvanecore.nimbusmodel import CloudRegions

    with pytest.raises(AssertionError):
        pc.K8sConsoleClient(CloudRegions.get_default_aws_region())
    # Under -O the check is gone, as an assertion is.
    run_py("""
        from quorvanecore.nimbusmodel import CloudRegions
        from quorvanecore.podconsole import K8sConsoleClient
        K8sConsoleClient(type("R", (), {"k8s_config": type("C", (), {"host_url": "h", "refresh_token": None,
            "email": None, "password_in_plain_text": None})()})())
    """, "-O")


@pytest.mark.parametrize("host_url, api, console_url, services_url", [
    ("http://c.test", "workernode/workernode/", "http://c.test/console/api/workernode/workernode/",
     "http://c.test/services/api/workernode/workernode/"),
    ("http://c.test/", "ml/gpt/", "http://c.test//console/api/ml/gpt/", "http://c.test//services/api/ml/gpt/"),
    ("http://c.test", None, "http://c.test/console/api/None", "http://c.test/services/api/None"),
])
def test_api_urls(pc, make_region, host_url, api, console_url, services_url):
    client = pc.K8sConsoleClient(make_region(host_url))
    assert client._get_console_api_url(api) == console_url
    assert client._get_services_api_url(api) == services_url


def test_api_url_reads_host_url_at_each_call(pc, client, region):
    region.k8s_config.host_url = "https://moved.test"
    assert client._get_console_api_url("x/") == "https://moved.test/console/api/x/"


def test_auth_header_carries_a_fresh_token(client, console, sent):
    header = client._get_auth_header()
    assert list(header) == ["Authorization"] and header["Authorization"].startswith("Bearer ")
    client.list_instance_types()
    assert sent()[0]["headers"]["Authorization"] == header["Authorization"]


def test_token_failure_sends_without_the_header(pc, make_region, console, sent, log):
    client = pc.K8sConsoleClient(make_region(console.url, password="wrong"))
    assert client._get_auth_header() == {}
    assert "Unauthorized error occurred" in log.lines()
    record = [r for r in log.errors() if r.getMessage() == "Unauthorized error occurred"][0]
    assert record.exc_info and record.exc_info[0].__name__ == "UnauthorizedError"
    types, result = client.list_instance_types()
    assert types == [] and result.error_code == pc.OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert "Authorization" not in sent()[-1]["headers"]


def test_other_token_errors_pass_to_the_caller(pc, client, monkeypatch):
    def broken():
        raise ValueError("broken cache")

    monkeypatch.setattr(client.k8s_token_manager, "get_access_token", broken)
    with pytest.raises(ValueError, match="broken cache"):
        client.get_nimbushosts()


# ------------------------------------------------------------------ error replies

ERROR_REPLIES = [
    # status, body, content type, message, details, error code, user error
    (500, {"msg": "boom", "details": "trace"}, None, "Could not list Cloud Workers\nboom", "trace", "UNKNOWN", False),
    (401, {"msg": "boom", "details": "trace"}, None, "Could not list Cloud Workers\nboom", "trace",
     "UNAUTHORIZED_OPERATION", False),
    (500, {"msg": "one\\ntwo", "details": " trace \n"}, None, "Could not list Cloud Workers\none\ntwo", "trace",
     "UNKNOWN", False),
    (500, {"msg": "boom"}, None, "Could not list Cloud Workers\nboom", json.dumps({"msg": "boom"}), "UNKNOWN", False),
    (502, "<html><body>Bad gateway</body></html>\n", "text/html", "Connection error 502",
     "<html><body>Bad gateway</body></html>", "UNKNOWN", False),
    (400, {"msg": "CapacityError: no node fits", "details": "d"}, None,
     "Could not list Cloud Workers\nCapacityError: no node fits", "d", "UNKNOWN", True),
    (500, {"msg": "boom", "details": ["a", "b"]}, None, "Connection error 500",
     json.dumps({"msg": "boom", "details": ["a", "b"]}), "UNKNOWN", False),
    (404, {"detail": "Not found."}, None, "Could not list Cloud Workers", json.dumps({"detail": "Not found."}),
     "UNKNOWN", False),
    (401, [1, 2], None, "Could not list Cloud Workers", "[1, 2]", "UNAUTHORIZED_OPERATION", False),
]


@pytest.mark.parametrize("status, body, content_type, msg, details, code, user_error", ERROR_REPLIES)
def test_error_replies(pc, client, console, log, status, body, content_type, msg, details, code, user_error):
    console.reply("GET", WORKERS, status, body, content_type)
    nodes, result = client.get_nimbushosts()
    assert nodes == []
    assert (result.status, result.msg, result.details) == ("error", msg, details)
    assert result.error_code == pc.OPResultErrorCode[code] and result.user_error is user_error
    assert any(line.startswith("Error response from api. msg: Could not list Cloud Workers\n details : .\n response :")
               for line in log.lines())


def test_unparsable_error_reply_keeps_what_it_had(pc, client, console, log, monkeypatch):
    converter = client.response_converter

    def broken(response, msg, details):
        raise KeyError("no parse")

    monkeypatch.setattr(converter, "get_response_err_details", broken)
    console.reply("GET", WORKERS, 401, {"msg": "boom"})
    _, result = client.get_nimbushosts()
    assert result.error and result.msg == "Could not list Cloud Workers"
    assert result.details == json.dumps({"msg": "boom"}) + "\nResponse code:401"
    assert result.error_code == pc.OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert "Could not parse API error response. Response status: 401" in log.lines()


class FakeResponse:
    def __init__(self, status_code, text, body=None):
        self.status_code = status_code
        self.text = text
        self._body = body

    def json(self):
        if self._body is None:
            raise ValueError("not JSON")
        return self._body


@pytest.mark.parametrize("response, expected", [
    (FakeResponse(500, "x", {"msg": "m", "details": "d"}), ("lead\nm", "pred")),
    (FakeResponse(500, "plain", None), ("Connection error 500", "plain")),
    (FakeResponse(503, "x", {"details": 5}), ("Connection error 503", "x")),
])
def test_response_err_details(pc, response, expected):
    assert pc.K8sResponseConverter.get_response_err_details(response, "lead", "pre") == expected


def test_response_err_details_last_resort(pc):
    class Hopeless:
        def json(self):
            raise ValueError("no")

        @property
        def status_code(self):
            raise RuntimeError("gone")

    assert pc.K8sResponseConverter.get_response_err_details(Hopeless()) == ("Unknown connection error.", "")


# ------------------------------------------------------------------ transport

OPERATIONS = [
    ("get", lambda c: c.get_nimbushosts()),
    ("get", lambda c: c.list_instance_types()),
    ("get", lambda c: c.list_instance_templates()),
    ("delete", lambda c: c.terminate_node("wk-1")),
    ("get", lambda c: c.get_connections()),
    ("get", lambda c: c.get_connection_by_uuid("u")),
    ("delete", lambda c: c.delete_connection("u")),
    ("get", lambda c: c.get_cluster_definition()),
    ("post", lambda c: c.change_password("a@b.c", "x", "y")),
    ("post", lambda c: c.reset_password("a@b.c")),
]


@pytest.mark.parametrize("method, operation", OPERATIONS)
def test_every_request_has_time_outs_and_verification(client, transport, method, operation):
    operation(client)
    (name, url, kwargs), = [c for c in transport if "/auth/" not in c[1] or "change" in c[1] or "reset" in c[1]]
    assert name == method
    assert kwargs["timeout"] == (10.0, 30.0)
    assert "verify" not in kwargs and "proxies" not in kwargs


def test_code_generation_waits_longer(client, transport):
    client.gpt_get_code("sum two columns")
    (name, url, kwargs), = transport
    assert url.endswith("/services/api/ml/gpt/") and kwargs["timeout"][0] == 10.0 and kwargs["timeout"][1] > 30.0


@pytest.fixture
def short_time_outs(transport, pc, monkeypatch):
    """The client's own time-outs, shortened so a stalled console is quick to give up on."""
    recording = pc.requests

    class Short:
        def __getattr__(self, name):
            real = getattr(recording, name)

            def call(url, **kwargs):
                kwargs["timeout"] = (kwargs["timeout"][0], 0.3)
                return real(url, **kwargs)

            return call

    monkeypatch.setattr(pc, "requests", Short())


def test_a_stalled_console_is_a_transport_error(client, console, short_time_outs, account):
    HOST_DNS = account[2]
    client._get_auth_header()  # token first; only the console endpoints stall
    console.stall_seconds = 2
    with pytest.raises(requests.exceptions.Timeout):
        client.get_nimbushosts()
    definition, result = client.get_cluster_definition()
    assert definition is None and result.msg == "Could not load Quorvane AI service information for " + HOST_DNS
    assert "Timeout" in result.details


def test_secrets_are_never_logged(pc, client, console, log, account):
    EMAIL, PASSWORD, _ = account
    token = client._get_auth_header()["Authorization"][len("Bearer "):]
    console.reply("POST", "/console/api/auth/change/", 500, {"msg": "nope"})
    client.change_password(EMAIL, PASSWORD, "n3w-secret")
    client.reset_password(EMAIL, "tmp-code-77", "n3w-secret")
    console.stop()
    client.change_password(EMAIL, PASSWORD, "n3w-secret")
    text = "\n".join(log.lines()) + "".join(str(r.exc_info) for r in log.records)
    for secret in (PASSWORD, "n3w-secret", "tmp-code-77", token):
        assert secret not in text


class Path(str):
    def __str__(self):
        return "elsewhere/"

    def __add__(self, other):
        return "elsewhere/"


@pytest.mark.parametrize("api_name", [Path("workernode/"), np.str_("workernode/")])
def test_a_text_subclass_is_the_text_it_holds(client, console, api_name):
    assert client._get_console_api_url(api_name) == console.url + "/console/api/workernode/"
    assert client._get_services_api_url(api_name) == console.url + "/services/api/workernode/"


@pytest.mark.parametrize("call, arg, expected", [
    (lambda conv, region: conv.convert_pod_dict_to_nimbushost(pod=None, port=80, region=region, passmint=None),
     "pod", "dict"),
    (lambda conv, region: conv.convert_pod_dict_to_nimbushost(pod={}, port="80", region=region, passmint=None),
     "port", "int"),
    (lambda conv, region: conv.convert_worker_node_type_dict_to_instance_type(None), "wn_type_dict", "dict"),
    (lambda conv, region: conv.convert_worker_node_template_dict_to_instance_template(None, region),
     "wn_template_dict", "dict"),
    (lambda conv, region: conv.convert_conn_dict_to_defined_connection(None, region), "conn_dict", "dict"),
])
def test_converters_refuse_records_of_other_kinds_naming_them(pc, region, call, arg, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected {expected}, got "):
        call(pc.K8sResponseConverter(), region)
