import sys

import pytest
from packaging.version import Version

from quorvanecore.toolbelt import OSHelper, VersionUtil


@pytest.mark.parametrize("text", ["23.5.1", "0.0.0", "2.0.10", " 24.3.0 ", "23.5", "1.2.3-rc1", "1.2.3+build.7",
                                  "123456789012345678901.1.1"])
def test_parse_version_matches_packaging_release(text):
    release = Version(text.strip().replace("-", "+", 1)).release
    assert VersionUtil.parse_version(text) == tuple((release + (0, 0))[:3])
    assert all(type(n) is int for n in VersionUtil.parse_version(text))


@pytest.mark.parametrize("text", ["23.x", "latest", "", "23", "1.2.3.4", "v1.2.3", "1..2", "1.2.3-", "1.2.3 4",
                                  "\u0661.2.3", None])
def test_parse_version_refuses(text):
    with pytest.raises(ValueError):
        VersionUtil.parse_version(text)


def test_parse_version_type():
    with pytest.raises(TypeError):
        VersionUtil.parse_version(23.5)


@pytest.mark.parametrize("platform, mac, linux", [
    ("darwin", True, False), ("linux", False, True), ("linux2", False, True), ("win32", False, False),
    (None, False, False), (b"linux", False, False),
])
def test_mac_and_linux_follow_platform(monkeypatch, platform, mac, linux):
    monkeypatch.setattr(sys, "platform", platform)
    assert OSHelper.is_mac() is mac and OSHelper.is_linux() is linux
