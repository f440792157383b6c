"""What the facade's help says of local mode (a pipeline made with a frame)
holds, and the calls it names instead do what it says; the arguments read
as one name are read so for every technique."""
import datetime
import inspect
import io

import dask.dataframe as dd
import pandas as pd
import pytest

from quorvanecore.steps import StepParam as P
from quorvanecore.wirebase import LocalFileConnConf


def doc(pc, name):
    return " ".join(inspect.getdoc(getattr(pc.DataPipelineInternal, name)).split())


def test_save_fails_in_local_mode_as_its_help_says_and_the_calls_it_names_write(pc, pipe, frame, tmp_path):
    said = doc(pc, "save")
    with pytest.raises(AssertionError) as e:
        pipe.save(conn_conf_json=LocalFileConnConf(file_path=str(tmp_path / "out.csv")))
    assert f'AssertionError "{e.value}"' in said
    assert "save_sheetbook()" in said and "pipe.sheetkeeper.export_to_csv()" in said
    assert pipe.sheetkeeper.export_to_csv(str(tmp_path / "out.csv")).success
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "out.csv"), pd.read_csv(io.StringIO(frame.to_csv(index=False))))
    pipe.save_sheetbook(str(tmp_path / "w.qvn"))
    assert (tmp_path / "w.qvn").stat().st_size > 0


def test_run_recorded_steps_stops_at_a_load_and_the_help_s_way_replays_on_fresh_data(pc, frame, tmp_path):
    said = doc(pc, "run_recorded_steps")
    path = tmp_path / "data.csv"
    frame.to_csv(path, index=False)
    pipe = pc.DataPipelineInternal(df=pd.DataFrame())
    pipe.load(conn_conf_json=LocalFileConnConf(file_path=str(path)))
    pipe.rename_column("age", "years")
    pipe.delete_columns(["city"])
    with pytest.raises(SystemError) as e:
        pipe.run_recorded_steps()
    assert "Unknown step LOAD" in str(e.value) and '"Unknown step LOAD"' in said
    # "load() it again, then delete_recorded_steps() the LOAD steps and run_recorded_steps()"
    pipe.load(conn_conf_json=LocalFileConnConf(file_path=str(path)))
    loads = [i for i, s in enumerate(pipe.sheetkeeper.sheetbook.step_list, 1) if s.step_type.value == "LOAD"]
    assert loads == [1, 4]
    pipe.delete_recorded_steps(*loads)
    pipe.run_recorded_steps()
    pd.testing.assert_frame_equal(pipe.get_df_copy(), frame.rename(columns={"age": "years"}).drop(columns="city"))


def test_reset_steps_of_a_local_pipeline_empties_the_frame_as_its_help_says(pc, pipe):
    said = " ".join(inspect.getdoc(pc.WorksheetManager.reset_steps).split())
    assert "empty frame (0 x 0)" in said and "load the data again" in said
    pipe.rename_column("age", "years")
    pipe.sheetkeeper.reset_steps()
    assert pipe.get_df_copy().shape == (0, 0)


def net_price(x):
    return x * 0.8


def udf_gross(x):
    return net_price(x) * 2


def test_a_function_without_the_prefix_is_a_helper_no_formula_calls(pipe, frame):
    pipe.register_udf_code(net_price)
    with pytest.raises(SystemError):
        pipe.run_formula("net", "UDF_NET_PRICE(col[age])")
    assert "net" not in pipe.get_df_copy()
    pipe.register_udf_code(udf_gross)
    pipe.run_formula("gross", "UDF_GROSS(col[age])")
    assert pipe.get_df_copy()["gross"].tolist() == [a * 0.8 * 2 for a in frame["age"]]


def test_the_worker_calls_the_help_calls_harmless_in_local_mode_are(pc, pipe, frame):
    assert "returns at once" in doc(pc, "wait_until_sheetbook_is_free")
    assert pipe.wait_until_sheetbook_is_free() is None
    assert "does nothing" in doc(pc, "kill_worker")
    assert pipe.kill_worker() is None
    assert "(always in local mode) raises SystemError" in doc(pc, "register_model")
    with pytest.raises(SystemError, match="^Cannot register model"):
        pipe.register_model()
    pd.testing.assert_frame_equal(pipe.get_df_copy(), frame)


def test_the_activity_log_shows_the_12_hour_clock_without_am_or_pm(pc, pipe):
    assert "13:13 shows as 01:13" in doc(pc, "get_sheetbook_activity_log")
    pipe.rename_column("age", "years")
    entry = pipe.sheetkeeper.sheetbook.activity_log_list[-1]
    entry.log_time = datetime.datetime(2024, 5, 6, 13, 13, 7)
    assert "2024-05-06 01:13:07" in pipe.get_sheetbook_activity_log()


