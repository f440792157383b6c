import logging

import pytest

NAME = "self.quorvane_security_group_name"
HTTPS = {"FromPort": 443, "IpProtocol": "tcp", "ToPort": 443,
         "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "Secure Http 443"}]}
SSH = {"FromPort": 22, "IpProtocol": "tcp", "ToPort": 22, "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "SSH Access"}]}
HTTPS_FOUND = "Inbound Rule Found : SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , description: None"
SSH_MISSING = ("Inbound Rule Not Found : SecurityGroupRule : from_port : 22 , to_port: 22 , ip_protocol : tcp , "
               "description: SSH Access")


def default_vpc(ec2):
    return ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]


def groups_named(ec2, name=NAME):
    return ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": [name]}])["SecurityGroups"]


def inbound(ec2, group_id):
    rules = ec2.describe_security_group_rules(Filters=[{"Name": "group-id", "Values": [group_id]}])
    return sorted((r["FromPort"], r["ToPort"], r["IpProtocol"], r.get("CidrIpv4"), r.get("Description"))
                  for r in rules["SecurityGroupRules"] if not r["IsEgress"])


@pytest.fixture
def make_group(ec2):
    def make(*permissions, vpc=None, name=NAME):
        gid = ec2.create_security_group(GroupName=name, Description="made elsewhere",
                                        VpcId=vpc or default_vpc(ec2))["GroupId"]
        if permissions:
            ec2.authorize_security_group_ingress(GroupId=gid, IpPermissions=list(permissions))
        return gid

    return make


@pytest.fixture
def custom_network(ec2):
    vpc = ec2.create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.9.1.0/24")["Subnet"]["SubnetId"]
    return vpc, subnet


def test_fresh_region(aws, ec2, sent, log):
    gid = aws._check_and_get_security_group_id()
    vpc = default_vpc(ec2)
    [group] = groups_named(ec2)
    assert (group["GroupId"], group["VpcId"], group["Description"]) == (gid, vpc, "Quorvane AI security group")
    assert sent == [
        ("DescribeVpcs", {"Filters": [{"Name": "isDefault", "Values": ["true"]}]}),
        ("DescribeSecurityGroups", {"Filters": [{"Name": "group-name", "Values": [NAME]},
                                                {"Name": "vpc-id", "Values": [vpc]}]}),
        ("DescribeVpcs", {"Filters": [{"Name": "isDefault", "Values": ["true"]}]}),
        ("CreateSecurityGroup", {"Description": "Quorvane AI security group", "GroupName": NAME, "VpcId": vpc}),
        ("DescribeSecurityGroupRules", {"Filters": [{"Name": "group-id", "Values": [gid]}]}),
        ("AuthorizeSecurityGroupIngress", {"GroupId": gid, "IpPermissions": [HTTPS, SSH]}),
    ]
    assert inbound(ec2, gid) == [(22, 22, "tcp", "0.0.0.0/0", "SSH Access"),
                                 (443, 443, "tcp", "0.0.0.0/0", "Secure Http 443")]
    assert log.lines() == [
        f"Security Group : {NAME} Not Exists",
        f"Security Group does not exist. Creating : {NAME}",
        f"Security Group : {NAME} created",
        "Inbound Rule Not Found : SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , "
        "description: Secure Http 443",
        SSH_MISSING,
        "Added not existing rules",
    ]
    assert log.lines(logging.INFO) == [f"Security Group : {NAME} created"]


def test_complete_group(aws, make_group, sent, log):
    gid = make_group(HTTPS, SSH)
    assert aws._check_and_get_security_group_id() == gid
    assert sent.names() == ["DescribeVpcs", "DescribeSecurityGroups", "DescribeSecurityGroupRules"]
    assert log.lines()[-1] == "All rules exists. Nothing to do"


def test_partial_group(aws, ec2, make_group, sent, log):
    # An HTTPS rule for one address range counts as the required one.
    gid = make_group({"FromPort": 443, "ToPort": 443, "IpProtocol": "tcp", "IpRanges": [{"CidrIp": "192.0.2.0/24"}]})
    assert aws._check_and_get_security_group_id() == gid
    assert sent.of("AuthorizeSecurityGroupIngress") == [{"GroupId": gid, "IpPermissions": [SSH]}]
    assert log.lines()[-3:] == [HTTPS_FOUND, SSH_MISSING, "Added not existing rules"]
    assert inbound(ec2, gid) == [(22, 22, "tcp", "0.0.0.0/0", "SSH Access"), (443, 443, "tcp", "192.0.2.0/24", None)]


def test_all_protocols_rule_matches_neither(aws, make_group, sent):
    gid = make_group({"IpProtocol": "-1", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]})
    aws._check_and_get_security_group_id()
    assert sent.of("AuthorizeSecurityGroupIngress") == [{"GroupId": gid, "IpPermissions": [HTTPS, SSH]}]


