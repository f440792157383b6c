"""Stand-in of the container engine's command line (one program, installed as
both `docker` and `podman`).

It keeps a small engine model in `<state_dir>/state.json` and answers from it:

  ps [-a]            table: header, then one line per (running) container,
                     the name last
  images REPO        table: header, then one line per image of REPO
  start|restart|stop NAME
  rm -f NAME         absent containers are no error (nothing printed)
  run OPTIONS IMAGE  -p, -d, --env, --name, --platform, --mount; refuses a
                     name in use, and a mount while `mount_fails` is set

Scripted answers take precedence: a rule whose `args` are a prefix of the
arguments answers with its `stdout`, `stderr` and `status` (after `delay`
seconds), optionally only `times` times. Every call is recorded (see
`programs`). Tests drive the model through `Engine`.
"""

import fcntl
import json
import os
import sys
import threading
import time
import uuid

try:
    from . import programs
except ImportError:  # run as a launcher
    from peers import programs

PS_HEADER = "CONTAINER ID   IMAGE                              COMMAND       CREATED         STATUS          PORTS     NAMES"
IMAGES_HEADER = "REPOSITORY                      TAG       IMAGE ID       CREATED        SIZE"
NAMES = ("docker", "podman")


def _state_path(state_dir):
    return os.path.join(state_dir, "state.json")


def _empty_state():
    return {"containers": {}, "images": [], "rules": [], "mount_fails": False}


def _write_state(state_dir, state):
    # Moved into place whole: a reader never sees a half-written model.
    tmp = _state_path(state_dir) + f".{os.getpid()}.{threading.get_ident()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(tmp, _state_path(state_dir))


