"""The README's Python blocks that say they run: each is run against the virtual module, and
its output compared with the block after it that is marked as its output."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
RUNS = "<!-- runs in make test -->"
OUTPUT = "<!-- output of the block above -->"
BLOCK = re.compile(r"^(<!-- [^\n]* -->)\n```(\w*)\n(.*?)^```$", re.M | re.S)


def marked_blocks(text):
    """[(line, code, expected output or None)] of the blocks marked to run."""
    blocks = [(text.count("\n", 0, m.start()) + 2, m.group(1), m.group(2), m.group(3)) for m in BLOCK.finditer(text)]
    found = []
    for i, (line, marker, language, body) in enumerate(blocks):
        if marker == RUNS:
            assert language == "python", f"README.md:{line}: a block marked to run is Python"
            follows = blocks[i + 1] if i + 1 < len(blocks) else None
            expected = follows[3] if follows and follows[1] == OUTPUT else None
            found.append((line, body, expected))
    return found


BLOCKS = marked_blocks(README.read_text())


def test_the_readme_has_blocks_that_run():
    assert BLOCKS, f"no block of {README} is marked {RUNS}"
    for line, _, expected in BLOCKS:
        assert expected is not None, f"README.md:{line}: the block is not followed by one marked {OUTPUT}"
    markers = re.findall(f"^{re.escape(RUNS)}$", README.read_text(), re.M)
    assert len(markers) == len(BLOCKS), f"a {RUNS} in {README} is not right before a block"


@pytest.mark.parametrize("line, code, expected", BLOCKS, ids=[f"README.md:{b[0]}" for b in BLOCKS])
def test_a_readme_block_runs_as_shown(tmp_path, line, code, expected):
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=60)
    assert run.returncode == 0, f"README.md:{line}: the block failed:\n{run.stderr}"
    assert run.stdout == expected, f"README.md:{line}: the block printed\n{run.stdout}"
