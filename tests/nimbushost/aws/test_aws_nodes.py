import logging

import pytest

from patience import patient

USER_FILTER = {"Filters": [{"Name": "tag:quorvane_username", "Values": ["alice"]}]}


def run(ec2, user="alice", tags=(), **kwargs):
    tag_list = [{"Key": "quorvane_username", "Value": user}, *tags] if user else list(tags)
    tag_specs = [{"ResourceType": "instance", "Tags": tag_list}] if tag_list else []
    made = ec2.run_instances(ImageId="ami-0c000000000000001", MinCount=1, MaxCount=1,
                             InstanceType=kwargs.pop("InstanceType", "t3.micro"), TagSpecifications=tag_specs, **kwargs)
    return made["Instances"][0]["InstanceId"]


def by_id(nodes):
    return {n.instance_id: n for n in nodes}


def test_listing_from_ec2(aws, ec2, nm, sent, region):
    import boto3

    boto3.client("iam", region_name="us-east-1").create_instance_profile(InstanceProfileName="qv-worker",
                                                                          Path="/workers/")
    full = run(ec2, tags=[{"Key": "quorvane_uuid", "Value": "u-1"}, {"Key": "Name", "Value": "first"}],
               KeyName="kp-1", IamInstanceProfile={"Name": "qv-worker"})
    bare = run(ec2, InstanceType="m5.large")
    stopped = run(ec2, tags=[{"Key": "Name", "Value": "old"}, {"Key": "Name", "Value": "new"}])
    ec2.stop_instances(InstanceIds=[stopped])
    gone = run(ec2)
    ec2.terminate_instances(InstanceIds=[gone])
    run(ec2, user="bob")
    run(ec2, user=None)

    nodes, result = aws.list_instances()
    assert result.success and sent == [("DescribeInstances", USER_FILTER)]
    # Every state is listed; other users' instances and untagged ones are not.
    assert [n.instance_id for n in nodes] == [full, bare, stopped, gone]
    assert all(type(n) is nm.AWSCloudNode and n.region is region for n in nodes)
    nodes = by_id(nodes)
    first = nodes[full]
    assert (first.uuid, first.name, first.key_pair_name, first.instance_profile_name) == ("u-1", "first", "kp-1",
                                                                                         "qv-worker")
    assert first.state == nm.NodeState.RUNNING and first.instance_type_def.instance_type == "t3.micro"
    assert (first.ready, first.port, first.system_stat, first.version, first.worker_id_list) == (False, 443, None,
                                                                                               None, [])
    described = ec2.describe_instances(InstanceIds=[full])["Reservations"][0]["Instances"][0]
    assert first.dns_address == described["PublicDnsName"]
    assert (nodes[bare].uuid, nodes[bare].name, nodes[bare].key_pair_name, nodes[bare].instance_profile_name) == (
        "-", "-", None, None)
    assert nodes[bare].instance_type_def.instance_type == "m5.large"
    # The later of two "Name" tags wins.
    assert (nodes[stopped].name, nodes[stopped].state) == ("new", nm.NodeState.STOPPED)
    assert nodes[gone].state == nm.NodeState.TERMINATED


def test_no_instances(aws, ec2):
    run(ec2, user="bob")
    nodes, result = aws.list_instances()
    assert nodes == [] and result.success


def instance(i, state="running", **fields):
    return {"InstanceId": f"i-{i:017x}", "InstanceType": "t3.micro", "State": {"Code": 16, "Name": state},
            "PrivateDnsName": f"ip-10-0-0-{i}.ec2.internal", **fields}


@pytest.mark.parametrize("state, member", [
    ("pending", "PENDING"), ("running", "RUNNING"), ("stopping", "STOPPING"), ("stopped", "STOPPED"),
    ("shutting-down", "SHUTTING_DOWN"), ("terminated", "TERMINATED"),
])
def test_every_ec2_state(aws, answer, nm, state, member):
    answer("DescribeInstances", {"Reservations": [{"Instances": [instance(1, state)]}]}, status=200)
    [node], _ = aws.list_instances()
    assert node.state == nm.NodeState[member]


@pytest.mark.parametrize("public, dns", [
    ("ec2-1.compute.amazonaws.com", "ec2-1.compute.amazonaws.com"), ("abcde", "abcde"),
    ("abcd", "ip-10-0-0-1.ec2.internal"), ("", "ip-10-0-0-1.ec2.internal"), (None, "ip-10-0-0-1.ec2.internal"),
])
def test_dns_address(aws, answer, public, dns):
    fields = {} if public is None else {"PublicDnsName": public}
    answer("DescribeInstances", {"Reservations": [{"Instances": [instance(1, **fields)]}]}, status=200)
    [node], _ = aws.list_instances()
    assert node.dns_address == dns


