"""Stand-ins of the platform's terminal programs (`gnome-terminal`, `open`,
`cmd`), installed on PATH with `programs.install`.

Each records its call. `gnome-terminal -- PROGRAM ARGS...` and
`open -a Terminal PATH` then run what the window would run, detached, with
standard input closed (so a trailing interactive shell ends at once) and its
output in `<state_dir>/window.out`, and return at once as the real programs
do. `cmd` only records.
"""

import os
import subprocess

try:
    from . import programs
except ImportError:  # run as a launcher
    from peers import programs

NAMES = ("gnome-terminal", "open", "cmd")


def _window(state_dir, argv):
    with open(os.path.join(state_dir, "window.out"), "ab") as out:
        subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def main(state_dir):
    call = programs.record_call(state_dir)
    args = call["argv"]
    if call["program"] == "gnome-terminal" and "--" in args:
        _window(state_dir, args[args.index("--") + 1:])
    elif call["program"] == "open" and args[:2] == ["-a", "Terminal"] and len(args) == 3:
        _window(state_dir, [args[2]])
    return 0
