import logging
import os
import re
import stat
import threading

import pytest

from quorvanecore.basetypes import OPResult, OPResultErrorCode

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def manager(kc, key_dir):
    return kc.KeyPairManager(str(key_dir))


class Scripted:
    """Stands in for `_create_new_key_pair`: answers each try from a script."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.names = []

    def __call__(self, region, auth, name, username):
        self.names.append(name)
        return self.answers.pop(0) if self.answers else (None, OPResult(error=True, msg="taken"))


def pem_of(key_dir, name):
    return (key_dir / f"{name}.pem")


# ---------------------------------------------------------------- the class


def test_fields_and_constants(kc, manager, key_dir):
    from quorvanecore.nimbushost import CloudManager, cloud_manager_glbl

    assert list(vars(manager)) == ["logger", "cloud_manager", "key_pairs_dir"]
    assert manager.logger.logger.name == "quorvane"
    assert type(manager.cloud_manager) is CloudManager and manager.cloud_manager is not cloud_manager_glbl
    assert kc.KeyPairManager(str(key_dir)).cloud_manager is not manager.cloud_manager
    assert manager.key_pairs_dir == str(key_dir)
    assert (kc.KeyPairManager.START_STR, kc.KeyPairManager.TEMP_START_STR) == ("quorvane", "temp_quorvane")
    assert "_KeyPairManager__get_file_which_starts_with" in vars(kc.KeyPairManager)


@pytest.mark.parametrize("call", [
    lambda kc, m: kc.KeyPairManager(5),
    lambda kc, m: kc.KeyPairManager.is_key_pair_temp(b"temp_quorvane"),
    lambda kc, m: m._get_key_pair_full_path(3),
    lambda kc, m: kc.KeyPairManager._create_key_pair_name_with_try_count(1, 2),
    lambda kc, m: m._create_new_key_pair(None, None, "k", 5),
    lambda kc, m: m._create_new_key_pair(None, None, 5, "u"),
    lambda kc, m: m.delete_key_pair(None, None, ["k"]),
    lambda kc, m: kc.KeyPairManager._KeyPairManager__get_file_which_starts_with(".", 1),
])
def test_text_parameters_are_checked(kc, manager, call):
    with pytest.raises(TypeError, match="expected str"):
        call(kc, manager)


def test_is_key_pair_temp(kc):
    assert kc.KeyPairManager.is_key_pair_temp("temp_quorvane_us-east-1_a_2024_3_x")
    assert not kc.KeyPairManager.is_key_pair_temp("quorvane_us-east-1_a_2024_3")
    assert not kc.KeyPairManager.is_key_pair_temp("deploy_mgr2")
    # None is no name: it has no startswith.
    with pytest.raises(AttributeError, match="startswith"):
        kc.KeyPairManager.is_key_pair_temp(None)
    with pytest.raises(TypeError, match=r"^Argument 'key_pair_name' has incorrect type \(expected str, got int\)$"):
        kc.KeyPairManager.is_key_pair_temp(5)


# ---------------------------------------------------------------- names


@pytest.mark.parametrize("user, year, month, expected", [
    ("user1", 2024, 3, "quorvane_us-east-1_user1_2024_3"),
    ("user1", 2024, 11, "quorvane_us-east-1_user1_2024_11"),
    (None, 2025, 1, "quorvane_us-east-1_None_2025_1"),
    ("Ünï Cødé", 999, 12, "quorvane_us-east-1_Ünï Cødé_999_12"),
])
def test_lasting_prefix(kc, region, user, year, month, expected):
    assert kc.KeyPairManager._get_key_pair_name_prefix_for(region, user, year, month, False) == expected


def test_temporary_prefix(kc, region):
    a = kc.KeyPairManager._get_key_pair_name_prefix_for(region, "user1", 2024, 3, True)
    b = kc.KeyPairManager._get_key_pair_name_prefix_for(region, "user1", 2024, 3, 1)
    pattern = r"temp_quorvane_us-east-1_user1_2024_3_" + UUID4
    assert re.fullmatch(pattern, a) and re.fullmatch(pattern, b) and a != b
    assert kc.KeyPairManager.is_key_pair_temp(a)


def test_prefix_of_now(kc, manager, region, month):
    month(2024, 3)
    assert manager._get_latest_key_pair_name_prefix(region, "ann", False) == "quorvane_us-east-1_ann_2024_3"


def test_try_names(kc):
    make = kc.KeyPairManager._create_key_pair_name_with_try_count
    assert [make("p", n) for n in range(1, 11)] == ["p"] + [f"p_{n}" for n in range(2, 11)]


def test_key_file_path(manager, key_dir):
    assert manager._get_key_pair_full_path("kp") == os.path.join(str(key_dir), "kp.pem")
    assert manager._get_key_pair_full_path(None) == os.path.join(str(key_dir), "None.pem")


# ---------------------------------------------------------------- finding or making


def test_deployment_short_cut(kc, manager, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    (work / "deploy_mgr2.pem").write_text("x")
    monkeypatch.chdir(work)
    manager.cloud_manager = None  # any cloud call would fail
    for is_temp in (False, True):
        name, path, result = manager.get_latest_key_pair_name_and_path(None, None, None, is_temp=is_temp)
        assert (name, path, result.status) == ("deploy_mgr2", "/home/ubuntu/.quorvane/deploy_mgr2.pem", "success")


@pytest.mark.parametrize("entries, month_no, expected", [
    (["quorvane_us-east-1_ann_2024_1.pem"], 1, "quorvane_us-east-1_ann_2024_1"),
    (["quorvane_us-east-1_ann_2024_11.pem"], 1, "quorvane_us-east-1_ann_2024_11"),  # prefix match only
    (["quorvane_us-east-1_ann_2024_1_2.pem"], 1, "quorvane_us-east-1_ann_2024_1_2"),
    (["quorvane_us-east-1_ann_2024_3"], 3, "quorvane_us-east-1_ann_2024_3"),     # not a .pem: whole name
    (["quorvane_us-east-1_ann_2024_3.pem.pem"], 3, "quorvane_us-east-1_ann_2024_3"),
    (["quorvane_us-east-1_ann_2024_3.pem.bak"], 3, "quorvane_us-east-1_ann_2024_3.bak"),
])
def test_reuse_by_prefix(manager, key_dir, region, month, log, entries, month_no, expected):
    month(2024, month_no)
    for e in entries:
        (key_dir / e).write_text("key")
    manager._create_new_key_pair = Scripted([])
    name, path, result = manager.get_latest_key_pair_name_and_path(region, None, "ann")
    assert name == expected and path == os.path.join(str(key_dir), entries[0]) and result.success
    assert manager._create_new_key_pair.names == []
    assert log.lines(logging.DEBUG) == ["Using key_pair from full_path : " + path]


def test_reuse_takes_the_first_listed(manager, key_dir, region, month):
    month(2024, 3)
    for e in ("quorvane_us-east-1_ann_2024_3.pem", "quorvane_us-east-1_ann_2024_3_2.pem", "other.pem"):
        (key_dir / e).write_text("key")
    first = next(e for e in os.listdir(key_dir) if e.startswith("quorvane_us-east-1_ann_2024_3"))
    _, path, _ = manager.get_latest_key_pair_name_and_path(region, None, "ann")
    assert path == os.path.join(str(key_dir), first)


def test_missing_key_folder(manager, key_dir, region):
    key_dir.rmdir()
    with pytest.raises(FileNotFoundError):
        manager.get_latest_key_pair_name_and_path(region, None, "ann")


def test_ten_failed_tries(manager, region, month, key_dir):
    month(2024, 3)
    manager._create_new_key_pair = Scripted([(None, OPResult(success=True))])  # success without a key: failed too
    with pytest.raises(SystemError) as err:
        manager.get_latest_key_pair_name_and_path(region, None, "ann")
    assert str(err.value) == "Could not create a new key_pair. You already have 10 key_pairs being used"
    prefix = "quorvane_us-east-1_ann_2024_3"
    assert manager._create_new_key_pair.names == [prefix] + [f"{prefix}_{n}" for n in range(2, 11)]
    assert os.listdir(key_dir) == []


def test_unauthorized_stops_at_once(manager, region, key_dir):
    refused = OPResult(error=True, msg="not allowed")
    refused.error_code = OPResultErrorCode.UNAUTHORIZED_OPERATION
    other = OPResult(error=True, msg="other")
    other.error_code = OPResultErrorCode.DRY_RUN_OPERATION
    manager._create_new_key_pair = Scripted([(None, OPResult(error=True)), (None, other), (None, refused)])
    name, path, result = manager.get_latest_key_pair_name_and_path(region, None, "ann")
    assert (name, path) == (None, None) and result is refused
    assert len(manager._create_new_key_pair.names) == 3
    assert os.listdir(key_dir) == []


# ---------------------------------------------------------------- with EC2 (moto)


def tags_of(ec2, name):
    (pair,) = ec2.describe_key_pairs(KeyNames=[name])["KeyPairs"]
    return {t["Key"]: t["Value"] for t in pair.get("Tags", [])}


def test_lasting_key_pair_made_then_reused(manager, key_dir, region, auth, ec2, month, log):
    from cryptography.hazmat.primitives.serialization import load_pem_private_key

    month(2024, 3)
    name, path, result = manager.get_latest_key_pair_name_and_path(region, auth, "ann")
    assert name == "quorvane_us-east-1_ann_2024_3" and result.success
    assert path == str(pem_of(key_dir, name))
    assert stat.S_IMODE(os.stat(path).st_mode) == stat.S_IRUSR
    with open(path, "rb") as f:
        load_pem_private_key(f.read(), password=None)
    assert tags_of(ec2, name) == {"quorvane_username": "ann"}
    assert os.listdir(key_dir) == [name + ".pem"]
    assert log.lines(logging.DEBUG)[-1] == "Created key_pair and saved to full_path : " + path

    assert manager.get_latest_key_pair_name_and_path(region, auth, "ann")[:2] == (name, path)
    assert len(ec2.describe_key_pairs()["KeyPairs"]) == 1


def test_taken_name_goes_to_the_next_try(manager, key_dir, region, auth, ec2, month):
    month(2024, 3)
    ec2.create_key_pair(KeyName="quorvane_us-east-1_ann_2024_3")  # in EC2, not in the folder
    ec2.create_key_pair(KeyName="quorvane_us-east-1_ann_2024_3_2")
    name, path, _ = manager.get_latest_key_pair_name_and_path(region, auth, "ann")
    assert name == "quorvane_us-east-1_ann_2024_3_3"
    assert os.listdir(key_dir) == [name + ".pem"]


def test_racing_launches_in_a_fresh_month_share_one_key_pair(kc, key_dir, region, auth, ec2, month):
    """Each launch has a manager of its own, as the facade makes them."""
    month(2024, 3)
    managers = [kc.KeyPairManager(str(key_dir)) for _ in range(4)]
    creating = threading.Barrier(len(managers))
    one_call_at_a_time = threading.Lock()  # as EC2 takes them; moto's threads race on one name
    for m in managers:
        def held(*args, real=m._create_new_key_pair):
            # Each creation waits a while for the others' to start too: without
            # the key folder's lock all four do, having all found no key file.
            try:
                creating.wait(timeout=0.5)
            except threading.BrokenBarrierError:
                pass
            with one_call_at_a_time:
                return real(*args)

        m._create_new_key_pair = held
    start, results, errors = threading.Barrier(len(managers)), {}, []

    def launch(i):
        try:
            start.wait()
            results[i] = managers[i].get_latest_key_pair_name_and_path(region, auth, "ann")
        except BaseException as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=launch, args=(i,)) for i in range(len(managers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    name = "quorvane_us-east-1_ann_2024_3"
    assert {r[:2] for r in results.values()} == {(name, str(pem_of(key_dir, name)))}
    assert all(r[2].success for r in results.values())
    assert [p["KeyName"] for p in ec2.describe_key_pairs()["KeyPairs"]] == [name]
    assert os.listdir(key_dir) == [name + ".pem"]


def test_temporary_key_pairs_are_new_each_time(kc, manager, key_dir, region, auth, ec2):
    first = manager.get_latest_key_pair_name_and_path(region, auth, "ann", is_temp=True)[0]
    second = manager.get_latest_key_pair_name_and_path(region, auth, "ann", True)[0]
    assert first != second and all(kc.KeyPairManager.is_key_pair_temp(n) for n in (first, second))
    assert sorted(os.listdir(key_dir)) == sorted([first + ".pem", second + ".pem"])
    assert len(ec2.describe_key_pairs()["KeyPairs"]) == 2


def test_delete_in_ec2_and_locally(manager, key_dir, region, auth, ec2, log):
    name, path, _ = manager.get_latest_key_pair_name_and_path(region, auth, "ann", is_temp=True)
    assert manager.delete_key_pair(region, auth, name) is None
    assert ec2.describe_key_pairs()["KeyPairs"] == [] and not os.path.exists(path)
    assert log.lines(logging.DEBUG)[-1] == "Deleted keypair from cloud : " + name
    assert log.lines(logging.WARNING) == ["Deleted keypair from local path : " + path]


def test_delete_without_a_key_file(manager, region, auth, ec2, log):
    ec2.create_key_pair(KeyName="kp")
    manager.cloud_manager._get_node_manager(region, auth, "ann")  # as an earlier creation would have
    manager.delete_key_pair(region, auth, "kp")
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert log.lines() == ["Deleted keypair from cloud : kp"]


def test_delete_through_a_fresh_manager_needs_an_account(manager, key_dir, region, auth, ec2):
    # Deletion passes no user name: without a configured account the region's manager cannot be made.
    ec2.create_key_pair(KeyName="kp")
    pem_of(key_dir, "kp").write_text("key")
    with pytest.raises(AssertionError):
        manager.delete_key_pair(region, auth, "kp")
    assert len(ec2.describe_key_pairs()["KeyPairs"]) == 1 and pem_of(key_dir, "kp").exists()


def test_cloud_error_leaves_the_key_file(manager, key_dir):
    from quorvanecore.nimbusmodel import LocalContainerRegion

    pem_of(key_dir, "kp").write_text("key")
    with pytest.raises(AssertionError, match="Deleting key pair is only supported for Cloud regions"):
        manager.delete_key_pair(LocalContainerRegion(), None, "kp")
    assert pem_of(key_dir, "kp").exists()


@pytest.mark.parametrize("windows", [False, True])
def test_permissions_opened_only_on_windows(kc, manager, key_dir, region, monkeypatch, windows):
    import quorvanecore.toolbelt as tb

    pem_of(key_dir, "kp").write_text("key")
    pem_of(key_dir, "kp").chmod(stat.S_IRUSR)
    monkeypatch.setattr(manager.cloud_manager, "delete_key_pair", lambda *a: None)
    monkeypatch.setattr(tb.OSHelper, "is_windows", staticmethod(lambda: windows))
    modes = []
    real_chmod = os.chmod
    monkeypatch.setattr(os, "chmod", lambda p, m, *a, **k: (modes.append(m), real_chmod(p, m, *a, **k)))
    manager.delete_key_pair(region, None, "kp")
    assert modes == ([0o777] if windows else []) and not pem_of(key_dir, "kp").exists()


def test_failed_chmod_on_windows_is_logged(manager, key_dir, region, monkeypatch, log):
    import quorvanecore.toolbelt as tb

    pem_of(key_dir, "kp").write_text("key")
    monkeypatch.setattr(manager.cloud_manager, "delete_key_pair", lambda *a: None)
    monkeypatch.setattr(tb.OSHelper, "is_windows", staticmethod(lambda: True))

    def refuse(*a, **k):
        raise PermissionError("no")

    monkeypatch.setattr(os, "chmod", refuse)
    manager.delete_key_pair(region, None, "kp")
    assert not pem_of(key_dir, "kp").exists()
    debug = [r for r in log.records if r.getMessage().startswith("Could not chmod ")]
    assert len(debug) == 1 and debug[0].exc_info[0] is PermissionError


# ---------------------------------------------------------------- safe key files


def test_key_file_is_never_readable_by_others(manager, key_dir, region, auth, ec2, monkeypatch):
    old_umask = os.umask(0)
    seen = []
    real_replace = os.replace

    def spy(src, dst, *a, **k):
        seen.append((os.path.basename(src), os.path.dirname(src), stat.S_IMODE(os.stat(src).st_mode)))
        return real_replace(src, dst, *a, **k)

    monkeypatch.setattr(os, "replace", spy)
    try:
        name, path, _ = manager.get_latest_key_pair_name_and_path(region, auth, "ann")
    finally:
        os.umask(old_umask)
    ((temp_name, folder, mode),) = seen
    assert folder == str(key_dir) and mode == 0o600
    assert not temp_name.startswith(("quorvane", "temp_quorvane"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o400


def test_failed_write_leaves_nothing(manager, key_dir, region, month):
    month(2024, 3)
    manager._create_new_key_pair = Scripted([("-----BEGIN \udc80", OPResult(success=True))])
    with pytest.raises(UnicodeEncodeError):
        manager.get_latest_key_pair_name_and_path(region, None, "ann")
    assert os.listdir(key_dir) == []


@pytest.mark.parametrize("user, region_name", [
    ("../evil", "us-east-1"), ("a/b", "us-east-1"), ("ann", "../../x"), ("/abs", "us-east-1"),
])
def test_names_outside_the_key_folder_are_refused(kc, manager, key_dir, auth, ec2, user, region_name):
    from quorvanecore.nimbusmodel import CloudRegion

    region = CloudRegion("AWS", region_name, "long", "short")
    with pytest.raises(ValueError):
        manager.get_latest_key_pair_name_and_path(region, auth, user)
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert os.listdir(key_dir) == []


def test_delete_leaves_an_outside_path_alone(manager, key_dir, region, log, monkeypatch):
    outside = key_dir.parent / "victim.pem"
    outside.write_text("keep")
    deleted = []
    monkeypatch.setattr(manager.cloud_manager, "delete_key_pair", lambda *a: deleted.append(a[2]))
    manager.delete_key_pair(region, None, "../victim")
    assert deleted == ["../victim"] and outside.read_text() == "keep"
    assert any("../victim" in line for line in log.lines(logging.WARNING))


# ---------------------------------------------------------------- key pairs made in a fresh month


def test_key_folder_whose_name_is_not_utf8(kc, tmp_path, region, auth, ec2, month):
    """A key folder under a home whose name is not UTF-8 (any
    bytes a POSIX path may hold) made lasting key pairs before the key
    folder's lock; the lock must not refuse it."""
    month(2024, 3)
    folder = tmp_path / os.fsdecode(b"key_pairs_\xe9")
    folder.mkdir()
    name, path, result = kc.KeyPairManager(str(folder)).get_latest_key_pair_name_and_path(region, auth, "ann")
    assert result.success and name == "quorvane_us-east-1_ann_2024_3"
    assert os.listdir(folder) == [name + ".pem"]
    assert [p["KeyName"] for p in ec2.describe_key_pairs()["KeyPairs"]] == [name]


