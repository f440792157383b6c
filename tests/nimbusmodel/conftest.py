import pytest


@pytest.fixture
def nm():
    from quorvanecore import nimbusmodel

    return nimbusmodel


@pytest.fixture(autouse=True)
def fresh_region_registry(nm):
    """Each test starts and ends with an empty region cache."""
    nm.CloudRegions.reset_region_list()
    yield
    nm.CloudRegions.reset_region_list()


@pytest.fixture
def clusters(nm):
    """Configures Kubernetes clusters in core.conf; returns the setter."""
    from quorvanecore.basesettings import basesettings_glbl
    from quorvanecore.wirepods import K8sConfig

    before = basesettings_glbl.k8s_config_list

    def configure(*entries):
        basesettings_glbl.k8s_config_list = [K8sConfig(**e) for e in entries]
        nm.CloudRegions.reset_region_list()
        return basesettings_glbl.k8s_config_list

    yield configure
    basesettings_glbl.k8s_config_list = before


@pytest.fixture
def aws_region(nm):
    return nm.CloudRegions.find("AWS", "us-east-1")
