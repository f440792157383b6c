import json

import pytest

CREDENTIALS_FAILED = "An error occurred. Please check your credentials and try again"
TRUST = ('{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, '
         '"Action": "sts:AssumeRole"}]}')
EC2 = "arn:aws:iam::aws:policy/AmazonEC2FullAccess"
S3 = "arn:aws:iam::aws:policy/AmazonS3FullAccess"
IAM = "arn:aws:iam::aws:policy/IAMFullAccess"
CREATES = {"CreateGroup", "CreateUser", "CreateRole", "CreateInstanceProfile", "AddRoleToInstanceProfile",
           "CreateAccessKey"}


@pytest.fixture
def um(ad):
    return ad.UserManager()


def group_state(iam, group, user):
    return {
        "group": [g["GroupName"] for g in iam.list_groups()["Groups"] if g["GroupName"] == group],
        "policies": [p["PolicyArn"] for p in iam.list_attached_group_policies(GroupName=group)["AttachedPolicies"]],
        "tags": iam.list_user_tags(UserName=user)["Tags"],
        "members": [u["UserName"] for u in iam.get_group(GroupName=group)["Users"]],
    }


@pytest.mark.parametrize("admin, group", [(False, "quorvane-user-group"), (True, "quorvane-admin-group")])
def test_create_qvn_user(managed_policies, calls, um, region, keys, iam, records, admin, group):
    user, result = um.create_qvn_user(region, keys, "ana", "ana@example.com", is_qvn_admin=admin)
    assert (user.username, user.account_id, result.status) == ("ana", "123456789012", "success")
    assert group_state(iam, group, "ana") == {
        "group": [group], "policies": sorted([EC2, S3, IAM]),
        "tags": [{"Key": "Name", "Value": "quorvane"}, {"Key": "Email", "Value": "ana@example.com"}],
        "members": ["ana"]}
    assert [g["GroupName"] for g in iam.list_groups()["Groups"]] == [group]
    assert records.lines(name="UserManager") == [
        "Creating new user started", f"Checking group: {group} if exists", f"group: {group} will be created",
        "Creating user : ana", "Creating new user finished"]

    del calls[:]
    again, result = um.create_qvn_user(region, keys, "ana", "other@example.com", admin)
    assert again.username == "ana" and result.success
    assert CREATES.isdisjoint(calls.names())
    assert calls.names().count("AttachGroupPolicy") == 3
    assert iam.list_user_tags(UserName="ana")["Tags"][1]["Value"] == "ana@example.com"


def test_group_on_a_later_page_is_not_created_again(managed_policies, small_pages, calls, um, region, keys, iam):
    for name in ["a", "b", "c", "quorvane-user-group"]:
        iam.create_group(GroupName=name)
    user, result = um.create_qvn_user(region, keys, "ana", "ana@example.com")
    assert result.success, result.msg
    assert "CreateGroup" not in calls.names()
    assert [g[1].get("Marker") for g in calls if g[0] == "ListGroups"] == [None, "2"]


def test_create_qvn_user_failure(calls, um, region, keys, iam, records):
    # Without the AWS-managed policies the first attachment fails.
    user, result = um.create_qvn_user(region, keys, "ana", "ana@example.com")
    assert user is None and result.status == "error"
    assert result.msg.startswith(f"{CREDENTIALS_FAILED}\n\nNoSuchEntityException occurred: ")
    assert "Traceback" in result.details
    [error] = [r for r in records.records if r.levelname == "ERROR"]
    assert (error.name, error.getMessage(), error.exc_info[0].__name__) == (
        "UserManager", CREDENTIALS_FAILED, "NoSuchEntityException")
    # Nothing is undone: the group stays.
    assert [g["GroupName"] for g in iam.list_groups()["Groups"]] == ["quorvane-user-group"]


def test_create_user_auth_gives_a_working_key(um, region, keys, iam, nm, records):
    iam.create_user(UserName="ana")
    auth, result = um.create_user_auth(region, keys, "ana")
    assert result.success and isinstance(auth, nm.AWSCloudAuth)
    user, result = um.who_am_i(region, auth)
    assert (user.username, result.success) == ("ana", True)
    secret = auth.aws_secret_access_key
    assert secret and not any(secret in t for t in records.texts())


