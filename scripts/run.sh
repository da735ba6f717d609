#!/bin/sh
# make run: builds the 64-bit program and starts `Kestrum.exe --simulate` under Wine.
# With a display (DISPLAY set) the windows open there and this waits until they close.
# Without one it starts Xvfb, waits for the dialog, writes build/screenshots/kestrum.png
# and ends.
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$(kestrum_jobs)" --target Kestrum kestrum_probe

exe=build/win64/app/Kestrum.exe
probe=build/win64/tests/blackbox/kestrum_probe.exe
args=${KESTRUM_ARGS:---simulate}

if [ -n "${DISPLAY:-}" ]; then
    # shellcheck disable=SC2086
    exec ./scripts/with-wine.sh build/win64 build/win64/wine-exec "$exe" $args
fi

mkdir -p build/screenshots
shot=$(pwd)/build/screenshots/kestrum.png
KESTRUM_XVFB=1 ./scripts/with-wine.sh build/win64 sh -c '
    exe=$1; probe=$2; shot=$3; shift 3
    build/win64/wine-exec explorer /desktop=kestrum,1280x800 "$exe" "$@" >/dev/null 2>&1 &
    export KESTRUM_DESKTOP=kestrum
    if ! build/win64/wine-exec "$probe" --wait "Kestrum" 30000; then
        echo "make run: the dialog did not appear within 30 s" >&2
        exit 1
    fi
    sleep 1
    import -window root "$shot"
    build/win64/wine-exec "$probe" --close "Kestrum" 5000 || true
' run "$exe" "$probe" "$shot" $args
echo "make run: no display; screenshot written to $shot"
