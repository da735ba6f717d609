#!/bin/sh
# service_run_test.sh SERVICE_SCRIPT
# kestrum-gadget-service run: the command line it gives kestrum-gadget for a configuration
# file, one case a line of the table below: the file's settings, then the arguments the
# program is to get (the recording stand-in prints one a line, in brackets).
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/gadget" <<'STUB'
#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done
echo
STUB
chmod 755 "$work/gadget"

failures=0
check() {  # NAME SETTINGS EXPECTED
    printf '%b\n' "$2" >"$work/conf"
    got=$(KESTRUM_GADGET="$work/gadget" KESTRUM_GADGET_CONF="$work/conf" sh "$script" run 2>&1) || true
    if [ "$got" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1" >&2
        echo "  wanted: $3" >&2
        echo "  got:    $got" >&2
        failures=$((failures + 1))
    fi
}

base="[--no-stdin][--control][$work/run/control]"
check "the shipped defaults" "CONTROL=$work/run/control" \
    "$base[--wire][none][261]"
check "two modules, one UDC each" "CONTROL=$work/run/control\nPRODUCT_IDS=\"261 0x289\"" \
    "$base[--wire][none][261][0x289]"
check "a serial with a space stays one argument" "CONTROL=$work/run/control\nSERIAL=\"bench 7\"" \
    "$base[--wire][none][--serial][bench 7][261]"
check "UDC, log and wiring" "CONTROL=$work/run/control\nUDC=fe980000.usb\nLOG=/var/log/k.jsonl\nWIRE=loopback" \
    "$base[--wire][loopback][--udc][fe980000.usb][--log][/var/log/k.jsonl][261]"
check "GPIO chip and lines go together" \
    "CONTROL=$work/run/control\nGPIO_CHIP=gpiochip0\nGPIO_LINES=17,27,22,23:5,6,13,19" \
    "$base[--wire][none][--gpio-chip][gpiochip0][--gpio-lines][17,27,22,23:5,6,13,19][261]"
check "lines without a chip reach the program, which refuses them" \
    "CONTROL=$work/run/control\nGPIO_LINES=17" \
    "$base[--wire][none][--gpio-chip][][--gpio-lines][17][261]"
[ -d "$work/run" ] || { echo "FAIL: the control socket's folder was not made" >&2; failures=$((failures + 1)); }

# Without a configuration file: the defaults, said on stderr.
got=$(KESTRUM_GADGET="$work/gadget" KESTRUM_GADGET_CONF="$work/none" sh "$script" run 2>&1 >/dev/null) || true
case $got in
    *"no $work/none"*) echo "ok: a missing configuration file is said" ;;
    *) echo "FAIL: a missing configuration file: $got" >&2; failures=$((failures + 1)) ;;
esac
# An unknown step: usage, exit 2.
if sh "$script" start >/dev/null 2>&1; then status=0; else status=$?; fi
[ "$status" -eq 2 ] && echo "ok: an unknown step exits 2" ||
    { echo "FAIL: an unknown step exits $status" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ]
