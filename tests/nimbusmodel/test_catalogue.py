import re
import threading
import uuid

import pytest

POPULAR = ["t3.micro", "m5.large", "m6i.large", "m5dn.large", "m5dn.xlarge", "m5dn.2xlarge", "m5dn.4xlarge",
           "m5dn.8xlarge", "g4dn.xlarge", "g4dn.2xlarge", "g4dn.4xlarge", "g4dn.8xlarge", "g5.xlarge", "g5.2xlarge",
           "g5.4xlarge", "g5.8xlarge", "g5.12xlarge"]
DEV = ["local.container", "t3.small", "t3.medium", "t3.large"]


def names(types):
    return [t.instance_type for t in types]


def test_families(nm):
    F = nm.CloudInstanceFamily
    assert [(m.name, m.value) for m in F] == [("POPULAR", "Popular"), ("GENERAL_PURPOSE", "General Purpose"),
                                             ("MEMORY_OPTIMIZED", "Memory Optimized"),
                                             ("ACCELERATED_COMPUTING", "Accelerated Computing")]
    assert F.to_list() == list(F) and F.to_list() is not F.to_list()
    assert F.POPULAR == "Popular" and F.POPULAR != "POPULAR" and F("Popular") is F.POPULAR
    assert f"{F.MEMORY_OPTIMIZED}" == "Memory Optimized"
    assert not hasattr(F, "from_value")


def test_catalogue_after_import(nm):
    types = nm.CloudInstances.instance_type_list
    rows = nm.CloudInstances.instance_type_def_list
    assert len(types) == 69 and len(rows) == 69 and all(len(r) == 11 for r in rows)
    assert types[0].instance_type == "t3.micro" and types[0].cloud == "AWS"
    assert types[-1].instance_type == "t3.large"
    assert len(set(names(types))) == 69
    assert [t.instance_type for t in types if t.cloud == "local"] == ["local.container"]
    assert [t.instance_type for t in types if t.development_instance] == DEV
    assert all(t.default is False for t in types)
    for t, row in zip(types, rows):
        assert type(t.power) is float and type(t.memory_gb) is float and type(t.discount) is float
        assert type(t.cpu_cores) is int and type(t.gpu_cores) is int
        assert t.instance_family_list is row[8] and t.available_regions is row[9]
        assert [t.cloud, t.instance_type, t.power, t.cpu_cores, t.memory_gb, t.gpu_cores, t.local_ssd, t.network,
                t.discount] == [row[0], row[1], float(row[2]), row[3], float(row[4]), row[5], row[6], row[7],
                                float(row[10])]
    lists = [id(r[8]) for r in rows] + [id(r[9]) for r in rows]
    assert len(set(lists)) == 138
    aws_names = {r.name for r in nm.CloudRegions.get_aws_regions()}
    assert all(set(r[9]) <= aws_names for r in rows)


def test_raw_number_types(nm):
    rows = {r[1]: r for r in nm.CloudInstances.instance_type_def_list}
    assert type(rows["m5.large"][2]) is int and rows["m5.large"][2] == 1
    assert type(rows["m5.xlarge"][10]) is int and rows["m5.xlarge"][10] == 25
    assert rows["t3.micro"][2] == 0.1 and type(rows["t3.micro"][10]) is float
    m5 = nm.CloudInstances.find("AWS", "m5.large")
    assert (m5.power, m5.memory_gb, m5.discount) == (1.0, 8.0, 0.0)


def test_type_record(nm):
    t = nm.CloudInstanceTypeDef("AWS", "x", 1, 2, 3, 0, None, "~5", [], [], 7)
    assert list(vars(t)) == ["cloud", "instance_type", "power", "cpu_cores", "memory_gb", "gpu_cores", "local_ssd",
                             "network", "instance_family_list", "available_regions", "discount",
                             "development_instance", "default"]
    assert (t.power, t.memory_gb, t.discount) == (1.0, 3.0, 7.0) and type(t.power) is float
    assert t.development_instance is False and t.default is False
    assert str(nm.CloudInstances.find("AWS", "t3.micro")) == "cloud: AWS, instance_type: t3.micro"
    assert str(nm.CloudInstanceTypeDef(None, None, 0, 0, 0, 0, None, None, [], [], 0)) == \
        "cloud: None, instance_type: None"


