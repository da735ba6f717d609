#!/bin/sh
# deb_test.sh DEB SOURCE_DIR
# The Debian package tried as a user would, on this machine (as root; CI machines only):
# lintian, dpkg -i, kestrumctl from PATH, its manual page and its bash completion, the
# README and the guides with every relative link of them, the Python package, the library
# and the examples as installed where the package carries them (the production test from
# virtual environments too),
# then dpkg --purge and a check that nothing the package installed is left. The package is
# removed again on any failure.
set -eu

deb=$(readlink -f "$1")
src=$(readlink -f "$2")
pkg=kestrum
work=$(mktemp -d)
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $* ($(($(date +%s) - started)) s)"; }
started=$(date +%s)
# An ordinary user: nobody, with no supplementary groups and a scratch home.
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home" "$@"; }

installed() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; }
# shellcheck source=deb_common.sh
. "$(dirname "$0")/deb_common.sh"
deb_begin

# lintian: no errors; warnings are listed.
if lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian" 2>&1; then
    pass "lintian: no errors ($(grep -c '^W:' "$work/lintian" || true) warnings)"
else
    fail "lintian reports errors"
fi
grep -E '^[EW]:' "$work/lintian" | sed 's/^/  lintian /' || true
if grep -E '^[EW]:' "$work/lintian" | grep -q -e '/doc/kestrum/examples/' -e '/bash-completion/'; then
    fail "lintian warns about the examples or the bash completion"
fi

dpkg -i "$deb" >"$work/dpkg-i" 2>&1 || { cat "$work/dpkg-i" >&2; echo "FAIL: dpkg -i" >&2; exit 1; }
installed || { echo "FAIL: $pkg is not installed after dpkg -i" >&2; exit 1; }
dpkg -L "$pkg" | sort >"$work/files"
pass "dpkg -i: $(wc -l <"$work/files") paths"

has() { grep -qx "$1" "$work/files"; }

# kestrumctl from PATH, as an ordinary user.
if [ "$(as_user sh -c 'command -v kestrumctl')" = /usr/bin/kestrumctl ] &&
   out=$(cd / && as_user kestrumctl --simulate list 2>&1) &&
   echo "$out" | grep -q '^261  V0261A  .*vid_10f7&pid_0261'; then
    pass "kestrumctl --simulate list: $out"
else
    fail "kestrumctl --simulate list: ${out:-(no output)}"
fi

# The manual page, found by man itself.
if [ "$(man -w kestrumctl 2>/dev/null)" = /usr/share/man/man1/kestrumctl.1.gz ] &&
   as_user env MANPAGER=cat MANWIDTH=80 man kestrumctl 2>"$work/man.err" >"$work/man.out" &&
   grep -q 'kestrumctl - drive a USB I/O module' "$work/man.out" &&
   grep -q -- '--simulate' "$work/man.out" && [ ! -s "$work/man.err" ]; then
    pass "man kestrumctl"
else
    fail "man kestrumctl: $(cat "$work/man.err" 2>/dev/null)"
fi

