#!/bin/sh
# gadget_deb_test.sh DEB
# kestrum-gadget's Debian package tried on this machine (as root; CI machines only), as
# deb_test.sh tries kestrum's: lintian without a single tag, dpkg -i, the program from PATH,
# its manual page, the service as systemd reads it (systemd-analyze verify, when there),
# the configuration file as a conffile, then dpkg --purge and a check that nothing the
# package installed is left, /etc/kestrum-gadget.conf included. The package is removed again
# on any failure. (Its service's start and stop on a real USB stack: the USB test bed's
# gadget_service case.)
set -eu

deb=$(readlink -f "$1")
pkg=kestrum-gadget
unit=/lib/systemd/system/kestrum-gadget.service
conf=/etc/kestrum-gadget.conf
work=$(mktemp -d)
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home" "$@"; }
# shellcheck source=deb_common.sh
. "$(dirname "$0")/deb_common.sh"
deb_begin

if lintian --fail-on error,warning,info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 &&
   ! grep -qE '^[EWIXP]:' "$work/lintian"; then
    pass "lintian: no tags"
else
    fail "lintian: $(grep -E '^[EWIXP]:' "$work/lintian" || cat "$work/lintian")"
fi

dpkg -i "$deb" >"$work/dpkg-i" 2>&1 || { cat "$work/dpkg-i" >&2; echo "FAIL: dpkg -i" >&2; exit 1; }
dpkg -L "$pkg" | sort >"$work/files"
pass "dpkg -i: $(wc -l <"$work/files") paths"

version=$(dpkg-query -W -f='${Version}' "$pkg")
if [ "$(as_user sh -c 'command -v kestrum-gadget')" = /usr/bin/kestrum-gadget ] &&
   [ "$(cd / && as_user kestrum-gadget --version)" = "kestrum-gadget $version" ] &&
   out=$(cd / && { as_user kestrum-gadget 261 2>&1 || echo "exit $?"; }) &&
   echo "$out" | grep -q 'kestrum-gadget needs root' && echo "$out" | grep -q '^exit 1$'; then
    pass "kestrum-gadget from PATH: --version, and 261 as a user: $(echo "$out" | head -n 1)"
else
    fail "kestrum-gadget from PATH: ${out:-(no output)}"
fi

if [ "$(man -w kestrum-gadget 2>/dev/null)" = /usr/share/man/man1/kestrum-gadget.1.gz ] &&
   as_user env MANPAGER=cat MANWIDTH=80 man kestrum-gadget >"$work/man.out" 2>"$work/man.err" &&
   grep -q -- '--gpio-lines' "$work/man.out" && [ ! -s "$work/man.err" ]; then
    pass "man kestrum-gadget"
else
    fail "man kestrum-gadget: $(cat "$work/man.err" 2>/dev/null)"
fi

if ! grep -qx "$unit" "$work/files"; then
    fail "the package has no $unit"
elif ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skipped: systemd-analyze verify (systemd-analyze is missing)"
elif systemd-analyze verify "$unit" >"$work/verify" 2>&1 && [ ! -s "$work/verify" ]; then
    pass "systemd-analyze verify $unit (its commands, its manual page)"
else
    fail "systemd-analyze verify $unit: $(cat "$work/verify")"
fi

if dpkg-query -W -f='${Conffiles}\n' "$pkg" | grep -q "^ $conf " && [ -f "$conf" ]; then
    pass "$conf is a conffile"
else
    fail "$conf is not a conffile of $pkg"
fi

deb_purge_leaves_nothing

if [ "$failures" -ne 0 ]; then
    echo "gadget_deb_test: $failures check(s) failed" >&2
    exit 1
fi
echo "gadget_deb_test: all checks passed"
