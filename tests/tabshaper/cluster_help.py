"""What the cluster tests' workers need from the test process. This module
is found by its plain name on every worker (this folder is on the import
path the workers start with)."""
import sys

from distributed.diagnostics.plugin import WorkerPlugin


class ImportPathOfTheRun(WorkerPlugin):
    """The worker finds modules as the test process does from the clone's
    folder. pytest names the test modules from that folder
    (`tests.tabshaper.test_x`), and a worker imports such a module to read
    back a class or function defined there: a run started from another
    folder left it unable to, and the worker closed."""

    def __init__(self, folder):
        self.folder = folder

    def setup(self, worker):
        # Last: a folder of the clone never hides an installed module.
        if self.folder not in sys.path:
            sys.path.append(self.folder)
