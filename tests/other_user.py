"""Children run as another user (`nobody`). That user may be unable to reach
this checkout, its build or this Python's packages: the clone may lie in a
folder only its owner may open (root's home, a `mktemp -d` folder), and so may
the virtual environment. Whatever such a child imports from out of its reach
is linked (or copied, across file systems) into a folder of this process that
every user may read, and the child imports from there."""
import atexit
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile

from patience import patient

USER = "nobody"

# The places a folder every user may reach is looked for, in order.
TEMPORARY_PLACES = (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm")


def pretend_user(monkeypatch, name, home):
    """For the test's length, a user `name` whose home folder (as "~name"
    reads it) is `home`, a folder of the test's own: no real home is reached."""
    real = pwd.getpwnam

    def getpwnam(user):
        if user == name:
            return pwd.struct_passwd((name, "x", 4242, 4242, "", str(home), "/bin/sh"))
        return real(user)

    monkeypatch.setattr(pwd, "getpwnam", getpwnam)
    return home


def user_ids(user=USER):
    """(uid, gid) of `user`, or None when there is no such user."""
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def may(st, ids, bits):
    """Whether the user `ids` = (uid, gid), in no other group, has the
    permission `bits` (some of 4 read, 2 write, 1 search) on `st`."""
    uid, gid = ids
    if st.st_uid == uid:
        shift = 6
    elif st.st_gid == gid:
        shift = 3
    else:
        shift = 0
    return (stat.S_IMODE(st.st_mode) >> shift) & bits == bits


def reachable(path, bits=4, user=USER):
    """Whether `user` may search every folder down to `path` (links followed)
    and has the permission `bits` on it."""
    ids = user_ids(user)
    if ids is None:
        return False
    path = os.path.realpath(path)
    try:
        folder = os.path.dirname(path)
        while True:
            if not may(os.stat(folder), ids, 1):
                return False
            if folder == os.path.dirname(folder):
                break
            folder = os.path.dirname(folder)
        return may(os.stat(path), ids, bits)
    except OSError:
        return False


def open_places():
    """The temporary places every user may reach, each once, in order."""
    seen = []
    for place in TEMPORARY_PLACES:
        if place and os.path.isdir(place) and reachable(place, 1) and os.path.realpath(place) not in seen:
            seen.append(os.path.realpath(place))
    return seen


def open_folder(prefix="qv-open-", places=None):
    """A new folder, mode 0755, that every user may reach, in the first of
    `places` (the temporary places) that takes one; the caller removes it.
    None where no such place lets every user in."""
    for place in open_places() if places is None else places:
        try:
            folder = tempfile.mkdtemp(prefix=prefix, dir=place)
        except OSError:
            continue
        os.chmod(folder, 0o755)
        return folder
    return None


def no_user_switch(user=USER):
    """Why no child can be run as `user` here, or None."""
    if os.geteuid() != 0:
        return "running a child as another user needs root"
    if not shutil.which("setpriv"):
        return "no setpriv here"
    if user_ids(user) is None:
        return f"no user {user} here"
    return None


def as_user(user=USER):
    """The command prefix that runs a program as `user`, in no other group."""
    return ["setpriv", "--reuid=" + user, "--regid=" + str(user_ids(user)[1]), "--clear-groups"]


def in_home(home):
    """HOME at `home`, and every setting of the environment that names a
    place in the present home moved there alike."""
    now = os.environ.get("HOME")
    moved = {"HOME": home}
    for name, value in os.environ.items():
        if now and name != "HOME" and value.startswith(now.rstrip(os.sep) + os.sep):
            moved[name] = os.path.join(home, os.path.relpath(value, now))
    return moved


def open_folders(path):
    """`path` and the folders missing above it made, each made one 0755
    whatever the umask."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        try:
            os.mkdir(folder)
        except FileExistsError:
            continue
        os.chmod(folder, 0o755)


def link_or_copy(src, dst):
    st = os.lstat(src)
    if stat.S_ISLNK(st.st_mode):
        os.symlink(os.readlink(src), dst)
        return
    # A link keeps the file's own mode: only one others may read (and run, if
    # its owner may) is linked.
    if st.st_mode & stat.S_IROTH and (st.st_mode & stat.S_IXOTH or not st.st_mode & stat.S_IXUSR):
        try:
            os.link(src, dst)
            return
        except OSError:  # another file system, or links refused
            pass
    shutil.copyfile(src, dst)
    mode = stat.S_IMODE(st.st_mode) | 0o444
    os.chmod(dst, mode | 0o111 if mode & 0o100 else mode)


def open_copy(src, dst, leave=()):
    """`src` (a file or a folder's tree, less its subfolders named in `leave`)
    at `dst`, every folder 0755 and every file readable by all; files are
    linked where that keeps them so."""
    open_folders(os.path.dirname(dst))
    if not os.path.isdir(src) or os.path.islink(src):
        link_or_copy(src, dst)
        return
    for top, dirs, names in os.walk(src):
        if top == src:
            dirs[:] = [d for d in dirs if d not in leave]
        here = os.path.join(dst, os.path.relpath(top, src))
        open_folders(here)
        os.chmod(here, 0o755)
        for name in names + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            link_or_copy(os.path.join(top, name), os.path.join(here, name))


# Imports `sys.argv[1:]` and prints this Python's path and every file the
# imports read: modules, and the shared libraries they loaded.
PROBE = """
import importlib, json, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
files = {getattr(m, "__file__", None) for m in list(sys.modules.values())}
with open("/proc/self/maps") as maps:
    files |= {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
print(json.dumps({"path": sys.path, "files": sorted(f for f in files if f and f.startswith("/"))}))
"""

_made = {}


def python_for(modules, user=USER):
    """(interpreter, environment) with which a child run as `user` imports
    `modules` as this process would: this process's path, with what `user`
    may not reach there opened to it in a copy. A str saying why where no
    such child can be made."""
    key = (tuple(modules), user)
    if key not in _made:
        _made[key] = _make_python(modules, user)
    return _made[key]


def _python_copy(share):
    """This Python's interpreter and standard library (not its own packages)
    under `share`: (the interpreter there, its environment), or None."""
    base = os.path.realpath(sys.base_prefix)
    exe = os.path.realpath(sys.executable)
    stdlib = os.path.realpath(sysconfig.get_paths()["stdlib"])
    if not exe.startswith(base + os.sep) or not stdlib.startswith(base + os.sep):
        return None
    copy = os.path.join(share, "python")
    open_copy(exe, os.path.join(copy, os.path.relpath(exe, base)))
    open_copy(stdlib, os.path.join(copy, os.path.relpath(stdlib, base)), leave=("site-packages", "test"))
    env = {}
    libdir = os.path.realpath(sysconfig.get_config_var("LIBDIR") or "")
    library = sysconfig.get_config_var("LDLIBRARY") or ""
    if sysconfig.get_config_var("Py_ENABLE_SHARED") and libdir.startswith(base + os.sep):
        # Its search path for libpython may name the original place.
        here = os.path.join(copy, os.path.relpath(libdir, base))
        for name in os.listdir(libdir):
            if name.startswith(library.split(".so")[0] + ".so") or name.startswith("libpython3.so"):
                open_copy(os.path.join(libdir, name), os.path.join(here, name))
        env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (here, os.environ.get("LD_LIBRARY_PATH")) if p)
    return os.path.join(copy, os.path.relpath(exe, base)), env


def _make_python(modules, user):
    why = no_user_switch(user)
    if why:
        return why
    places = open_places()
    if not places:
        return f"no folder here that the user {user} may read: {', '.join(p for p in TEMPORARY_PLACES if p)}"
    python = next((p for p in (sys.executable, os.path.realpath(sys.executable)) if reachable(p, 5, user)), None)
    copied_base = None if python else os.path.realpath(sys.base_prefix)
    path = [os.path.abspath(p) for p in sys.path if p]
    probe = subprocess.run([sys.executable, "-c", PROBE, *modules], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)), timeout=patient(300))
    if probe.returncode:
        return f"importing {', '.join(modules)} failed: {probe.stderr[-2000:]}"
    seen = json.loads(probe.stdout)
    entries = sorted({os.path.realpath(p) for p in seen["path"] if os.path.isdir(p)}, key=len, reverse=True)
    hidden = set()  # (path entry, the top-level name under it) out of the user's reach
    for f in seen["files"]:
        if not os.path.exists(f) or reachable(f, 4, user):
            continue
        real = os.path.realpath(f)
        if copied_base and real.startswith(copied_base + os.sep) and "site-packages" not in real:
            continue  # in the copy of the interpreter and its standard library
        entry = next((e for e in entries if real.startswith(e + os.sep)), None)
        if entry is None:
            return f"the user {user} cannot read {f}, which lies outside this Python's path"
        top = os.path.relpath(real, entry).split(os.sep)[0]
        hidden.add((entry, top))
        # Libraries a wheel keeps beside its package, loaded by a relative search path.
        top_name = top.split(".")[0]
        if os.path.isdir(os.path.join(entry, top_name + ".libs")):
            hidden.add((entry, top_name + ".libs"))
    readable = [p for p in path if reachable(p, 5, user)]
    # A place may refuse what the copies need (/tmp mounted noexec refuses
    # the interpreter): the next place is tried.
    whys = []
    for place in places:
        made = _python_in(place, modules, user, python, hidden, readable)
        if not isinstance(made, str):
            return made
        whys.append(f"in {place}: {made}")
    return f"the user {user} cannot import {', '.join(modules)} even from a copy: " + "; ".join(whys)


def _python_in(place, modules, user, python, hidden, readable):
    """(interpreter, environment) made of copies in a new folder under
    `place`, checked by importing `modules` as `user`; why not, else."""
    share = open_folder("qv-other-user-", [place]) if python is None or hidden else None
    if (python is None or hidden) and share is None:
        return "no folder could be made there"
    env = {}
    if python is None:  # the interpreter itself lies out of reach (pyenv's in root's home, say)
        made = _python_copy(share)
        if not made:
            shutil.rmtree(share, ignore_errors=True)
            return f"this Python ({sys.executable}) cannot be copied"
        python, env = made
    if hidden:
        site = os.path.join(share, "site")
        open_folders(site)
        for entry, top in sorted(hidden):
            if not os.path.lexists(os.path.join(site, top)):
                open_copy(os.path.join(entry, top), os.path.join(site, top))
        readable = [site] + readable
    env["PYTHONPATH"] = os.pathsep.join(readable)
    home = open_folder("qv-other-home-", [place])
    try:
        if home is None:
            return "no folder could be made there"
        os.chown(home, *user_ids(user))
        check = subprocess.run(as_user(user) + [python, "-c", "import " + ", ".join(modules)], capture_output=True,
                               text=True, env=dict(os.environ, **env, **in_home(home)), cwd="/",
                               timeout=patient(300))
    finally:
        if home is not None:
            shutil.rmtree(home, ignore_errors=True)
    if check.returncode:
        if share is not None:
            shutil.rmtree(share, ignore_errors=True)
        return check.stderr[-2000:].strip() or f"exit status {check.returncode}"
    if share is not None:
        atexit.register(shutil.rmtree, share, True)
    return python, env