def _locked(state_dir):
    lock = open(os.path.join(state_dir, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock  # closing it releases the lock


class Engine:
    """The test side: sets the model up and reads what the program saw."""

    def __init__(self, state_dir):
        self.state_dir = os.fspath(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        if not os.path.exists(_state_path(self.state_dir)):
            self._save(_empty_state())

    def _load(self):
        with open(_state_path(self.state_dir), encoding="utf-8") as f:
            return json.load(f)

    def _save(self, state):
        _write_state(self.state_dir, state)

    def _change(self, fn):
        with _locked(self.state_dir):
            state = self._load()
            fn(state)
            self._save(state)
        return self

    def add_container(self, name, image="reg.example/img:1.0.0", running=True):
        return self._change(lambda s: s["containers"].__setitem__(name, {"image": image, "running": running, "args": []}))

    def add_image(self, repo, tag, image_id):
        return self._change(lambda s: s["images"].append([repo, tag, image_id]))

    def script(self, args, stdout="", stderr="", status=0, delay=0.0, times=None):
        if isinstance(stdout, bytes):  # raw bytes, for output that is not UTF-8
            stdout = {"hex": stdout.hex()}
        rule = {"args": list(args), "stdout": stdout, "stderr": stderr, "status": status, "delay": delay, "times": times}
        return self._change(lambda s: s["rules"].append(rule))

    def fail_mounts(self, on=True):
        return self._change(lambda s: s.__setitem__("mount_fails", on))

    def containers(self):
        return self._load()["containers"]

    def calls(self):
        return programs.read_calls(self.state_dir)


def on_path(tmp_path, monkeypatch):
    """Installs the stand-in as `docker` and `podman` first on PATH (for a test's
    duration, through pytest's monkeypatch) and returns its `Engine`."""
    bin_dir, state = os.path.join(tmp_path, "engine-bin"), os.path.join(tmp_path, "engine-state")
    engine = Engine(state)
    programs.install(bin_dir, NAMES, "peers.container_engine", state)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return engine


# ------------------------------------------------------------------ program

def _answer_ps(state, args):
    everything = "-a" in args
    lines = [PS_HEADER]
    for name, c in state["containers"].items():
        if c["running"] or everything:
            status = "Up 2 minutes" if c["running"] else "Exited (0) 1 minute ago"
            lines.append(f"1f2e3d4c5b6a   {c['image']}   \"/start.sh\"   3 minutes ago   {status}             {name}")
    return "\n".join(lines) + "\n", "", 0


def _answer_images(state, args):
    repo = args[1] if len(args) > 1 else None
    lines = [IMAGES_HEADER]
    for r, tag, image_id in state["images"]:
        if repo is None or r == repo:
            lines.append(f"{r}   {tag}   {image_id}   2 weeks ago   1.2GB")
    return "\n".join(lines) + "\n", "", 0


def _no_such(name):
    return "", f"Error response from daemon: No such container: {name}\n", 1


def _answer_life_cycle(state, args):
    verb, name = args[0], (args[1] if len(args) > 1 else "")
    c = state["containers"].get(name)
    if c is None:
        return _no_such(name)
    c["running"] = verb != "stop"
    return name + "\n", "", 0


def _answer_rm(state, args):
    name = args[-1]
    if state["containers"].pop(name, None) is None:
        return "", "", 0
    return name + "\n", "", 0


def _answer_run(state, args):
    opts = {"-p": [], "--env": [], "--name": None, "--platform": None, "--mount": None, "-d": False}
    i, image = 1, None
    while i < len(args):
        a = args[i]
        if a == "-d":
            opts["-d"] = True
        elif a.startswith("-p") and a != "-p":
            opts["-p"].append(a[2:])
        elif a in ("-p", "--env", "--name", "--platform", "--mount"):
            if i + 1 >= len(args):
                return "", f"flag needs an argument: {a}\n", 125
            if isinstance(opts[a], list):
                opts[a].append(args[i + 1])
            else:
                opts[a] = args[i + 1]
            i += 1
        elif a.startswith("-"):
            return "", f"unknown flag: {a}\n", 125
        else:
            image = a
            break
        i += 1
    if image is None or i != len(args) - 1:
        return "", "\"run\" requires at least 1 argument\n", 125
    name = opts["--name"] or uuid.uuid4().hex[:12]
    if name in state["containers"]:
        return "", f'docker: Error response from daemon: Conflict. The container name "/{name}" is already in use.\n', 125
    if opts["--mount"] is not None and state["mount_fails"]:
        return "", "docker: Error response from daemon: invalid mount config for type \"bind\": bind source path does not exist.\n", 125
    state["containers"][name] = {"image": image, "running": True, "args": args}
    return uuid.uuid4().hex + uuid.uuid4().hex + "\n", "", 0


ANSWERS = {"ps": _answer_ps, "images": _answer_images, "start": _answer_life_cycle, "restart": _answer_life_cycle,
           "stop": _answer_life_cycle, "rm": _answer_rm, "run": _answer_run}


def _scripted(state, args):
    for rule in state["rules"]:
        if args[: len(rule["args"])] == rule["args"] and rule["times"] != 0:
            if rule["times"] is not None:
                rule["times"] -= 1
            return rule
    return None


def main(state_dir):
    programs.record_call(state_dir)
    args = sys.argv[1:]
    with _locked(state_dir):
        with open(_state_path(state_dir), encoding="utf-8") as f:
            state = json.load(f)
        rule = _scripted(state, args)
        if rule is not None:
            out, err, status, delay = rule["stdout"], rule["stderr"], rule["status"], rule["delay"]
        else:
            delay = 0.0
            answer = ANSWERS.get(args[0]) if args else None
            out, err, status = answer(state, args) if answer else ("", f"unknown command: {' '.join(args)}\n", 125)
        _write_state(state_dir, state)
    if delay:
        time.sleep(delay)
    if isinstance(out, dict):
        sys.stdout.flush()
        sys.stdout.buffer.write(bytes.fromhex(out["hex"]))
    else:
        sys.stdout.write(out)
    sys.stderr.write(err)
    return status
