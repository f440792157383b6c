"""Every public method and function of every module, called with None, a
number, bytes, a bytearray, a list, a dict and a text subclass whose own
methods give no text, one argument at a time (tests/hostile_calls.py).
Calls run in child interpreters: one that ends its child with a signal or
never returns fails the table and is named; the rest of the module's calls
go on in a new child."""
import json
import os
import subprocess
import sys

from hostile_calls import MODULES

DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "hostile_calls.py")


def run_table(module, workdir):
    """Every call's outcome, and the calls that ended their child."""
    outcomes, broken, first = [], [], 0
    # HOME is the test's own (the suite's conftest points it at a fresh folder).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    while True:
        proc = subprocess.Popen([sys.executable, DRIVER, module, str(first), str(workdir)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env)
        try:
            out, err = proc.communicate(timeout=300)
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


def test_wrong_argument_kinds_end_no_process(tmp_path):
    workdir = tmp_path / "work"
    workdir.mkdir()
    broken, stuck = [], []
    for module in MODULES:
        outcomes, ended = run_table(module, workdir)
        broken += ended
        stuck += [o["call"] for o in outcomes if o["got"] == "timeout" or o["got"].startswith("BaseException")]
    assert broken == []
    assert stuck == []
