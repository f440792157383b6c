"""Every public method and function of a module called with values of the
wrong kind, one argument at a time, the others plausible. Run as a script in
a child interpreter (`python hostile_calls.py MODULE FIRST`): it prints
"begin N" before call N and one JSON line after it, so the parent can name a
call that ended the child with a signal or never returned, and start the
next child after it.

Nothing the calls do leaves the child: no socket connects, no program or
thread starts, no signal is sent, sleeps return at once, and a call that
still runs after a few seconds is stopped."""
import builtins
import inspect
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import typing


class Text(str):
    """A text whose own methods give what no text method gives."""

    def splitlines(self, *a, **k):
        return [b"Hide_Column(col[a])", bytearray(b"Filter(x)")]

    def split(self, *a, **k):
        return [b"x"]

    def strip(self, *a, **k):
        return b"x"

    def encode(self, *a, **k):
        return "not bytes"

    def lower(self, *a, **k):
        return 5

    def upper(self, *a, **k):
        return None

    def replace(self, *a, **k):
        return [1]

    def startswith(self, *a, **k):
        return "yes"

    def __str__(self):
        return self


# name -> value put in place of one argument
HOSTILE = {
    "None": None,
    "int": 7,
    "bytes": b"Hide_Column(col[a])",
    "bytearray": bytearray(b"Hide_Column(col[a])\nFilter(col[a] > 1)"),
    "list": ["a", 1],
    "dict": {"a": 1},
    "text subclass": Text("Hide_Column(col[a])\nx"),
}

# Which modules of the package the table walks.
MODULES = [
    "accountdesk", "basesettings", "basetypes", "boxrunner", "callhub", "diskindex", "diskitem", "hostfiles",
    "hostprefs", "keychest", "modelspec", "movejobs", "moveplanner", "nimbushost", "nimbusmodel", "nimbussettings",
    "passmint", "pipecore", "podconsole", "portbridge", "settingkinds", "settingsdesk", "sheetbook", "sheetkeeper",
    "socketframes", "socketlink", "sourcebook", "steps", "tabshaper", "tabshaper2",
    "toolbelt", "wirebase", "wiredefs", "wirepods", "settingshapes",
]


class CallTimeout(BaseException):
    """Raised into a call that runs too long; not an Exception, so no
    catch-all handler inside the call keeps it."""


def isolate(workdir):
    """Cuts the child off from the network, other programs and processes."""

    def refused(*a, **k):
        raise ConnectionRefusedError("no network in this test")

    socket.socket.connect = refused
    socket.socket.connect_ex = refused
    socket.socket.accept = refused
    socket.create_connection = refused
    socket.getaddrinfo = refused

    def no_program(*a, **k):
        raise PermissionError("no programs in this test")

    subprocess.Popen.__init__ = no_program
    os.system = no_program
    for name in ("kill", "killpg", "fork", "execv", "execve", "execvp", "spawnv", "posix_spawn", "startfile"):
        if hasattr(os, name):
            setattr(os, name, no_program)
    signal.pthread_kill = no_program

    def no_thread(self, *a, **k):
        raise RuntimeError("no threads in this test")

    threading.Thread.start = no_thread
    try:
        import dask

        dask.config.set(scheduler="synchronous")  # its thread pool would need threads
    except ImportError:
        pass
    time.sleep = lambda seconds: None
    builtins.input = lambda *a: (_ for _ in ()).throw(EOFError())
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
    os.chdir(workdir)


def frame():
    import pandas as pd

    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})


def plausible(param, workdir):
    """A value of the kind a parameter's name or annotation asks for."""
    name, ann = param.name.lower(), param.annotation
    text = str(ann)
    # An optional kind asks for that kind: Optional[dict] for a dict.
    if text.startswith("typing.Optional[") and text.endswith("]"):
        text = text[len("typing.Optional["):-1]
    if name in ("df", "data_frame", "dataframe", "frame") or "DataFrame" in text:
        return frame()
    if ann is list or text.startswith(("typing.List", "list")):
        return []  # a list of paths is a list before it is a path
    if "path" in name or "file" in name or name.endswith("dir") or "folder" in name:
        return os.path.join(workdir, "x")
    if ann is bool or name.startswith(("is_", "has_", "use_")):
        return False
    if ann is int or "int" == text:
        return 1
    if ann is float:
        return 1.0
    if ann is dict or text.startswith(("typing.Dict", "dict")):
        return {}
    if param.default is not inspect.Parameter.empty:
        return param.default
    if name.endswith("_count") or name == "length":
        return 1
    return "a"


def signature(fn):
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


