import datetime

import pytest

NAME = "QUORVANE_AI_GPU_v_1.2.3_min_app_v_1.0_rec_app_v_1.2"
GIVEN = datetime.datetime(2020, 1, 1)


@pytest.fixture
def create(nm, aws_region):
    def make(name, date=GIVEN, image_id="ami-1"):
        return nm.InstanceTemplate.create_from(image_id, name, date, aws_region)

    return make


def facts(t):
    return (t.is_gpu, t.version, t.min_app_version, t.rec_app_version, t.created_date)


def test_constants(nm):
    T = nm.InstanceTemplate
    assert T.DATE_FORMAT == "%Y-%m-%d_%H_%M_%S"
    assert (T.NAME_GROUP_PROCESSOR_TYPE_INDEX, T.NAME_GROUP_VERSION_INDEX, T.NAME_GROUP_MIN_APP_VERSION_INDEX,
            T.NAME_GROUP_REC_APP_VERSION_INDEX) == (0, 1, 3, 5)
    assert datetime.datetime(2023, 5, 1, 13, 45).strftime(T.DATE_FORMAT) == "2023-05-01_13_45_00"


def test_record(nm, aws_region):
    t = nm.InstanceTemplate("id", "name", GIVEN, aws_region)
    assert list(vars(t)) == ["instance_template_id", "name", "created_date", "region", "is_gpu", "version",
                             "min_app_version", "rec_app_version"]
    assert facts(t) == (False, None, None, None, GIVEN)
    assert str(t) == "InstanceTemplate: id:id,  version : None ,  name: name"
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        nm.InstanceTemplate("id", 5, GIVEN, aws_region)
    with pytest.raises(TypeError, match="Argument 'instance_template_id' has incorrect type"):
        nm.InstanceTemplate(1, "n", GIVEN, aws_region)


@pytest.mark.parametrize("name, expected", [
    (NAME + " 2023-04-05_06_07_08", (True, "1.2.3", "1.0", "1.2", datetime.datetime(2023, 4, 5, 6, 7, 8))),
    (NAME.replace("GPU", "CPU") + " 2023-04-05_06_07_08",
     (False, "1.2.3", "1.0", "1.2", datetime.datetime(2023, 4, 5, 6, 7, 8))),
    (NAME + " nodate", (True, "1.2.3", "1.0", "1.2", GIVEN)),
    (NAME + " 2023-13-05_06_07_08", (True, "1.2.3", "1.0", "1.2", GIVEN)),
    (NAME + " 20230-04-05_06_07_08", (True, "1.2.3", "1.0", "1.2", GIVEN)),
    (NAME + " 2023-004-05_06_07_08", (True, "1.2.3", "1.0", "1.2", GIVEN)),
    (NAME + " 2023-4-5_6_7_8", (True, "1.2.3", "1.0", "1.2", datetime.datetime(2023, 4, 5, 6, 7, 8))),
    (NAME + " built-2023-04-05_06_07_08-x 1999-01-01_00_00_00",
     (True, "1.2.3", "1.0", "1.2", datetime.datetime(2023, 4, 5, 6, 7, 8))),
    ("pre" + NAME + "post 2023-04-05_06_07_08",
     (True, "1.2.3", "1.0", "1.2", datetime.datetime(2023, 4, 5, 6, 7, 8))),
    ("QUORVANE_AI_CPU_v_10.20.30.40_min_app_v_2.0_rec_app_v_3.1.4 x", (False, "10.20.30.40", "2.0", "3.1.4", GIVEN)),
    ("QUORVANE_AI_XPU_v_1.0_min_app_v_1.0_rec_app_v_1.0" + NAME + " x", (True, "1.2.3", "1.0", "1.2", GIVEN)),
    (NAME + "  2023-04-05_06_07_08", (True, "1.2.3", "1.0", "1.2", GIVEN)),
])
def test_create_from(create, name, expected):
    t = create(name)
    assert facts(t) == expected
    assert t.name == name and t.instance_template_id == "ami-1"