@pytest.mark.parametrize("kw, name", [
    ({"power": "1"}, "power"), ({"memory_gb": None}, "memory_gb"), ({"discount": [1]}, "discount"),
    ({"cloud": 1}, "cloud"), ({"instance_type": b"x"}, "instance_type"),
])
def test_type_record_checks(nm, kw, name):
    args = dict(cloud="AWS", instance_type="x", power=1, cpu_cores=2, memory_gb=3, gpu_cores=0, local_ssd=None,
                network=None, instance_family_list=[], available_regions=[], discount=0)
    args.update(kw)
    with pytest.raises(TypeError) as err:
        nm.CloudInstanceTypeDef(**args)
    assert f"Argument '{name}' has incorrect type" in str(err.value)


def test_free_tier_and_placeholder(nm):
    assert nm.CloudInstances.find("AWS", "t3.micro").is_free_tier is True
    assert nm.CloudInstanceTypeDef("aws", "t3.micro", 0, 0, 0, 0, None, None, [], [], 0).is_free_tier is False
    a, b = nm.CloudInstanceTypeDef.get_empty(), nm.CloudInstanceTypeDef.get_empty()
    assert a is not b and vars(a) == vars(b)
    assert a.is_free_tier is False and a.memory_gb == 0.0 and type(a.memory_gb) is float
    assert a.instance_family_list == [nm.CloudInstanceFamily.GENERAL_PURPOSE]
    assert a.instance_family_list is not b.instance_family_list and a.available_regions == []
    assert (a.cloud, a.instance_type, a.local_ssd, a.network) == ("AWS", "m5.large", None, None)


def test_find(nm):
    micro = nm.CloudInstances.instance_type_list[0]
    assert nm.CloudInstances.find("aws", "T3.MICRO") is micro
    with pytest.raises(SystemError) as err:
        nm.CloudInstances.find("AWS", "local.container")
    assert str(err.value) == "Cold not find AWS local.container"
    with pytest.raises(TypeError, match="Argument 'cloud' has incorrect type"):
        nm.CloudInstances.find(nm.CloudInstanceFamily.POPULAR, "t3.micro")
    with pytest.raises(AttributeError):
        nm.CloudInstances.find(None, "t3.micro")


def test_defaults(nm):
    gpu = nm.CloudInstances.get_default_instance_type_def("AWS", True)
    assert (gpu.instance_type, gpu.cpu_cores, gpu.memory_gb, gpu.gpu_cores, gpu.power) == \
        ("g4dn.xlarge", 4, 16.0, 1, 5.4)
    assert nm.CloudInstances.get_default_instance_type_def("aws", 0).instance_type == "t3.micro"
    with pytest.raises(SystemError, match="^Cold not find local t3.micro$"):
        nm.CloudInstances.get_default_instance_type_def("local", False)
    local = nm.CloudInstances.get_default_local_instance_type()
    assert (local.cloud, local.instance_type, local.power, local.cpu_cores, local.memory_gb, local.gpu_cores,
            local.network, local.development_instance, local.default) == \
        ("local", "local.container", 1.0, 4, 8.0, 0, "10", True, False)


@pytest.mark.parametrize("family, without_dev, with_dev", [
    ("POPULAR", 17, 21), ("GENERAL_PURPOSE", 38, 42), ("MEMORY_OPTIMIZED", 7, 7), ("ACCELERATED_COMPUTING", 20, 20),
])
def test_filter_counts(nm, family, without_dev, with_dev):
    member = nm.CloudInstanceFamily[family]
    assert len(nm.CloudInstances.filter(member)) == without_dev
    assert len(nm.CloudInstances.filter(member, include_development_instances=True)) == with_dev
    assert names(nm.CloudInstances.filter(member.value)) == names(nm.CloudInstances.filter(member))