# kestrum-station from PATH, as an ordinary user: its manual page, and the page it serves
# on the address it prints.
if has /usr/bin/kestrum-station; then
    if [ "$(man -w kestrum-station 2>/dev/null)" = /usr/share/man/man1/kestrum-station.1.gz ] &&
       as_user env MANPAGER=cat MANWIDTH=80 man kestrum-station 2>/dev/null | grep -q 'kestrum-station *- *the operator'; then
        pass "man kestrum-station"
    else
        fail "man kestrum-station"
    fi
    if out=$(cd / && as_user /usr/bin/python3 -c '
import json, re, subprocess, sys, urllib.request
station = subprocess.Popen(["kestrum-station", "--db", sys.argv[1], "--station", "dist"], stdout=subprocess.PIPE, text=True)
try:
    url = re.search(r" on (http://127\.0\.0\.1:\d+/)$", station.stdout.readline()).group(1)
    state = json.load(urllib.request.urlopen(url + "api/state", timeout=10))
    page = urllib.request.urlopen(url, timeout=10).read().decode()
    print(url, state["station"], "page.js" in page)
finally:
    station.terminate()
    station.wait()' "$work/station.db" 2>&1) && echo "$out" | grep -q ' dist True$'; then
        pass "kestrum-station serves its page: $out"
    else
        fail "kestrum-station serves its page: $out"
    fi
else
    fail "the package lacks /usr/bin/kestrum-station"
fi

# kestrum-labgrid-exporter and its manual page (it runs on labgrid 25 or later; Debian 12
# has 0.4.1, so its --help there says what it needs).
man_out=$(as_user env MANPAGER=cat MANWIDTH=80 man kestrum-labgrid-exporter 2>&1 || true)
if has /usr/bin/kestrum-labgrid-exporter && has /usr/share/man/man1/kestrum-labgrid-exporter.1.gz &&
   echo "$man_out" | grep -q "kestrum-labgrid-exporter - labgrid's exporter that also exports"; then
    pass "kestrum-labgrid-exporter and man kestrum-labgrid-exporter"
else
    fail "kestrum-labgrid-exporter or its manual page: $(echo "$man_out" | head -n 3)"
fi

# Bash completion, where bash-completion loads it for the command kestrumctl; sourced by an
# ordinary user's bash, "kestrumctl mo" then completes to monitor.
completion=/usr/share/bash-completion/completions/kestrumctl
cp "$src/tests/dist/complete.sh" "$src/tests/dist/doc_links.py" "$work/"
out=""
if has "$completion" &&
   out=$(cd / && as_user bash "$work/complete.sh" "$completion" kestrumctl mo 2>&1) &&
   [ "$out" = monitor ]; then
    pass "bash completion: kestrumctl mo -> $out"
else
    fail "bash completion $completion: kestrumctl mo -> ${out:-(nothing)}"
fi
# bash loads it only with bash-completion, which the package recommends.
case ", $(dpkg-query -W -f='${Recommends}' "$pkg")," in
    *", bash-completion,"* | *", bash-completion "*) pass "Recommends: bash-completion" ;;
    *) fail "Recommends lacks bash-completion, without which bash never loads $completion" ;;
esac

# The udev rule: where udev reads it, sorted before 73-seat-late.rules, tagging uaccess.
rule=$(grep '^/usr/lib/udev/rules.d/.*\.rules$' "$work/files" || true)
number=$(basename "${rule:-x}" | sed -n 's/^\([0-9][0-9]\)-.*/\1/p')
if [ -n "$rule" ] && [ -n "$number" ] && [ "$number" -lt 73 ] &&
   grep -v '^#' "$rule" | grep -q 'ATTRS{idVendor}=="10f7".*TAG+="uaccess"'; then
    pass "udev rule $rule"
else
    fail "udev rule: ${rule:-none} (wanted /usr/lib/udev/rules.d/NN-*.rules, NN < 73, TAG+=\"uaccess\")"
fi

# Documentation: README and a copyright file in Debian's format.
if has /usr/share/doc/kestrum/copyright &&
   head -n 1 /usr/share/doc/kestrum/copyright | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
   grep -q '^/usr/share/doc/kestrum/README' "$work/files"; then
    pass "/usr/share/doc/kestrum"
else
    fail "/usr/share/doc/kestrum lacks the README or a copyright file in Debian's format"
fi

