import datetime

import pytest

from peers.aws import seed_images

OURS, OTHER = "111122223333", "444455556666"
CPU = "QUORVANE_AI_CPU_v_1.2.0_min_app_v_23.5.0_rec_app_v_23.5.1 release"
GPU = "QUORVANE_AI_GPU_v_1.3.0_min_app_v_23.5.0_rec_app_v_23.5.1 2023-06-02_08_00_00"

# (id, name, owner, public, creation date), in the order the fake service keeps them.
IMAGES = [
    ("ami-0a000000000000001", CPU, OURS, True, "2023-05-01T10:20:30.000Z"),
    ("ami-0a000000000000002", "ubuntu-jammy-22.04", OURS, True, "2023-05-02T00:00:00.000Z"),
    ("ami-0a000000000000003", GPU, OURS, False, "2023-06-01T00:00:00.000Z"),
    ("ami-0a000000000000004", "QUORVANE_AI_custom build", OTHER, True, "2023-07-01T12:00:00.000Z"),
    ("ami-0a000000000000005", CPU, OTHER, True, "2023-08-01T00:00:00.000Z"),
]


@pytest.fixture
def seeded(tmp_path, monkeypatch):
    seed_images(monkeypatch, tmp_path, IMAGES)


@pytest.fixture
def images(seeded, aws):
    return aws


def ids(templates):
    return [t.instance_template_id for t in templates]


def test_public_images_named_as_workers(images, sent, region):
    templates, result = images.list_instance_templates()
    assert result.success and result.msg is None
    assert sent == [("DescribeImages", {"Filters": [{"Name": "name", "Values": ["QUORVANE_AI_*"]},
                                                    {"Name": "is-public", "Values": ["true"]}]})]
    # "QUORVANE_AI_custom build" passes the filter but is no worker image name; the order is EC2's.
    assert ids(templates) == ["ami-0a000000000000001", "ami-0a000000000000005"]
    first = templates[0]
    assert (first.name, first.region, first.is_gpu, first.version) == (CPU, region, False, "1.2.0")
    assert first.created_date == datetime.datetime(2023, 5, 1, 10, 20, 30)
    assert first.created_date.tzinfo is None


@pytest.mark.parametrize("is_public", [False, 0, None, ""])
def test_private_images_too(images, sent, is_public):
    templates, result = images.list_instance_templates(is_public)
    assert sent.of("DescribeImages") == [{"Filters": [{"Name": "name", "Values": ["QUORVANE_AI_*"]}]}]
    assert ids(templates) == ["ami-0a000000000000001", "ami-0a000000000000003", "ami-0a000000000000005"]
    gpu = templates[1]
    # The date in the name wins over the image's own.
    assert gpu.is_gpu and gpu.created_date == datetime.datetime(2023, 6, 2, 8, 0, 0)


@pytest.mark.parametrize("setting, owners, expected", [
    (OURS, [OURS], ["ami-0a000000000000001"]),
    (f" {OTHER} , self,", [OTHER, "self"], ["ami-0a000000000000005"]),
    ("  ", None, ["ami-0a000000000000001", "ami-0a000000000000005"]),
    (None, None, ["ami-0a000000000000001", "ami-0a000000000000005"]),
])
def test_image_owners_setting(images, sent, conf, setting, owners, expected):
    if setting is not None:
        conf.network__aws_image_owners = setting
    templates, _ = images.list_instance_templates()
    params = sent.of("DescribeImages")[0]
    assert params.get("Owners") == owners
    assert list(params) == ["Filters"] + (["Owners"] if owners else [])
    assert ids(templates) == expected


def test_shipped_owners_setting_is_empty(conf):
    assert conf.network__aws_image_owners == ""


@pytest.mark.parametrize("parsed", [{"Images": []}, {}])
def test_no_images(images, answer, parsed):
    answer("DescribeImages", parsed, status=200)
    templates, result = images.list_instance_templates()
    assert templates == [] and result.success


def test_refusal_raises(images, answer):
    import botocore.exceptions

    answer("DescribeImages", {"Error": {"Code": "UnauthorizedOperation", "Message": "not allowed"}})
    with pytest.raises(botocore.exceptions.ClientError, match="not allowed"):
        images.list_instance_templates()
