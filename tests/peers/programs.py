"""Stand-in command-line programs put first on PATH.

`install(bin_dir, names, module, state_dir)` writes one small launcher per
name into `bin_dir`; each runs `<module>.main(state_dir)` under the test's
interpreter. A program records every call it receives (program name, argument
vector without the program, environment, working folder) as one JSON line in
`<state_dir>/calls.jsonl`; `read_calls(state_dir)` gives them back in order.
"""

import json
import os
import stat
import sys
import time

from patience import patient

PEERS_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def install(bin_dir, names, module, state_dir):
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(state_dir, exist_ok=True)
    for name in names:
        path = os.path.join(bin_dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(
                f"#!{sys.executable}\n"
                "import sys\n"
                f"sys.path.insert(0, {PEERS_PARENT!r})\n"
                f"from {module} import main\n"
                f"sys.exit(main({os.fspath(state_dir)!r}))\n"
            )
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def record_call(state_dir):
    entry = {
        "program": os.path.basename(sys.argv[0]),
        "argv": sys.argv[1:],
        "env": dict(os.environ),
        "cwd": os.getcwd(),
    }
    with open(os.path.join(state_dir, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
    return entry


def read_calls(state_dir):
    path = os.path.join(state_dir, "calls.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        # A line still being written (no line end yet) is not a call yet.
        return [json.loads(line) for line in f if line.endswith("\n")]


def wait_until(predicate, timeout=30):
    """True once `predicate()` holds; False when `timeout` seconds pass first
    (stand-ins run their programs on threads and detached processes)."""
    end = time.monotonic() + patient(timeout)
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False
