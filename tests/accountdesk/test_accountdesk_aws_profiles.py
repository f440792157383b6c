import json

import pytest

from patience import patient

TRUST = ('{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, '
         '"Action": "sts:AssumeRole"}]}')
NAME_TAGS = [{"Key": "Name", "Value": "quorvane"}]
EC2 = "arn:aws:iam::aws:policy/AmazonEC2FullAccess"
S3 = "arn:aws:iam::aws:policy/AmazonS3FullAccess"
IAM = "arn:aws:iam::aws:policy/IAMFullAccess"


def test_trust_policy_text():
    assert len(TRUST) == 136 and json.loads(TRUST)["Statement"][0]["Principal"] == {"Service": "ec2.amazonaws.com"}


def test_default_lists(manager):
    assert manager.get_default_admin_policies() == manager.get_default_user_policies() == [EC2, S3, IAM]
    assert manager.get_default_user_instance_profile_policies() == [EC2, S3]
    first = manager.get_default_user_policies()
    first.clear()
    assert manager.get_default_user_policies() == [EC2, S3, IAM]


def test_instance_profile_exists(manager, iam, records):
    assert manager.instance_profile_exists("p") is False
    iam.create_instance_profile(InstanceProfileName="p")
    assert manager.instance_profile_exists("p") is True
    assert records.lines("DEBUG") == ["Instance Profile name : p not exists", "Instance Profile name : p already exists"]


def test_instance_profile_exists_lets_access_errors_through(manager):
    from botocore.stub import Stubber

    with Stubber(manager.iam_client) as stub:
        stub.add_client_error("get_instance_profile", service_error_code="AccessDenied", http_status_code=403)
        with pytest.raises(manager.iam_client.exceptions.ClientError):
            manager.instance_profile_exists("p")


def attached(iam, role):
    return [p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName=role)["AttachedPolicies"]]


def test_create_instance_profile(managed_policies, calls, manager, iam, records):
    manager.create_instance_profile("n", [EC2, S3])
    assert calls == [
        ("CreateRole", {"RoleName": "n", "AssumeRolePolicyDocument": TRUST, "Tags": NAME_TAGS}),
        ("CreateInstanceProfile", {"InstanceProfileName": "n", "Tags": NAME_TAGS}),
        ("AddRoleToInstanceProfile", {"InstanceProfileName": "n", "RoleName": "n"}),
        ("AttachRolePolicy", {"RoleName": "n", "PolicyArn": EC2}),
        ("AttachRolePolicy", {"RoleName": "n", "PolicyArn": S3}),
    ]
    profile = iam.get_instance_profile(InstanceProfileName="n")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["n"]
    assert profile["Tags"] == NAME_TAGS
    assert iam.list_role_tags(RoleName="n")["Tags"] == NAME_TAGS
    assert attached(iam, "n") == [EC2, S3]
    assert records.records == []


def test_empty_policy_list(calls, manager, iam):
    manager.create_instance_profile("n", [])
    assert calls.names() == ["CreateRole", "CreateInstanceProfile", "AddRoleToInstanceProfile"]
    del calls[:]
    manager.attach_policy_to_instance_profile("n", ())
    assert calls == []


def test_failed_attachment_stops_the_rest(managed_policies, manager, iam):
    iam.create_role(RoleName="n", AssumeRolePolicyDocument=TRUST)
    with pytest.raises(manager.iam_client.exceptions.NoSuchEntityException):
        manager.attach_policy_to_instance_profile("n", iter([EC2, "arn:aws:iam::aws:policy/NoSuchPolicy", S3]))
    assert attached(iam, "n") == [EC2]


def test_failed_role_creation_creates_nothing(calls, manager, iam):
    from botocore.exceptions import ParamValidationError

    with pytest.raises(ParamValidationError):
        manager.create_instance_profile(None, [EC2])
    assert calls.names() == ["CreateRole"]
    assert iam.list_instance_profiles()["InstanceProfiles"] == []


