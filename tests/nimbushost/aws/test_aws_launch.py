import base64
import json
import logging

import pytest

AMI = "ami-0b000000000000001"
SETTINGS = {"token": "s3cr3t-t0ken", "name": "caf\u00e9", "workers": [1, 2]}
SETTINGS_JSON = '{"token": "s3cr3t-t0ken", "name": "caf\\u00e9", "workers": [1, 2]}'


def user_data(settings_b64, profiler=""):
    return f"#!/bin/bash\n\n{profiler}\nsh /home/ubuntu/.quorvane/prepare_nimbushost.sh {settings_b64}\n\n"


B64 = base64.b64encode(SETTINGS_JSON.encode()).decode()


@pytest.fixture
def type_def(nm):
    return next(t for t in nm.CloudInstances.instance_type_list if t.instance_type == "t3.micro")


@pytest.fixture
def make_config(nm, region):
    def make(disk_size=100, settings=SETTINGS, profile=None, name="worker-1"):
        template = nm.InstanceTemplate(instance_template_id=AMI, name="QUORVANE_AI_CPU", created_date=None,
                                       region=region)
        return nm.CloudInstanceConfig(disk_size=disk_size, launch_instance_settings=settings, key_pair_name="kp-1",
                                      instance_template=template, name=name, instance_profile_name=profile)

    return make


@pytest.fixture
def launch(aws, type_def, make_config):
    def run(config=None, **kwargs):
        kwargs.setdefault("username", "alice")
        return aws.launch_node(type_def, config or make_config(), **kwargs)

    return run


def group_id(ec2):
    groups = ec2.describe_security_groups(
        Filters=[{"Name": "group-name", "Values": ["self.quorvane_security_group_name"]}])["SecurityGroups"]
    return groups[0]["GroupId"] if groups else None


def all_instances(ec2):
    return [i for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]]


def test_launch(launch, aws, make_config, nm, region, type_def, sent, ec2, log):
    config = make_config()
    node, result = launch(config, username="alice")
    assert result.success
    # A fresh region: the group is made first, then the one instance request.
    assert sent.names() == ["DescribeVpcs", "DescribeSecurityGroups", "DescribeVpcs", "CreateSecurityGroup",
                            "DescribeSecurityGroupRules", "AuthorizeSecurityGroupIngress", "RunInstances"]
    tags = [{"Key": "quorvane_uuid", "Value": config.uuid}, {"Key": "Name", "Value": "worker-1"},
            {"Key": "quorvane_username", "Value": "alice"}]
    assert sent.of("RunInstances") == [{
        "BlockDeviceMappings": [{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 100, "VolumeType": "gp3"}}],
        "DryRun": False, "ImageId": AMI, "InstanceType": "t3.micro", "KeyName": "kp-1", "MaxCount": 1,
        "MinCount": 1, "UserData": user_data(B64), "SecurityGroupIds": [group_id(ec2)],
        "TagSpecifications": [{"ResourceType": "instance", "Tags": tags}],
    }]
    [instance] = all_instances(ec2)
    assert instance["Tags"] == tags and instance["InstanceId"] == node.instance_id
    assert [g["GroupId"] for g in instance["SecurityGroups"]] == [group_id(ec2)]
    # EC2 got the text Base64-encoded once, and hands the same text back.
    stored = ec2.describe_instance_attribute(InstanceId=node.instance_id, Attribute="userData")["UserData"]["Value"]
    assert base64.b64decode(stored).decode() == user_data(B64)
    assert json.loads(base64.b64decode(B64)) == SETTINGS

    assert type(node) is nm.AWSCloudNode
    assert (node.region, node.instance_type_def, node.uuid, node.name, node.state, node.key_pair_name) == (
        region, type_def, config.uuid, "worker-1", nm.NodeState.STARTING, "kp-1")
    assert node.dns_address == (instance["PublicDnsName"] if len(instance["PublicDnsName"]) >= 5
                                else instance["PrivateDnsName"])
    assert node.instance_profile_name is None and node.ready is False and node.port == 443
    assert aws.get_node_list() == []
    lines = log.lines()
    assert any(line.startswith("Start new Cloud Worker response:\n {") for line in lines)
    assert "Waiting until AWS states Cloud Worker is ready" not in lines
    assert "DescribeInstanceStatus" not in sent.names()


