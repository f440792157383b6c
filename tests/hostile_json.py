"""Values of every JSON type that a peer may send where another is expected,
and a runner that tries many cases in child interpreters: a case that ends
its child with a signal becomes that case's outcome instead of ending the run.
"""
import json
import os
import subprocess
import sys

from patience import patient

# name -> a JSON value of each kind (text, number, boolean, list, list of
# non-dicts, dict, null).
HOSTILE = {
    "text": "x",
    "empty text": "",
    "number": 5,
    "negative float": -1.5,
    "true": True,
    "false": False,
    "empty list": [],
    "list of numbers": [1],
    "list of texts": ["x"],
    "list of lists": [[1]],
    "list of nulls": [None],
    "empty dict": {},
    "dict": {"x": 1},
    "null": None,
}

# Values a number field may get that JSON types alone do not settle.
NUMBERS = {
    "integral float": 5.0,
    "huge number": 2 ** 64,
    "negative number": -3,
}

# JSON type of each plain-value codec: (Python type, its name in error texts).
PLAIN = {"str": (str, "a str"), "int": (int, "an int"), "bool": (bool, "a bool"), "dict": (dict, "a dict"),
         "list": (list, "a list")}


# The JSON type of each plain field of the response classes, as the worker
# writes it: what a reply is checked against.
REPLY_TYPES = {
    ("CreateWorkerResponse", "worker_id"): "int",
    ("GetSheetbookStateResponse", "busy"): "bool",
    ("GetSheetbookStateResponse", "step_dict_list"): "[dict]",
    ("GetSystemStatResponse", "node_version"): "str",
    ("GetSystemStatResponse", "system_stat"): "dict",
    ("StartExtSvcResponse", "options"): "dict",
    ("StartExtSvcResponse", "port"): "int",
    ("ViewLogsResponse", "quorvane_audit_log"): "str",
    ("ViewLogsResponse", "quorvane_log"): "str",
    ("XLImportResponse", "dp_content"): "str",
    ("XLImportResponse", "dp_err_warning"): "str",
    ("XLModelResponse", "xl_path"): "str",
}


def wrong_kind(codec, value):
    """True when a message field of this codec cannot be read from `value`
    at all: a plain value of a JSON type wants that type (a boolean is no
    int), a record or result a dict, a list of records a list of dicts;
    untyped fields take any value, and null stands for none."""
    if value is None or codec == "":
        return False
    if codec.startswith("["):
        return not isinstance(value, list) or any(not isinstance(item, dict) for item in value)
    wanted = PLAIN.get(codec, (dict,))[0]
    return not isinstance(value, wanted) or (wanted is int and isinstance(value, bool))


def wanted_type(codec):
    """The type a field of this codec must be, as error texts name it."""
    return "a list" if codec.startswith("[") else PLAIN.get(codec, (dict, "a dict"))[1]


def field_cases(module):
    """(id, class name, field, codec, value) for every response class of
    `module` (wiredefs), each field and each hostile value; a plain field's
    codec is the JSON type it must have."""
    from quorvanecore.wirebase import QVNResponse

    out = []
    for name in sorted(dir(module)):
        cls = getattr(module, name)
        if not (isinstance(cls, type) and issubclass(cls, QVNResponse)) or cls is QVNResponse:
            continue
        for field, codec in cls._fields:
            codec = REPLY_TYPES.get((name, field), codec)
            for kind, value in {**HOSTILE, **NUMBERS}.items():
                out.append((f"{name}.{field}={kind}", name, field, codec, value))
    return out


# The child's loop: reads [case id, arguments] pairs from stdin, and for each
# writes "START <id>" before it runs `case(*arguments)` (defined by the
# caller's code) and "DONE <json>" after, with the result or the exception.
_LOOP = """
import json as _json, sys as _sys

for _id, _args in _json.loads(_sys.stdin.read()):
    print("START " + _id, flush=True)
    try:
        _out = {"result": case(*_args)}
    except Exception as _e:
        _out = {"error": type(_e).__name__, "message": str(_e)[:500]}
    print("DONE " + _json.dumps(_out, default=repr), flush=True)
"""


def run_cases(code, cases, home, timeout=600):
    """{case id: outcome} of `cases` ((id, arguments) pairs) run by `code`'s
    `case(*arguments)` in child interpreters, many cases to a child. An
    outcome is {"result": ...}, {"error": name, "message": text}, or
    {"signal": n} for the case a signal ended; the next child goes on after it."""
    import quorvanecore

    # The package where this run found it (installed, or a build folder), and
    # the tests' own modules (the peers).
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    # What the children make with tempfile lands in the test's own folder,
    # never in the system's.
    scratch = os.path.join(str(home), "tmp")
    os.makedirs(scratch, exist_ok=True)
    env = dict(os.environ, HOME=str(home), TMPDIR=scratch)
    env["PYTHONPATH"] = os.pathsep.join([package, here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    program = code + "\n" + _LOOP
    outcomes, todo = {}, list(cases)
    while todo:
        proc = subprocess.run([sys.executable, "-c", program], input=json.dumps(todo), env=env,
                              capture_output=True, text=True, timeout=patient(timeout))
        started = None
        for line in proc.stdout.splitlines():
            if line.startswith("START "):
                started = line[len("START "):]
            elif line.startswith("DONE ") and started is not None:
                outcomes[started] = json.loads(line[len("DONE "):])
                started = None
        if proc.returncode == 0 and started is None:
            break
        if started is None:
            raise AssertionError(f"the case runner failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
        outcomes[started] = ({"signal": -proc.returncode, "stderr": proc.stderr[-2000:]} if proc.returncode < 0
                             else {"exit": proc.returncode, "stderr": proc.stderr[-2000:]})
        ids = [case_id for case_id, _ in todo]
        todo = todo[ids.index(started) + 1:]
    return outcomes


def no_signal(outcome, case_id):
    """Fails naming the case when its child ended by a signal or exit."""
    assert "signal" not in outcome, f"{case_id}: ended by signal {outcome.get('signal')}\n{outcome.get('stderr')}"
    assert "exit" not in outcome, f"{case_id}: child exited ({outcome['exit']})\n{outcome.get('stderr')}"
    return outcome
