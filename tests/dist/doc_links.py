#!/usr/bin/env python3
"""doc_links.py ROOT [--exclude DIR]... [--require FILE]...

Follows every relative link of every Markdown file under ROOT: the source tree, or the
installed /usr/share/doc/kestrum. A link's file must exist, inside ROOT (so that it exists
in both trees), and a `#part` of a Markdown file must name one of its headings as GitHub
writes their anchors. Links in code blocks and code spans are text, not links; links with
a scheme (https:, mailto:) are not followed. --require names files (relative to ROOT) that
must be there, so that a tree without its docs does not pass for one without broken links.
Prints one line per broken link and exits 1 when there is one."""

import argparse
import re
import sys
import unicodedata
from pathlib import Path
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(```|~~~)")
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+)(?:.+?)\1")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """(line number, line) outside fenced code blocks, with code spans blanked."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        opened = FENCE.match(line)
        if fence:
            if opened and opened.group(1) == fence:
                fence = None
            continue
        if opened:
            fence = opened.group(1)
            continue
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link in a heading: its text
    text = text.replace("`", "").strip().lower()
    kept = "".join(c for c in text if c in " -_" or unicodedata.category(c)[0] in "LNM")
    return kept.replace(" ", "-")


def anchors(text):
    found, seen = set(), {}
    fence = None
    for line in text.split("\n"):
        opened = FENCE.match(line)
        if fence:
            fence = None if opened and opened.group(1) == fence else fence
            continue
        if opened:
            fence = opened.group(1)
            continue
        heading = HEADING.match(line)
        if heading:
            base = slug(heading.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    found.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", text))
    return found


def links(text):
    for number, line in prose_lines(text):
        for m in INLINE.finditer(line):
            yield number, m.group(1)
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)


def check(root, files):
    broken, followed = [], 0
    cache = {}
    for md in files:
        text = md.read_text(encoding="utf-8")
        where = md.relative_to(root)
        for number, target in links(text):
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
                continue
            followed += 1
            path, _, part = target.partition("#")
            path = unquote(path)
            dest = (md.parent / path).resolve() if path else md
            problem = None
            if path.startswith("/"):
                problem = "an absolute path: it differs between the source and the installed tree"
            elif root not in dest.parents and dest != root:
                problem = f"leads out of {root}"
            elif not dest.exists():
                problem = "no such file"
            elif part and dest.suffix == ".md" and dest.is_file():
                if dest not in cache:
                    cache[dest] = anchors(dest.read_text(encoding="utf-8"))
                if unquote(part) not in cache[dest]:
                    problem = f"{dest.relative_to(root)} has no heading with the anchor #{part}"
            if problem:
                broken.append(f"{where}:{number}: {target}: {problem}")
    return broken, followed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", type=Path)
    parser.add_argument("--exclude", action="append", default=[], type=Path,
                        help="a folder (relative to ROOT, or absolute) whose files are not checked")
    parser.add_argument("--require", action="append", default=[], help="a file that must be under ROOT")
    args = parser.parse_args()
    root = args.root.resolve()
    excluded = [(p if p.is_absolute() else root / p).resolve() for p in args.exclude]
    files = sorted(p for p in root.rglob("*.md")
                   if not any(part.startswith(".") for part in p.relative_to(root).parts)
                   and not any(x == p.resolve() or x in p.resolve().parents for x in excluded))
    missing = [name for name in args.require if not (root / name).is_file()]
    for name in missing:
        print(f"{root}: {name} is missing", file=sys.stderr)
    if not files:
        print(f"{root}: no Markdown file to check", file=sys.stderr)
        return 1
    broken, followed = check(root, files)
    for line in broken:
        print(line, file=sys.stderr)
    if broken or missing:
        return 1
    print(f"{followed} relative links of {len(files)} Markdown files under {root}: all lead somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
