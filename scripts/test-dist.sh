#!/bin/sh
# make test-dist: tries the packages of build/dist (make dist) as a user would.
#   tests/dist/deb_test.sh      the .deb: lintian, dpkg -i, run, man, python3, dpkg --purge
#   tests/dist/gadget_deb_test.sh  kestrum-gadget's .deb: lintian, dpkg -i, run, man, the
#                               service (systemd-analyze verify), the conffile, dpkg --purge
#   the boards' packages (arm64, armhf): there, each as lintian sees it
#   tests/dist/windows_test.sh  the archives and the installer under Wine
# The Wine side uses its own prefix, build/dist/wineprefix, so that installing and
# uninstalling never touches the prefix of the win64 tests.
set -eu
cd "$(dirname "$0")/.."

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/deb/CPackConfig.cmake)
[ -n "$version" ] || { echo "test-dist: no version in build/deb/CPackConfig.cmake; run make dist" >&2; exit 1; }
arch=$(dpkg --print-architecture)
started=$(date +%s)

status=0
./tests/dist/deb_test.sh "build/dist/kestrum_${version}_${arch}.deb" . || status=1
./tests/dist/gadget_deb_test.sh "build/dist/kestrum-gadget_${version}_${arch}.deb" || status=1
for board in arm64 armhf; do
    for deb in "build/dist/kestrum_${version}_${board}.deb" "build/dist/kestrum-gadget_${version}_${board}.deb"; do
        if [ ! -f "$deb" ]; then
            echo "FAIL: $deb is missing (make dist builds it)" >&2; status=1
        elif [ "$(dpkg-deb -f "$deb" Architecture)" = "$board" ] && lintian --fail-on error "$deb" >/dev/null 2>&1; then
            echo "ok: $deb: $board, lintian: no errors"
        else
            echo "FAIL: $deb: architecture $(dpkg-deb -f "$deb" Architecture), or lintian reports errors" >&2; status=1
        fi
    done
done
deb_done=$(date +%s)
KESTRUM_XVFB=1 ./scripts/with-wine.sh build/dist \
    ./tests/dist/windows_test.sh build/dist "$version" build/win64/tests/blackbox/kestrum_probe.exe . || status=1
echo "test-dist: .deb $((deb_done - started)) s, Windows packages $(($(date +%s) - deb_done)) s"
exit $status