def test_answer_read_in_order(aws, answer, nm):
    tags = [{"Key": "name", "Value": "lower-case key"}, {"Key": "quorvane_uuid", "Value": "u-a"},
            {"Key": "quorvane_uuid", "Value": "u-b"}]
    answer("DescribeInstances", {"Reservations": [
        {"Instances": [instance(1, Tags=tags), instance(2, InstanceType="z9.unknown")]},
        {"Instances": [instance(3, Tags=[], KeyName="kp")]},
    ]}, status=200)
    nodes, _ = aws.list_instances()
    assert [n.instance_id[-1] for n in nodes] == ["1", "2", "3"]
    assert (nodes[0].uuid, nodes[0].name) == ("u-b", "-")
    # A type the catalogue lacks gives the placeholder type.
    assert vars(nodes[1].instance_type_def) == vars(nm.CloudInstanceTypeDef.get_empty())
    assert (nodes[2].uuid, nodes[2].name, nodes[2].key_pair_name) == ("-", "-", "kp")


@pytest.mark.parametrize("state, error", [("Running-ish", ValueError), (16, TypeError)])
def test_unknown_state_raises(aws, answer, state, error):
    answer("DescribeInstances", {"Reservations": [{"Instances": [instance(1, state=state)]}]}, status=200)
    with pytest.raises(error):
        aws.list_instances()


def test_listing_refusal_raises(aws, answer):
    import botocore.exceptions

    answer("DescribeInstances", {"Error": {"Code": "UnauthorizedOperation", "Message": "no"}})
    with pytest.raises(botocore.exceptions.ClientError):
        aws.list_instances()


def test_stop_start_reboot_terminate(aws, ec2, sent, log):
    iid = run(ec2)
    ids = {"InstanceIds": [iid]}
    assert aws.stop_node(iid) is None
    assert aws.start_node(iid) is None
    assert aws.start_node(iid, reboot=True) is None
    result = aws.terminate_node(iid, stop_reason="idle")
    assert result.success
    assert sent == [
        ("StopInstances", {**ids, "Hibernate": False, "DryRun": False, "Force": True}),
        ("StartInstances", {**ids, "DryRun": False}),
        ("RebootInstances", {**ids, "DryRun": False}),
        ("TerminateInstances", {**ids, "DryRun": False}),
    ]
    assert ec2.describe_instances(InstanceIds=[iid])["Reservations"][0]["Instances"][0]["State"]["Name"] == "terminated"
    # Each answer is logged as it came (the dictionary itself).
    answers = [r.msg for r in log.records if isinstance(r.msg, dict)]
    assert len(answers) == 4 and "StoppingInstances" in answers[0] and "TerminatingInstances" in answers[3]
    assert "Waiting until AWS states Cloud Worker is ready" not in log.lines()


def test_start_waits_when_asked(aws, ec2, sent, log):
    iid = run(ec2)
    aws.start_node(iid, wait_until_cloud_provider_ready=True)
    assert sent.names() == ["StartInstances", "DescribeInstanceStatus"]
    assert sent.of("DescribeInstanceStatus")[0]["InstanceIds"] == [iid]
    debug = log.lines(logging.DEBUG)
    assert debug.index("Waiting until AWS states Cloud Worker is ready") < debug.index("AWS stated Cloud Worker is ready")


def test_failed_wait_is_logged_only(aws, ec2, answer, log):
    iid = run(ec2)
    answer("DescribeInstanceStatus", {"Error": {"Code": "UnauthorizedOperation", "Message": "no"}})
    assert aws.start_node(iid, True) is None
    [error] = log.errors()
    assert error.getMessage() == "AWS wait failed." and error.exc_info[0].__name__ == "WaiterError"
    assert "AWS stated Cloud Worker is ready" not in log.lines()


@pytest.mark.parametrize("operation", ["start_node", "stop_node", "terminate_node"])
def test_refusals_raise(aws, answer, operation):
    import botocore.exceptions

    for name in ("StartInstances", "StopInstances", "TerminateInstances"):
        answer(name, {"Error": {"Code": "IncorrectInstanceState", "Message": "wrong state"}})
    with pytest.raises(botocore.exceptions.ClientError, match="wrong state"):
        getattr(aws, operation)("i-0123456789abcdef0")


@pytest.mark.parametrize("operation", ["start_node", "stop_node", "terminate_node"])
def test_instance_id_must_be_text(aws, sent, operation):
    with pytest.raises(TypeError, match="instance_id"):
        getattr(aws, operation)(12)
    assert sent == []


def test_parallel_listings_on_one_manager_all_succeed(nh, aws, ec2, monkeypatch):
    import threading
    from concurrent.futures import ThreadPoolExecutor

    made = run(ec2)
    sessions = []
    # The client lock waits 3 s: on busy cores a session's first client
    # (its service model read from disk) takes longer than that, so the
    # session is made and its model read before the race.
    prepared = nh.AWSNodeManager._create_session(aws.auth)
    prepared.client("ec2", region_name=aws.region.name)
    monkeypatch.setattr(nh.AWSNodeManager, "_create_session",
                        staticmethod(lambda auth: sessions.append(auth) or prepared))
    start = threading.Barrier(40)

    def listing(_):
        start.wait(patient(30))
        return aws.list_instances()

    with ThreadPoolExecutor(40) as pool:
        results = list(pool.map(listing, range(40)))
    assert all(result.success and [n.instance_id for n in nodes] == [made] for nodes, result in results)
    assert len(sessions) == 1
