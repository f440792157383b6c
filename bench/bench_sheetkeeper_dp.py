"""Data-prep command text of a large imported workbook: the native parser
against the same rules written with Python's str.find and slicing, with and
without making the steps (the steps' own validation is most of the time).

Equal output is checked first. Run:
PYTHONPATH=<build>/dev python3 -m pytest bench/bench_sheetkeeper_dp.py --benchmark-only
"""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests" / "sheetkeeper"))
from test_dp_commands import reference  # noqa: E402

LINES = [
    "Rename_Column(col[Price {i}], col[Unit Price {i}])",
    "col[Total {i}] = col[Unit Price {i}] * col[Qty]",
    "Filter(col[Qty] > {i})",
    'Update(col[City] "NY{i}" to "New York {i}")',
    "Drop_Column(col[Temp {i}])",
    "Hide_Column(col[Id {i}])",
    "# note {i}",
    "Sort(col[{i}])",
]
TEXT = "\n".join(LINES[i % len(LINES)].format(i=i) for i in range(20000))


@pytest.fixture(scope="module")
def parse():
    from quorvanecore.sheetkeeper import WorksheetManager

    def run(text):
        steps, warnings = WorksheetManager.process_dp_commands(text)
        return [(s.step_type.value, {k.value: v for k, v in s.step_params.items()}, s.run_on_node)
                for s in steps], warnings

    assert run(TEXT) == reference(TEXT)
    return WorksheetManager.process_dp_commands


def test_native(benchmark, parse):
    benchmark(parse, TEXT)


def test_python_rules(benchmark, parse):
    """The rules alone, without making the steps."""
    benchmark(reference, TEXT)


def test_python_rules_and_steps(benchmark, parse):
    """The same work as the native parser: the rules, then the steps."""
    from quorvanecore.steps import Step, StepParam, StepType

    def run(text):
        steps, warnings = reference(text)
        return [Step(StepType(t), {StepParam(k): v for k, v in p.items()}) for t, p, _ in steps], warnings

    benchmark(run, TEXT)