@pytest.mark.parametrize("left_behind", ["role", "role and profile", "everything"])
def test_creation_completes_what_a_run_left(managed_policies, calls, manager, iam, left_behind):
    iam.create_role(RoleName="n", AssumeRolePolicyDocument=TRUST)
    if left_behind != "role":
        iam.create_instance_profile(InstanceProfileName="n")
    if left_behind == "everything":
        iam.add_role_to_instance_profile(InstanceProfileName="n", RoleName="n")
    manager.create_instance_profile("n", [EC2, S3])
    profile = iam.get_instance_profile(InstanceProfileName="n")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["n"]
    assert attached(iam, "n") == [EC2, S3]
    assert calls.names().count("AddRoleToInstanceProfile") == (left_behind != "everything")


@pytest.mark.parametrize("call, args, arg", [
    ("instance_profile_exists", (1,), "name"),
    ("create_instance_profile", (b"n", []), "name"),
    ("attach_policy_to_instance_profile", (1.5, []), "name"),
    ("_add_role_to_instance_profile", ("r", 2), "instance_profile_name"),
    ("_attach_role_policy", ("r", 3), "policy_arn"),
])
def test_text_arguments_checked_before_any_call(calls, manager, call, args, arg):
    with pytest.raises(TypeError, match=arg):
        getattr(manager, call)(*args)
    assert calls == []


@pytest.mark.parametrize("arns, message", [
    (EC2, "Argument 'policy_arn_list' has incorrect type (expected an iterable of str, got str)"),
    (None, "Argument 'policy_arn_list' has incorrect type (expected an iterable of str, got NoneType)"),
    ([EC2, 5], "Argument 'policy_arn_list' item 1 has incorrect type (expected str, got int)"),
])
def test_policy_list_is_checked_before_any_attachment(calls, manager, arns, message):
    with pytest.raises(TypeError) as err:
        manager.attach_policy_to_instance_profile("n", arns)
    assert str(err.value) == message
    assert calls == []


# The policy list changed by the call that attaches its first item (a
# subclass, a hook or another thread): each later item is one the list held,
# before or after the change, never freed memory. Run in a child of its own,
# since reading freed memory may end the process.
CHANGED_WHILE_ATTACHED = """
import sys, threading
import quorvanecore.accountdesk as ad

change = sys.argv[1]
old = ["arn:aws:iam::aws:policy/Old%04d" % i + "x" * 40 for i in range(64)]
new = ["arn:aws:iam::aws:policy/New%04d" % i + "y" * 40 for i in range(2000)]
arns = list(old)
known = set(old) | set(new)
seen = []

class Manager(ad.AWSIAMManager):
    def __init__(self):
        pass

    def _attach_role_policy(self, name, arn):
        seen.append(arn)
        if len(seen) == 1:
            if change == "clear":
                arns.clear()
            elif change == "grow":
                arns.extend(new)
            elif change == "replace":
                arns[:] = new[:64]
            elif change == "thread":  # another thread, while the request waits for the network
                other = threading.Thread(target=arns.clear)
                other.start()
                other.join()
            litter = [str(i) * 30 for i in range(5000)]  # the memory freed is used again

Manager().attach_policy_to_instance_profile("n", arns)
bad = [type(a).__name__ for a in seen if not (type(a) is str and a in known)]
print(len(seen), bad, flush=True)
"""


@pytest.mark.parametrize("change", ["clear", "grow", "replace", "thread"])
def test_policy_list_changed_by_an_attachment_is_read_safely(change, tmp_path):
    import os
    import subprocess
    import sys

    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=package)
    done = subprocess.run([sys.executable, "-c", CHANGED_WHILE_ATTACHED, change], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=patient(120))
    assert done.returncode == 0, done.stderr[-3000:]
    count, bad = done.stdout.split(" ", 1)
    assert bad.strip() == "[]"
