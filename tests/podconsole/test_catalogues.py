"""Worker types and worker images on the console."""
import datetime

import pytest

TYPES = "/console/api/workernode/workernodetype/"
TEMPLATES = "/console/api/workernode/workernodetemplate/"


def template(url, version):
    return {"url": url, "version": version, "min_app_version": "23.1.0", "rec_app_version": "23.5.1", "extra": 1}


def test_worker_types(pc, client, console, worker_type):
    console.worker_types = [worker_type, {"name": "big", "cpu_cores": 16, "memory_gb": 64.5}]
    types, result = client.list_instance_types()
    assert result.success
    small, big = types
    assert [(t.cloud, t.instance_type, t.cpu_cores, t.memory_gb, t.default) for t in types] == \
        [("k8s", "small", 2, 4.0, True), ("k8s", "big", 16, 64.5, False)]
    for t in types:
        assert (t.power, t.gpu_cores, t.discount, t.local_ssd, t.network) == (0.0, 0, 0, None, None)
        assert t.instance_family_list == [] and t.available_regions == [] and t.development_instance is False
        assert isinstance(t.memory_gb, float) and isinstance(t.power, float)
    assert small.instance_family_list is not big.instance_family_list
    req, = console.console_requests()
    assert (req["method"], req["path"], req["form"]) == ("GET", TYPES, [])


def test_worker_type_conversion_needs_every_key(pc):
    convert = pc.K8sResponseConverter.convert_worker_node_type_dict_to_instance_type
    with pytest.raises(KeyError, match="default"):
        convert({"name": "n", "cpu_cores": 1, "memory_gb": 1})
    with pytest.raises(TypeError, match="wn_type_dict"):
        convert([("name", "n")])
    with pytest.raises(TypeError):
        convert({"name": "n", "cpu_cores": 1, "memory_gb": "lots", "default": False})


def test_worker_templates(pc, client, console, region):
    console.templates = [template("reg/w:2.0", "2.0"), template("reg/w:2.0b", "2.0")]
    before = datetime.datetime.now()
    first, result = client.list_instance_templates()
    second, _ = client.list_instance_templates()
    assert result.success
    assert [(t.instance_template_id, t.name, t.version, t.min_app_version, t.rec_app_version, t.is_gpu)
            for t in first] == [("reg/w:2.0", "2.0", "2.0", "23.1.0", "23.5.1", False),
                                ("reg/w:2.0b", "2.0", "2.0", "23.1.0", "23.5.1", False)]
    assert all(t.region is region for t in first)
    stamp = first[0].created_date
    assert stamp.tzinfo is None and before <= stamp <= second[0].created_date
    assert second[0].created_date != stamp
    assert [(r["method"], r["path"]) for r in console.console_requests()] == [("GET", TEMPLATES)] * 2


def test_template_without_url_fails_the_listing(client, console):
    console.templates = [template("a", "1"), {"version": "2", "min_app_version": "1", "rec_app_version": "1"}]
    with pytest.raises(KeyError, match="url"):
        client.list_instance_templates()


@pytest.mark.parametrize("path, call, msg", [
    (TYPES, lambda c: c.list_instance_types(), "Could not get Cloud Worker types."),
    (TEMPLATES, lambda c: c.list_instance_templates(), "Could not get current available Cloud Worker versions. "),
])
def test_refused_listing(pc, client, console, path, call, msg):
    console.reply("GET", path, 401, {"detail": "expired"})
    items, result = call(client)
    assert items == [] and result.error_code == pc.OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert result.msg == msg.strip()
    console.reply("GET", path, 500, {"msg": "down", "details": ""})
    assert call(client)[1].msg == msg + "\ndown"
