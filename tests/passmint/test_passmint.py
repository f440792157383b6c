import datetime
import decimal
import sys
import time

import jwt
import numpy
import pytest
import requests

from quorvanecore.passmint import K8sTokenManager
from quorvanecore.toolbelt import UnauthorizedError

EMAIL = "ann@example.com"
PASSWORD = "s3cret"
NO_CREDENTIALS = (
    "Could not get a new access token since user name and password is not saved or provided. \n\n"
    "Please restart the app to enter your credentials again. If you are using the SDK, please get a fresh access token."
)


@pytest.fixture
def console(console_peer_class):
    peer = console_peer_class(users={EMAIL: PASSWORD}).start()
    yield peer
    peer.stop()


AUTH_PATH = "/console/api/auth/"
REFRESH_PATH = "/console/api/auth/refresh/"


def expiry_of(token):
    exp = jwt.decode(token, options={"verify_signature": False})["exp"]
    return datetime.datetime.fromtimestamp(exp, datetime.timezone.utc)


def test_construction_stores_the_values_and_sends_nothing(console):
    m = K8sTokenManager(host_url=console.url, refresh_token="r", email=EMAIL, password=PASSWORD)
    state = vars(m)
    assert list(state) == ["logger", "host_url", "refresh_token", "email", "password",
                           "_access_token", "_access_token_valid_until"]
    assert state["logger"].logger.name == "quorvane"
    assert (m.host_url, m.refresh_token, m.email, m.password) == (console.url, "r", EMAIL, PASSWORD)
    assert m._access_token is None and m._access_token_valid_until is None
    assert (m.DEFAULT_TOKEN_VALIDITY_SEC, m.DEFAULT_MAX_TOKEN_VALIDITY_SEC) == (60, 300)
    assert console.requests == []


@pytest.mark.parametrize("bad", [b"http://x", 42])
def test_host_url_must_be_text(bad):
    with pytest.raises(TypeError):
        K8sTokenManager(bad)
    K8sTokenManager(None)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"refresh_token": ""}, {"email": EMAIL, "password": ""}, {"email": "", "password": PASSWORD}, {"email": EMAIL}],
)
def test_without_usable_credentials_nothing_is_sent(console, kwargs):
    m = K8sTokenManager(console.url, **kwargs)
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == NO_CREDENTIALS
    assert console.requests == []


