import logging

import pytest
import json

NAME_TAG = {"Key": "Name", "Value": "quorvane"}


def policy_doc(resource):
    return json.dumps({"Version": "2012-10-17",
                       "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": resource}]})


def test_groups(manager, iam, records):
    assert manager.has_group("team") is False
    assert manager.create_group("team") is None
    assert manager.has_group("team") is True
    assert manager.has_group("TEAM") is False
    assert [g["GroupName"] for g in iam.list_groups()["Groups"]] == ["team"]
    assert records.lines("DEBUG") == ["AWS Group team not exists", "AWS Group Created team", "AWS Group team exists",
                                      "AWS Group TEAM not exists"]


def test_create_group_errors_reach_caller(manager, iam, records):
    iam.create_group(GroupName="team")
    with pytest.raises(manager.iam_client.exceptions.EntityAlreadyExistsException):
        manager.create_group("team")
    assert records.records == []


def test_group_on_a_later_page_is_found(small_pages, calls, manager, iam):
    for name in ["a", "b", "c", "d", "team"]:
        iam.create_group(GroupName=name)
    assert manager.has_group("team") is True
    assert [p.get("Marker") for _, p in calls] == [None, "2", "4"]
    assert manager.has_group("zz") is False


def test_every_page_read_for_groups_of_user(ad, region, keys, iam, small_pages):
    manager = ad.AWSIAMManager(region, keys)
    iam.create_user(UserName="ana")
    groups = [f"g{i}" for i in range(5)]
    for g in groups:
        iam.create_group(GroupName=g)
        iam.add_user_to_group(UserName="ana", GroupName=g)
    assert manager.get_groups_for_user("ana") == groups


def test_groups_of_missing_user(manager, records):
    assert manager.get_groups_for_user("nobody") == []
    [record] = records.records
    assert (record.levelname, record.getMessage()) == ("WARNING", "Exception occurred while getting groups of user : nobody")
    assert record.exc_info[0].__name__ == "NoSuchEntityException"


def test_group_listing_keeps_names_gathered_before_a_failure(small_pages, manager, iam):
    iam.create_user(UserName="ana")
    for g in ["g0", "g1", "g2"]:
        iam.create_group(GroupName=g)
        iam.add_user_to_group(UserName="ana", GroupName=g)
    pages = []

    def second_page_fails(params, **_):
        pages.append(params.get("Marker"))
        if len(pages) == 2:
            raise RuntimeError("lost")

    manager.iam_client.meta.events.register("before-parameter-build.iam.ListGroupsForUser", second_page_fails)
    assert manager.get_groups_for_user("ana") == ["g0", "g1"]


def test_inline_group_policy_resource(manager, iam, records):
    iam.create_group(GroupName="team")
    single = '{"Version": "2012-10-17", "Statement": {"Effect": "Allow", "Action": "s3:*", "Resource": ["arn:aws:s3:::a", "arn:aws:s3:::b"]}}'
    iam.put_group_policy(GroupName="team", PolicyName="one", PolicyDocument=single)
    iam.put_group_policy(GroupName="team", PolicyName="many", PolicyDocument=policy_doc("arn:aws:s3:::a"))
    assert manager.get_group_policy_resource_arn("team", "one") == ["arn:aws:s3:::a", "arn:aws:s3:::b"]
    assert records.records == []
    assert manager.get_group_policy_resource_arn("team", "many") is None
    assert manager.get_group_policy_resource_arn("team", "none") is None
    assert records.lines("WARNING") == [
        "Exception while getting group policy. group_name: team , policy_name : many",
        "Exception while getting group policy. group_name: team , policy_name : none"]
    assert all(r.exc_info for r in records.records)


@pytest.fixture
def org_policy(iam):
    iam.create_group(GroupName="team")
    arn = iam.create_policy(PolicyName="org", PolicyDocument=policy_doc("arn:aws:s3:::bkt/cfg/org.json"))["Policy"]["Arn"]
    iam.attach_group_policy(GroupName="team", PolicyArn=arn)
    return arn


@pytest.mark.parametrize("by_arn", [True, False])
def test_managed_policy_resource_uri(manager, org_policy, records, by_arn):
    wanted = org_policy if by_arn else "org"
    assert manager.get_group_policy_resource_uri("team", wanted) == "s3://bkt/cfg/org.json"
    assert records.lines() == [f"AWS Group : team  Policy: {wanted} exists"]


def test_default_version_is_read(manager, iam, org_policy):
    iam.create_policy_version(PolicyArn=org_policy, PolicyDocument=policy_doc("arn:aws:s3:::bkt/v2.json"),
                              SetAsDefault=True)
    assert manager.get_group_policy_resource_uri("team", "org") == "s3://bkt/v2.json"


def test_policy_not_attached(calls, manager, org_policy, records):
    assert manager.get_group_policy_resource_uri("team", "other") is None
    assert records.lines() == ["AWS Group : team  Policy: other NOT exists"]
    assert calls.names() == ["ListAttachedGroupPolicies"]


def test_policy_on_a_later_page(small_pages, manager, iam):
    iam.create_group(GroupName="team")
    for i, resource in enumerate(["arn:aws:s3:::x"] * 4 + ["arn:aws:s3:::bkt/cfg/org.json"]):
        name = "org" if i == 4 else f"a{i}"
        arn = iam.create_policy(PolicyName=name, PolicyDocument=policy_doc(resource))["Policy"]["Arn"]
        iam.attach_group_policy(GroupName="team", PolicyArn=arn)
    listed = iam.list_attached_group_policies(GroupName="team", MaxItems=2)["AttachedPolicies"]
    assert "org" not in [p["PolicyName"] for p in listed]
    assert manager.get_group_policy_resource_uri("team", "org") == "s3://bkt/cfg/org.json"


