"""The cluster definition record and the plain-text password of a cluster's settings."""
from quorvanecore.wirepods import K8sClusterDefinition, K8sConfig


def test_definition_starts_empty_and_takes_its_two_fields():
    definition = K8sClusterDefinition()
    assert vars(definition) == {"name": None, "region_name": None}
    definition.name, definition.region_name = "prod", "eu"
    assert (definition.name, definition.region_name) == ("prod", "eu")


def test_password_in_plain_text_follows_the_password():
    conf = K8sConfig(password="pw")
    assert conf.password_in_plain_text == "pw"
    conf.password = "new"
    assert conf.password_in_plain_text == "new"
    assert K8sConfig().password_in_plain_text is None
    assert "password_in_plain_text" not in conf.to_dict()