@pytest.mark.parametrize("seconds, line", [(0, ""), (-5, ""), (45, "echo '45' > /home/ubuntu/.quorvane/profile.requested")])
def test_profiler_line(launch, conf, sent, log, seconds, line):
    conf.config["development_settings"]["profiler_node_second"] = str(seconds)
    launch()
    assert sent.of("RunInstances")[0]["UserData"] == user_data(B64, line)
    warnings = log.lines(logging.WARNING)
    assert warnings == ([f"Profiler requested! Node will run profiler for {seconds} seconds and quit"] if line else [])


@pytest.mark.parametrize("settings, encoded", [({}, "e30="), ({"a": None, "b": True}, "eyJhIjogbnVsbCwgImIiOiB0cnVlfQ==")])
def test_settings_encoding(launch, make_config, sent, settings, encoded):
    launch(make_config(settings=settings))
    assert sent.of("RunInstances")[0]["UserData"].endswith(f"prepare_nimbushost.sh {encoded}\n\n")
    assert base64.b64decode(encoded).decode() == json.dumps(settings)


@pytest.fixture
def subnet_id(ec2):
    vpc = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
    return ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["Subnets"][0]["SubnetId"]


@pytest.mark.parametrize("subnet", [None, "", "subnet-12", "SUBNET"])
def test_short_or_missing_subnet_left_out(launch, conf, sent, subnet):
    # EC2 refuses an empty subnet id, so none is sent.
    if subnet is not None:
        conf.network__aws_custom_subnet = subnet
    node, result = launch()
    assert result.success
    assert "SubnetId" not in sent.of("RunInstances")[0]


def test_custom_subnet_sent(launch, conf, sent, subnet_id, ec2):
    assert len(subnet_id) >= 10
    conf.network__aws_custom_subnet = subnet_id
    node, result = launch()
    assert result.success and sent.of("RunInstances")[0]["SubnetId"] == subnet_id
    assert all_instances(ec2)[0]["SubnetId"] == subnet_id


def test_instance_profile(launch, make_config, sent, ec2):
    import boto3

    boto3.client("iam", region_name="us-east-1").create_instance_profile(InstanceProfileName="qv-worker")
    node, result = launch(make_config(profile="qv-worker"))
    assert result.success
    assert sent.of("RunInstances")[0]["IamInstanceProfile"] == {"Name": "qv-worker"}
    assert all_instances(ec2)[0]["IamInstanceProfile"]["Arn"].endswith("instance-profile/qv-worker")


@pytest.mark.parametrize("profile", [None, ""])
def test_no_instance_profile_left_out(launch, make_config, sent, profile):
    # An empty profile name is refused by EC2: the parameter is left out.
    node, result = launch(make_config(profile=profile))
    assert result.success and "IamInstanceProfile" not in sent.of("RunInstances")[0]


def test_dry_run(launch, nh, sent, ec2, log):
    node, result = launch(username="dry_run", dry_run=True)
    assert node is None and not result.success
    assert result.error_code == nh.OPResultErrorCode.DRY_RUN_OPERATION and result.msg is None
    params = sent.of("RunInstances")[0]
    assert params["DryRun"] is True
    assert params["TagSpecifications"][0]["Tags"][2] == {"Key": "quorvane_username", "Value": "dry_run"}
    assert all_instances(ec2) == []
    # The group and its rules are made even so.
    assert group_id(ec2) and "AuthorizeSecurityGroupIngress" in sent.names()
    assert log.errors() == []


def records_text(log):
    fmt = logging.Formatter("%(message)s")
    return "\n".join(fmt.format(r) for r in log.records)


