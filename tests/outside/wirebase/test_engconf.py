"""Engine configurations of the wire-base stand-in."""
import json

import pytest

from quorvanecore import wirebase
from quorvanecore.basetypes import QVNEng

KINDS = [("AutoEngConf", QVNEng.AUTO), ("PandasEngConf", QVNEng.PANDAS), ("DaskEngConf", QVNEng.DASK),
         ("RapidsEngConf", QVNEng.RAPIDS), ("RapidsDaskEngConf", QVNEng.RAPIDS_DASK),
         ("SparkEngConf", QVNEng.SPARK)]


@pytest.mark.parametrize("name, engine", KINDS)
def test_engine_configuration_kinds(name, engine):
    conf = getattr(wirebase, name)()
    assert isinstance(conf, wirebase.EngConf) and type(conf).__name__ == name
    assert conf.eng_type is engine
    assert json.loads(json.dumps(vars(conf))) == {"eng_type": engine.value}


def test_every_class_says_what_it_holds():
    """help() of each configuration class names every field an instance has."""
    import quorvanecore.wirebase as wb

    classes = [c for n, c in vars(wb).items() if isinstance(c, type) and c.__module__ == wb.__name__
               and (n.endswith("ConnConf") or n.endswith("EngConf"))]
    assert {"ConnConf", "EngConf", "DaskEngConf", "LocalFileConnConf"} <= {c.__name__ for c in classes}
    for cls in classes:
        doc = cls.__dict__.get("__doc__")
        assert doc, cls.__name__
        fields = vars(cls()) if cls.__name__ != "InMemoryConnConf" else vars(cls(df=None))
        assert all(f in doc for f in fields), (cls.__name__, fields)
    for factory in (wb.ConnConfFactory, wb.EngConfFactory):
        assert factory.__dict__.get("__doc__")
