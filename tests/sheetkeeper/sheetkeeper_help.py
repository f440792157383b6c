"""Helpers shared by the worksheet manager tests."""

import importlib


class Package:
    """Names of the package, imported when a test first uses them: importing
    the package writes below HOME, which each test points elsewhere."""

    PLACES = {"OPResult": "basetypes", "StepParam": "steps", "InMemoryConnConf": "wirebase",
              "LocalFileConnConf": "wirebase", "NodeFileConnConf": "wirebase"}

    def __getattr__(self, name):
        return getattr(importlib.import_module("quorvanecore." + self.PLACES[name]), name)


qv = Package()
