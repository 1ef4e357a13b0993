#!/usr/bin/env python3
"""Fail when the documentation points at something the tree no longer has.

Checked files: README.md, every docs/*.md and bench/README.md.

What is checked, outside fenced code blocks (``` ... ```), whose commands
name build outputs and placeholders rather than files of the tree:

- Markdown links and images, [text](target) and ![text](target): a target
  without a scheme is a path relative to the file that holds the link and
  must exist. A target with #anchor must be a Markdown file with a heading
  whose GitHub slug is that anchor (a bare #anchor means a heading of the
  same file). http, https and mailto links are not fetched: whether a
  foreign site still answers is no property of this tree.
- Repository paths in inline code: a code span whose first word starts with
  one of the tree's top-level folders and a slash (`scripts/test.sh`,
  `apps/quellmor/config.cpp`, `tests/boot/`, `scripts/test.sh --quick`) must
  name a file or folder relative to the repository root. A word holding a
  placeholder or a pattern (< > * ? { } $ or ...) is not a single path and is
  skipped, as are paths under build/ (outputs, not sources) and absolute
  paths (the node's file system, not the tree).
- README.md links to every docs/*.md, so no page becomes unreachable.

Every fault is printed as file:line: text, and the exit status is 1 when
there is any.
"""

import functools
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOP_FOLDERS = (
    ".ci",
    "apps",
    "bench",
    "cmake",
    "docs",
    "examples",
    "fuzz",
    "packaging",
    "scripts",
    "tests",
    "tools",
)
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
PLACEHOLDER = re.compile(r"[<>*?{}$]|\.\.\.|…")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def documents():
    yield ROOT / "README.md"
    yield from sorted((ROOT / "docs").glob("*.md"))
    yield ROOT / "bench" / "README.md"


def prose_lines(path):
    """(line number, text) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        marker = re.match(r"\s*(```+|~~~+)", line)
        if marker:
            if fence is None:
                fence = marker.group(1)[0] * 3
            elif marker.group(1).startswith(fence):
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading: the rendered text, lower case, with
    everything but letters, digits, spaces, hyphens and underscores dropped
    and each space turned into a hyphen."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


@functools.cache
def anchors(path):
    """The anchors of a file's headings; a repeated heading gets -1, -2, ...
    appended, as GitHub numbers them."""
    seen = {}
    for _, line in prose_lines(path):
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        base = slug(heading.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        seen.setdefault(base if count == 0 else f"{base}-{count}", 1)
    return frozenset(seen)


def check_link(doc, target):
    if SCHEME.match(target):
        return None
    path_part, _, anchor = target.partition("#")
    dest = (doc.parent / path_part).resolve() if path_part else doc
    if not dest.exists():
        return f"link to {target}: no such file"
    if anchor:
        if dest.suffix != ".md":
            return f"link to {target}: an anchor in a file that is not Markdown"
        if anchor not in anchors(dest):
            return f"link to {target}: {dest.relative_to(ROOT)} has no heading with that anchor"
    return None


def check_code_path(span):
    words = span.split()
    if not words:
        return None
    word = words[0].rstrip(".,;:")
    if "/" not in word or word.split("/", 1)[0] not in TOP_FOLDERS:
        return None
    if PLACEHOLDER.search(word):
        return None
    if not (ROOT / word).exists():
        return f"path `{word}`: no such file or folder in the tree"
    return None


def faults_of(doc):
    for number, line in prose_lines(doc):
        without_code = CODE_SPAN.sub("", line)
        for match in LINK.finditer(without_code):
            fault = check_link(doc, match.group(1))
            if fault:
                yield number, fault
        for match in CODE_SPAN.finditer(line):
            fault = check_code_path(match.group(2).strip())
            if fault:
                yield number, fault


def unlinked_docs():
    readme = ROOT / "README.md"
    linked = set()
    for _, line in prose_lines(readme):
        for match in LINK.finditer(CODE_SPAN.sub("", line)):
            target = match.group(1).partition("#")[0]
            if target and not SCHEME.match(target):
                linked.add((ROOT / target).resolve())
    for doc in sorted((ROOT / "docs").glob("*.md")):
        if doc.resolve() not in linked:
            yield f"README.md: no link to {doc.relative_to(ROOT)}"


def main():
    problems = []
    for doc in documents():
        if not doc.exists():
            problems.append(f"{doc.relative_to(ROOT)}: missing")
            continue
        for number, fault in faults_of(doc):
            problems.append(f"{doc.relative_to(ROOT)}:{number}: {fault}")
    problems.extend(unlinked_docs())
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} broken link(s) or path(s) in the documentation", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
