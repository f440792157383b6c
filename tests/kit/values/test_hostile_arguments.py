"""Every public method and function of every module, called with None, a
number, bytes, a bytearray, a list, a dict and a text subclass whose own
methods give no text, one argument at a time (tests/hostile_calls.py).
Calls run in child interpreters: one that ends its child with a signal or
never returns fails the table and is named; the rest of the module's calls
go on in a new child."""
import json
import os
import re
import subprocess
import sys

import pytest

from hostile_calls import MODULES
from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(TESTS, "hostile_calls.py")


def run_table(module, workdir):
    """Every call's outcome, and the calls that ended their child."""
    outcomes, broken, first = [], [], 0
    # HOME is the test's own (the suite's conftest points it at a fresh folder).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    while True:
        proc = subprocess.Popen([sys.executable, DRIVER, module, str(first), str(workdir)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env)
        try:
            out, err = proc.communicate(timeout=patient(300))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        outcomes += [line for line in lines if "end" in line]
        if lines and lines[-1].get("done"):
            return outcomes, broken
        begun = [line for line in lines if "begin" in line]
        assert begun, f"{module}: the child ended before its first call ({proc.returncode}):\n{err[-2000:]}"
        how = f"signal {-proc.returncode}" if proc.returncode < 0 else f"exit {proc.returncode}"
        broken.append(f"{module}: {begun[-1]['call']}: {how}")
        first = begun[-1]["begin"] + 1


# Attributes only a text, list, dict or bytes value has: reaching for one
# on a value of another kind means the argument was used unchecked.
CONTAINER_ATTRS = set(dir(str)) | set(dir(list)) | set(dir(dict)) | set(dir(bytes))
HOSTILE_TYPES = {"NoneType", "int", "bytes", "bytearray", "list", "dict", "Text"}

# Refusals that are not a TypeError naming the argument, each for its reason:
# (module, "Class.method(argument)" or "Class.attribute") -> why.
WORKSHEET_SIDE = {
    ("steps", "Step(step_type)"): "a type without a parameter dictionary fails validation with AttributeError",
    ("steps", "Step.create_from_dict(step_dict)"): "None, or a dictionary without parameters, fails validation with "
                                                    "AttributeError",
    ("steps", "Step.get_method_name_in_code(code)"): "None passes the parameter and fails in the body with "
                                                      "AttributeError",
    ("steps", "Step.remove_code_comments(code)"): "None passes the parameter and fails in the body with AttributeError",
    ("steps", "Step.rename_col_for_spark(col_name)"): "None fails in the body with AttributeError",
    ("tabshaper", "TabshaperC.delete_udf(udf_name)"): "a text parameter takes None, which fails in the body",
    ("tabshaper", "TabshaperC.get_udf_code(udf_name)"): "a text parameter takes None, which fails in the body",
    ("tabshaper", "TabshaperC.remove_indents(code)"): "a text parameter takes None, which fails in the body",
    ("tabshaper", "TabshaperC.validate_udf(code)"): "a text parameter takes None, which fails in the body",
    ("tabshaper", "TabshaperC.instant_eval(formula_statement)"): "a text parameter takes None, which fails in the body",
    ("tabshaper", "TabshaperC.instant_eval(arr_udf_code)"): "a value without a length fails with the interpreter's "
                                                            "TypeError",
    ("pipecore", "DataPipelineInternal.join(conn_conf_json)"): "JSON text or a configuration object, refused as the "
                                                               "configuration factory refuses it",
    ("pipecore", "DataPipelineInternal.build_model(model_conf_json)"): "JSON text or a configuration object, refused "
                                                                       "as the configuration factory refuses it",
    ("sheetkeeper", "WorksheetManager.process_dp_commands(dp_content)"): "None passes the parameter and fails in the "
                                                                         "body with AttributeError",
    ("pipecore", "DataPipelineInternal.run_custom_sql(custom_sql)"): "None fails in the conversion to UTF-8 bytes",
    ("pipecore", "DataPipelineInternal.find_model(model_text)"): "None fails in the conversion to UTF-8 bytes",
    ("sheetbook", "SamplingSettings.change_with_percentage(percentage)"): "settings without a row count refuse any "
                                                                          "share",
}


ABSTRACT = "an abstract class: refused as abstract before any argument is looked at"
HANDLER_ARGS = ("source_path_list", "target_dir_path", "on_file_package_transferred", "source_path_to_cut",
                "skip_unmodified_files")
# The local file operations' text arguments take None, which then fails where it is first used.
NONE_AS_TEXT = "a text argument that takes None, which fails at its first use with that use's own error"
FILE_SIDE = {
    **{("diskitem", f"LocalFile.{call}"): NONE_AS_TEXT for call in (
        "create_folder(full_path)", "get_file_read_stats(file_path)", "get_file_status(file_path)",
        "get_full_path(file_name_or_path)", "get_full_path(parent_dir)", "is_cloud_file(path)", "load_csv(file_path)",
        "load_non_csv(file_name)")},
    ("diskitem", "SheetbookFile.save_sheetbook_file(path)"): NONE_AS_TEXT,
    ("diskitem", "SheetbookFile.save_sheetbook_file(sheetbook_data_json)"): NONE_AS_TEXT,
    **{("movejobs", f"FileTransferHandler({arg})"): ABSTRACT for arg in HANDLER_ARGS},
    **{("movejobs", f"UploadFileTransferHandler({arg})"): ABSTRACT for arg in ("socketlink",) + HANDLER_ARGS},
    ("sourcebook", "DefinedConnectionProvider(region)"): ABSTRACT,
}


SETTINGS_AND_TYPES = {
    ("basetypes", "OPResult.from_json(json_str)"): "None reaches the JSON parser, which refuses it with its own text",
    ("basetypes", "QVNCoreType.python_to_qvn_type(python_type)"):
        "None is refused where its white space is trimmed, as str.strip refuses it",
    ("basetypes", "QVNFunction(function_def)"): "a row shorter than eight items fails with IndexError at the first missing item",
    ("modelspec", "ModelConfParser(model_conf_path)"): "None fails where the path is lower-cased, with AttributeError",
}


WORKER_SIDE = {
    ("keychest", "KeyPairManager.is_key_pair_temp(key_pair_name)"): "None is no name: AttributeError where it is "
                                                                      "tested (other kinds are refused)",
    ("portbridge", "TCPTunnelManager.get_default_port(svc_name)"): "checks no kind: a value without lower() fails "
                                                                    "there, bytes fail at the text prefix test",
    ("nimbushost", "NodeManager(region)"): "an abstract class: refused before any argument is looked at",
    ("accountdesk", "IAMManager(region)"): "an abstract class: refused before any argument is looked at",
    ("accountdesk", "IAMManager(auth)"): "an abstract class: refused before any argument is looked at",
    ("socketlink", "WebSocketClient.api_upload_files(node_dir_path)"):
        "None passes the text check and fails where the folder is first joined",
    ("nimbusmodel", "CloudInstances.find(cloud)"): "None passes the text check and fails when its case is changed",
    ("nimbusmodel", "CloudInstances.get_default_instance_type_def(cloud)"):
        "None passes the text check and fails when its case is changed",
    ("nimbusmodel", "CloudRegions.find(cloud)"): "None fails when its case is changed, before any comparison",
}


OTHERWISE = {**WORKSHEET_SIDE, **FILE_SIDE, **SETTINGS_AND_TYPES, **WORKER_SIDE}

# The formula functions take the values a formula holds, of any kind, and
# fail on them as pandas, numpy or the math module do; only the engine's name
# and the row count that open a whole-column form are of one kind. Given a
# value of that kind (here a text subclass and an int), a column form goes on
# to the formula's own values.
FORMULA_FRAME_ARGS = {"engine": "text subclass", "row_count": "int"}


def formula_value(module, outcome):
    arg = outcome["arg"]
    if module != "tabshaper2" or not outcome["call"].startswith("TabshaperC2.qvn_") or arg is None:
        return False
    return FORMULA_FRAME_ARGS.get(arg, outcome["hostile"]) == outcome["hostile"]


def unchecked(module, outcome):
    """Why a call's outcome shows an argument used as a kind it is not, or
    None: a TypeError that does not name the argument, an AttributeError
    for a text, list or dict method on a value of another kind, or an
    IndexError."""
    got, arg = outcome["got"], outcome["arg"]
    kind, _, text = got.partition(": ")
    call = outcome["call"]
    where = call.split(" = ")[0] if arg is None else call.split("(")[0] + "(" + arg + ")"
    if (module, where) in OTHERWISE or formula_value(module, outcome):
        return None
    if kind == "TypeError":
        name = "value" if arg is None else arg
        return None if f"'{name}'" in text else "a TypeError that does not name the argument"
    if kind == "AttributeError":
        m = re.match(r"'(\w+)' object has no attribute '(\w+)'", text)
        if m and m.group(1) in HOSTILE_TYPES and m.group(2) in CONTAINER_ATTRS:
            return "used as text, a list or a dict without a check"
        return None
    if kind == "IndexError":
        return "an IndexError"
    return None


@pytest.mark.parametrize("module", MODULES)
def test_wrong_argument_kinds_end_no_process(tmp_path, module):
    workdir = tmp_path / "work"
    workdir.mkdir()
    outcomes, broken = run_table(module, workdir)
    assert broken == []
    assert [o["call"] for o in outcomes if o["got"] == "timeout" or o["got"].startswith("BaseException")] == []
    # Each refusal of a wrong kind is a TypeError naming the argument.
    wrong = [f"{o['call']}: {why}: {o['got'][:160]}" for o in outcomes if (why := unchecked(module, o))]
    assert wrong == []
