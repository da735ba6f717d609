#!/bin/sh
# Takes the README's screenshot: Kestrum --simulate under Xvfb after a few operator
# clicks (select 261, High 1, Blink 3, input switches 0 and 2, Input Request).
# Writes docs/kestrum.png.
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$(kestrum_jobs)" --target Kestrum kestrum_probe
mkdir -p docs
KESTRUM_XVFB=1 ./scripts/with-wine.sh build/win64 sh -c '
    run() { build/win64/wine-exec build/win64/tests/blackbox/kestrum_probe.exe "$@"; }
    export KESTRUM_DESKTOP=kestrum
    build/win64/wine-exec explorer /desktop=kestrum,1280x800 build/win64/app/Kestrum.exe --simulate >/dev/null 2>&1 &
    run --wait "Kestrum" 30000
    run --wait "Kestrum virtual module 261" 10000
    run --select "Kestrum" 1000 0
    run --click "Kestrum" 1001
    run --click "Kestrum" 1011
    run --click "Kestrum virtual module 261" 2010
    run --click "Kestrum virtual module 261" 2012
    run --click "Kestrum" 1022
    sleep 1
    import -window root -crop 800x480+440+160 docs/kestrum.png
    run --close "Kestrum" 5000 || true
'
echo "docs/kestrum.png written"
