"""Cluster definition, passwords and code generation."""
import pytest

DEFINITION = "/console/api/central/clusterdefinition/"
CHANGE = "/console/api/auth/change/"
RESET = "/console/api/auth/reset/"
GPT = "/services/api/ml/gpt/"


@pytest.mark.parametrize("body, name, region_name", [
    ({"NAME": "prod", "REGION_NAME": "eu", "OTHER": 1}, "prod", "eu"),
    ({"NAME": "prod"}, "prod", None),
    ({}, None, None),
])
def test_cluster_definition(pc, client, console, body, name, region_name):
    console.cluster_definition = body
    definition, result = client.get_cluster_definition()
    assert result.success and isinstance(definition, pc.K8sClusterDefinition)
    assert (definition.name, definition.region_name) == (name, region_name)
    req, = console.console_requests()
    assert (req["method"], req["path"]) == ("GET", DEFINITION)


def test_cluster_definition_refused(pc, client, console):
    console.reply("GET", DEFINITION, 401, {"detail": "expired"})
    definition, result = client.get_cluster_definition()
    assert definition is None and result.error_code == pc.OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert result.msg == "Could not get kubernetes cluster metadata."


@pytest.mark.parametrize("body", [b"not json", b"5"])
def test_cluster_definition_guard(client, console, log, account, body):
    console.reply("GET", DEFINITION, 200, body)
    definition, result = client.get_cluster_definition()
    assert definition is None and result.error
    assert result.msg == "Could not load Quorvane AI service information for " + account[2]
    assert " occurred: " in result.details
    assert "Could not load k8s details for " + account[2] in log.lines()


def test_unreachable_console_is_guarded(pc, client, console, log, account):
    client._get_auth_header()
    console.stop()
    definition, result = client.get_cluster_definition()
    assert definition is None and result.msg == "Could not load Quorvane AI service information for " + account[2]
    assert "ConnectionError occurred" in result.details
    for call, msg in ((lambda: client.change_password("a", "b", "c"), "Could not change password"),
                      (lambda: client.reset_password("a"), "Could not reset password")):
        result = call()
        assert result.error and result.msg == msg and "ConnectionError" in result.details
        assert msg in log.lines()


def test_change_password(client, console):
    result = client.change_password("me@quorvane.test", "old", "new")
    assert result.success and result.msg == "Password updated"
    req, = console.console_requests()
    assert (req["method"], req["path"], req["form"]) == \
        ("POST", CHANGE, [("email", "me@quorvane.test"), ("old_password", "old"), ("new_password", "new")])


def test_change_password_refused(pc, client, console):
    console.reply("POST", CHANGE, 400, {"msg": "Old password is wrong", "details": ""})
    result = client.change_password("me@quorvane.test", "old", "new")
    assert result.error and result.msg == "Could not change password\nOld password is wrong"


def test_success_with_an_empty_reply(client, console):
    console.reply("POST", RESET, 200, "")
    result = client.reset_password("me@quorvane.test")
    assert result.success and result.msg == ""


@pytest.mark.parametrize("temp_code, new_password, form", [
    ("", None, [("email", "e")]),
    ("123", None, [("email", "e")]),
    ("", "pw", [("email", "e")]),
    ("123", "pw", [("email", "e"), ("temp_code", "123"), ("new_password", "pw")]),
])
def test_reset_password_form(client, console, temp_code, new_password, form):
    assert client.reset_password("e", temp_code, new_password).success
    req, = console.console_requests()
    assert (req["path"], req["form"]) == (RESET, form)
    assert req["headers"]["Authorization"].startswith("Bearer ")


def test_reset_without_a_token_goes_out_without_the_header(pc, make_region, console, account):
    client = pc.K8sConsoleClient(make_region(console.url, password="forgotten"))
    result = client.reset_password(account[0])
    req, = console.console_requests()
    assert "Authorization" not in req["headers"]
    assert result.error_code == pc.OPResultErrorCode.UNAUTHORIZED_OPERATION


@pytest.mark.parametrize("call", [
    lambda c: c.change_password(1, "a", "b"), lambda c: c.change_password("a", 1, "b"),
    lambda c: c.change_password("a", "b", 1), lambda c: c.reset_password(b"e"),
    lambda c: c.gpt_get_code(1), lambda c: c.gpt_get_code("q", code_language=3),
])
def test_text_arguments_are_checked(client, console, call):
    with pytest.raises(TypeError, match="incorrect type"):
        call(client)
    assert console.console_requests() == []


@pytest.mark.parametrize("kwargs, form", [
    ({}, [("user_query", "sum a and b"), ("code_language", "python")]),
    ({"sample_data": ""}, [("user_query", "sum a and b"), ("code_language", "python"), ("sample_data", "")]),
    ({"code_language": "sql", "sample_data": "a,b"},
     [("user_query", "sum a and b"), ("code_language", "sql"), ("sample_data", "a,b")]),
])
def test_code_generation(client, console, kwargs, form):
    console.generated_code = '{"not": "parsed"}'
    code, result = client.gpt_get_code("sum a and b", **kwargs)
    assert result.success and code == '{"not": "parsed"}'
    req, = console.console_requests()
    assert (req["method"], req["path"], req["form"]) == ("POST", GPT, form)


def test_code_generation_refused_and_unreachable(client, console):
    import requests

    console.reply("POST", GPT, 503, {"msg": "busy", "details": "queue"})
    code, result = client.gpt_get_code("q")
    assert code is None and result.error and result.msg.endswith("\nbusy") and result.details == "queue"
    client._get_auth_header()
    console.stop()
    with pytest.raises(requests.exceptions.ConnectionError):
        client.gpt_get_code("q")