def test_a_latin_1_csv_through_load_names_the_call_that_reads_it(pc, tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes("city,qty\nZürich,1\nMálaga,2\n".encode("latin-1") * 50)
    pipe = pc.DataPipelineInternal(df=pd.DataFrame())
    with pytest.raises(SystemError) as e:
        pipe.load(conn_conf_json=LocalFileConnConf(file_path=str(path)))
    assert "pipe.sheetkeeper.load(LocalFileConnConf(file_path=...), encoding=None)" in str(e.value)
    assert "pipe.sheetkeeper.load(LocalFileConnConf(file_path=...), encoding=None)" in doc(pc, "load")
    assert pipe.sheetkeeper.load(LocalFileConnConf(file_path=str(path)), encoding=None).success
    pd.testing.assert_frame_equal(pipe.get_df_copy(), pd.read_csv(path, encoding="latin-1"))


def missing_frame():
    return pd.DataFrame({"price": [1.0, None, 3.0, None, 9.0, 4.0], "qty": [None, 2.0, 2.0, 5.0, None, 1.0],
                         "city": ["a", None, "b", "c", "d", None]})


TECHNIQUES = ["average", "minimum", "maximum", "polynomial", "delete", "custom"]


# A text column name was read as its letters by the column-by-column
# techniques: "... for column(s): p, r, i, c, e failed".
@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("technique", TECHNIQUES)
@pytest.mark.parametrize("column", ["price", "city"])
def test_handle_missing_reads_a_text_as_one_column_for_every_technique(pc, engine, technique, column):
    def run(columns):
        df = missing_frame()
        p = pc.DataPipelineInternal(df=dd.from_pandas(df, npartitions=2) if engine == "dask" else df)
        try:
            p.handle_missing(technique, columns, "7")
        except SystemError as e:  # Dask has no polynomial interpolation
            return str(e)
        assert p.sheetkeeper.sheetbook.step_list[-1].step_params[P.COLUMN_LIST] == [column]
        assert f"for column(s): {column} " in p.get_sheetbook_activity_log()
        got = p.get_df_copy()
        return got.compute() if engine == "dask" else got

    got, want = run(column), run([column])
    if isinstance(want, str):
        assert got == want and engine == "dask" and technique == "polynomial"
        return
    pd.testing.assert_frame_equal(got, want)
    assert not got.equals(missing_frame())


# A step made elsewhere (a worksheet file, the front end) may hold the text.
@pytest.mark.parametrize("technique", TECHNIQUES)
def test_a_handle_missing_step_holding_one_name_as_text_reads_it_as_one_column(technique):
    from quorvanecore.steps import Step, StepType
    from quorvanecore.tabshaper import TabshaperC

    def run(columns):
        step = Step(StepType.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: technique, P.COLUMN_LIST: columns,
                                              P.HANDLE_MISSING_CUSTOM_VALUE: "7"})
        return TabshaperC().run_step(missing_frame(), step)

    pd.testing.assert_frame_equal(run("price"), run(["price"]))


def test_handle_missing_of_an_empty_text_is_of_an_empty_list(pc):
    for technique in TECHNIQUES:
        got = []
        for columns in ("", []):
            p = pc.DataPipelineInternal(df=missing_frame())
            if columns == "" and technique not in ("delete", "custom"):
                # a column-by-column fill names its columns: "" is refused
                with pytest.raises(SystemError, match="fill treats only the columns it is given"):
                    p.handle_missing(technique, columns, "7")
                break
            p.handle_missing(technique, columns, "7")
            got.append(p.get_df_copy())
        else:
            pd.testing.assert_frame_equal(*got)


def test_a_list_as_the_summary_method_leaves_a_worksheet_that_saves(pc, tmp_path):
    df = pd.DataFrame({"day": pd.date_range("2024-01-01", periods=4), "qty": [1, 2, 3, 4]})
    p = pc.DataPipelineInternal(df=df)
    with pytest.raises(TypeError, match="^Argument 'summary_method' is a list of values"):
        p.time_sample("day", "qty", ["sum"], "2D")
    p.time_sample("day", "qty", "sum", "2D")
    assert p.get_df_copy()["qty"].tolist() == [3, 7]
    p.save_sheetbook(str(tmp_path / "w.qvn"), "ALL", None)
    assert p.sheetkeeper.export_to_xl(str(tmp_path / "w.xlsx")).success


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("texts,dtype", [(["1", "20", "-3"], "int64"), (["1", "2.5", "3"], "float64")],
                         ids=["whole numbers", "a fraction"])
def test_decimal_of_texts_gives_the_type_the_help_says(pc, engine, texts, dtype):
    assert "all whole numbers give int64" in doc(pc, "change_column_type")
    df = pd.DataFrame({"qty": texts})
    p = pc.DataPipelineInternal(df=dd.from_pandas(df, npartitions=2) if engine == "dask" else df)
    p.change_column_type("qty", "Decimal")
    got = p.get_df_copy()
    assert str((got.compute() if engine == "dask" else got)["qty"].dtype) == dtype


def test_a_folder_named_csv_loads_its_csv_files_as_the_help_of_load_says(pc, frame, tmp_path):
    assert "(a folder so named: its CSV files)" in doc(pc, "load")
    folder = tmp_path / "parts.csv"
    folder.mkdir()
    frame.head(2).to_csv(folder / "a.csv", index=False)
    frame.tail(2).to_csv(folder / "b.csv", index=False)
    pipe = pc.DataPipelineInternal(df=pd.DataFrame())
    pipe.load(conn_conf_json=LocalFileConnConf(file_path=str(folder)))
    got = pipe.get_df_copy().sort_values("name", ignore_index=True)
    pd.testing.assert_frame_equal(got, pd.read_csv(io.StringIO(frame.to_csv(index=False))))
