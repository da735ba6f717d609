"""The Python blocks of the README and of the guides in docs/ that say they run: each is run
against the virtual module, and its output compared with the block after it that is marked
as its output."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
RUNS = "<!-- runs in make test -->"
OUTPUT = "<!-- output of the block above -->"
BLOCK = re.compile(r"^(<!-- [^\n]* -->)\n```(\w*)\n(.*?)^```$", re.M | re.S)


def marked_blocks(name, text):
    """[(where, code, expected output or None)] of the blocks marked to run."""
    blocks = [(text.count("\n", 0, m.start()) + 2, m.group(1), m.group(2), m.group(3)) for m in BLOCK.finditer(text)]
    found = []
    for i, (line, marker, language, body) in enumerate(blocks):
        if marker == RUNS:
            assert language == "python", f"{name}:{line}: a block marked to run is Python"
            follows = blocks[i + 1] if i + 1 < len(blocks) else None
            expected = follows[3] if follows and follows[1] == OUTPUT else None
            found.append((f"{name}:{line}", body, expected))
    return found


TEXTS = {doc.relative_to(ROOT).as_posix(): doc.read_text() for doc in DOCS}
BLOCKS = [block for name, text in TEXTS.items() for block in marked_blocks(name, text)]


def test_the_readme_and_the_guides_have_blocks_that_run():
    for name in ("README.md", "docs/python.md"):
        assert any(where.startswith(f"{name}:") for where, _, _ in BLOCKS), f"no block of {name} is marked {RUNS}"
    for where, _, expected in BLOCKS:
        assert expected is not None, f"{where}: the block is not followed by one marked {OUTPUT}"
    for name, text in TEXTS.items():
        markers = re.findall(f"^{re.escape(RUNS)}$", text, re.M)
        ran = [where for where, _, _ in BLOCKS if where.startswith(f"{name}:")]
        assert len(markers) == len(ran), f"a {RUNS} in {name} is not right before a block"


@pytest.mark.parametrize("where, code, expected", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_a_marked_block_runs_as_shown(tmp_path, where, code, expected):
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=60)
    assert run.returncode == 0, f"{where}: the block failed:\n{run.stderr}"
    assert run.stdout == expected, f"{where}: the block printed\n{run.stdout}"