def test_filter_lists(nm):
    F = nm.CloudInstanceFamily
    f = nm.CloudInstances.filter
    assert names(f(F.POPULAR)) == POPULAR
    assert names(f(F.POPULAR, None, True)) == POPULAR + DEV
    assert names(f(F.MEMORY_OPTIMIZED, "us-west-1")) == ["r6i.24xlarge", "r6i.metal", "r6i.32xlarge"]
    assert names(f(F.MEMORY_OPTIMIZED, "af-south-1")) == ["r5dn.24xlarge", "r5dn.metal"]
    assert f(F.ACCELERATED_COMPUTING, "eu-north-1") == []
    assert names(f(F.ACCELERATED_COMPUTING, "us-east-2")) == [
        "g4dn.xlarge", "g4dn.2xlarge", "g4dn.4xlarge", "g4dn.8xlarge", "g4dn.12xlarge", "g4dn.16xlarge",
        "g4dn.metal", "p3.2xlarge", "p3.8xlarge", "p3.16xlarge", "p4d.24xlarge"]
    assert "g4dn.xlarge" in names(f(F.ACCELERATED_COMPUTING, "us-east-1"))
    assert "g4dn.xlarge" not in names(f(F.ACCELERATED_COMPUTING, "af-south-1"))
    general = names(f(F.GENERAL_PURPOSE, "me-south-1"))
    assert len(general) == 19 and general[0] == "t3.micro"
    assert len(f(F.GENERAL_PURPOSE, "me-south-1", True)) == 23
    assert names(f(F.POPULAR, "ap-east-1")) == ["t3.micro", "m5.large", "m6i.large"]
    assert names(f(F.POPULAR, "US-EAST-1")) == ["t3.micro", "m5.large"]


def test_static_init_hook(nm):
    class Plain:
        pass

    assert nm.static_init(Plain) is Plain

    class Hooked:
        calls = 0

        @classmethod
        def static_init(cls):
            cls.calls += 1

    assert nm.static_init(Hooked) is Hooked and Hooked.calls == 1


def test_rebuild_gives_equal_new_list(nm):
    old = nm.CloudInstances.instance_type_list
    nm.CloudInstances.static_init()
    new = nm.CloudInstances.instance_type_list
    assert new is not old and len(new) == 69
    assert [vars(a) for a in new] == [vars(b) for b in old]
    assert all(a is not b for a, b in zip(new, old))


def test_add_dev_instances_restores_debug(nm, monkeypatch):
    seen = []
    real = nm.CloudInstances.static_init.__func__

    def spy(cls):
        seen.append(nm.CoreDef.DEBUG)
        real(cls)

    monkeypatch.setattr(nm.CloudInstances, "static_init", classmethod(spy))
    monkeypatch.setattr(nm.CoreDef, "DEBUG", False)
    nm.CloudInstances.add_dev_instances()
    assert seen == [True] and nm.CoreDef.DEBUG is False
    assert len(nm.CloudInstances.instance_type_list) == 69

    def failing(cls):
        raise RuntimeError("boom")

    monkeypatch.setattr(nm.CloudInstances, "static_init", classmethod(failing))
    with pytest.raises(RuntimeError, match="boom"):
        nm.CloudInstances.add_dev_instances()
    assert nm.CoreDef.DEBUG is False


def test_failed_rebuild_keeps_the_catalogue(nm, monkeypatch):
    old = nm.CloudInstances.instance_type_list
    rows = list(nm.CloudInstances.instance_type_def_list) + [["AWS", "bad"]]
    monkeypatch.setattr(nm.CloudInstances, "instance_type_def_list", rows)
    with pytest.raises(IndexError):
        nm.CloudInstances.static_init()
    assert nm.CloudInstances.instance_type_list is old and len(old) == 69


def test_readers_never_see_a_partial_catalogue(nm):
    stop = threading.Event()
    sizes = set()

    def read():
        while not stop.is_set():
            sizes.add(len(nm.CloudInstances.instance_type_list))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for _ in range(50):
            nm.CloudInstances.static_init()
    finally:
        stop.set()
        reader.join()
    assert sizes == {69}


def test_launch_configuration(nm):
    c = nm.CloudInstanceConfig()
    assert list(vars(c)) == ["uuid", "disk_size", "launch_instance_settings", "key_pair_name", "instance_template",
                             "name", "instance_profile_name"]
    assert all(v is None for k, v in vars(c).items() if k != "uuid")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", c.uuid)
    assert uuid.UUID(c.uuid).version == 4
    assert c.uuid != nm.CloudInstanceConfig().uuid
    assert c.get_safe_instance_profile_name() == ""
    c = nm.CloudInstanceConfig(20, {"a": 1}, "kp", None, "name", "prof")
    assert (c.disk_size, c.launch_instance_settings, c.key_pair_name, c.name) == (20, {"a": 1}, "kp", "name")
    assert c.get_safe_instance_profile_name() == "prof"
    c.instance_profile_name = 5
    with pytest.raises(TypeError):
        c.get_safe_instance_profile_name()