def test_dry_run_without_right(launch, answer, log):
    answer("RunInstances", {"Error": {"Code": "UnauthorizedOperation", "Message": "You are not authorized"}})
    node, result = launch(dry_run=True)
    assert node is None and not result.success
    assert (result.msg, result.error_code) == ("You are not authorized", None)
    [error] = log.errors()
    assert error.getMessage() == "Exception occurred when tyring to starting Cloud Worker"
    assert error.exc_info[0].__name__ == "ClientError"


def test_refused_launch(launch, conf, sent, ec2, log):
    conf.network__aws_custom_subnet = "subnet-0123456789abcdef0"
    node, result = launch(username="alice")
    assert node is None and result.error_code is None
    assert "subnet-0123456789abcdef0" in result.msg and "RunInstances" not in result.msg
    assert all_instances(ec2) == [] and group_id(ec2)
    [error] = log.errors()
    assert error.getMessage() == "Exception occurred when tyring to starting Cloud Worker"


def test_settings_never_logged(launch, conf, log):
    launch()
    conf.network__aws_custom_subnet = "subnet-0123456789abcdef0"
    launch()
    text = records_text(log)
    assert "Start new Cloud Worker response" in text and "Traceback" in text
    for secret in (B64, SETTINGS_JSON, "s3cr3t-t0ken"):
        assert secret not in text


@pytest.mark.parametrize("parsed, msg", [
    ({}, "An error occurred (Unknown) when calling the RunInstances operation: Unknown"),
    ({"Error": {"Code": "Throttling"}}, "An error occurred (Throttling) when calling the RunInstances operation: Unknown"),
    ({"Error": {"Code": "Throttling", "Message": ""}}, ""),
])
def test_refusal_without_message(launch, answer, parsed, msg):
    answer("RunInstances", parsed)
    node, result = launch()
    assert node is None and result.msg == msg and result.error_code is None


@pytest.mark.parametrize("disk_size", [0, None])
def test_no_disk_size(launch, make_config, sent, ec2, disk_size):
    with pytest.raises(AssertionError, match="^No disk size provided$"):
        launch(make_config(disk_size=disk_size))
    assert sent == [] and group_id(ec2) is None


def test_wait_for_status(launch, sent, log):
    node, result = launch(wait_until_cloud_provider_ready=True)
    assert result.success
    assert sent.of("DescribeInstanceStatus")[0]["InstanceIds"] == [node.instance_id]
    lines = log.lines(logging.DEBUG)
    assert lines.index("Waiting until AWS states Cloud Worker is ready") < lines.index("AWS stated Cloud Worker is ready")


def test_failed_wait_raises(launch, answer, ec2):
    answer("DescribeInstanceStatus", {"Error": {"Code": "UnauthorizedOperation", "Message": "no"}})
    import botocore.exceptions

    # The waiter's failure is no client error; the instance is already running.
    with pytest.raises(botocore.exceptions.WaiterError):
        launch(wait_until_cloud_provider_ready=True)
    assert len(all_instances(ec2)) == 1


def test_existing_group_reused(launch, sent, ec2):
    launch()
    first = group_id(ec2)
    sent.clear()
    launch()
    assert sent.names() == ["DescribeVpcs", "DescribeSecurityGroups", "DescribeSecurityGroupRules", "RunInstances"]
    assert sent.of("RunInstances")[0]["SecurityGroupIds"] == [first]


def test_tag_without_user_name(launch, ec2):
    import botocore.exceptions

    # Refused by the client library before sending: no client error, so no result.
    with pytest.raises(botocore.exceptions.ParamValidationError):
        launch(username=None)
    assert all_instances(ec2) == []


def test_all_twelve_parameters(launch, make_config, conf, subnet_id, sent):
    import boto3

    boto3.client("iam", region_name="us-east-1").create_instance_profile(InstanceProfileName="qv-worker")
    conf.network__aws_custom_subnet = subnet_id
    node, result = launch(make_config(profile="qv-worker"))
    assert result.success
    assert list(sent.of("RunInstances")[0]) == [
        "BlockDeviceMappings", "DryRun", "ImageId", "InstanceType", "KeyName", "MaxCount", "MinCount", "UserData",
        "SecurityGroupIds", "IamInstanceProfile", "SubnetId", "TagSpecifications"]
