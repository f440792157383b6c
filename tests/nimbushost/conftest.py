import pytest

from peers.worker import WorkerPeer


@pytest.fixture
def nh(fresh_home):
    import quorvanecore.nimbushost as module

    return module


@pytest.fixture
def nm(nh):
    import quorvanecore.nimbusmodel as module

    return module


@pytest.fixture
def region(nm):
    return nm.CloudRegions.get_default_aws_region()


@pytest.fixture
def listed_manager(nh):
    """A concrete manager whose listing is whatever the test sets."""

    class ListedManager(nh.NodeManager):
        def __init__(self, region):
            super().__init__(region)
            self.listing = lambda: ([], None)
            self.listings = 0

        def list_instances(self):
            self.listings += 1
            return self.listing()

        def launch_node(self, instance_type_def, instance_config, auth=None, username=None, dry_run=False,
                        wait_until_cloud_provider_ready=False, additional_params=None):
            return None, None

        def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
            pass

        def stop_node(self, instance_id):
            pass

        def terminate_node(self, instance_id, stop_reason=None):
            return None

        def list_instance_templates(self, is_public=True):
            return [], None

        def list_instance_types(self):
            return [], None

    return ListedManager


@pytest.fixture
def manager(listed_manager, region):
    return listed_manager(region)


@pytest.fixture
def make_node(nm):
    """A node record of the model; `uuid` defaults to a text of its own."""

    def make(instance_id, state="STOPPED", uuid=None, ready=False, worker_ids=()):
        node = nm.LocalTestCloudNode(state=nm.NodeState[state], instance_id=instance_id)
        node.uuid = uuid or "u-" + instance_id
        node.ready = ready
        node.worker_id_list = list(worker_ids)
        return node

    return make


@pytest.fixture
def worker(nh, monkeypatch):
    """A worker process on loopback; nodes made by `on_worker` reach it by
    the local port rule (range start pointed at the peer's port)."""
    with WorkerPeer() as peer:
        monkeypatch.setattr(_sys_cmd(), "INTERNAL_PORT_RANGE_BEGIN", peer.port)
        yield peer


def _sys_cmd():
    from quorvanecore.socketframes import SysCmd

    return SysCmd


@pytest.fixture
def on_worker(make_node, worker):
    def make(instance_id, state="RUNNING", **kwargs):
        node = make_node(instance_id, state=state, **kwargs)
        node.dns_address = "127.0.0.1"
        node.port = worker.port
        return node

    return make


@pytest.fixture
def no_retry_sleep(monkeypatch):
    from peers.threads import fake_sleep

    fake_sleep(monkeypatch, lambda s: None)


# ---------------------------------------------------------------- cloud manager

from peers.aws import aws_env, ec2  # noqa: E402,F401  (moto's EC2 for the tests here)


@pytest.fixture
def aws_region(nm):
    return nm.CloudRegions.find("AWS", "us-east-1")


@pytest.fixture
def aws_auth(nm):
    return nm.AWSCloudAuth("testing", "testing")


@pytest.fixture
def cloud(nh):
    """A private cloud manager, as the key pair manager builds one."""
    return nh.CloudManager()
