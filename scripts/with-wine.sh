#!/bin/sh
# with-wine.sh BUILD_DIR COMMAND [ARGS...]
# Runs COMMAND with a ready Wine environment for the 64-bit build in BUILD_DIR:
#   - WINEPREFIX=BUILD_DIR/wineprefix, created once (wineboot -i), with a font
#     replacement so the dialog's Korean face renders;
#   - a display: the caller's DISPLAY if set and KESTRUM_XVFB is not 1, else a private Xvfb;
#   - a persistent wineserver for the duration of COMMAND, stopped afterwards (also on failure).
set -eu
. "$(dirname "$0")/common.sh"

build_dir=$(cd "$1" && pwd)
shift

loader=$(kestrum_wine_loader) || { echo "with-wine: no Wine loader found" >&2; exit 127; }
server=$(kestrum_wine_server)

export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=""
cleanup() {
    [ -n "$server" ] && "$server" -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ] || [ "${KESTRUM_XVFB:-0}" = 1 ]; then
    # Xvfb picks a free display itself and writes its number to the file.
    display_file="$build_dir/xvfb.display.$$"
    rm -f "$display_file"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    i=0
    while [ ! -s "$display_file" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -s "$display_file" ] || { echo "with-wine: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -n 1 "$display_file")"
    rm -f "$display_file"
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "with-wine: creating Wine prefix $WINEPREFIX"
    "$loader" wineboot -i >/dev/null 2>&1 || true
    "$loader" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v '굴림' /d 'NanumGothic' /f >/dev/null 2>&1 || true
    [ -n "$server" ] && "$server" -w 2>/dev/null || true
fi

[ -n "$server" ] && "$server" -p 2>/dev/null || true
# Start Wine's services now: the first program of a fresh session otherwise hangs on exit.
"$loader" cmd /c exit >/dev/null 2>&1 </dev/null || true

status=0
"$@" || status=$?
exit $status
