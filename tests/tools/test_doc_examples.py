"""Every block fenced as plain ```python in the README and docs/ runs as it
stands. Each page's blocks run in order, each in an interpreter of its own,
in an empty folder with a home of the page's own. A fence may name what its
block needs after the language:

- `python worker`: the stand-in of a node's worker service on loopback,
  reached as the Cloud Worker of the local container (`LocalTestCloudNode()`)
  is: the block runs with the local port range pointed at it. After the
  page, every upload stream a block started was ended, and no worker process
  but process 0 is left;
- `python spark`: Java 17; the block is skipped without it.

No block may print a Python warning, a `ResourceWarning` included (shown
for the blocks, as `python -W default` shows it): a file or socket left
open is one.

The how-to page, linked from the README's first lines, shows each everyday
task in such a block."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from patience import patient

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
HOW_TO = ROOT / "docs" / "how-to.md"
NEEDS = {"worker", "spark"}

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*(.*)$")


def pages():
    return [README] + sorted((ROOT / "docs").glob("*.md"))


def fenced_blocks(text):
    """[(line of the opening fence, info words, code)] of every fenced block."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        mark, info, start, body = m.group(1), m.group(2).split(), i + 1, []
        i += 1
        while i < len(lines) and not re.match(r"^ {0,3}%s%s*\s*$" % (re.escape(mark), re.escape(mark[0])), lines[i]):
            body.append(lines[i])
            i += 1
        i += 1
        out.append((start, info, "\n".join(body) + "\n"))
    return out


def python_blocks(text):
    """[(line, the needs its fence names, code)] of the plain python blocks."""
    return [(line, set(info[1:]), code) for line, info, code in fenced_blocks(text) if info and info[0] == "python"]


def page_blocks(path):
    return python_blocks(path.read_text(encoding="utf-8"))


def sections(path):
    """{heading: its text} of the page's "## " sections."""
    parts = re.split(r"^## (.*)$", path.read_text(encoding="utf-8"), flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def test_fences_are_read_as_markdown_reads_them():
    text = "a\n````python worker\nx = 1\n```\ny = 2\n`````\n\n~~~text\n```python\n~~~\n    ```python\n"
    assert fenced_blocks(text) == [(2, ["python", "worker"], "x = 1\n```\ny = 2\n"), (8, ["text"], "```python\n")]


def test_python_fences_name_only_what_the_test_provides():
    unknown = ["%s:%d: %s" % (p.relative_to(ROOT), line, " ".join(sorted(needs - NEEDS)))
               for p in pages() for line, needs, _ in page_blocks(p) if needs - NEEDS]
    assert unknown == []


def test_no_python_hides_in_indented_code():
    """Indented code is never run: Python belongs in a python fence."""
    hidden = []
    for page in pages():
        in_fence = False
        for n, line in enumerate(page.read_text(encoding="utf-8").split("\n"), 1):
            if FENCE.match(line):
                in_fence = not in_fence
            elif not in_fence and re.match(r"^ {4,}(import \w|from [\w.]+ import )", line):
                hidden.append("%s:%d" % (page.relative_to(ROOT), n))
    assert hidden == []


def test_the_readme_opens_with_the_how_to_page():
    head = "\n".join(README.read_text(encoding="utf-8").split("\n")[:12])
    assert "](docs/how-to.md)" in head


@pytest.mark.parametrize("task, calls", [
    ("Dask", ["DataPipelineInternal(dd.from_pandas"]),
    ("Spark", ["DataPipelineInternal(ps.from_pandas"]),
    ("reopen", ["save_sheetbook", "load_sheetbook", "run_formula", "save_sheetbook"]),
    ("Excel", ["export_to_xl", "export_to_csv", "export_to_json"]),
    ("registered function", ["register_udf_code", "run_formula"]),
    ("local folder", ["get_file_status", "load_csv"]),
    ("Cloud Worker", ["LocalTestCloudNode(", "create_worker(", "api_upload_files", "api_stop_multipart_app_to_node",
                      "api_download_files", "kill_worker("]),
])
def test_the_how_to_page_shows_each_everyday_task(task, calls):
    assert HOW_TO.exists(), "no docs/how-to.md"
    found = [body for heading, body in sections(HOW_TO).items() if task.lower() in heading.lower()]
    assert len(found) == 1, "one section of docs/how-to.md names %r" % task
    code = "".join(code for _, _, code in python_blocks(found[0]))
    at = 0
    for call in calls:
        at = code.find(call, at)
        assert at >= 0, "the %r example calls %s (in this order: %s)" % (task, call, calls)
        at += len(call)


def free_port_range(count=4):
    """A loopback port nobody listens on, with the `count` - 1 after it free too
    at the time of asking."""
    import socket

    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + count > 65535:
            continue
        try:
            held = []
            for port in range(base, base + count):
                t = socket.socket()
                held.append(t)
                t.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for t in held:
                t.close()
    pytest.skip("no free loopback ports")


def test_the_worker_example_runs_against_the_stand_in_the_how_to_starts(tmp_path):
    """The one command the how-to gives starts the worker service the Cloud
    Worker example needs; the example runs against it, and Ctrl-C ends it."""
    import shlex
    import signal

    text = sections(HOW_TO)[next(h for h in sections(HOW_TO) if "cloud worker" in h.lower())]
    [command] = [line.split("#")[0].strip() for _, info, code in fenced_blocks(text) if info[:1] == ["sh"]
                 for line in code.splitlines() if "peers.worker" in line]
    words = shlex.split(command)
    assert words == ["PYTHONPATH=tests", "python3", "-m", "peers.worker"]
    # The documented command, on ports of its own (a parallel run may hold 50000).
    port = free_port_range()
    # As a reader runs it: not as a test worker, whose peers move their ports.
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_XDIST_WORKER"}
    env["PYTHONPATH"] = "tests"
    service = subprocess.Popen([sys.executable] + words[2:] + ["--port", str(port)], cwd=ROOT, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listens on 127.0.0.1 port %d" % port in service.stdout.readline()
        import quorvanecore

        env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvanecore.__file__).parents[1])] +
                                            [p for p in [os.environ.get("PYTHONPATH")] if p])
        [code] = [code for _, needs, code in python_blocks(text) if "worker" in needs]
        (tmp_path / "example.py").write_text(code, encoding="utf-8")
        run = subprocess.run([sys.executable] + SHOW_RESOURCES + ["-c", ON_LOCAL_PORTS, str(port),
                                                                  str(tmp_path / "example.py")],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=patient(120))
        assert run.returncode == 0, run.stderr[-3000:]
        assert WARNING.findall(run.stderr) == [], run.stderr[-3000:]
        assert run.stdout == "city,qty\nOslo,1\nRome,2\n\n"
    finally:
        service.send_signal(signal.SIGINT)
        try:
            out, err = service.communicate(timeout=patient(30))
        except subprocess.TimeoutExpired:
            service.kill()
            service.communicate()
            raise
    assert service.returncode == 0, err


