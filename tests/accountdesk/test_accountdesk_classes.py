import inspect
import logging

import pytest

ABSTRACT = [
    "create_group", "has_group", "get_group_policy_resource_uri", "attach_group_policy", "create_user", "who_am_i",
    "get_user", "add_user_to_group", "get_groups_for_user", "create_auth", "get_default_admin_policies",
    "get_default_user_policies", "get_default_user_instance_profile_policies", "instance_profile_exists",
    "create_instance_profile",
]
OPERATIONS = ABSTRACT + ["attach_policy_to_instance_profile"]


def test_import_loads_no_aws_library(run_py):
    out = run_py("""
        import sys
        import quorvanecore.accountdesk as ad
        print(sorted(k for k in vars(ad) if not k.startswith("__")))
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("boto3", "botocore")))
    """).stdout.splitlines()
    assert out == ["['AWSIAMManager', 'CloudUser', 'IAMManager', 'UserManager']", "[]"]


@pytest.mark.parametrize("username, account, text", [
    ("ana", "123456789012", "User - username: ana , account_id: 123456789012"),
    ("ana", None, "User - username: ana , account_id: None"),
    (None, None, "User - username: None , account_id: None"),
])
def test_cloud_user_text(ad, username, account, text):
    user = ad.CloudUser(username, account)
    assert str(user) == text
    assert vars(user) == {"username": username, "account_id": account}


def test_cloud_user_checks_only_the_name(ad):
    with pytest.raises(TypeError, match="username"):
        ad.CloudUser(7, "1")
    assert ad.CloudUser(account_id=12, username="x").account_id == 12


def test_identity_manager_is_abstract(ad, nm, region, keys):
    assert ad.IAMManager.__abstractmethods__ == frozenset(ABSTRACT)
    assert [k for k in vars(ad.IAMManager) if k in OPERATIONS] == OPERATIONS
    with pytest.raises(TypeError):
        ad.IAMManager(region, keys)

    class Partial(ad.IAMManager):
        pass

    for name in ABSTRACT[:-1]:
        setattr(Partial, name, lambda self, *a: None)
    Partial.__abstractmethods__ = frozenset(["create_instance_profile"])
    with pytest.raises(TypeError):
        Partial(region, keys)


def test_full_subclass_keeps_state_and_default(ad, region, keys):
    Full = type("Full", (ad.IAMManager,), {name: (lambda self, *a: "mine") for name in ABSTRACT})
    m = Full(region, keys)
    assert vars(m) == {"region": region, "auth": keys, "logger": logging.getLogger("Full")}
    assert m.attach_policy_to_instance_profile("n", ["a"]) is None
    # The base bodies do nothing and return None.
    assert ad.IAMManager.has_group(m, "g") is None
    with pytest.raises(TypeError, match="group_name"):
        ad.IAMManager.has_group(m, 1)


def test_aws_manager_signatures(ad):
    cls = ad.AWSIAMManager
    assert not cls.__abstractmethods__
    assert list(inspect.signature(cls.get_group_policy_resource_uri).parameters) == ["self", "group_name", "policy_name_or_arn"]
    assert list(inspect.signature(ad.IAMManager.get_group_policy_resource_uri).parameters) == ["self", "group_name", "policy_arn"]
    order = [k for k in vars(cls) if k in OPERATIONS or k == "get_group_policy_resource_arn"]
    assert order[:3] == ["create_group", "has_group", "get_group_policy_resource_arn"]
    assert (cls.EC2_FULL_ACCESS_POLICY_ARN, cls.S3_FULL_ACCESS_POLICY_ARN, cls.IAM_FULL_ACCESS_POLICY_ARN) == (
        "arn:aws:iam::aws:policy/AmazonEC2FullAccess", "arn:aws:iam::aws:policy/AmazonS3FullAccess",
        "arn:aws:iam::aws:policy/IAMFullAccess")


def test_user_manager_constants(ad):
    um = ad.UserManager()
    assert vars(um) == {"logger": logging.getLogger("UserManager")}
    assert [(k, v) for k, v in vars(ad.UserManager).items() if k.startswith("QVN_")] == [
        ("QVN_USER_GROUP", "quorvane-user-group"), ("QVN_ADMIN_GROUP", "quorvane-admin-group"),
        ("QVN_GROUP_CONFIG_POLICY", "quorvane-org-config-policy"),
        ("QVN_USER_INSTANCE_PROFILE_NAME_FORMAT", "quorvane-ec2-role-{}")]


@pytest.mark.parametrize("call, arg", [
    (lambda um, r, a: um.create_qvn_user(r, a, 5, "e"), "username"),
    (lambda um, r, a: um.create_qvn_user(r, a, "u", b"e"), "email"),
    (lambda um, r, a: um.create_user_auth(r, a, ["u"]), "user_name"),
])
def test_user_manager_checks_text_first(ad, nm, call, arg):
    # A region nobody supports: the type error comes before the region is read.
    with pytest.raises(TypeError, match=arg):
        call(ad.UserManager(), object(), object())


def test_credential_checks_follow_optimize_flag(run_py):
    code = """
        import quorvanecore.accountdesk as ad, quorvanecore.nimbusmodel as nm
        region = nm.AWSRegion("us-east-1", "x", "y")
        for call in (lambda: ad.UserManager()._get_iam_manager(region, nm.LocalCloudAuth()),
                     lambda: ad.AWSIAMManager(region, nm.LocalCloudAuth())):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
    """
    assert run_py(code).stdout.split() == ["AssertionError", "AssertionError"]
    # Without assertions the credentials are read as they are, and fail there.
    assert run_py(code, "-O").stdout.split() == ["AttributeError", "AttributeError"]