@pytest.mark.parametrize("name", [
    "QUORVANE_AI_GPU_v_1_min_app_v_1.0_rec_app_v_1.2 2023-04-05_06_07_08",
    "QUORVANE_AI_GPU_v_1.2._min_app_v_1.0_rec_app_v_1.2 x",
    "QUORVANE_AI_TPU_v_1.2.3_min_app_v_1.0_rec_app_v_1.2 x",
    "quorvane_ai_gpu_v_1.2.3_min_app_v_1.0_rec_app_v_1.2 x",
    "other-image 2023-04-05_06_07_08",
    " " + NAME,
])
def test_create_from_no_match(create, name):
    assert create(name) is None


@pytest.mark.parametrize("name", [NAME, None, ""])
def test_create_from_fallback(create, name, aws_region):
    t = create(name)
    assert facts(t) == (False, None, None, None, GIVEN)
    assert t.name == name and t.region is aws_region


def test_create_from_checks_texts(nm, aws_region):
    with pytest.raises(TypeError, match="Argument 'image_template_name' has incorrect type"):
        nm.InstanceTemplate.create_from("id", 5, GIVEN, aws_region)


def test_friendly_name(nm, create, aws_region):
    t = create(NAME + " 2023-04-05_06_07_08")
    assert t.friendly_name == "GPU_v_1.2.3 - 2023-04-05_06_07_08 - [us-east-1]"
    cpu = nm.InstanceTemplate("id", "plain", GIVEN, aws_region, version="2.0")
    assert cpu.friendly_name == "CPU_v_2.0 - 2020-01-01_00_00_00 - [us-east-1]"
    assert nm.InstanceTemplate("id", "plain", GIVEN, aws_region).friendly_name == "plain"
    assert nm.InstanceTemplate("id", "plain", None, aws_region, version="1.0").friendly_name == "plain"
    with pytest.raises(AttributeError):
        nm.InstanceTemplate("id", "plain", GIVEN, None, version="1.0").friendly_name


NAME_PATTERN = ("QUORVANE_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)"
                "_rec_app_v_([0-9]+(\\.[0-9]+)+)")
DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)"


def reference(image_name):
    """The image facts as the interpreter's own regular expressions read them."""
    import re

    words = image_name.split(" ")
    try:
        first, second = words[0], words[1]
    except IndexError:
        return (False, None, None, None, GIVEN)
    created = GIVEN
    runs = re.findall(DATE_PATTERN, second, re.ASCII)
    if runs:
        try:
            created = datetime.datetime.strptime(runs[0], "%Y-%m-%d_%H_%M_%S")
        except ValueError:
            pass
    found = re.findall(NAME_PATTERN, first)
    if not found:
        return None
    g = found[0]
    return (g[0] == "GPU", g[1], g[3], g[5], created)


def test_matcher_agrees_with_regular_expressions(create):
    import random

    rng = random.Random(17)
    pieces = ["QUORVANE_AI_", "CPU", "GPU", "_v_", "_min_app_v_", "_rec_app_v_", "1", "2.", "0", ".", "12", "_",
              "-", " ", "x", "2023-04-05_06_07_08", "1999-12-31_23_59_59", "7-7-7_7_7_7", "99"]
    for _ in range(3000):
        if rng.random() < 0.5:
            name = (f"QUORVANE_AI_{rng.choice(['CPU', 'GPU', 'XPU'])}_v_{rng.choice(['1', '1.2', '1..2', '1.2.'])}"
                    f"_min_app_v_{rng.choice(['1.0', '2', '3.4.5'])}_rec_app_v_{rng.choice(['1.2', '9', '1.2.3x'])}"
                    + "".join(rng.choice(pieces) for _ in range(rng.randint(0, 4))))
        else:
            name = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        t = create(name)
        want = reference(name)
        assert (None if t is None else facts(t)) == want, name