def test_egress_rule_not_counted(aws, ec2, make_group, sent):
    gid = make_group(SSH)
    ec2.authorize_security_group_egress(GroupId=gid, IpPermissions=[
        {"FromPort": 443, "ToPort": 443, "IpProtocol": "tcp", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]}])
    aws._check_and_get_security_group_id()
    assert sent.of("AuthorizeSecurityGroupIngress") == [{"GroupId": gid, "IpPermissions": [HTTPS]}]


def test_custom_vpc_without_subnet(aws, ec2, conf, custom_network, sent):
    conf.network__aws_custom_vpc = custom_network[0]
    gid = aws._check_and_get_security_group_id()
    vpc = default_vpc(ec2)
    assert sent.of("DescribeSecurityGroups")[0]["Filters"][1] == {"Name": "vpc-id", "Values": [vpc]}
    assert groups_named(ec2)[0]["VpcId"] == vpc and groups_named(ec2)[0]["GroupId"] == gid


def test_custom_vpc_and_subnet(aws, ec2, conf, custom_network, sent):
    vpc, subnet = custom_network
    conf.network__aws_custom_vpc = vpc
    conf.network__aws_custom_subnet = subnet
    gid = aws._check_and_get_security_group_id()
    assert sent.of("DescribeSecurityGroups")[0]["Filters"] == [{"Name": "group-name", "Values": [NAME]},
                                                               {"Name": "vpc-id", "Values": [vpc]}]
    assert sent.of("CreateSecurityGroup")[0]["VpcId"] == vpc
    assert "DescribeVpcs" not in sent.names()
    [group] = groups_named(ec2)
    assert (group["GroupId"], group["VpcId"]) == (gid, vpc)


def test_group_of_another_vpc_not_taken(aws, ec2, make_group, custom_network, sent):
    # Left from an earlier custom VPC: a launch into the default VPC cannot use it.
    old = make_group(HTTPS, SSH, vpc=custom_network[0])
    gid = aws._check_and_get_security_group_id()
    assert gid != old
    assert {g["GroupId"]: g["VpcId"] for g in groups_named(ec2)} == {old: custom_network[0], gid: default_vpc(ec2)}


def test_launch_in_custom_network(aws, ec2, conf, custom_network, nm, region):
    vpc, subnet = custom_network
    conf.network__aws_custom_vpc = vpc
    conf.network__aws_custom_subnet = subnet
    type_def = nm.CloudInstances.instance_type_list[0]
    template = nm.InstanceTemplate(instance_template_id="ami-0d000000000000001", name="QUORVANE_AI_CPU",
                                   created_date=None, region=region)
    config = nm.CloudInstanceConfig(disk_size=50, launch_instance_settings={}, key_pair_name="kp",
                                    instance_template=template, name="w")
    node, result = aws.launch_node(type_def, config, username="alice")
    assert result.success
    described = ec2.describe_instances(InstanceIds=[node.instance_id])["Reservations"][0]["Instances"][0]
    assert (described["SubnetId"], described["VpcId"]) == (subnet, vpc)
    assert [g["GroupId"] for g in described["SecurityGroups"]] == [groups_named(ec2)[0]["GroupId"]]


def test_lookup_refused(aws, answer, ec2, log):
    answer("DescribeSecurityGroups", {"Error": {"Code": "UnauthorizedOperation", "Message": "no"}})
    gid = aws._check_and_get_security_group_id()
    assert groups_named(ec2)[0]["GroupId"] == gid
    first = log.records[0]
    assert first.getMessage() == f"Security Group : {NAME} Not Exists" and first.levelno == logging.DEBUG
    assert first.exc_info[0].__name__ == "ClientError"


def test_old_named_group_left_beside(aws, ec2, make_group):
    other = make_group(HTTPS, SSH, name="quorvane-security-group")
    gid = aws._check_and_get_security_group_id()
    assert gid != other and groups_named(ec2)[0]["GroupId"] == gid
    assert groups_named(ec2, "quorvane-security-group")[0]["GroupId"] == other


