#!/bin/sh
# untracked_test.sh SOURCE_DIR KESTRUMCTL LIBRARY [LOOPBACK]
# The README's commands, run in a checkout, leave nothing that git offers to add. A scratch
# repository holding the checkout's .gitignore, python/ and examples/ runs them on the
# virtual module, as the README writes them: kestrumctl monitor --vcd run.vcd --json >
# run.jsonl, the loopback example, the Python package, the production test with a JUnit
# report and traces (when python3 has pytest), the labgrid example under pytest --lg-env
# (when it has labgrid too) and pip install --target (when it has pip).
# Then git status must list no untracked file.
set -eu
src=$(readlink -f "$1")
kestrumctl=$2
library=$3
loopback=${4:-}
python=${KESTRUM_PYTHON:-/usr/bin/python3}
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "$src is not a git checkout: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout=$work/checkout
mkdir "$checkout"
# shellcheck disable=SC2046
tar -C "$src" -cf - $(git -C "$src" ls-files .gitignore '*/.gitignore' python examples) | tar -C "$checkout" -xf -
git init -q "$checkout"
git -C "$checkout" add -A
cd "$checkout"
# As a user's shell runs them: byte code written, the library found by the package.
unset PYTHONDONTWRITEBYTECODE PYTHONPATH
export KESTRUM_LIBRARY="$library"

made="run.vcd run.jsonl"
"$kestrumctl" --simulate=261,289 --simulate-inputs=0x01@10,289:0x80@10 monitor --vcd run.vcd --json --timeout 200 >run.jsonl
if [ -n "$loopback" ]; then
    "$loopback" >/dev/null
    made="$made loopback.vcd loopback.jsonl"
fi
PYTHONPATH=python "$python" -c '
import kestrum
with kestrum.Bench(simulate=[0x261], wiring="loopback") as bench:
    m = bench.module(0x261)
    m.search(); m.high(1); m.low(1); m.reset()
'
made="$made python/kestrum/__pycache__"
if "$python" -c 'import pytest' 2>/dev/null; then
    PYTHONPATH=python "$python" -m pytest -q -p kestrum.pytest_plugin examples/test_module.py \
        --junitxml=report.xml --kestrum-trace-dir=traces --kestrum-simulate=261 --kestrum-wiring=loopback >"$work/pytest.out" ||
        { cat "$work/pytest.out" >&2; exit 1; }
    made="$made report.xml traces examples/__pycache__"
    if "$python" -c 'import labgrid' 2>/dev/null; then
        LG_KESTRUM_SIMULATE=true LG_KESTRUM_PRODUCT_ID=261 LG_KESTRUM_SERIAL= PYTHONPATH=python \
            "$python" -m pytest -q -p kestrum.pytest_plugin --lg-env examples/labgrid/env.yaml \
            examples/labgrid/test_labgrid.py >"$work/labgrid.out" || { cat "$work/labgrid.out" >&2; exit 1; }
        made="$made examples/labgrid/__pycache__"
    fi
fi
if "$python" -m pip --version >/dev/null 2>&1; then
    "$python" -m pip install -q --no-build-isolation --no-index --target "$work/site" python/ >"$work/pip.out" 2>&1 ||
        { cat "$work/pip.out" >&2; exit 1; }
    made="$made python/kestrum.egg-info"
fi

status=0
for path in $made; do
    [ -e "$path" ] || { echo "the commands did not make $path: the test no longer runs what it says" >&2; status=1; }
done
untracked=$(git status --porcelain --untracked-files=all | sed -n 's/^?? //p')
if [ -n "$untracked" ]; then
    echo "the README's commands leave files that .gitignore does not cover:" >&2
    echo "$untracked" | sed 's/^/  /' >&2
    status=1
fi
[ $status -eq 0 ] && echo "nothing untracked after the README's commands: $made"
exit $status
