import os

import boto3
import pytest

from quorvanecore.modelspec import ModelConfParser


@pytest.fixture
def parser(model_dir):
    def make(**keys):
        lines = ["[model]"] + [f"{k} = {v}" for k, v in keys.items()]
        conf = model_dir / "model.conf"
        conf.write_text("\n".join(lines) + "\n")
        return ModelConfParser(str(conf))

    return make


@pytest.fixture
def aws_credentials(fresh_home):
    """A credentials file where the AWS tools look for it, readable by boto3."""
    folder = fresh_home / ".aws"
    folder.mkdir()
    path = folder / "credentials"
    path.write_text("[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = s3cr3t\n")
    assert boto3.session.Session(profile_name="default").get_credentials().secret_key == "s3cr3t"
    return path


def j(root, *parts):
    return os.path.join(str(root), *parts)


@pytest.mark.parametrize("keys,expected", [
    ({"model_artifacts": "*", "model_file": "model.pkl", "conda_requirements": "requirements.txt"},
     ["{root}", "{conf}", "{root}/model.pkl", "{root}/requirements.txt"]),
    ({"model_artifacts": "data/*", "model_file": "model.pkl"},
     ["{root}/data/", "{conf}", "{root}/model.pkl"]),
    ({"model_artifacts": "data/part.csv,", "model_file": "model.pkl"},
     ["{root}/data/part.csv", "{root}/", "{conf}", "{root}/model.pkl"]),
    ({"model_artifacts": " model.pkl , model.pkl", "model_file": "model.pkl"},
     ["{root}/model.pkl", "{root}/model.pkl", "{conf}"]),
    ({"model_artifacts": "model.conf", "model_file": "model.pkl"},
     ["{conf}", "{root}/model.pkl"]),
    ({"model_file": "{root}/model.pkl"}, ["{conf}", "{root}/model.pkl"]),
])
def test_artifact_list(parser, model_dir, keys, expected):
    conf = j(model_dir, "model.conf")
    p = parser(**{k: v.format(root=model_dir) for k, v in keys.items()})
    assert p.get_model_artifact_list() == [e.format(root=model_dir, conf=conf) for e in expected]


def test_attributes_are_read_when_listing(parser, model_dir):
    p = parser(model_file="model.pkl")
    p.model_artifacts = "*"
    assert p.get_model_artifact_list()[0] == str(model_dir)


@pytest.mark.parametrize("key", ["model_artifacts", "model_file", "conda_requirements"])
def test_missing_files_are_not_found(parser, model_dir, key):
    keys = {"model_file": "model.pkl", key: "absent.bin"}
    with pytest.raises(FileNotFoundError, match=f"^File absent.bin not found in dir {model_dir}$"):
        parser(**keys).get_model_artifact_list()


def test_no_fallback_to_the_current_folder(parser, tmp_path, monkeypatch):
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    (elsewhere / "weights.bin").write_bytes(b"1")
    monkeypatch.chdir(elsewhere)
    assert os.path.exists("weights.bin")
    with pytest.raises(FileNotFoundError):
        parser(model_file="weights.bin").get_model_artifact_list()


@pytest.mark.parametrize("key", ["model_artifacts", "model_file", "conda_requirements"])
@pytest.mark.parametrize("how", ["absolute", "dotdot", "link", "linked_folder"])
def test_paths_leaving_the_model_folder_are_refused(parser, model_dir, aws_credentials, key, how):
    if how == "absolute":
        entry = str(aws_credentials)
    elif how == "dotdot":
        entry = os.path.relpath(aws_credentials, model_dir)
        assert os.path.exists(os.path.join(model_dir, entry))
    elif how == "link":
        os.symlink(aws_credentials, model_dir / "innocent.txt")
        entry = "innocent.txt"
    else:
        os.symlink(aws_credentials.parent, model_dir / "cfg")
        entry = "cfg/credentials"
    keys = {"model_file": "model.pkl", key: entry}
    with pytest.raises(ValueError, match="leads outside the model folder"):
        parser(**keys).get_model_artifact_list()


def test_links_inside_the_model_folder_are_fine(parser, model_dir):
    os.symlink(model_dir / "model.pkl", model_dir / "current.pkl")
    assert parser(model_file="current.pkl").get_model_artifact_list()[-1] == j(model_dir, "current.pkl")


def test_listing_checks_are_assertions(parser):
    p = parser(model_file="model.pkl")
    p.model_root_dir = ""
    with pytest.raises(AssertionError):
        p.get_model_artifact_list()
    p = parser(model_file="model.pkl")
    p.model_conf_path = ""
    with pytest.raises(AssertionError):
        p.get_model_artifact_list()