def test_create_user_auth_failure(um, region, keys, mocked, records):
    auth, result = um.create_user_auth(region, keys, "nobody")
    assert auth is None and result.msg.startswith(f"{CREDENTIALS_FAILED}\n\nNoSuchEntityException occurred: ")
    assert records.lines("ERROR") == [CREDENTIALS_FAILED]


@pytest.fixture
def org_config(iam):
    """The user group with the organisation policy, and a member's credentials."""
    def make(groups=("quorvane-user-group",), resource="arn:aws:s3:::bkt/cfg/org.json"):
        import quorvanecore.nimbusmodel as nm

        doc = json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Action": "s3:GetObject", "Resource": resource},
            {"Effect": "Allow", "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::other"}]})
        arn = iam.create_policy(PolicyName="quorvane-org-config-policy", PolicyDocument=doc)["Policy"]["Arn"]
        iam.create_group(GroupName="quorvane-user-group")
        iam.attach_group_policy(GroupName="quorvane-user-group", PolicyArn=arn)
        iam.create_user(UserName="ana")
        for g in groups:
            if g != "quorvane-user-group":
                iam.create_group(GroupName=g)
            iam.add_user_to_group(UserName="ana", GroupName=g)
        key = iam.create_access_key(UserName="ana")["AccessKey"]
        return nm.AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])

    return make


@pytest.mark.parametrize("groups", [("quorvane-user-group",), ("quorvane-admin-group",),
                                    ("quorvane-admin-group", "quorvane-user-group")])
def test_org_config_uri(um, region, org_config, groups):
    assert um.get_user_org_config_resource_uri(region, org_config(groups)) == "s3://bkt/cfg/org.json"


def test_org_config_needs_a_system_group(um, region, org_config, records):
    assert um.get_user_org_config_resource_uri(region, org_config(("staff",))) is None
    assert records.lines("WARNING") == [
        "User: ana is not included in group : quorvane-user-group or quorvane-admin-group. No Organization config to use"]


@pytest.fixture
def caller(ad, monkeypatch):
    """Every STS client answers get_caller_identity with the given reply or error."""
    from botocore.stub import Stubber

    def answer(reply=None, error=None):
        original = ad.AWSIAMManager._get_sts_client

        def stubbed(self):
            client = original(self)
            stub = Stubber(client)
            if error:
                stub.add_client_error("get_caller_identity", service_error_code=error, service_message="refused")
            else:
                stub.add_response("get_caller_identity", reply)
            stub.activate()
            return client

        monkeypatch.setattr(ad.AWSIAMManager, "_get_sts_client", stubbed)

    return answer


def test_org_config_of_root_caller(calls, caller, um, region, keys, mocked):
    caller({"UserId": "1", "Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root"})
    with pytest.raises(EnvironmentError) as err:
        um.get_user_org_config_resource_uri(region, keys)
    assert str(err.value) == "Unable to get user org config.\nThe caller is not an IAM user"
    assert calls.names() == ["GetCallerIdentity"]


def test_failed_identity_check(caller, um, region, keys, mocked, records):
    caller(error="AccessDenied")
    with pytest.raises(EnvironmentError) as err:
        um.get_user_org_config_resource_uri(region, keys)
    assert str(err.value) == "Unable to get user org config.\nrefused"
    assert um.get_my_instance_profile(region, keys) is None
    assert records.lines("WARNING", "UserManager") == ["Unable to get user. message : refused"]


def test_my_instance_profile(managed_policies, calls, um, region, org_config, iam, records):
    auth = org_config()
    assert um.get_my_instance_profile(region, auth) == "quorvane-ec2-role-ana"
    name = "quorvane-ec2-role-ana"
    profile = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == [name]
    assert profile["Tags"] == iam.list_role_tags(RoleName=name)["Tags"] == [{"Key": "Name", "Value": "quorvane"}]
    assert [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName=name)["AttachedPolicies"]] == [EC2, S3]
    [create_role] = [params for op, params in calls if op == "CreateRole"]
    assert create_role["AssumeRolePolicyDocument"] == TRUST and len(TRUST) == 136
    assert iam.get_role(RoleName=name)["Role"]["AssumeRolePolicyDocument"] == json.loads(TRUST)
    # A second call finds the profile and only attaches the policies.
    assert um.get_my_instance_profile(region, auth) == name
    assert records.lines("DEBUG", "AWSIAMManager")[-1] == f"Instance Profile name : {name} already exists"


