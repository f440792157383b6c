"""The facade, the worksheet manager and the step executor document their
public methods (TabshaperC's step helpers included); the formula class
keeps no docstring."""
import inspect

import pytest


def public_members():
    from quorvanecore.pipecore import DataPipelineInternal
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.tabshaper import TabshaperC

    found = []
    for cls in (DataPipelineInternal, WorksheetManager, TabshaperC):
        for name, member in vars(cls).items():
            if isinstance(member, str):  # TabshaperC's pattern texts
                continue
            if not name.startswith("_") or name == "__init__" or (cls is TabshaperC and name.startswith("_step_")):
                found.append((cls, name))
    return found


@pytest.mark.parametrize("cls, name", public_members(), ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_public_method_has_a_docstring(cls, name):
    assert (inspect.getdoc(getattr(cls, name)) or "").strip(), f"{cls.__name__}.{name}"


def test_the_listed_classes_are_all_covered():
    names = {(cls.__name__, name) for cls, name in public_members()}
    assert {("DataPipelineInternal", "join"), ("DataPipelineInternal", "handle_missing"),
            ("WorksheetManager", "save_sheetbook"), ("WorksheetManager", "has_others_comment_in_activities"),
            ("TabshaperC", "_step_change_column_type"), ("TabshaperC", "sample")} <= names


def test_the_formula_class_keeps_no_docstring():
    from quorvanecore.tabshaper2 import TabshaperC2

    assert TabshaperC2.__doc__ is None
    assert "__doc__" not in vars(TabshaperC2) or vars(TabshaperC2)["__doc__"] is None


@pytest.mark.parametrize("name", ["join", "predict", "save_sheetbook"])
def test_every_argument_of_the_method_is_in_its_docstring(name):
    from quorvanecore.pipecore import DataPipelineInternal

    method = getattr(DataPipelineInternal, name)
    doc = inspect.getdoc(method)
    missing = [p for p in inspect.signature(method).parameters if p != "self" and p not in doc]
    assert missing == []


@pytest.mark.parametrize("name", ["save_sheetbook_to_local_path", "load_sheetbook", "export_to_xl"])
def test_worksheet_file_docstrings_say_what_raises(name):
    from quorvanecore.sheetkeeper import WorksheetManager

    doc = " ".join(inspect.getdoc(getattr(WorksheetManager, name)).split())
    assert "never raises" not in doc and "sample_size" in doc
    assert ("raises nothing" if name == "load_sheetbook" else "raises ValueError") in doc


def test_load_says_what_it_does_in_each_mode_and_the_local_calls_it_names_run(tmp_path):
    import pandas as pd

    from quorvanecore.pipecore import DataPipelineInternal
    from quorvanecore.wirebase import InMemoryConnConf, LocalFileConnConf

    doc = inspect.getdoc(DataPipelineInternal.load)
    assert "Local mode" in doc and "Cloud Worker mode" in doc and "ConnectionError" in doc
    assert "load(conn_conf_json=InMemoryConnConf(df=frame))" in doc and "LocalFileConnConf(file_path=" in doc
    p = DataPipelineInternal(pd.DataFrame({"a": [1]}))
    p.load(conn_conf_json=InMemoryConnConf(df=pd.DataFrame({"b": [5, 6]})))
    assert p.get_df_copy()["b"].tolist() == [5, 6]
    (tmp_path / "data.csv").write_text("c\n1\n2\n3\n")
    p.load(conn_conf_json=LocalFileConnConf(file_path=str(tmp_path / "data.csv")))
    assert p.get_df_copy()["c"].tolist() == [1, 2, 3]
    assert len(p.sheetkeeper.sheetbook.step_list) == 2
