"""The README is a short page that leads into the reference under docs/: each
of its links, and each link between the reference's files, reaches a file
that exists and, after "#", a heading of that file as GitHub names it."""
import collections
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
README_MAX_LINES = 250
PARAGRAPH_MAX_LINES = 12

FENCE = re.compile(r"^(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s|^\s*\|")
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")


def pages():
    return [README] + sorted(DOCS.glob("*.md"))


def prose(text):
    """The text outside fenced code blocks, as lines."""
    out, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            out.append("")
            continue
        out.append("" if fenced else line)
    return out


def paragraphs(path):
    """(first line, line count) of every paragraph outside fenced code: a
    run of non-blank lines, where each list item, table row or heading
    starts a new one."""
    out, start, count = [], None, 0
    for n, line in enumerate(prose(path.read_text(encoding="utf-8")) + [""], 1):
        if not line.strip() or ITEM.match(line) or HEADING.match(line):
            if start is not None:
                out.append((start, count))
            start, count = (n, 1) if line.strip() else (None, 0)
            if HEADING.match(line):
                out.append((n, 1))
                start, count = None, 0
        else:
            start, count = (start or n), count + 1
    return out


def slug(heading):
    """GitHub's anchor for a heading: its text without markup, lower-cased,
    every character but letters, digits, "-", "_" and blanks dropped, blanks
    made "-"."""
    text = LINK.sub(r"\1", heading)
    text = CODE_SPAN.sub(r"\2", text)
    text = re.sub(r"[*_]{1,3}(\S(?:.*?\S)?)[*_]{1,3}", r"\1", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in "-_ " or c.isspace())
    return re.sub(r"\s", "-", text)


def anchors(path):
    """Every anchor the file's headings give; a repeated one gets -1, -2, ..."""
    seen, out = collections.Counter(), set()
    for line in prose(path.read_text(encoding="utf-8")):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        name = base if not seen[base] else "%s-%d" % (base, seen[base])
        seen[base] += 1
        out.add(name)
    return out


def links(path):
    """(line, target) of every link of the file that is not to another site;
    code spans and fenced blocks hold none."""
    text = "\n".join(prose(path.read_text(encoding="utf-8")))
    text = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for m in LINK.finditer(text):
        target = m.group(2)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue
        yield text.count("\n", 0, m.start()) + 1, target


@pytest.mark.parametrize("heading, anchor", [
    ("Python 3.11 and threads building Dask steps", "python-311-and-threads-building-dask-steps"),
    ("Formulas: per-row and whole-column forms", "formulas-per-row-and-whole-column-forms"),
    ("Checks of the worker's listing", "checks-of-the-workers-listing"),
    ("The `.qvn` file_name and ~/.quorvane", "the-qvn-file_name-and-quorvane"),
    ("See [the list](other.md#x) *now*", "see-the-list-now"),
    ("Straße 2", "straße-2"),
])
def test_anchors_follow_githubs_rule(heading, anchor):
    assert slug(heading) == anchor


def test_a_repeated_heading_gets_a_number(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# A\n\n## Notes\n\n```\n## Notes\n```\n\n## Notes\n\n## Notes!\n")
    assert anchors(page) == {"a", "notes", "notes-1", "notes-2"}


def test_links_in_code_are_not_links(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("[a](x.md) `[b](y.md)`\n\n```\n[c](z.md)\n```\n[d](https://example.org) [e](#f)\n")
    assert list(links(page)) == [(1, "x.md"), (6, "#f")]


def test_paragraphs_and_items_are_counted_apart(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# T\ntext\nmore\n- item\n  goes on\n1. one\n\n| a |\n| b |\n```\nx\n\ny\n```\nlast\n")
    assert paragraphs(page) == [(1, 1), (2, 2), (4, 2), (6, 1), (8, 1), (9, 1), (15, 1)]


@pytest.mark.parametrize("page", pages(), ids=lambda p: p.name)
def test_no_paragraph_is_longer_than_a_reader_scans(page):
    long = ["%s:%d: %d lines" % (page.relative_to(ROOT), n, count) for n, count in paragraphs(page)
            if count > PARAGRAPH_MAX_LINES]
    assert long == [], "split these into lists or tables of a sentence or two each"


def test_the_readme_is_a_short_page():
    lines = README.read_text(encoding="utf-8").count("\n")
    assert lines <= README_MAX_LINES, "README.md has %d lines; keep it at most %d and move reference text to docs/" % (
        lines, README_MAX_LINES)


def test_the_readme_links_every_file_of_the_reference():
    files = sorted(p.name for p in DOCS.glob("*.md")) if DOCS.is_dir() else []
    assert files, "no reference under docs/"
    linked = {(README.parent / t.split("#")[0]).resolve() for _, t in links(README) if not t.startswith("#")}
    assert [f for f in files if (DOCS / f).resolve() not in linked] == []


@pytest.mark.parametrize("page", sorted(DOCS.glob("*.md")) if DOCS.is_dir() else [], ids=lambda p: p.name)
def test_each_reference_file_opens_with_a_title_and_a_short_summary(page):
    lines = page.read_text(encoding="utf-8").split("\n")
    assert lines[0].startswith("# ") and lines[1] == "", page.name
    summary = lines[2:lines.index("", 2)]
    assert summary and not summary[0].startswith(("#", "-", "    ")) and len(summary) <= 8, page.name


def test_every_link_leads_to_a_file_and_a_heading_that_exist():
    broken = []
    for page in pages():
        for line, target in links(page):
            path, _, anchor = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            where = "%s:%d: %s" % (page.relative_to(ROOT), line, target)
            if not dest.exists():
                broken.append(where + " (no such file)")
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                broken.append(where + " (no such heading)")
    assert broken == []