def test_my_instance_profile_after_a_half_done_run(managed_policies, um, region, org_config, iam):
    auth = org_config()
    iam.create_role(RoleName="quorvane-ec2-role-ana", AssumeRolePolicyDocument=TRUST)
    assert um.get_my_instance_profile(region, auth) == "quorvane-ec2-role-ana"
    roles = iam.get_instance_profile(InstanceProfileName="quorvane-ec2-role-ana")["InstanceProfile"]["Roles"]
    assert [r["RoleName"] for r in roles] == ["quorvane-ec2-role-ana"]


def test_my_instance_profile_of_root_caller(caller, um, region, keys, mocked):
    caller({"UserId": "1", "Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root"})
    with pytest.raises(SystemError) as err:
        um.get_my_instance_profile(region, keys)
    assert str(err.value) == "Could not get instance profile name"
    assert isinstance(err.value.__cause__, AttributeError)


@pytest.fixture(params=["k8s", "local", "aws"])
def other_region(request, nm):
    return nm.CloudRegion(request.param, "r", "R", "R")


def test_unsupported_regions(um, other_region, keys, records):
    text = f"Cloud Region {other_region.cloud} is not supported"
    for call in (lambda: um.create_qvn_user(other_region, keys, "u", "e"), lambda: um.who_am_i(other_region, keys),
                 lambda: um.get_user_org_config_resource_uri(other_region, keys)):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == text
    auth, result = um.create_user_auth(other_region, keys, "u")
    assert auth is None and result.msg == f"{CREDENTIALS_FAILED}\n\nNotImplementedError occurred: {text}"
    assert records.lines("ERROR") == [CREDENTIALS_FAILED]
    with pytest.raises(SystemError) as err:
        um.get_my_instance_profile(other_region, keys)
    assert isinstance(err.value.__cause__, NotImplementedError) and str(err.value.__cause__) == text


def test_credentials_of_another_kind(um, nm, region):
    with pytest.raises(AssertionError) as err:
        um.who_am_i(region, nm.LocalCloudAuth())
    assert err.value.args == (nm.LocalCloudAuth,)
    auth, result = um.create_user_auth(region, nm.LocalCloudAuth(), "u")
    assert result.msg.startswith(f"{CREDENTIALS_FAILED}\n\nAssertionError occurred: ")


def test_interruption_of_instance_profile_passes(ad, um, region, keys, mocked, monkeypatch):
    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(ad.AWSIAMManager, "who_am_i", interrupted)
    with pytest.raises(KeyboardInterrupt):
        um.get_my_instance_profile(region, keys)
    # create_qvn_user reports every exception, an interruption included.
    monkeypatch.setattr(ad.AWSIAMManager, "has_group", lambda self, group: interrupted(self))
    user, result = um.create_qvn_user(region, keys, "u", "e")
    assert user is None and result.msg == f"{CREDENTIALS_FAILED}\n\nKeyboardInterrupt occurred: "


def test_new_manager_per_call(ad, um, region, keys, mocked, monkeypatch):
    made = []
    original = ad.AWSIAMManager.__init__

    def init(self, *args):
        made.append(self)
        original(self, *args)

    monkeypatch.setattr(ad.AWSIAMManager, "__init__", init)
    um.who_am_i(region, keys)
    um.who_am_i(region, keys)
    assert len(made) == 2 and made[0] is not made[1]


@pytest.mark.parametrize("call", [
    lambda um, region, auth: um.create_qvn_user(region, auth, "ana", "ana@example.com"),
    lambda um, region, auth: um.create_user_auth(region, auth, "ana"),
])
def test_reported_failures_keep_secrets_out(um, nm, region, aws_env, closed_port, monkeypatch, records, call):
    monkeypatch.setenv("AWS_ENDPOINT_URL_IAM", f"http://127.0.0.1:{closed_port}")
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIA1", aws_secret_access_key="key-secret-value",
                           aws_session_token="tok\nen-secret")
    value, result = call(um, region, auth)
    assert value is None and result.status == "error" and "***" in result.msg
    texts = [result.msg, result.details, *records.texts()]
    assert records.lines("ERROR", "UserManager") == [CREDENTIALS_FAILED]
    assert not any(s in t for t in texts for s in ("tok\nen-secret", "tok\\nen-secret", "key-secret-value"))