def test_no_default_vpc(aws, answer, sent):
    answer("DescribeVpcs", {"Vpcs": []}, status=200)
    with pytest.raises(IndexError):
        aws._check_and_get_security_group_id()
    assert "CreateSecurityGroup" not in sent.names()


def test_racing_creation_takes_the_other_group(aws, make_group, monkeypatch, sent):
    # The other launch creates the group between this one's lookup and creation.
    made = make_group()
    lookups = []
    original = type(aws)._get_security_group_id

    def lookup(self, name):
        lookups.append(name)
        return None if len(lookups) == 1 else original(self, name)

    monkeypatch.setattr(type(aws), "_get_security_group_id", lookup)
    assert aws._check_and_get_security_group_id() == made
    assert "CreateSecurityGroup" in sent.names() and len(lookups) == 2


def test_racing_creation_still_missing_raises(aws, make_group, monkeypatch):
    import botocore.exceptions

    make_group()
    monkeypatch.setattr(type(aws), "_get_security_group_id", lambda self, name: None)
    with pytest.raises(botocore.exceptions.ClientError, match="InvalidGroup.Duplicate"):
        aws._check_and_get_security_group_id()


def test_racing_rules(aws, ec2, make_group, monkeypatch, sent, log):
    # The other launch adds the HTTPS rule after this one read the rules.
    gid = make_group()
    original = type(aws)._list_inbound_security_group_rules
    reads = []

    def stale_then_fresh(self, group_id):
        reads.append(group_id)
        if len(reads) == 1:
            ec2.authorize_security_group_ingress(GroupId=gid, IpPermissions=[HTTPS])
            return []
        return original(self, group_id)

    monkeypatch.setattr(type(aws), "_list_inbound_security_group_rules", stale_then_fresh)
    assert aws._check_and_get_security_group_id() == gid
    assert sent.of("AuthorizeSecurityGroupIngress") == [{"GroupId": gid, "IpPermissions": [HTTPS, SSH]},
                                                        {"GroupId": gid, "IpPermissions": [SSH]}]
    assert [r[0] for r in inbound(ec2, gid)] == [22, 443]
    assert log.lines()[-1] == "Added not existing rules"


def test_other_rule_refusal_raises(aws, make_group, answer):
    import botocore.exceptions

    make_group()
    answer("AuthorizeSecurityGroupIngress", {"Error": {"Code": "RulesPerSecurityGroupLimitExceeded", "Message": "x"}})
    with pytest.raises(botocore.exceptions.ClientError):
        aws._check_and_get_security_group_id()


def test_group_refusal_is_launch_result(aws, answer, nm, region):
    answer("CreateSecurityGroup", {"Error": {"Code": "UnauthorizedOperation", "Message": "cannot create groups"}})
    template = nm.InstanceTemplate(instance_template_id="ami-0d000000000000001", name="n", created_date=None,
                                   region=region)
    config = nm.CloudInstanceConfig(disk_size=50, launch_instance_settings={}, key_pair_name="kp",
                                    instance_template=template, name="w")
    node, result = aws.launch_node(nm.CloudInstances.instance_type_list[0], config, username="alice")
    assert node is None and result.msg == "cannot create groups" and result.error_code is None


@pytest.mark.parametrize("call", [
    lambda m: m._get_security_group_id(5), lambda m: m._create_security_group(b"x"),
    lambda m: m._list_inbound_security_group_rules(1), lambda m: m._add_inbound_security_group_rules(1, []),
    lambda m: m._add_not_existing_inbound_rules(1),
])
def test_texts_checked_first(aws, sent, call):
    with pytest.raises(TypeError):
        call(aws)
    assert sent == []


def test_rules_read_back(aws, make_group, nm):
    gid = make_group({"FromPort": 8000, "ToPort": 8100, "IpProtocol": "udp", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]})
    [rule] = aws._list_inbound_security_group_rules(gid)
    assert (rule.from_port, rule.to_port, rule.ip_protocol, rule.description) == (8000, 8100, "udp", None)
    assert aws._add_inbound_security_group_rules(gid, [nm.SecurityGroupRules.inbound_list[1]]) is None
    assert len(aws._list_inbound_security_group_rules(gid)) == 2
