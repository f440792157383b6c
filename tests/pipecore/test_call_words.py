"""Calls given what the facade does not take are told so in its own terms:
what was given, and what to give."""
import pandas as pd
import pytest

from quorvanecore.pipecore import DataPipelineInternal


def test_custom_code_given_as_a_text_is_told_to_be_a_function():
    pipe = DataPipelineInternal(pd.DataFrame({"a": [1, 2]}))
    with pytest.raises(AttributeError) as caught:
        pipe.run_custom_code("df['b'] = df['a'] * 2")
    assert str(caught.value) == "Could not capture custom code"
    assert caught.value.__notes__ == [
        "custom_function is a function that takes the frame and returns it, not a text of code; define it and pass "
        "it by name: def add_total(df): ...; return df, then run_custom_code(add_total)"]

    def add_b(df):
        df["b"] = df["a"] * 2
        return df

    pipe.run_custom_code(add_b)
    assert pipe.get_df_copy()["b"].tolist() == [2, 4]


def test_a_load_of_a_missing_file_names_it_once(tmp_path):
    from quorvanecore.wirebase import LocalFileConnConf

    missing = str(tmp_path / "nowhere" / "sales.csv")
    pipe = DataPipelineInternal(pd.DataFrame({"a": [1]}))
    with pytest.raises(SystemError) as caught:
        pipe.load(conn_conf_json=LocalFileConnConf(file_path=missing))
    assert str(caught.value).count(missing) == 1
    assert "No such file or directory" in str(caught.value)
