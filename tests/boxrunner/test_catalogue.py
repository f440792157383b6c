import base64
import logging
import os

import pytest

from quorvanecore.basetypes import CoreDef
from quorvanecore.boxrunner import ContainerHelper

REPO = ContainerHelper.QVN_CONTAINER_IMAGE_NAME


def line(version, min_v="23.5.0", rec_v="23.5.1"):
    return f"{REPO}:{version} min_v:{min_v} rec_v:{rec_v}"


CATALOGUE = "\n".join([
    "# worker images",
    "",
    line("23.5.0"),
    "   ",
    "other.registry/else:1.0.0 min_v:1 rec_v:1",
    "  " + line("23.5.3") + "  ",
    "#" + line("99.0.0"),
    line("23.6.1"),
]) + "\n"


@pytest.fixture
def cache_file(fresh_home, conf):
    return fresh_home / CoreDef.CONFIG_DIR / "k8s-templates-list.txt"


# ---------------------------------------------------------------- one line

@pytest.mark.parametrize("text, expected", [
    (line("23.5.0"), (f"{REPO}:23.5.0", "23.5.0", "23.5.0", "23.5.1")),
    (f"{REPO}: min_v: rec_v:", (f"{REPO}:", "", "", "")),
    ("a:b:c min_v:1 rec_v:2 rec_v:3", ("a:b:c", "b:c", "1", "2 rec_v:3")),
])
def test_parse_line(text, expected):
    assert ContainerHelper._parse_k8s_template(text) == expected


@pytest.mark.parametrize("text", ["no colon", f"{REPO}:1 rec_v:2", f"{REPO}:1 min_v:2"])
def test_parse_line_missing_marker(text):
    with pytest.raises(AssertionError) as err:
        ContainerHelper._parse_k8s_template(text)
    assert str(err.value) == ""


# ---------------------------------------------------------------- catalogue and cache

def test_catalogue_tags_and_cache(helper, catalogue, cache_file):
    catalogue.text = CATALOGUE
    assert helper.get_all_images_tags() == [["23.5.0", "23.5.3", "23.6.1"]]
    assert cache_file.read_text() == CATALOGUE
    assert catalogue.requests[0]["path"] == "/k8s-templates/list.txt"
    # Written beside the target and moved over it: no partial copy is left behind.
    assert not [n for n in os.listdir(cache_file.parent) if n.endswith(".tmp")]


def test_equal_download_leaves_cache_untouched(helper, catalogue, cache_file):
    catalogue.text = CATALOGUE
    cache_file.write_text(CATALOGUE)
    os.utime(cache_file, (1000, 1000))
    helper.get_all_images_tags()
    assert cache_file.stat().st_mtime == 1000
    catalogue.text = line("24.1.0") + "\n"
    assert helper.get_all_images_tags() == [["24.1.0"]]
    assert cache_file.read_text() == catalogue.text


def test_failure_status_uses_cache(helper, catalogue, cache_file, log):
    cache_file.write_text(CATALOGUE)
    catalogue.status = 404
    assert helper.get_all_images_tags() == [["23.5.0", "23.5.3", "23.6.1"]]
    assert cache_file.read_text() == CATALOGUE
    assert log.lines(logging.ERROR) == [
        f"Could not get container tags using {catalogue.url}/k8s-templates/list.txt. Err: 404"]
    assert log.lines(logging.INFO) == ["Using previously cached container templates"]


@pytest.mark.parametrize("cached", [None, ""])
def test_failure_status_without_cache_uses_own_version(helper, catalogue, cache_file, log, cached):
    if cached is not None:
        cache_file.write_text(cached)
    catalogue.status = 500
    assert helper.get_all_images_tags() == [[CoreDef.CORE_VERSION]]
    assert log.lines(logging.ERROR)[1] == "No previous cache of container templates. Will try app version 23.5.1"
    assert helper.get_image_tags(CoreDef.CORE_VERSION) == (CoreDef.CORE_VERSION, None)


def test_empty_catalogue(helper, catalogue):
    catalogue.text = ""
    assert helper.get_all_images_tags() == [[]]
    assert helper.get_image_tags("23.5.1") == ("latest", None)


def test_bad_line_falls_back_to_registry(helper, catalogue, registry, cache_file, log):
    catalogue.text = CATALOGUE + f"{REPO}:23.7.0 min_v:1\n"
    registry.versions = [["24.1.0", "latest"], ["23.5.2"]]
    assert helper.get_all_images_tags() == [["24.1.0", "latest"], ["23.5.2"]]
    assert log.lines(logging.ERROR) == ["Could not load container image versions"]


def test_no_network_falls_back_to_registry_not_cache(helper, registry, cache_file, log):
    cache_file.write_text(CATALOGUE)  # an unreachable catalogue does not use the cache
    registry.versions = [["23.5.4"]]
    assert helper.get_all_images_tags() == [["23.5.4"]]


def test_no_source_at_all(helper, log):
    assert helper.get_all_images_tags() == []
    assert helper.get_image_tags("23.5.1") == ("latest", None)
    assert log.lines(logging.ERROR).count("Could not load container image versions") == 4


def test_catalogue_time_out_is_three_seconds(helper, catalogue, registry, monkeypatch):
    import requests
    seen = []
    real_get = requests.get
    monkeypatch.setattr(requests, "get", lambda url, **kw: seen.append(kw) or real_get(url, **kw))
    catalogue.text = CATALOGUE
    helper.get_all_images_tags()
    helper.get_all_images_tags_ghub()
    assert seen[0] == {"timeout": 3}
    assert seen[1]["timeout"] == 3 and seen[1]["proxies"] is None and seen[1]["verify"] is True


