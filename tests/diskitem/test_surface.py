"""The module's surface: globals made on import, classes, method order,
static methods and signatures."""
import inspect

import pytest

import quorvanecore.diskitem as d

STATIC = object()
METHODS = {
    "LocalFileReadStats": [
        ("__init__", "self, file_size, estimated_rows, estimated_sec_to_process_1_mb, encoding, encoding_confidence, "
                     "preview_text=None, preview_df=None"),
        ("__str__", "self"),
    ],
    "SheetbookFile": [
        ("__init__", "self"),
        ("save_sheetbook_file", STATIC, "path, sheetbook_data_json, original_df_str_io=None, present_df_str_io=None"),
        ("read_sheetbook_file", STATIC, "path, preview_only=False"),
    ],
    "LocalFile": [
        ("__init__", "self"),
        ("_version_tuple", STATIC, "v"),
        ("_get_sheetbook_file_read_stats", "self, file_path"),
        ("_get_xlsx_file_read_stats", "self, file_path"),
        ("is_binary_string", "self, input_bytes"),
        ("is_zip_file", STATIC, "file_path, /"),
        ("can_app_open", STATIC, "path, /"),
        ("_get_any_file_read_stats", "self, file_path"),
        ("get_file_read_stats", "self, file_path"),
        ("_get_directory_read_stats", "self, path"),
        ("_get_file_read_stats", "self, file_path"),
        ("_detect_encoding", "self, bytes_top, bytes_bottom=None"),
        ("_load_bottom", "self, file_name, encoding, samples, estimated_row_count=0"),
        ("_load_random", "self, file_name, encoding, samples, estimated_row_count=0"),
        ("load_csv", "self, file_path, encoding=None, sampling=None, samples=None, estimated_row_count=None"),
        ("_detect_encoding_from_path", "self, file_path"),
        ("_load_csv", "self, file_path, encoding, sampling, samples, estimated_row_count"),
        ("load_non_csv", STATIC, "file_name"),
        ("is_cloud_file", STATIC, "path"),
        ("get_file_status", STATIC,
         "file_path, recursive, is_top_level=True, exclude_hidden=False, exclude_with_no_extension=False"),
        ("get_full_path", STATIC, "file_name_or_path, parent_dir"),
        ("extract_zip", STATIC, "input_zip, ignored_files=None"),
        ("create_folder", STATIC, "full_path"),
        ("_is_hidden", STATIC, "path"),
        ("_has_file_extension", STATIC, "path"),
        ("delete_keys", "self, keys, delete_sub_keys=False"),
        ("_delete_directory", "self, key, delete_sub_keys=False"),
        ("_delete_file", "self, key"),
        ("_is_directory", STATIC, "key"),
    ],
}


def test_module_globals_in_order():
    import base64, datetime, io, os, shutil, stat, sys
    import pandas
    from quorvanecore.basesettings import log_manager_glbl
    from quorvanecore.basetypes import CoreDef
    from quorvanecore.wiredefs import FileStatus
    names = [k for k in vars(d) if not k.startswith("__")]
    assert names == ["os", "base64", "shutil", "sys", "StringIO", "datetime", "S_ISDIR", "BytesIO", "pd",
                     "FileStatus", "log_manager_glbl", "CoreDef", "LocalFileReadStats", "SheetbookFile", "LocalFile"]
    assert (d.os, d.base64, d.shutil, d.sys, d.pd) == (os, base64, shutil, sys, pandas)
    assert (d.StringIO, d.BytesIO, d.datetime, d.S_ISDIR) == (io.StringIO, io.BytesIO, datetime.datetime, stat.S_ISDIR)
    assert (d.FileStatus, d.log_manager_glbl, d.CoreDef) == (FileStatus, log_manager_glbl, CoreDef)


def parameters(fn):
    """The signature as names and defaults, annotations left out."""
    shown = []
    for p in inspect.signature(fn).parameters.values():
        shown.append(p.name if p.default is p.empty else f"{p.name}={p.default!r}")
    return ", ".join(shown)


@pytest.mark.parametrize("cls_name", sorted(METHODS))
def test_methods_in_order_static_and_signatures(cls_name):
    cls = getattr(d, cls_name)
    assert cls.__bases__ == (object,) and cls.__module__ == "quorvanecore.diskitem"
    own = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert own == [m[0] for m in METHODS[cls_name]]
    for entry in METHODS[cls_name]:
        name, static, sig = (entry[0], True, entry[2]) if entry[1] is STATIC else (entry[0], False, entry[1])
        assert isinstance(vars(cls)[name], staticmethod) is static, name
        shown = parameters(getattr(cls, name))
        assert shown == sig.replace(", /", ""), name


@pytest.mark.parametrize("name, arg", [("is_zip_file", "file_path"), ("can_app_open", "path")])
def test_position_only_arguments(name, arg):
    with pytest.raises(TypeError):
        getattr(d.LocalFile, name)(**{arg: "a.csv"})


def test_statics_need_no_instance_and_delete_keys_does(tmp_path):
    assert d.LocalFile.get_file_status(str(tmp_path), True) == []
    assert d.LocalFile._is_hidden(".x") is True
    with pytest.raises(TypeError):
        d.LocalFile.delete_keys([str(tmp_path / "x")])


@pytest.mark.parametrize("call", [
    lambda: d.LocalFile().load_csv(),
    lambda: d.LocalFile()._load_csv("a.csv", "utf-8", "all", 1),
    lambda: d.LocalFile().load_csv("a.csv", nope=1),
    lambda: d.SheetbookFile("x"),
])
def test_wrong_calls_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


TEXT_OPERATIONS = [
    (lambda v: d.LocalFile.create_folder(v), "full_path"),
    (lambda v: d.LocalFile().get_file_read_stats(v), "file_path"),
    (lambda v: d.LocalFile.get_file_status(v, True), "file_path"),
    (lambda v: d.LocalFile.get_full_path(v, "/"), "file_name_or_path"),
    (lambda v: d.LocalFile.get_full_path("a", v), "parent_dir"),
    (lambda v: d.LocalFile.is_cloud_file(v), "path"),
    (lambda v: d.LocalFile().load_csv(v), "file_path"),
    (lambda v: d.LocalFile.load_non_csv(v), "file_name"),
    (lambda v: d.SheetbookFile.save_sheetbook_file(v, "{}"), "path"),
    (lambda v: d.SheetbookFile.save_sheetbook_file("/x.qvn", v), "sheetbook_data_json"),
]


@pytest.mark.parametrize("value", [5, b"a.csv"])
@pytest.mark.parametrize("call, arg", TEXT_OPERATIONS + [(lambda v: d.LocalFile.can_app_open(v), "path")])
def test_operations_that_need_a_text_refuse_others_naming_the_argument(call, arg, value):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        call(value)


@pytest.mark.parametrize("call, arg", TEXT_OPERATIONS)
def test_a_declared_text_takes_none_which_fails_where_it_is_used(call, arg):
    with pytest.raises((TypeError, AttributeError)) as err:
        call(None)
    assert "has incorrect type" not in str(err.value)


def test_import_makes_no_instances(run_py):
    out = run_py("""
        import gc
        import quorvanecore.diskitem as d
        classes = (d.LocalFileReadStats, d.SheetbookFile, d.LocalFile)
        print(sum(isinstance(o, classes) for o in gc.get_objects()))
    """)
    assert out.stdout.strip() == "0"