def test_login_then_cache(console):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    token = m.get_access_token()
    assert console.requests[0]["path"] == AUTH_PATH
    assert console.requests[0]["form"] == [("email", EMAIL), ("password", PASSWORD)]
    assert console.requests[0]["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert jwt.decode(token, console.secret, algorithms=["HS256"])["sub"] == EMAIL
    assert m.refresh_token in console.refresh_tokens
    assert m._access_token_valid_until == expiry_of(token)
    # Fresh for the default margin: served from the cache.
    assert m.get_access_token() == token
    assert m.get_access_token(299) == token
    assert len(console.requests) == 1


def test_login_record(console):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    auth = m.login_with_credentials()
    assert type(auth).__name__ == "K8sAuthToken"
    assert auth.refresh_token in console.refresh_tokens
    assert jwt.decode(auth.access_token, console.secret, algorithms=["HS256"])["sub"] == EMAIL
    # The cache is left alone.
    assert m._access_token is None and m.refresh_token is None


def test_stale_token_is_refreshed_with_the_login_refresh_token(console):
    console.lifetime = 100
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    first = m.get_access_token()
    login_refresh = m.refresh_token
    # 100 s of life is fresh for 60 s but stale for 200 s.
    assert m.get_access_token(60) == first
    second = m.get_access_token(200)
    assert console.requests[-1]["path"] == REFRESH_PATH
    assert console.requests[-1]["form"] == [("refresh", login_refresh)]
    assert m._access_token == second
    assert m.refresh_token == login_refresh


def test_refresh_never_changes_the_refresh_token(console):
    console.scripted[REFRESH_PATH].append((200, {"access": console.issue_access(), "refresh": "other"}))
    m = K8sTokenManager(console.url, refresh_token="mine")
    m.get_access_token()
    assert m.refresh_token == "mine"
    assert [r["path"] for r in console.requests] == [REFRESH_PATH]


def test_refused_refresh_falls_back_to_login(console, log):
    m = K8sTokenManager(console.url, refresh_token="unknown", email=EMAIL, password=PASSWORD)
    token = m.get_access_token()
    assert [r["path"] for r in console.requests] == [REFRESH_PATH, AUTH_PATH]
    assert m._access_token == token and m.refresh_token != "unknown"
    errors = log.errors()
    assert [r.getMessage() for r in errors] == ["Couldn't refresh token"]
    exc = errors[0].exc_info[1]
    assert isinstance(exc, UnauthorizedError)
    assert str(exc) == ("Unable to get access token with refresh token. Details : "
                        "{'detail': 'Token is invalid or expired', 'code': 'token_not_valid'}")


def test_refused_refresh_without_credentials(console, log):
    m = K8sTokenManager(console.url, refresh_token="unknown")
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == NO_CREDENTIALS
    assert [r.getMessage() for r in log.errors()] == ["Couldn't refresh token"]


def test_null_access_in_refresh_reply_goes_to_login_silently(console, log):
    console.scripted[REFRESH_PATH].append((200, {"access": None}))
    m = K8sTokenManager(console.url, refresh_token="r", email=EMAIL, password=PASSWORD)
    assert m.get_access_token()
    assert [r["path"] for r in console.requests] == [REFRESH_PATH, AUTH_PATH]
    assert log.errors() == []


@pytest.mark.parametrize("body, shown", [(b'"bad \\ud800 token"', "bad \ud800 token"), (b"[1, null]", "[1, None]")])
def test_refusal_details_of_any_json_value(console, log, body, shown):
    console.scripted[REFRESH_PATH].append((401, body))
    console.scripted[AUTH_PATH].append((401, body))
    m = K8sTokenManager(console.url, refresh_token="r", email=EMAIL, password=PASSWORD)
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == f"Unable to get access token with email {EMAIL}. Details : {shown}"
    assert [r.getMessage() for r in log.errors()] == ["Couldn't refresh token"]
    assert str(log.errors()[0].exc_info[1]) == f"Unable to get access token with refresh token. Details : {shown}"


def test_refused_login_changes_nothing(console):
    m = K8sTokenManager(console.url, refresh_token="", email=EMAIL, password="wrong")
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == (f"Unable to get access token with email {EMAIL}. Details : "
                              "{'detail': 'No active account found with the given credentials'}")
    assert (m._access_token, m._access_token_valid_until, m.refresh_token) == (None, None, "")


@pytest.mark.parametrize(
    "path, reply, error",
    [
        (REFRESH_PATH, (500, b"<html>oops</html>"), requests.exceptions.JSONDecodeError),
        (REFRESH_PATH, (200, {"token": "x"}), KeyError),
        (AUTH_PATH, (200, {"access": "x"}), KeyError),
    ],
)
def test_other_errors_propagate_without_fallback(console, path, reply, error):
    console.scripted[path].append(reply)
    refresh = "r" if path == REFRESH_PATH else None
    m = K8sTokenManager(console.url, refresh_token=refresh, email=EMAIL, password=PASSWORD)
    with pytest.raises(error):
        m.get_access_token()
    assert len(console.requests) == 1


def test_undecodable_token_stays_stored_without_expiry(console):
    console.scripted[AUTH_PATH].append((200, {"refresh": "new", "access": "not-a-jwt"}))
    m = K8sTokenManager(console.url, refresh_token=None, email=EMAIL, password=PASSWORD)
    with pytest.raises(jwt.DecodeError):
        m.get_access_token()
    assert m._access_token == "not-a-jwt"
    assert m._access_token_valid_until is None
    assert m.refresh_token is None


def test_access_that_is_not_text_is_refused(console):
    console.scripted[REFRESH_PATH].append((200, {"access": 12345}))
    m = K8sTokenManager(console.url, refresh_token="r")
    with pytest.raises(TypeError):
        m.get_access_token()


@pytest.mark.skipif(sys.flags.optimize > 0, reason="the margin limit is an assertion")
def test_margin_limit(console):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    with pytest.raises(AssertionError, match="^token_validity_sec must be under 300$"):
        m.get_access_token(300)
    assert console.requests == []
    assert m.get_access_token(299)


def test_margin_limit_is_an_assertion(run_py):
    proc = run_py(
        """
        from quorvanecore.passmint import K8sTokenManager
        print(K8sTokenManager("http://127.0.0.1:9")._existing_access_token_is_valid(1000))
        """,
        "-O",
    )
    assert proc.stdout.strip() == "False"


@pytest.mark.parametrize(
    "margin, offset, fresh",
    [(60, 60, False), (60, 60.5, True), (0, 0, False), (0, 0.001, True), (None, 60, False), (None, 61, True)],
)
def test_freshness_is_judged_against_epoch_seconds(console, monkeypatch, margin, offset, fresh):
    exp = 2_000_000_000
    m = K8sTokenManager(console.url)
    m._set_access_token(console.issue_access(exp=exp))
    assert m._access_token_valid_until == datetime.datetime.fromtimestamp(exp, datetime.timezone.utc)
    monkeypatch.setattr(time, "time", lambda: exp - offset)
    assert m._existing_access_token_is_valid(margin) is fresh


def test_expired_token_is_stored_and_stale(console):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    expired = console.issue_access(lifetime=-10)
    m._set_access_token(expired)
    assert m._access_token == expired
    assert m._existing_access_token_is_valid(0) is False
    assert m.get_access_token() != expired


def test_requests_carry_connect_and_read_timeouts(console, monkeypatch):
    seen = []
    real_post = requests.post

    def spy(url, **kwargs):
        seen.append(kwargs.get("timeout"))
        return real_post(url, **kwargs)

    monkeypatch.setattr(requests, "post", spy)
    m = K8sTokenManager(console.url, refresh_token="unknown", email=EMAIL, password=PASSWORD)
    m.get_access_token()
    assert len(seen) == 2
    for timeout in seen:
        connect, read = timeout
        assert 0 < connect <= 60 and 0 < read <= 120


@pytest.mark.parametrize(
    "host, name, url",
    [("http://h", "auth/", "http://h/console/api/auth/"), ("http://h/", "auth/", "http://h//console/api/auth/"),
     (None, "auth/", "None/console/api/auth/"), ("http://h", None, "http://h/console/api/None")],
)
def test_api_url(host, name, url):
    assert K8sTokenManager(host)._get_api_url(name) == url


def test_jwt_is_loaded_on_first_use_only(run_py):
    proc = run_py(
        """
        import sys
        from quorvanecore.passmint import K8sTokenManager
        print('jwt' in sys.modules)
        """
    )
    assert proc.stdout.strip() == "False"


@pytest.mark.parametrize("margin", ["30", b"30", [30]])
def test_margin_is_a_number(console, margin):
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    with pytest.raises(TypeError, match=r"^Argument 'token_validity_sec' has incorrect type \(expected float, got "):
        m.get_access_token(margin)
    assert console.requests == []


@pytest.mark.parametrize("margin", [float("nan"), decimal.Decimal("NaN"), decimal.Decimal("sNaN"),
                                    numpy.float32("nan")], ids=repr)
@pytest.mark.parametrize("call", ["_existing_access_token_is_valid", "get_access_token"])
def test_nan_margin_is_refused_naming_the_argument(console, call, margin, capfd):
    # NaN is neither under nor over the limit: no "must be under 300", no
    # decimal.InvalidOperation.
    m = K8sTokenManager(console.url, email=EMAIL, password=PASSWORD)
    with pytest.raises(ValueError, match=r"^Argument 'token_validity_sec' must be a number of seconds under 300, "
                                         r"or None for 60 \(got "):
        getattr(m, call)(margin)
    assert console.requests == []
    assert capfd.readouterr() == ("", "")


def test_nan_margin_is_refused_without_assertions(run_py):
    proc = run_py(
        """
        from quorvanecore.passmint import K8sTokenManager
        try:
            K8sTokenManager("http://127.0.0.1:9")._existing_access_token_is_valid(float("nan"))
        except ValueError as e:
            print(e)
        """,
        "-O",
    )
    assert proc.stdout.strip() == "Argument 'token_validity_sec' must be a number of seconds under 300, or None for 60 (got nan)"