@pytest.mark.parametrize("document", [
    policy_doc(["arn:aws:s3:::a/x", "arn:aws:s3:::b/y"]),
    '{"Version": "2012-10-17", "Statement": {"Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::a/x"}}',
])
def test_policy_resource_of_wrong_form(manager, iam, records, document):
    iam.create_group(GroupName="team")
    arn = iam.create_policy(PolicyName="org", PolicyDocument=document)["Policy"]["Arn"]
    iam.attach_group_policy(GroupName="team", PolicyArn=arn)
    assert manager.get_group_policy_resource_uri("team", "org") is None
    assert records.lines("WARNING") == ["Exception while getting group policy. group_name: team , policy_name : org"]


def test_policy_listing_of_missing_group(manager, records):
    assert manager.get_group_policy_resource_uri("nogroup", "org") is None
    assert records.lines("WARNING") == ["Exception while getting group policy. group_name: nogroup , policy_name : org"]


def test_attach_group_policy(managed_policies, manager, iam, records):
    iam.create_group(GroupName="team")
    manager.attach_group_policy("team", manager.S3_FULL_ACCESS_POLICY_ARN)
    assert [p["PolicyArn"] for p in iam.list_attached_group_policies(GroupName="team")["AttachedPolicies"]] == [
        manager.S3_FULL_ACCESS_POLICY_ARN]
    assert records.lines() == [
        "AWS Group policy attached. Group: team - Policy : arn:aws:iam::aws:policy/AmazonS3FullAccess"]


def test_users(calls, manager, iam, records):
    user = manager.create_user("ana", "ana@example.com")
    assert (user.username, user.account_id) == ("ana", "123456789012")
    assert calls[-1] == ("CreateUser", {"UserName": "ana", "Tags": [NAME_TAG, {"Key": "Email", "Value": "ana@example.com"}]})
    assert iam.list_user_tags(UserName="ana")["Tags"] == [NAME_TAG, {"Key": "Email", "Value": "ana@example.com"}]
    found = manager.get_user("ana")
    assert (found.username, found.account_id) == ("ana", "123456789012")
    iam.create_group(GroupName="team")
    manager.add_user_to_group("ana", "team")
    assert manager.get_groups_for_user("ana") == ["team"]
    assert records.lines() == ["AWS user ana created", "AWS user ana exists", "AWS user ana added to group : team"]


def test_missing_user(manager, records):
    assert manager.get_user("nobody") is None
    [record] = records.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "AWS user nobody not exists")
    assert record.exc_info[0].__name__ == "NoSuchEntityException"


def test_get_user_lets_other_errors_through(manager):
    from botocore.stub import Stubber

    with Stubber(manager.iam_client) as stub:
        stub.add_client_error("get_user", service_error_code="AccessDenied", http_status_code=403)
        with pytest.raises(manager.iam_client.exceptions.ClientError):
            manager.get_user("ana")


def test_create_auth(manager, iam, records):
    iam.create_user(UserName="ana")
    auth = manager.create_auth("ana")
    [key] = iam.list_access_keys(UserName="ana")["AccessKeyMetadata"]
    assert type(auth).__name__ == "AWSCloudAuth"
    assert (auth.aws_access_key_id, auth.aws_session_token, auth.aws_profile) == (key["AccessKeyId"], None, None)
    assert auth.aws_secret_access_key
    assert records.lines() == ["Creating AWS Access key ID for user : ana", "AWS Access key ID created for user : ana"]


@pytest.mark.parametrize("user_dict, expected", [
    ({"UserName": "ana", "Arn": "arn:aws:iam::123456789012:user/ana"}, ("ana", "123456789012")),
    ({"UserName": "ana", "Arn": "x arn:aws:iam::42:user/a arn:aws:iam::7:"}, ("ana", "42")),
    ({"UserName": "ana", "Arn": "arn:aws-cn:iam::123456789012:user/ana"}, ("ana", None)),
    ({"UserName": None, "Arn": "arn:aws:iam::abc:user/x"}, (None, None)),
])
def test_user_dict_converter(ad, user_dict, expected):
    user = ad.AWSIAMManager._get_user_from_aws_user_dict(user_dict)
    assert (user.username, user.account_id) == expected


@pytest.mark.parametrize("reply, expected", [
    ({"Account": "1", "Arn": "arn:aws:iam::1:user/dev/ana"}, ("ana", "1")),
    ({"Account": "1", "Arn": "arn:aws:sts::1:assumed-role/r/"}, ("", "1")),
    ({"Account": "1", "Arn": "arn:aws:iam::1:root"}, None),
])
def test_sts_reply_converter(ad, reply, expected):
    user = ad.AWSIAMManager._get_user_from_aws_sts_response_dict(reply)
    assert (user if user is None else (user.username, user.account_id)) == expected


@pytest.mark.parametrize("call, bad, error", [
    ("_get_user_from_aws_user_dict", [("UserName", "a")], TypeError),
    ("_get_user_from_aws_user_dict", {"UserName": 5, "Arn": "x"}, TypeError),
    ("_get_user_from_aws_user_dict", {"UserName": "a"}, KeyError),
    ("_get_user_from_aws_sts_response_dict", {"Account": "1", "Arn": b"x/y"}, TypeError),
    ("_get_user_from_aws_sts_response_dict", None, TypeError),
])
def test_converters_refuse(ad, call, bad, error):
    with pytest.raises(error):
        getattr(ad.AWSIAMManager, call)(bad)


def test_who_am_i(manager, iam, records):
    user, result = manager.who_am_i()
    assert (user.username, user.account_id, result.status, result.msg) == ("moto", "123456789012", "success", None)
    assert records.records == []
