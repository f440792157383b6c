// Docstrings of the worksheet manager's public members: arguments, accepted
// words, defaults and how a failure comes back.
#include "sheetkeeper.hpp"

namespace sheetkeeper {

void add_docs(qvkit::ClassBuilder& cb) {
    cb.doc("One worksheet's operations: loading, running steps, statistics, exports and worksheet files.");
    cb.member_docs({
        {"__init__",
         "WorksheetManager(sheetbook=None, node=None, running_on_node=False, sampling_settings=None): manages\n"
         "one worksheet (a new empty one by default), on the Cloud Worker `node` when given. The worksheet\n"
         "gets sampling_settings, or empty ones."},
        {"has_others_comment_in_activities", "True when the activity log holds a comment by another user."},
        {"create_worksheet", "A new empty Worksheet."},
        {"add_sys_log_loading_success", "Adds a successful system entry to the activity log."},
        {"add_sys_log_success", "Adds a successful system entry to the activity log."},
        {"add_sys_log_err", "Adds an error system entry to the activity log."},
        {"add_comment", "Adds the current user's comment to the activity log."},
        {"success", "A success OPResult of msg and details, also entered in the activity log."},
        {"error", "An error OPResult of msg and details, also entered in the activity log."},
        {"run_step",
         "Applies a Step to the worksheet's frame here (with dpc, a TabshaperC, or a new one) and records it\n"
         "unless record_step is False; its parameters (any mapping) are first made a dict of the plain\n"
         "values they mean (numpy numbers and 0-d arrays, paths, generators, mappings), as a worksheet file\n"
         "keeps them; a value no file keeps (a list that holds itself, an int too long to read back) fails\n"
         "the step. Returns an OPResult: a failed step is an error result, frame and steps unchanged."},
        {"run_step_list",
         "run_step for each step in turn (after reset_steps() when reset_steps is True, which empties the\n"
         "frame of a worksheet that keeps no original); a list of OPResult,\n"
         "one per step. A failed step does not stop the list."},
        {"run_step_list_on_node",
         "Sends the steps to the worksheet's Cloud Worker process (uploading model files first) and returns\n"
         "its OPResult; errors before the request raise, and so does a step holding a value a worksheet\n"
         "file would not read back as it is (TypeError or ValueError naming the step, parameter and kind),\n"
         "before anything is sent."},
        {"has_node_only_step", "True when a step of the list needs a Cloud Worker."},
        {"get_unique_values",
         "The first rows_to_return distinct values of col_name (a whole number; None for all); an absent\n"
         "column raises KeyError, a rows_to_return that is no whole number TypeError."},
        {"get_unique_values_count", "The number of distinct non-missing values of col_name; an absent column raises KeyError."},
        {"get_col_stats", "ColStats (describe() and a 10-bin histogram) of a numeric or boolean column, else None."},
        {"load",
         "Loads the worksheet from conn_conf: a LocalFileConnConf (encoding \"utf-8\", None to detect it; a\n"
         ".qvn worksheet file only with is_qvn_file=True, else the load fails saying so), an InMemoryConnConf,\n"
         "or through the Cloud Worker for other kinds (node_eng_conf the engine there). Returns an OPResult;\n"
         "other kinds without a node raise SystemError."},
        {"reset_col_view_stat_list", "One fresh column view entry per column."},
        {"refresh_col_view_stat", "Column view entries follow the columns; settings of kept columns stay."},
        {"reorder_col_view_index", "Renumbers the column view entries' display positions."},
        {"reset_steps",
         "Back to the data as loaded, keeping only the LOAD steps: the frame becomes a copy of the one kept\n"
         "at the last load. A worksheet that keeps none (made with keep_original_df False, as a pipeline's\n"
         "in local mode) is left with an empty frame (0 x 0) that nothing brings back: load the data again\n"
         "instead (the pipeline's load(), or a new DataPipelineInternal(df=frame))."},
        {"load_df", "Installs a newly loaded frame (None raises AssertionError, what is no data frame TypeError,\n"
                    "changing nothing), with load_step when given."},
        {"update_df", "Replaces the present frame (None raises AssertionError)."},
        {"update_steps", "Replaces the step list by a copy of new_step_list, whose items must be Step objects\n"
                         "(get_steps_from_dict makes them from step dicts), their parameters made a dict of\n"
                         "plain values as run_step makes them; anything else, or a value no worksheet file\n"
                         "keeps, changes nothing."},
        {"get_steps_dict", "The steps as dictionaries, in order."},
        {"get_steps_from_dict", "Steps rebuilt from dictionaries; a malformed one is logged and left out."},
        {"export_to_xl",
         "Writes the frame to an Excel workbook: sampling_method \"ALL\" (default), \"TOP\", \"BOTTOM\" or\n"
         "\"RANDOM\" with sample_size rows (50000; None for every row); for_xl_prep adds the hidden\n"
         "original-data and type sheets. A sample_size that is no whole number 0 or more raises ValueError\n"
         "(TypeError for what is no number) before anything is written. Returns an OPResult: too many rows\n"
         "or columns, or RANDOM of more rows than the frame holds, give an error result."},
        {"export_to_csv", "Writes the frame as CSV to file_path; returns an OPResult."},
        {"export_to_json", "Writes the frame as JSON to file_path; returns an OPResult."},
        {"import_from_xl",
         "(data-prep command text, warnings, OPResult) of an edited workbook, read by the Cloud Worker; a\n"
         "missing file raises FileNotFoundError; without a Cloud Worker (local mode, or before a load through\n"
         "one) AssertionError \"No Cloud Worker connected. ...\"."},
        {"export_to_xl_model",
         "(workbook path on the Cloud Worker, OPResult) of a model's Excel workbook with num_rows rows, made\n"
         "by the Cloud Worker; without one (local mode) AssertionError \"No Cloud Worker connected. ...\"."},
        {"process_dp_commands", "(steps, warnings) of a data-prep command text."},
        {"create_profile",
         "Asks the Cloud Worker for a data profile report of the worksheet; returns an OPResult. Local mode has\n"
         "no Cloud Worker: a socketlink of None raises AssertionError \"No Cloud Worker connected ...\"."},
        {"save_sheetbook",
         "Saves the worksheet file at dest_conn_conf: a LocalFileConnConf (its sampling_method and sample_size\n"
         "pick the rows kept, as in save_sheetbook_to_local_path) or a NodeFileConnConf on the Cloud Worker;\n"
         "other kinds raise NotImplementedError, and a bad sample_size raises as there. Returns an OPResult."},
        {"save_sheetbook_to_local_path",
         "Writes the worksheet file (.qvn) at file_path: sampling_method \"TOP\", \"BOTTOM\" or \"RANDOM\" (any\n"
         "case) with sample_size rows, every row for another word, for None, or for a sample_size of None;\n"
         "include_data False writes no data. A sample_size that is no whole number 0 or more raises\n"
         "ValueError (TypeError for what is no number) before anything is written. Returns an OPResult:\n"
         "any other failure, RANDOM of more rows than a frame holds too, is the error result \"Could not\n"
         "save Worksheet\", an earlier file kept; so is a step holding a value the file would not read\n"
         "back as it is (a date, bytes, a tuple), named with its parameter and kind."},
        {"load_sheetbook",
         "Replaces the worksheet by the one in a worksheet file (a LocalFileConnConf or NodeFileConnConf);\n"
         "its sample_size, when above 0, reads only the first rows of each data part. Returns an OPResult and\n"
         "raises nothing: a missing or unreadable file, another kind of source or a sample_size that is no\n"
         "whole number is the error result \"Could not load Worksheet\", the worksheet left as it was."},
        {"get_code_friendly_sheetbook_name", "tab_name as an identifier: lower case, \"_\" for blanks, letters/digits/_ only."},
        {"delete", "Empties the worksheet's frames; steps and activity log stay."},
    });
}

}  // namespace sheetkeeper