# ---------------------------------------------------------------- code host registry

def test_registry_anonymous_by_default(helper, registry):
    registry.versions = [["2.0.1", "latest"], [], ["2.0.0"]]
    assert helper.get_all_images_tags_ghub() == [["2.0.1", "latest"], ["2.0.0"]]
    (req,) = registry.requests
    assert req["path"] == "/users/quorvaneai/packages/container/quorvane/versions"
    assert req["headers"]["Accept"] == "application/vnd.github+json"
    assert "Authorization" not in req["headers"]


def test_registry_credential_setting(helper, registry, conf):
    conf._save_value("container", "registry_auth", base64.b64encode(b"Bearer ghp_reader").decode())
    helper.get_all_images_tags_ghub()
    assert registry.requests[0]["headers"]["Authorization"] == "Bearer ghp_reader"


def test_registry_failure_status(helper, registry, log):
    registry.status = 401
    assert helper.get_all_images_tags_ghub() == []
    (rec,) = log.errors()
    assert rec.getMessage() == "Could not load container image versions"
    assert rec.exc_info[0] is SystemError
    assert str(rec.exc_info[1]) == "Could not get all images tags. Error Code: 401"


def test_registry_element_without_tags_keeps_earlier_lists(helper, registry):
    registry.body = [{"metadata": {"container": {"tags": ["1.0.0"]}}}, {"metadata": {}},
                     {"metadata": {"container": {"tags": ["3.0.0"]}}}]
    assert helper.get_all_images_tags_ghub() == [["1.0.0"]]


def test_registry_through_proxy_keeps_credentials_out_of_logs(helper, registry, conf, log, monkeypatch, dead_port):
    proxy = f"http://alice:s3cret@127.0.0.1:{dead_port()}"
    monkeypatch.setattr(type(conf), "proxy_enabled", property(lambda self: True))
    monkeypatch.setattr(type(conf), "get_proxy_conf_tuple", lambda self: (proxy, proxy))
    assert helper.get_all_images_tags_ghub() == []
    import traceback
    text = "\n".join(r.getMessage() + "".join(traceback.format_exception(*r.exc_info)) for r in log.errors())
    assert "Could not load container image versions" in text and "s3cret" not in text and "alice" not in text


# ---------------------------------------------------------------- recommendation

@pytest.mark.parametrize("lists, app, expected", [
    ([["23.5.0", "23.5.3", "23.6.1"]], "23.5.1", ("23.5.3", None)),
    ([["23.5.0", "23.5.3", "23.6.1"]], "23.5.9", ("23.5.3", None)),
    ([["23.5.0", "23.5.3", "23.6.1"]], "23.4.0", ("latest", None)),
    ([["24.1.0", "latest"], ["23.5.2"]], "23.5.1", ("23.5.2", "24.1.0")),
    ([["latest", "23.5.4"]], "23.5.1", ("23.5.4", None)),
    ([["latest", "24.3.0", "25.1.0"]], "23.5.1", ("latest", "25.1.0")),
    ([["latest", "25.1.0", "24.3.0"]], "23.5.1", ("latest", "25.1.0")),
    ([["latest", "23.6.0", "23.5.7", "23.6.2", "24.0.0"]], "23.5.1", ("23.5.7", "24.0.0")),
    ([["23.5.10", "23.5.9"]], "23.5.1", ("23.5.10", None)),
    ([["0.1.5"]], "0.1.0", ("latest", None)),
    ([["release-23.5.1", "sha-1f2e", "latest", "23.5.2"]], "23.5.1", ("23.5.2", None)),
    ([["latest", "23.5.2", "24.0.0", "23.6.0"]], "23.5.1", ("23.5.2", "24.0.0")),
    ([["23.5.2", "", "23.5.3"]], "23.5.1", ("latest", None)),
    ([["23.5.2"]], "not a version", ("latest", None)),
])
def test_recommendation(helper, monkeypatch, lists, app, expected, log):
    monkeypatch.setattr(ContainerHelper, "get_all_images_tags", lambda self: lists)
    assert helper.get_image_tags(app) == expected
    assert not any(m.startswith("Could not parse") for m in log.lines(logging.ERROR))


def test_unreadable_tag_is_logged_and_skipped(helper, monkeypatch, log):
    monkeypatch.setattr(ContainerHelper, "get_all_images_tags", lambda self: [["23.x", "23.5.2"]])
    assert helper.get_image_tags("23.5.1") == ("23.5.2", None)
    assert log.lines(logging.ERROR) == ["Could not parse image version 23.x"]


def test_recommendation_from_latest_tagged_catalogue(helper, catalogue):
    catalogue.text = CATALOGUE + line("latest") + "\n" + line("24.0.1") + "\n"
    assert helper.get_image_tags("23.5.1") == ("23.5.3", "24.0.1")


@pytest.mark.parametrize("bad", [5, b"23.5.1"])
def test_text_arguments_checked(helper, bad):
    with pytest.raises(TypeError):
        helper.get_image_tags(bad)
    with pytest.raises(TypeError):
        ContainerHelper._parse_k8s_template(bad)


def test_unreadable_cache_falls_back_to_registry(helper, catalogue, registry, cache_file, log):
    cache_file.mkdir()  # a folder where the cache file belongs
    catalogue.text = CATALOGUE
    registry.versions = [["23.5.4"]]
    assert helper.get_all_images_tags() == [["23.5.4"]]
    (rec,) = log.errors()
    assert rec.getMessage() == "Could not load container image versions" and rec.exc_info[0] is IsADirectoryError
