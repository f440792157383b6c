import pytest

from peers.aws import aws_env  # noqa: F401  (no AWS call leaves the process)
from peers.k8s_console import ConsolePeer

EMAIL = "me@quorvane.test"
PASSWORD = "s3cret-pw"


@pytest.fixture
def sb(fresh_home):
    import quorvanecore.sourcebook as module

    return module


@pytest.fixture
def nm(sb):
    import quorvanecore.nimbusmodel as module

    return module


@pytest.fixture
def settings(sb):
    """The process-wide configuration, with no saved connections, writing
    under the test's own home."""
    from quorvanecore.basesettings import basesettings_glbl

    basesettings_glbl.config.remove_section("connections")
    yield basesettings_glbl
    basesettings_glbl.config.remove_section("connections")


@pytest.fixture
def conf_path(settings):
    return settings.get_config_file_path()


@pytest.fixture
def stored(conf_path):
    """The saved records as another reader sees them in core.conf."""
    import base64
    import configparser
    import json

    def read():
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(conf_path)
        if not parser.has_option("connections", "data"):
            return None
        return json.loads(base64.b64decode(parser.get("connections", "data")))["sourcebook_conf_list"]

    return read


@pytest.fixture
def aws_region(nm):
    return nm.CloudRegions.find("AWS", "us-east-1")


@pytest.fixture
def container_region(nm):
    return nm.CloudRegions.find("local", "container")


@pytest.fixture
def s3_conf():
    from quorvanecore.wirebase import S3ConnConf

    def make(bucket="sales", secret="k"):
        return S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key=secret,
                          s3_bucket=bucket)

    return make


@pytest.fixture
def rw(sb, settings):
    return sb.DefinedConnectionLocalReaderWriter()


@pytest.fixture
def console():
    peer = ConsolePeer(users={EMAIL: PASSWORD}).start()
    yield peer
    peer.stop()


@pytest.fixture
def k8s_region(nm, console):
    from quorvanecore.wirepods import K8sConfig

    conf = K8sConfig(host_url=console.url, host_dns="cluster.quorvane.test", ssl=True, email=EMAIL, password=PASSWORD)
    return nm.K8sRegion(conf)


@pytest.fixture
def workers(nm, aws_env):
    """Fills the node list of the region's node manager in the real cloud
    manager; the previous list is put back afterwards."""
    from quorvanecore.nimbushost import cloud_manager_glbl

    restores = []

    def fill(region, nodes):
        if region.cloud == "AWS" and cloud_manager_glbl._get_cached_node_manager(region) is None:
            # Made as the launch path makes it: with an account given, not read from a cloud configuration.
            cloud_manager_glbl._get_node_manager(region, auth=nm.AWSCloudAuth("testing", "testing"), username="tester")
        manager = cloud_manager_glbl.get_node_manager(region)
        restores.append((manager, manager.get_node_list()))
        manager.set_node_list(nodes)
        return manager

    yield fill
    for manager, before in reversed(restores):
        manager.set_node_list(before)


@pytest.fixture
def make_node(nm):
    """A worker of the region's kind, in a state, ready or not."""

    def make(region, instance_id, state="RUNNING", ready=False):
        kind = nm.NodeState[state]
        if region.cloud == "AWS":
            node = nm.AWSCloudNode(region, instance_id, None, "u-" + instance_id, "n-" + instance_id,
                                   "dns-" + instance_id, state=kind)
        elif region.cloud == "k8s":
            node = nm.K8sCloudNode(region, instance_id, None, "u-" + instance_id, "n-" + instance_id,
                                   "cluster.quorvane.test", nm.K8sTokenManager("http://127.0.0.1:9"), state=kind)
        else:
            node = nm.LocalTestCloudNode(region=region, instance_id=instance_id, uuid="u-" + instance_id,
                                         name="n-" + instance_id, state=kind)
        node.ready = ready
        return node

    return make

