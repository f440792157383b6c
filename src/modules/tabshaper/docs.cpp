// Docstrings of the step executor's public methods and step helpers: the
// parameters each step reads and the words it accepts.
#include "tabshaper.hpp"

namespace tabshaper {

// Gives the step executor class its help texts: one for the class, then a table pairing member
// names with descriptions, both handed to the class builder. Nothing here runs a step or checks a
// parameter. The texts state a contract that other code carries out: run_step picks the method and
// turns away absent columns, and the filter step parses its own expression. A change to an
// accepted word, a default, an error type or an error message there therefore has to be repeated
// here, since the compiler cannot notice a text that no longer agrees.
void add_docs(ClassBuilder& cls) {
    // The class text goes in by a call of its own because it has no member name to be filed under.
    // It speaks of frames of any engine since run_step takes whichever frame it is given and asks
    // get_eng for its kind where the engine matters.
    cls.doc("Applies data-preparation steps to data frames of any engine and evaluates formulas.");
    cls.member_docs({
        {"__init__", "Step executor; loads the formula catalogue into arr_f (arr_udf, arr_udf_code start empty)."},
        {"get_eng", "QVNEng of a frame: PANDAS, DASK, RAPIDS, RAPIDS_DASK or SPARK; other objects raise."},
        {"populate_arr_f", "Fills arr_f with one QVNFunction per formula of the catalogue, sorted by name."},
        {"populate_arr_udf_related",
         "Reads the UDF files of the udf folder into arr_udf (records) and arr_udf_code (source texts)."},
        {"run_step",
         "Applies one step to df and returns the new frame (SAVE returns df itself).\n\n"
         "Steps whose type starts with NODE_ raise AssertionError (they need a Cloud Worker); LOAD and\n"
         "unknown types raise AttributeError \"Unknown step <type>\"; a step's own errors pass through."},
        {"_step_delete_columns", "DELETE_COLUMNS: drops COLUMN_LIST; an absent column raises pandas' KeyError."},
        {"_step_rename_column",
         "RENAME_COLUMN: FROM_COLUMN_NAME becomes TO_COLUMN_NAME; an absent column is no error, nothing changes."},
        {"_step_rename_columns",
         "RENAME_COLUMNS: COLUMNS_DICT maps old names to new; absent names are no error and change nothing."},
        {"_step_change_column_type",
         "CHANGE_COLUMN_TYPE: converts COLUMN_NAME to COLUMN_TYPE, one of \"Text\" (or \"String\"),\n"
         "\"Integer\", \"Decimal\" (or \"Double\"), \"DateTime\" (or \"Date Time\", unreadable dates become NaT)\n"
         "and \"Boolean\" (true/false/1/0 in any case; a column holding anything else stays as it was).\n"
         "Names are case-sensitive: another raises AttributeError \"Unknown data type <name> \"."},
        {"_step_run_filter",
         "RUN_FILTER: keeps the rows where FILTER_EXPRESSION is true, e.g. \"col[price] > 10 & "
         "col[city] == 'Oslo'\".\nText it cannot parse raises ValueError naming the position. .contains('x') reads x\n"
         "as a regular expression (a backslash before . * ( and the like matches them as they are)."},
        {"_step_save",
         "SAVE: writes df to CONN_CONF: a LocalFileConnConf as CSV (file replaced whole), an InMemoryConnConf\n"
         "keeps a copy in its df; other connections raise SystemError (they need a Cloud Worker)."},
        {"_step_join",
         "JOIN: merges df with the frame of CONN_CONF, which must be an InMemoryConnConf (else AssertionError).\n"
         "LEFT_KEY_COLUMN_NAME / RIGHT_KEY_COLUMN_NAME are the keys; JOIN_TECHNIQUE is \"Left\", \"Right\",\n"
         "\"Inner\", \"Outer\" or \"Cross\" (any case); JOIN_SUFFIX_FOR_OVERLAP goes on the right side's clashing\n"
         "names; a true JOIN_SUMMARY_COLUMN adds \"_join_summary\" (left_only, right_only, both)."},
        {"_step_one_hot", "ONE_HOT: adds one 0/1 column per value of COLUMN_NAME, named COLUMN_PREFIX_<value>."},
        {"_step_categorical_map",
         "CATEGORICAL_MAP: adds COLUMN_NAME_COLUMN_SUFFIX numbering the values 1, 2, ... in order of appearance."},
        {"_step_split_column",
         "SPLIT_COLUMN: splits the texts of COLUMN_NAME at SPLIT_USING into COLUMN_NAME_1, COLUMN_NAME_2, ...\n"
         "(NUMBER_OF_SPLITS splits at most; Dask takes 10 when it is not given)."},
        {"_step_handle_missing",
         "HANDLE_MISSING: HANDLE_MISSING_TECHNIQUE is one of (case-sensitive)\n"
         "  \"delete\": drops rows missing a value in COLUMN_LIST (all columns when empty);\n"
         "  \"custom\": fills COLUMN_LIST (all when empty) with HANDLE_MISSING_CUSTOM_VALUE (default \"0\"),\n"
         "      read as a number when it is one;\n"
         "  \"minimum\", \"average\", \"maximum\": fills each numeric column of COLUMN_LIST with that value;\n"
         "  \"polynomial\": interpolates each numeric column of COLUMN_LIST (order 3).\n"
         "Text columns listed with the last four are filled with \"\". Another name on a numeric column\n"
         "raises AttributeError \"Unknown technique <name>\"."},
        {"_step_node_handle_missing_infer", "Always raises SystemError: inferring missing values needs a Cloud Worker."},
        {"_step_update_values",
         "UPDATE_VALUES: in COLUMN_NAME, OLD_VALUE becomes NEW_VALUE (values read as the column's type);\n"
         "no NEW_VALUE: OLD_VALUE becomes missing; no OLD_VALUE: missing cells become NEW_VALUE."},
        {"validate_udf",
         "Problems of a UDF source, one a line (\"\" when fine): one function in column 0, named udf_..."},
        {"remove_indents", "The code shifted left so that its first def starts in column 0."},
        {"_step_run_code",
         "RUN_CODE: defines the first function of CODE_BLOCK (Base64 when CODE_BLOCK_IS_ENCODED) and returns\n"
         "what it returns for df. A result that is not a frame becomes one: a series gives the columns\n"
         "\"index\" and \"result\", any other value one row with the column \"result\"."},
        {"_step_sort",
         "SORT: sorts by COLUMN_LIST, ASCENDING_LIST holding one True/False per column (all ascending when\n"
         "absent or empty). Rows keep their index labels. Dask frames are returned unsorted."},
        {"_step_group_by",
         "GROUP_BY: groups by COLUMN_LIST and aggregates with GROUP_BY_AGG_DICT, a dict from column name to a\n"
         "list of aggregation names, e.g. {\"price\": [\"sum\", \"mean\"]}; the new columns are named\n"
         "<column>_<aggregation> (price_sum, price_mean) after the group keys."},
        {"_step_time_sample",
         "TIME_SAMPLE: summarises TIME_SAMPLE_SUMMARY_COL with TIME_SAMPLE_AGG_METHOD (\"sum\", \"mean\", ...)\n"
         "per period of the date-time column TIME_SAMPLE_DATE_COL; TIME_SAMPLE_FREQUENCY is a pandas\n"
         "resampling rule (\"D\", \"W\", \"MS\", ...). Returns the two columns, one row per period."},
        {"_step_run_formula",
         "RUN_FORMULA: NEW_COLUMN_NAME gets FORMULA_EXPRESSION, e.g. \"ROUND(col[price] * 1.2, 2)\"; on lazy\n"
         "engines FORMULA_RETURN_TYPE (\"Text\", \"Integer\", \"Decimal\", \"DateTime\", \"Boolean\") declares its type;\n"
         "all_udf_registration_code defines the UDF_... functions it calls. A refused formula raises\n"
         "RuntimeError, an unknown function NameError. ^ is XOR; powers are POWER(a, 2) or a ** 2."},
        {"sample",
         "A sample of df: sampling_method \"TOP\", \"BOTTOM\" or \"RANDOM\" (any case) with sample_size rows\n"
         "(default 50000; None for every row); \"ALL\", None or any other text returns df itself. RANDOM of\n"
         "more rows than df holds raises ValueError; a sample_size that is no whole number 0 or more\n"
         "raises ValueError (TypeError for what is no number)."},
        {"instant_eval", "Value of a formula for a preview: the whole frame, or the row row_no when it is not -1."},
        {"register_udf_code", "Keeps the source of a UDF function; a value that is not callable raises AttributeError."},
        {"get_registered_udf_code_list", "The list of registered UDF sources (the list itself)."},
        {"reset_registered_udf_code_list", "Empties the list of registered UDF sources."},
        {"get_udf_code", "Source text of the UDF file udf_name (lower-cased), \"\" when there is none."},
        {"delete_udf", "Deletes the UDF file udf_name (lower-cased); True when a file was removed."},
        {"save_udf", "Writes udf_code as the UDF file udf_name (owner-only); an invalid name raises ValueError."},
        {"has_node_only_step",
         "True when a step of the list needs a Cloud Worker: one marked to run there, a NODE_ step, or a JOIN\n"
         "with other than an InMemoryConnConf."},
        {"analyze_node_sync_steps",
         "(the new list needs a Cloud Worker, a worker step is among those that will run, the new list must\n"
         "be run from the start) for the steps already applied and the steps now wanted."},
    });
}

}  // namespace tabshaper
