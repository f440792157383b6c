"""Main job: prepare the shipped sales table with the data pipeline, on this
machine alone (pandas; no cloud, no network).

    python3 examples/pipeline.py [output folder]

Loads examples/data/sales.csv, renames, retypes, adds two formula columns
(one through a registered user-defined function), filters and sorts, shows
the recorded steps, saves the worksheet as sales.qvn, reloads it and exports
it as CSV, JSON and Excel into the output folder (default: pipeline-out),
then prints the activity log.
"""
import os
import sys

from quorvanecore.pipecore import DataPipelineInternal
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf

SALES_CSV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sales.csv")


def udf_bulk_discount(revenue):
    """Orders above 500 get 10 % off, rounded to cents."""
    return round(revenue * 0.9, 2) if revenue > 500 else revenue


def checked(result):
    if not result.success:
        sys.exit(result.msgs)
    return result


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)

    loader = WorksheetManager()
    checked(loader.load(LocalFileConnConf(file_path=SALES_CSV)))

    pipe = DataPipelineInternal(df=loader.sheetbook.df)
    pipe.rename_column("qty", "units")
    pipe.change_column_type("order_date", "DateTime")
    pipe.run_formula("revenue", "col[units] * col[unit_price]")
    pipe.register_udf_code(udf_bulk_discount)
    pipe.run_formula("net_revenue", "UDF_BULK_DISCOUNT(col[revenue])")
    pipe.filter("col[net_revenue] > 100")
    pipe.sort_column(["net_revenue"], [False])

    print("Recorded steps:")
    pipe.show_recorded_steps()

    qvn_path = os.path.join(out_dir, "sales.qvn")
    pipe.save_sheetbook(qvn_path)

    reloaded = WorksheetManager()
    checked(reloaded.load_sheetbook(LocalFileConnConf(file_path=qvn_path)))
    targets = {name: os.path.join(out_dir, "sales." + name) for name in ("csv", "json", "xlsx")}
    checked(reloaded.export_to_csv(targets["csv"]))
    checked(reloaded.export_to_json(targets["json"]))
    checked(reloaded.export_to_xl(targets["xlsx"], sampling_method="ALL", for_xl_prep=False))
    print("Reloaded %s: %d rows, %d recorded steps" % (
        qvn_path, len(reloaded.sheetbook.df), len(reloaded.sheetbook.step_list)))
    for path in targets.values():
        print("Wrote", path)

    print("Activity log:")
    print(pipe.get_sheetbook_activity_log())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "pipeline-out")