def make_instance(cls, workdir):
    """An instance built from plausible arguments, or a bare one."""
    sig = signature(cls)
    if sig is not None:
        args = {p.name: plausible(p, workdir) for p in sig.parameters.values()
                if p.default is inspect.Parameter.empty and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
        try:
            return cls(**args)
        except BaseException as e:
            if not isinstance(e, Exception):
                raise
    try:
        return object.__new__(cls)
    except TypeError:
        return None


def public_members(module):
    """(label, owner, name, kind) for every public function, class
    constructor, method, static or class method and property setter the
    module defines, in a fixed order."""
    out = []
    for name in sorted(vars(module)):
        obj = vars(module)[name]
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            import enum

            if issubclass(obj, (enum.Enum, BaseException)):
                continue
            out.append((name, obj, None, "new"))
            for attr in sorted(vars(obj)):
                if attr.startswith("_"):
                    continue
                raw = vars(obj)[attr]
                if isinstance(raw, staticmethod):
                    out.append((f"{name}.{attr}", obj, attr, "static"))
                elif isinstance(raw, classmethod):
                    out.append((f"{name}.{attr}", obj, attr, "class"))
                elif isinstance(raw, property):
                    if raw.fset is not None:
                        out.append((f"{name}.{attr}", obj, attr, "set"))
                elif callable(raw):
                    out.append((f"{name}.{attr}", obj, attr, "method"))
        elif callable(obj):
            out.append((name, module, name, "function"))
    return out


def cases(module, workdir):
    """(label, make_call) for every hostile value in every argument."""
    for label, owner, name, kind in public_members(module):
        if kind == "set":
            for hname in HOSTILE:
                yield f"{label} = {hname}", (owner, name, kind, None, hname)
            continue
        fn = owner if kind == "new" else getattr(owner, name)
        sig = signature(fn)
        if sig is None:
            continue
        params = [p for p in sig.parameters.values() if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        if kind == "method" and params and params[0].name == "self":
            params = params[1:]
        for p in params:
            for hname in HOSTILE:
                yield f"{label}({p.name}={hname})", (owner, name, kind, p.name, hname)


def run_one(case, workdir, instances):
    owner, name, kind, target, hname = case
    value = HOSTILE[hname]
    if kind == "set":
        inst = instances.setdefault(owner, make_instance(owner, workdir))
        setattr(inst, name, value)
        return
    if kind == "new":
        fn = owner
    elif kind == "method":
        inst = instances.setdefault(owner, make_instance(owner, workdir))
        fn = getattr(inst, name) if inst is not None else getattr(owner, name)
    else:
        fn = getattr(owner, name)
    # By position up to the argument under test (compiled-style functions
    # take no keywords), by keyword after it.
    sig = signature(fn)
    chosen = {}
    while True:
        args, kwargs, positional = [], {}, True
        for p in sig.parameters.values():
            if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
                continue
            if p.name != target and p.default is not inspect.Parameter.empty:
                positional = False
                continue
            given = value if p.name == target else chosen.get(p.name, plausible(p, workdir))
            if positional and p.kind == p.POSITIONAL_OR_KEYWORD:
                args.append(given)
            else:
                kwargs[p.name] = given
        try:
            return fn(*args, **kwargs)
        except TypeError as e:
            # Another argument's guess refused by its declared kind: guess
            # again with a value of that kind, so the call reaches the one
            # under test.
            m = DECLARED.match(str(e))
            other = m and m.group(1)
            if not other or other == target or other in chosen or other not in sig.parameters:
                raise
            chosen[other] = OF_KIND[m.group(2)]


# The kit's refusal of a declared kind, and a value of each kind.
DECLARED = re.compile(r"^Argument '(\w+)' has incorrect type \(expected (str|list|an iterable of str|dict|int|float), got ")
OF_KIND = {"str": "a", "list": [], "an iterable of str": [], "dict": {}, "int": 1, "float": 1.0}


def on_alarm(signum, frame):
    raise CallTimeout()


def main(module_name, first, workdir):
    import importlib

    isolate(workdir)
    module = importlib.import_module("quorvanecore." + module_name)
    signal.signal(signal.SIGALRM, on_alarm)
    instances = {}
    out = sys.stdout
    for i, (label, case) in enumerate(cases(module, workdir)):
        if i < first:
            continue
        out.write(json.dumps({"begin": i, "call": label}) + "\n")
        out.flush()
        signal.setitimer(signal.ITIMER_REAL, 10)
        try:
            run_one(case, workdir, instances)
            got = "ok"
        except CallTimeout:
            got = "timeout"
        except Exception as e:
            got = type(e).__name__ + ": " + str(e)[:300]
        except BaseException as e:
            got = "BaseException " + type(e).__name__ + ": " + str(e)[:300]
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        out.write(json.dumps({"end": i, "call": label, "hostile": case[4], "arg": case[3], "got": got}) + "\n")
        out.flush()
    out.write(json.dumps({"done": True}) + "\n")
    out.flush()
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
