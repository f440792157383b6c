import hashlib
import threading
import time

import pytest

from patience import patient
from quorvanecore.basesettings import basesettings_glbl

AWS_NAMES = [
    "us-east-1", "us-east-2", "us-west-1", "us-west-2", "af-south-1", "ap-east-1", "ap-south-1", "ap-northeast-3",
    "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1",
    "eu-central-2", "eu-west-1", "eu-west-2", "eu-south-1", "eu-south-2", "eu-west-3", "eu-north-1", "me-south-1",
    "me-central-1", "sa-east-1", "us-gov-east-1", "us-gov-west-1",
]
FLAGS = ["is_local", "is_local_container", "is_aws", "is_k8s"]


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def test_region_record(nm):
    r = nm.CloudRegion("AWS", "us-east-1", "long", "short")
    assert list(vars(r)) == ["cloud", "name", "long_name", "short_name"]
    assert r.to_dict() == {"cloud": "AWS", "name": "us-east-1", "long_name": "long", "short_name": "short"}
    assert list(r.to_dict()) == ["cloud", "name", "long_name", "short_name"]
    assert str(r) == "cloud: AWS, name : us-east-1"
    assert r.hash_key == md5("AWS-us-east-1")
    assert str(nm.CloudRegion(None, None, None, None)) == "cloud: None, name : None"
    assert nm.CloudRegion(None, None, None, None).hash_key == md5("None-None")
    assert [getattr(r, f) for f in FLAGS] == [False] * 4


@pytest.mark.parametrize("kind, args, cloud, name, long_name, short_name, flag", [
    ("AWSRegion", ("eu-west-3", "AWS Europe (Paris)", "AWS Paris"), "AWS", "eu-west-3", "AWS Europe (Paris)",
     "AWS Paris", "is_aws"),
    ("LocalContainerRegion", (), "local", "container", "Local Container", "Container", "is_local_container"),
    ("LocalRegion", (), "local", "local", "Local File System", "Local", "is_local"),
    ("K8sRegion", (object(),), "k8s", "k8s", "k8s", "k8s", "is_k8s"),
])
def test_region_kinds(nm, kind, args, cloud, name, long_name, short_name, flag):
    r = getattr(nm, kind)(*args)
    assert type(r).__bases__ == (nm.CloudRegion,)
    assert (r.cloud, r.name, r.long_name, r.short_name) == (cloud, name, long_name, short_name)
    assert {f: getattr(r, f) for f in FLAGS} == {f: f == flag for f in FLAGS}


@pytest.mark.parametrize("call", [
    lambda nm: nm.AWSRegion(5, "a", "b"),
    lambda nm: nm.CloudRegion("AWS", "x", "y", b"z"),
    lambda nm: nm.AWSRegion(nm.NodeState.RUNNING, "a", "b"),
    lambda nm: nm.K8sRegion(None, name=1),
    lambda nm: nm.CloudRegion.from_dict([]),
])
def test_text_and_dict_arguments_are_exact(nm, call):
    with pytest.raises(TypeError, match=r"Argument '\w+' has incorrect type \(expected (str|dict), got \w+\)"):
        call(nm)


def test_none_texts_accepted(nm):
    r = nm.AWSRegion(None, None, None)
    assert r.cloud == "AWS" and r.name is None


def test_k8s_region_key_uses_cluster(nm):
    from quorvanecore.wirepods import K8sConfig

    conf = K8sConfig(host_url="https://a.example", email="me@example.com", region_name="eu-1")
    r = nm.K8sRegion(conf, "eu-1", "prod (eu-1)", "eu-1")
    assert r.k8s_config is conf
    assert list(vars(r)) == ["cloud", "name", "long_name", "short_name", "k8s_config"]
    assert r.hash_key == md5("https://a.example-me@example.com")
    back = nm.CloudRegion.from_dict(r.to_dict())
    assert type(back) is nm.CloudRegion and back == r
    assert back.hash_key == md5("k8s-eu-1") != r.hash_key


def test_from_dict_gives_plain_region(nm):
    aws = nm.CloudRegions.get_default_aws_region()
    back = nm.CloudRegion.from_dict(dict(aws.to_dict(), extra=1))
    assert type(back) is nm.CloudRegion and back == aws and back.hash_key == aws.hash_key
    assert back.is_aws is False
    with pytest.raises(KeyError, match="long_name"):
        nm.CloudRegion.from_dict({"cloud": "AWS", "name": "x"})
    with pytest.raises(TypeError):
        nm.CloudRegion.from_dict(None)


def test_equality_without_hash(nm):
    a = nm.AWSRegion("us-east-1", "x", "y")
    b = nm.CloudRegion("AWS", "us-east-1", None, None)
    assert a == b and not (a != b)
    assert a != nm.CloudRegion("aws", "us-east-1", None, None)
    assert a != nm.AWSRegion("US-EAST-1", None, None)
    assert a != "AWS" and "AWS" != a and a != None  # noqa: E711
    for region in (a, nm.K8sRegion(None), nm.LocalRegion()):
        with pytest.raises(TypeError):
            {region}
        with pytest.raises(TypeError):
            {region: 1}