def test_a_key_file_that_cannot_be_written_leaves_no_key_pair_in_ec2(manager, key_dir, region, auth, ec2, month,
                                                                     monkeypatch, log):
    """A key folder that takes no new file (full, or not writable) fails
    the launch; the key pair just made in EC2, whose private key nobody will
    ever hold, is not left over, one more for each try."""
    import errno

    month(2024, 3)

    def full(src, dst, *a, **k):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), dst)

    monkeypatch.setattr(os, "replace", full)
    for _ in range(2):
        with pytest.raises(OSError) as raised:
            manager.get_latest_key_pair_name_and_path(region, auth, "ann")
        assert raised.value.errno == errno.ENOSPC  # the write's own error
    assert os.listdir(key_dir) == []
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert sum("deleted keypair from cloud" in line for line in log.lines(logging.WARNING)) == 2


def test_a_key_pair_whose_deletion_fails_leaves_the_write_error(manager, key_dir, region, auth, ec2, month,
                                                                monkeypatch, log):
    month(2024, 3)
    monkeypatch.setattr(os, "replace", lambda src, dst, *a, **k: 1 / 0)
    monkeypatch.setattr(manager.cloud_manager, "delete_key_pair", lambda *a: {}["no connection"])
    with pytest.raises(ZeroDivisionError):
        manager.get_latest_key_pair_name_and_path(region, auth, "ann")
    assert os.listdir(key_dir) == []
    (line,) = [line for line in log.lines(logging.WARNING) if "could not delete keypair" in line]
    assert "quorvane_us-east-1_ann_2024_3" in line
