import pytest

from quorvanecore.toolbelt import UnauthorizedError


def test_unauthorized_error_carries_its_message():
    with pytest.raises(UnauthorizedError) as err:
        raise UnauthorizedError("Unable to get access token")
    assert str(err.value) == "Unable to get access token"
    assert err.value.args == ("Unable to get access token",)
    assert issubclass(UnauthorizedError, Exception) and not issubclass(UnauthorizedError, RuntimeError)
    assert UnauthorizedError.__module__ == "quorvanecore.toolbelt"


def test_sso_error_carries_the_sdk_error():
    from quorvanecore.toolbelt import SSOError

    cause = ValueError("token expired")
    err = SSOError(cause)
    assert isinstance(err, Exception) and err.args == (cause,)
    assert SSOError.__module__ == "quorvanecore.toolbelt"
    with pytest.raises(TypeError):
        SSOError()
    with pytest.raises(TypeError):
        SSOError(1, 2)