def test_aws_region_table(nm):
    regions = nm.CloudRegions.get_aws_regions()
    assert [r.name for r in regions] == AWS_NAMES
    assert all(type(r) is nm.AWSRegion and r.cloud == "AWS" and r.is_aws for r in regions)
    assert not any(r.is_local or r.is_local_container or r.is_k8s for r in regions)
    assert len({r.hash_key for r in regions}) == 26
    first = regions[0]
    assert (first.long_name, first.short_name) == ("AWS US East (N. Virginia)", "AWS N. Virginia")
    sao = regions[23]
    assert (sao.long_name, sao.short_name) == ("AWS South America (São Paulo)", "AWS São Paulo")
    assert regions[4].short_name == "AWS Africa"
    assert regions[25].short_name == "AWS US GovCloud West"
    again = nm.CloudRegions.get_aws_regions()
    assert again == regions and all(x is not y for x, y in zip(again, regions))
    regions[0].name = "changed"
    assert nm.CloudRegions.get_aws_regions()[0].name == "us-east-1"
    default = nm.CloudRegions.get_default_aws_region()
    assert default.name == "us-east-1" and default is not nm.CloudRegions.get_default_aws_region()


def test_available_list_without_clusters(nm, clusters):
    clusters()
    regions = nm.CloudRegions.get_available_regions_list()
    assert len(regions) == 27
    assert type(regions[0]) is nm.LocalContainerRegion
    assert [r.name for r in regions[1:]] == AWS_NAMES
    assert nm.CloudRegions.get_available_regions_list() is regions
    assert nm.CloudRegions._region_list is regions


def test_available_list_with_clusters(nm, clusters):
    clusters(
        {"host_url": "https://one.example", "email": "a@x", "cluster_name": "prod", "region_name": "eu-1"},
        {"host_url": "https://two.example", "email": "b@x", "cluster_name": "dev", "region_name": "eu-1"},
        {"host_url": "https://three.example", "email": "c@x", "cluster_name": "bare"},
    )
    regions = nm.CloudRegions.get_available_regions_list()
    assert len(regions) == 30
    one, two, bare = regions[1:4]
    assert all(type(r) is nm.K8sRegion for r in (one, two, bare))
    assert (one.name, one.short_name, one.long_name) == ("eu-1", "eu-1", "prod (eu-1)")
    assert (bare.name, bare.long_name) == (None, "bare")
    assert one.k8s_config.host_url == "https://one.example"
    assert one == two and one.hash_key != two.hash_key
    assert nm.CloudRegions.find("K8S", "EU-1") is one
    assert nm.CloudRegions.find_with_hash_key(two.hash_key) is two
    assert nm.CloudRegions.find_with_hash_key("0" * 32) is None


def test_cluster_without_region_name_breaks_k8s_find(nm, clusters):
    clusters({"host_url": "https://three.example", "cluster_name": "bare"})
    with pytest.raises(AttributeError):
        nm.CloudRegions.find("k8s", "eu-1")


def test_find(nm, clusters):
    clusters()
    regions = nm.CloudRegions.get_available_regions_list()
    assert nm.CloudRegions.find("aws", "US-EAST-1") is regions[1]
    assert nm.CloudRegions.find("Local", "CONTAINER") is regions[0]
    with pytest.raises(SystemError) as err:
        nm.CloudRegions.find("local", "local")
    assert str(err.value) == "Cold not find local local"
    with pytest.raises(SystemError, match="^Cold not find GCP None$"):
        nm.CloudRegions.find("GCP", None)
    with pytest.raises(AttributeError):
        nm.CloudRegions.find(None, "us-east-1")
    with pytest.raises(AttributeError):
        nm.CloudRegions.find("AWS", None)
    with pytest.raises(TypeError):
        nm.CloudRegions.find("AWS", 1)


def test_local_container_region_follows_setting(nm, clusters, monkeypatch):
    clusters()
    regions = nm.CloudRegions.get_available_regions_list()
    for enabled, expected in ((True, regions[0]), (False, None)):
        monkeypatch.setattr(type(basesettings_glbl), "cloud__local_container_enabled", property(lambda s: enabled))
        assert nm.CloudRegions.get_local_container_region() is expected
    assert type(regions[0]) is nm.LocalContainerRegion


def test_local_region(nm):
    a, b = nm.CloudRegions.get_local_region(), nm.CloudRegions.get_local_region()
    assert type(a) is nm.LocalRegion and a is not b and a == b


def test_reset_builds_anew(nm, clusters):
    clusters()
    old = nm.CloudRegions.get_available_regions_list()
    clusters({"host_url": "https://one.example", "email": "a@x", "cluster_name": "prod", "region_name": "eu-1"})
    new = nm.CloudRegions.get_available_regions_list()
    assert new is not old and len(new) == 28 and len(old) == 27


def test_region_list_comparison(nm):
    same = nm.CloudRegions.are_region_lists_same
    a = nm.CloudRegions.get_aws_regions()
    assert same(a, nm.CloudRegions.get_aws_regions()) is True
    assert same([], []) is False and same(None, a) is False
    assert same(a, list(reversed(a))) is False
    assert same(a, a[:-1]) is False


def test_lock_timeout_keeps_cache(nm, clusters):
    clusters()
    cached = nm.CloudRegions.get_available_regions_list()
    lock = nm.CloudRegions._region_list_lock
    assert not lock.locked()
    lock.acquire()
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError) as err:
            nm.CloudRegions.reset_region_list()
        assert 2.5 < time.monotonic() - started < patient(10)
        assert err.value.args == ()
        with pytest.raises(TimeoutError):
            nm.CloudRegions._set_region_list([])
    finally:
        lock.release()
    assert nm.CloudRegions.get_available_regions_list() is cached


def test_threads_share_one_registry(nm, clusters):
    clusters()
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(nm.CloudRegions.get_available_regions_list()))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 8 and all(len(s) == 27 for s in seen)
    assert nm.CloudRegions._region_list in seen
