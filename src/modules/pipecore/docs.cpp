// Docstrings of the facade's public methods: what a script passes, the words
// each step accepts, the defaults and what a failure raises.
#include "pipecore.hpp"

namespace pipecore {

// Begins with a newline and has no comma before it where it is used, so the compiler joins it to
// the literal in front and the pair still holds one name and one text, with this sentence on its
// own line of the help. It therefore has to stay a plain string literal. Entries for calls that
// record no step, such as save_sheetbook or build_model, leave it out and describe their own
// exceptions. The #undef after add_docs keeps the macro out of code that follows.
#define QV_STEP_FAILS "\nA step that fails raises SystemError \"Error occurred while running step: ...\"."

// Attaches help text only; the behaviour described lives with the method bodies, so the two have
// to be changed together. Several numbers and words are written out a second time here: the 600
// minutes of save and the "PANDAS" of load are defaults set in add_loadsave, and the 300 minutes
// of build_model is set in add_models. Exception types are repeated too: the AssertionError for
// giving both or neither connection argument comes from conn_conf_json, and the ConnectionError of
// an unconnected load from require_worker. Changing one of those without its entry here leaves
// scripts with wrong help.
void add_docs(ClassBuilder& cb) {
    // The class's own text, separate from the per-method entries below. "Here or on a Cloud
    // Worker" is the split that many entries depend on: a pipeline made with a frame works
    // locally, one made without needs a worker. The __init__ entry states that rule, and the
    // others refer to it as local mode and Cloud Worker mode.
    cb.doc("Prepares one worksheet's data from a script, here or on a Cloud Worker, and records the steps.");
    // Each entry pairs a method name with its help. The names are ordinary strings that the
    // compiler cannot compare with the names given to cb.method, so a renamed method needs its
    // entry renamed by hand. Underscored helpers such as _load_from_node have no entry. Within a
    // text, neighbouring literals are joined without a break, so a line ends only where \n is
    // written. Backslashes are doubled for C++: '\\.' in the filter entry reaches the reader as
    // '\.', the form to type in a filter expression.
    cb.member_docs({
        {"__init__",
         "DataPipelineInternal(df=None, logger=None): with a frame, steps run here on it (local mode);\n"
         "without one, on a Cloud Worker after connect_to_existing_node() and load()."},
        {"run_step",
         "Runs a Step; on success it is recorded (unless record_step is False)." QV_STEP_FAILS},
        {"get_eng", "QVNEng of a frame: PANDAS, DASK, RAPIDS, RAPIDS_DASK or SPARK; other objects raise."},
        {"show_recorded_steps", "Prints the recorded steps as \"1) <step>\", \"2) <step>\", ..."},
        {"delete_recorded_steps",
         "delete_recorded_steps(1, 3, ...): deletes steps by their numbers as shown (all refer to the list\n"
         "before the call); a number out of range raises AttributeError and nothing is deleted."},
        {"reset_recorded_steps", "Empties the recorded steps and the activity log; the data stays as it is."},
        {"run_recorded_steps",
         "Runs the recorded steps again, in order, on the present frame (not the data as loaded), without\n"
         "recording them twice. In local mode a LOAD step (of load()) cannot run again: the replay stops there\n"
         "with \"Unknown step LOAD\". To replay on fresh data, load() it again, then delete_recorded_steps()\n"
         "the LOAD steps and run_recorded_steps()." QV_STEP_FAILS},
        {"save_sheetbook",
         "Saves the worksheet as a .qvn file at file_path with a sample of its data: sampling_method \"TOP\"\n"
         "(default), \"BOTTOM\", \"RANDOM\" or \"ALL\" in any case (any other word keeps every row),\n"
         "sample_size rows (default 1000; None for every row). A sample_size that is no whole number 0 or\n"
         "more raises ValueError before anything is written; a failed save (RANDOM of more rows than the\n"
         "frame holds too) raises SystemError \"Couldn't save worksheet. Error: ...\"."},
        {"get_sheetbook_activity_log",
         "The worksheet's activity log as text (markdown when use_markdown is True); its times are on the\n"
         "12-hour clock without AM or PM (13:13 shows as 01:13)."},
        {"is_local_quorvane_svc_active", "True when the worker service on this machine answers a ping."},
        {"terminate_node", "Terminates the worker of an active-node dictionary and deletes its temporary key pair."},
        {"terminate_active_node",
         "Terminates the worker this pipeline is connected to; without one raises AttributeError."},
        {"connect_to_existing_node",
         "Connects this pipeline to the worker of an active-node dictionary (setup_node()), with a new empty\n"
         "worksheet. For a pipeline made without a frame: one made with a frame (local mode) loses its data\n"
         "and still runs its steps here."},
        {"launch_node",
         "Launches an AWS worker and waits until it is ready. task_params keys: region_name, instance_type,\n"
         "disk_size, user_name, access_key_id, secret_access_key (required), cloud (\"AWS\"), instance_name.\n"
         "A missing key raises KeyError; a failed launch SystemError."},
        {"setup_node",
         "Active-node dictionary of the local worker service when task_params[\"try_local_svc\"] is true and\n"
         "it answers, else of a worker launched with launch_node(task_params). When the local service was\n"
         "asked for and does not answer, a launch key missing from task_params raises KeyError saying so."},
        {"load",
         "Loads data into the worksheet, in place of its frame, from a connection:\n"
         "conn_conf_file (a .conn file) or conn_conf_json (its JSON text, or a connection object), exactly one\n"
         "(else AssertionError); engine \"PANDAS\" (default), \"DASK\", ...\n"
         "Local mode (a pipeline made with a frame): loads here, as a recorded step, e.g.\n"
         "load(conn_conf_json=InMemoryConnConf(df=frame)) or LocalFileConnConf(file_path=\"data.csv\").\n"
         "Cloud Worker mode (made without one): loads on the worker of connect_to_existing_node(); before\n"
         "that raises ConnectionError. A failed load raises SystemError \"Couldn't load data. ...\".\n"
         "A local CSV file is read as UTF-8 text; for another encoding, or to detect it, load with\n"
         "pipe.sheetkeeper.load(LocalFileConnConf(file_path=...), encoding=None) (or the encoding's name).\n"
         "A local path is read as CSV when it ends in \".csv\" or \".part\" (a folder so named: its CSV files)."},
        {"save",
         "Has the Cloud Worker write its data to a connection (conn_conf_file or conn_conf_json, exactly one),\n"
         "waiting up to timeout_min minutes (600) for it to be free; a failure raises SystemError. In local\n"
         "mode (and before a load in Cloud Worker mode) it fails with AssertionError \"If no socketlink is\n"
         "provided Cloud Worker and worker_id must be provided\": save a worksheet file with save_sheetbook(),\n"
         "or write the data with pipe.sheetkeeper.export_to_csv(), export_to_xl() or export_to_json()."},
        {"delete_columns", "Deletes the columns of column_list (a list of names)." QV_STEP_FAILS},
        {"rename_column",
         "Renames from_column_name to to_column_name; an absent column is no error and changes nothing." QV_STEP_FAILS},
        {"rename_columns",
         "Renames by columns_dict ({old: new}); absent names are no error and change nothing." QV_STEP_FAILS},
        {"change_column_type",
         "Converts column_name (one name; a list or a map raises TypeError) to column_type: \"Text\" (or\n"
         "\"String\"), \"Integer\", \"Decimal\" (or \"Double\"), \"DateTime\" (or \"Date Time\"; unreadable dates\n"
         "become NaT) or \"Boolean\" (true/false/1/0, any case). Names are case-sensitive. \"Decimal\" is\n"
         "pandas' to_numeric: on pandas and Dask, texts that are all whole numbers give int64, not float64."
         QV_STEP_FAILS},
        {"filter",
         "Keeps the rows where filter_expression holds, e.g. \"col[price] > 10 & col[city] == 'Oslo'\"\n"
         "(comparisons, & | ~, and/or/not, == BLANK, .startswith('x'), ...). .contains('x') reads x as a regular\n"
         "expression: a backslash before . ^ $ * + ? { } [ ] \\ | ( ) matches that character itself\n"
         "(.contains('\\.') for a dot); a pattern matching every text ('O*') is refused." QV_STEP_FAILS},
        {"one_hot", "Adds one True/False column per value of column_name, named <column_prefix>_<value>." QV_STEP_FAILS},
        {"categorical_map",
         "Adds <column_name>_<column_suffix> numbering the values 1, 2, ... in order of appearance." QV_STEP_FAILS},
        {"split_column",
         "Splits the texts of column_name at split_using into <column_name>_1, <column_name>_2, ..." QV_STEP_FAILS},
        {"handle_missing",
         "Missing values of column_list (a list of names, or one name: a text, a number) by technique: \"delete\" (drop\n"
         "the rows), \"custom\" (fill with custom_value, a number when it reads as one), \"minimum\",\n"
         "\"average\", \"maximum\" (fill numeric columns with that value) or \"polynomial\" (interpolate\n"
         "numeric columns, order 3). An empty column_list (or None) means every column for \"delete\" and\n"
         "\"custom\"; the others treat only the columns named: an empty list does nothing, and None (or \"\")\n"
         "is refused, as is a technique of None." QV_STEP_FAILS},
        {"sort_column",
         "Sorts by column_list, ascending holding one True/False per column ([] sorts all ascending);\n"
         "rows keep their index labels. Dask frames are sorted too." QV_STEP_FAILS},
        {"group_by_column",
         "Groups by columns and aggregates by aggregation, a dict from column to a list of aggregation names:\n"
         "{\"price\": [\"sum\", \"mean\"]} gives the columns price_sum and price_mean after the group keys.\n"
         "columns and each list of names may be any iterable (read once, kept as a list); a text in place of\n"
         "a list has its characters taken as names and fails, as does a tuple of keys (one column name)."
         QV_STEP_FAILS},
        {"time_sample",
         "Summarises summary_column with summary_method, one aggregation name (\"sum\", \"mean\", ...; a list,\n"
         "a tuple or a map raises TypeError), per period of the date-time column date_column; frequency is a pandas\n"
         "resampling rule (\"D\", \"W\", \"MS\", ...)." QV_STEP_FAILS},
        {"update_values",
         "In column_name, old_value becomes new_value (texts read as the column's type); old_value None fills\n"
         "missing cells, new_value None makes old_value missing." QV_STEP_FAILS},
        {"run_formula",
         "Adds or replaces new_column_name with formula_expression, e.g. \"ROUND(col[price] * 1.2, 2)\";\n"
         "registered UDFs are called as UDF_<NAME>(...). ^ is XOR (exclusive or): a power is POWER(a, 2)\n"
         "or a ** 2, and texts are joined with CONCAT(a, b). A formula is per row: SUM(col[qty]) gives each\n"
         "row its qty; totals come from group_by_column." QV_STEP_FAILS},
        {"register_udf_code",
         "Registers a function for formulas: one named udf_x (lower case) is called as UDF_X(...). A function\n"
         "of another name (no udf_ prefix) is kept as a helper that the udf_ functions may call; no formula\n"
         "calls it, so UDF_NET_PRICE(...) needs a function named udf_net_price. A value that is not callable,\n"
         "or a function no formula could define, or one named udf_ that none could reach (upper case),\n"
         "raises AttributeError; a function without source the inspection's error."},
        {"get_registered_udf_code_list", "The registered UDF sources (the list itself)."},
        {"run_custom_code",
         "Runs custom_function(df) as a recorded step; its result becomes the frame (a value that is not a\n"
         "frame becomes a \"result\" column). A function whose source cannot be read raises AttributeError\n"
         "\"Could not capture custom code\"." QV_STEP_FAILS},
        {"run_custom_sql", "Runs custom_sql on the Cloud Worker as table sql_table_name; in local mode it fails."
                           QV_STEP_FAILS},
        {"build_model",
         "Builds a model on the Cloud Worker from model_conf_json or model_conf_file and waits up to\n"
         "timeout_min minutes (300); returns its ModelConfig. A failed build raises SystemError, a slow\n"
         "one TimeoutError; without a Cloud Worker (local mode) ConnectionError."},
        {"register_model",
         "Registers the model of the last build_model() in the model registry; without a successful build\n"
         "(always in local mode) raises SystemError \"Cannot register model. ...\"."},
        {"find_model",
         "Searches the registered models for model_text; returns ModelSearchResults, or None when the\n"
         "Cloud Worker's search fails; without a Cloud Worker (local mode) ConnectionError."},
        {"predict",
         "Adds predictions of a model as new_column_name from column_names (Cloud Worker only); the model is\n"
         "named by mlflow_model_uri (with mlflow_tracking_uri, else the configured tracking address) or\n"
         "model_conf_path / model_conf. future_horizon, a whole number of periods, is the forecast horizon\n"
         "handed to the model and problem_type its problem type; both are left out when None (the\n"
         "default of every argument). Without mlflow_model_uri or model_conf_path, or without column_names\n"
         "or new_column_name, the step is refused (AssertionError) before it runs; in local mode the step\n"
         "fails." QV_STEP_FAILS},
        {"join",
         "Joins with the data of a connection (conn_conf_json: JSON text or a connection object such as\n"
         "InMemoryConnConf(df=right); or conn_conf_file, a file holding that JSON, read when conn_conf_json\n"
         "is None) on left_key_col_name = right_key_col_name. right_sheetbook_name (None) names the right\n"
         "side's worksheet for the step's record; the join itself does not read it.\n"
         "join_technique \"Left\" (default), \"Right\", \"Inner\", \"Outer\" or \"Cross\"; suffix_for_overlap\n"
         "(\"_right\") goes on the right side's clashing names; summary_column True adds \"_join_summary\".\n"
         "Locally only in-memory frames can be joined. Such a frame is not saved with the worksheet: a\n"
         "reopened worksheet's join is refused at replay until the frame is given again as the step's\n"
         "InMemoryConnConf(df=right)." QV_STEP_FAILS},
        {"wait_until_sheetbook_is_free",
         "Waits until the Cloud Worker has run the steps sent to it; TimeoutError after timeout_min minutes.\n"
         "In local mode steps run at the call, so it returns at once."},
        {"get_df_copy", "A copy of the present frame (fetched from the Cloud Worker once it is free)."},
        {"kill_worker",
         "Ends the Cloud Worker process of this pipeline (in the background when kill_async); without one\n"
         "(local mode) it logs a warning and does nothing."},
    });
}

#undef QV_STEP_FAILS

}  // namespace pipecore