def test_the_stand_in_refuses_to_start_on_a_taken_port():
    import socket

    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if k != "PYTEST_XDIST_WORKER"}
        run = subprocess.run([sys.executable, "-m", "peers.worker", "--port", str(port)], cwd=ROOT,
                             env=dict(env, PYTHONPATH="tests"), capture_output=True, text=True, timeout=patient(60))
    assert run.returncode == 1
    assert run.stderr.strip() == "Port %d of 127.0.0.1 is taken (another program listens there); stop it and start " \
                                 "again" % port


@pytest.fixture
def worker_service():
    from peers.worker import LOCAL_FIRST_PORT, WorkerService

    with WorkerService(LOCAL_FIRST_PORT) as service:
        yield service


# Runs the script named by argv[2] as __main__, local Cloud Workers listening
# from the port in argv[1] on (a parallel run may hold 50000).
ON_LOCAL_PORTS = """import runpy, sys
from quorvanecore.socketframes import SysCmd
SysCmd.INTERNAL_PORT_RANGE_BEGIN = int(sys.argv[1])
runpy.run_path(sys.argv[2], run_name="__main__")
"""

# What a block runs with: every ResourceWarning shown (hidden by default).
SHOW_RESOURCES = ["-W", "always::ResourceWarning"]

# How the warnings module prints a warning: "file:line: Category: message".
WARNING = re.compile(r"^.*:\d+: \w*Warning: .*$", re.M)


def test_a_printed_warning_is_found_among_other_output():
    err = ("Setting default log level to \"WARN\".\n"
           "/x/pyspark/pandas/utils.py:1016: PandasAPIOnSparkAdviceWarning: `to_pandas` loads all data\n"
           "  warnings.warn(message, PandasAPIOnSparkAdviceWarning)\n"
           "26/12/16 17:20:01 WARN NativeCodeLoader: Unable to load native-hadoop library\n")
    assert WARNING.findall(err) == [err.split("\n")[1]]


@pytest.mark.parametrize("page", [p for p in pages() if page_blocks(p)], ids=lambda p: p.name)
def test_each_python_block_runs_as_it_stands(page, tmp_path, request, java_version):
    work, scripts = tmp_path / "work", tmp_path / "blocks"
    work.mkdir()
    scripts.mkdir()
    import quorvanecore

    # The test's own home, fresh and empty; the package this test imports,
    # whatever folder the blocks run in.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvanecore.__file__).parents[1])] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    skipped, service = [], None
    for n, (line, needs, code) in enumerate(page_blocks(page), 1):
        where = "%s:%d" % (page.relative_to(ROOT), line)
        if "spark" in needs:
            if (java_version or 0) < 17:
                skipped.append(where)
                continue
            env.update(PYSPARK_PYTHON=sys.executable, SPARK_LOCAL_IP="127.0.0.1",
                       PYSPARK_SUBMIT_ARGS="--master local[2] --conf spark.ui.enabled=false pyspark-shell")
        script = scripts / ("block_%d.py" % n)
        script.write_text(code, encoding="utf-8")
        command = [sys.executable] + SHOW_RESOURCES + [str(script)]
        if "worker" in needs:
            service = request.getfixturevalue("worker_service")
            command = [sys.executable] + SHOW_RESOURCES + ["-c", ON_LOCAL_PORTS, str(service.base), str(script)]
        run = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True,
                             timeout=patient(600 if "spark" in needs else 120))
        assert run.returncode == 0, "%s failed:\n%s" % (where, run.stderr[-3000:])
        assert WARNING.findall(run.stderr) == [], "%s printed a warning:\n%s" % (where, run.stderr[-3000:])
    if service is not None:
        from peers.worker import wait_for

        assert wait_for(lambda: not service.open_streams), "an upload stream was never ended"
        assert service.alive() == [0], "worker processes left running: %s" % service.alive()[1:]
    if skipped:
        pytest.skip("Java 17 missing: did not run the spark blocks at " + ", ".join(skipped))