# The examples, in /usr/share/doc/kestrum/examples/ as they are in the source tree, for the
# parts the package carries; the README says where they are.
examples=/usr/share/doc/kestrum/examples
for example in "$src"/examples/*.c "$src"/examples/*.py "$src"/examples/*.sh "$src"/examples/labgrid/*; do
    [ -f "$example" ] || continue
    case $example in
        *.c) grep -q '/libkestrum\.so' "$work/files" || continue ;;
        *.py | *.sh | *.yaml) grep -q '/dist-packages/kestrum/__init__\.py$' "$work/files" || continue ;;
    esac
    name=${example#"$src"/examples/}
    if has "$examples/$name" && cmp -s "$example" "$examples/$name"; then
        pass "$examples/$name"
    else
        fail "$examples/$name is missing or differs from examples/$name"
    fi
done
if [ -n "$(grep "^$examples/." "$work/files" || true)" ] &&
   ! grep -q "$examples/" /usr/share/doc/kestrum/README.md; then
    fail "the README does not say that the examples are in $examples/"
fi

# The command with which the README and the packages' guide copy the examples, as they write
# it, copies all of them, labgrid/ too.
for guide in README.md docs/packages.md; do
    [ -n "$(grep "^$examples/." "$work/files" || true)" ] || break
    command=$(sed -n "s|^\(cp .*$examples/\* \.\)\( *#.*\)\{0,1\}$|\1|p" "/usr/share/doc/kestrum/$guide" | head -n 1)
    copy="$work/copy-$(basename "$guide" .md)"
    as_user mkdir "$copy"
    if [ -n "$command" ] && (cd "$copy" && as_user sh -c "$command" >"$work/cp.out" 2>&1) &&
       (cd "$examples" && find . -type f) | (cd "$copy" && while IFS= read -r f; do cmp -s "$examples/$f" "$f" || exit 1; done); then
        pass "$guide: $command"
    else
        fail "$guide: the examples are not all copied by: ${command:-(no cp line for $examples/)} $(cat "$work/cp.out" 2>/dev/null)"
    fi
done

# The README and every guide of docs/, as they are in the source tree, and every relative
# link of every installed Markdown file leading to a file installed beside it.
doc=/usr/share/doc/kestrum
for guide in "$src"/README.md "$src"/docs/*.md; do
    name=${guide#"$src"/}
    if has "$doc/$name" && cmp -s "$guide" "$doc/$name"; then
        pass "$doc/$name"
    else
        fail "$doc/$name is missing or differs from $name"
    fi
done
if out=$(cd / && as_user /usr/bin/python3 "$work/doc_links.py" "$doc" --require README.md 2>&1); then
    pass "links of the installed docs: $out"
else
    fail "links of the installed docs lead nowhere:
$out"
fi

# Dependencies declared from what the binaries link: the package of every shared library
# that a packaged program or library loads is in Depends.
depends=$(dpkg-query -W -f='${Depends}' "$pkg")
grep -E '^/usr/(bin|lib/[^/]+)/[^/]+$' "$work/files" | while IFS= read -r binary; do
    file -L "$binary" | grep -q ELF || continue
    for needed in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
        ldd "$binary" | awk -v n="$needed" '$1 == n && $2 == "=>" { print $3 }'
    done
done | sort -u >"$work/linked"
while IFS= read -r path; do
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
    owner=${owner%%:*}
    case $owner in
        "") fail "no package owns $path, which a packaged binary loads" ;;
        "$pkg" | libc6) ;;
        *) echo "$depends" | grep -q "\b$owner\b" || fail "Depends lacks $owner ($path)" ;;
    esac
done <"$work/linked"
pass "Depends: $depends"

# The library: headers, pkg-config file, and the C example built against them as a user
# builds a program of their own.
if grep -q '/libkestrum\.so' "$work/files"; then
    if has /usr/include/kestrum/kestrum.h && pkg-config --exists kestrum &&
       [ "$(pkg-config --modversion kestrum)" = "$(dpkg-query -W -f='${Version}' "$pkg")" ]; then
        pass "library: kestrum.h, pkg-config kestrum $(pkg-config --modversion kestrum)"
    else
        fail "library: kestrum.h or the pkg-config file is missing or has another version"
    fi
    for example in "$examples"/*.c; do
        [ -f "$example" ] || continue
        # shellcheck disable=SC2046
        if cc -o "$work/example" "$example" $(pkg-config --cflags --libs kestrum) 2>"$work/cc.err" &&
           (cd "$work" && as_user ./example >"$work/example.out" 2>&1) &&
           grep -q 'all checks passed' "$work/example.out"; then
            pass "$example built with pkg-config kestrum and run"
        else
            fail "$example against the installed library: $(cat "$work/cc.err" "$work/example.out" 2>/dev/null | tail -n 5)"
        fi
    done
fi

# The Python package, for Debian's python3, from another directory; with pytest, the
# production test example through the plugin that the package registers (no -p, no
# PYTHONPATH, no library path: what the package installed is all there is).
if grep -q '/dist-packages/kestrum/__init__\.py$' "$work/files"; then
    if where=$(cd "$work" && as_user /usr/bin/python3 -c 'import kestrum; print(kestrum.__file__)' 2>&1) &&
       [ "$where" = /usr/lib/python3/dist-packages/kestrum/__init__.py ]; then
        pass "python3 -c 'import kestrum': $where"
    else
        fail "python3 -c 'import kestrum': $where"
    fi
    case ", $(dpkg-query -W -f='${Recommends}' "$pkg")," in
        *", python3-pytest,"* | *", python3-pytest "*) pass "Recommends: python3-pytest" ;;
        *) fail "Recommends lacks python3-pytest, which the production test example runs under" ;;
    esac
    if [ -f "$examples/test_module.py" ] && /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
        # Twice into one trace directory, as a station runs it: each run keeps its own
        # traces under its run ID, and its JUnit report names them relative to the trace
        # directory, with the unit's serial.
        as_user cp "$examples/test_module.py" "$work/"
        for run in 1 2; do
            if (cd "$work" && env -u PYTHONPATH -u KESTRUM_LIBRARY setpriv --reuid=65534 --regid=65534 \
                    --clear-groups env HOME="$work/home" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
                    test_module.py --kestrum-simulate=261 --kestrum-wiring=loopback \
                    --junitxml="$work/report$run.xml" --kestrum-trace-dir="$work/traces" \
                    >"$work/pytest$run.out" 2>&1); then
                pass "pytest $examples/test_module.py with the installed plugin, run $run: $(tail -n 1 "$work/pytest$run.out")"
            else
                fail "pytest $examples/test_module.py with the installed plugin, run $run: $(tail -n 15 "$work/pytest$run.out")"
            fi
        done
        if out=$(/usr/bin/python3 "$src/tests/dist/junit_runs.py" "$work/traces" "$work/report1.xml" \
                "$work/report2.xml" 2>&1); then
            pass "two runs into one trace directory: $out"
        else
            fail "two runs into one trace directory: $out"
        fi
    fi
    # From a virtual environment, as docs/python.md says: one made without Debian's packages
    # finds no pytest (the newcomer's "No module named pytest"); --system-site-packages, or a
    # .pth naming dist-packages in one that exists, runs the example through the plugin.
    if [ -f "$examples/test_module.py" ] && /usr/bin/python3 -c 'import pytest, venv' 2>/dev/null; then
        in_venv() {
            (cd "$work" && env -u PYTHONPATH -u KESTRUM_LIBRARY setpriv --reuid=65534 --regid=65534 \
                --clear-groups env HOME="$work/home" "$@")
        }
        example_in() {
            in_venv "$1/bin/python" -m pytest -q -p no:cacheprovider test_module.py --kestrum-simulate=261 \
                --kestrum-wiring=loopback >"$work/venv.out" 2>&1
        }
        in_venv /usr/bin/python3 -m venv --without-pip "$work/plain" &&
            in_venv /usr/bin/python3 -m venv --without-pip --system-site-packages "$work/system" ||
            fail "python3 -m venv"
        if ! example_in "$work/plain" && grep -q "No module named pytest" "$work/venv.out"; then
            pass "a venv without Debian's packages: $(tail -n 1 "$work/venv.out")"
        else
            fail "a venv without Debian's packages ran pytest: $(tail -n 5 "$work/venv.out")"
        fi
        if example_in "$work/system"; then
            pass "a venv with --system-site-packages: $(tail -n 1 "$work/venv.out")"
        else
            fail "a venv with --system-site-packages: $(tail -n 15 "$work/venv.out")"
        fi
        purelib=$(in_venv "$work/plain/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
        if in_venv sh -c "echo /usr/lib/python3/dist-packages > '$purelib/debian.pth'" && example_in "$work/plain"; then
            pass "a venv with a .pth naming dist-packages: $(tail -n 1 "$work/venv.out")"
        else
            fail "a venv with a .pth naming dist-packages: $(tail -n 15 "$work/venv.out")"
        fi
    fi
    # kestrum.labgrid: suggested, not needed; with python3-labgrid, the example environment
    # file and its test on the virtual module through the installed package.
    case ", $(dpkg-query -W -f='${Suggests}' "$pkg")," in
        *", python3-labgrid,"* | *", python3-labgrid "*) pass "Suggests: python3-labgrid" ;;
        *) fail "Suggests lacks python3-labgrid, which kestrum.labgrid needs" ;;
    esac
    if [ -f "$examples/labgrid/env.yaml" ] && /usr/bin/python3 -c 'import pytest, labgrid' 2>/dev/null; then
        as_user mkdir -p "$work/labgrid"
        as_user cp "$examples/labgrid/env.yaml" "$examples/labgrid/test_labgrid.py" "$work/labgrid/"
        if (cd "$work/labgrid" && env -u PYTHONPATH -u KESTRUM_LIBRARY setpriv --reuid=65534 --regid=65534 \
                --clear-groups env HOME="$work/home" LG_KESTRUM_SIMULATE=true LG_KESTRUM_PRODUCT_ID=261 \
                LG_KESTRUM_SERIAL= /usr/bin/python3 -m pytest -q -p no:cacheprovider --lg-env env.yaml \
                test_labgrid.py >"$work/labgrid.out" 2>&1); then
            pass "pytest --lg-env $examples/labgrid/env.yaml: $(tail -n 1 "$work/labgrid.out")"
        else
            fail "pytest --lg-env $examples/labgrid/env.yaml: $(tail -n 15 "$work/labgrid.out")"
        fi
    fi
fi

# Remove it, and check that nothing it installed is left: every file and link it listed is
# gone, and so is every directory that no other package owns.
deb_purge_leaves_nothing

if [ "$failures" -ne 0 ]; then
    echo "deb_test: $failures check(s) failed" >&2
    exit 1
fi
echo "deb_test: all checks passed"
