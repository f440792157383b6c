"""Which Java Spark would start, for tests and examples that need Java 17."""
import os
import re
import shutil
import subprocess

from patience import patient


def java_major():
    """Major version of the Java that Spark would start (JAVA_HOME first, as
    Spark looks), or None without one."""
    home = os.environ.get("JAVA_HOME")
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not java or not os.access(java, os.X_OK):
        return None
    try:
        out = subprocess.run([java, "-version"], capture_output=True, text=True, timeout=patient(60)).stderr
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r'version "(\d+)(?:\.(\d+))?', out)
    if not found:
        return None
    major = int(found.group(1))
    return int(found.group(2) or 0) if major == 1 else major
