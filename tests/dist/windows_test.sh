#!/bin/sh
# windows_test.sh DIST_DIR VERSION PROBE_EXE SOURCE_DIR
# The Windows packages tried as a user would, under Wine (run through scripts/with-wine.sh,
# which provides the prefix, the display and the server):
#   - both archives: the files a user expects, programs that import only system DLLs and
#     DLLs of the archive, and the 64-bit kestrumctl.exe run from the unpacked folder
#     against the virtual module (the 32-bit one cannot run on this machine); with the
#     library, the C examples built against the archive's header and import library and
#     run beside its DLL;
#   - the installer: its licence page shown for information (Next, no "I Agree"); silent
#     install into Program Files with its Start-menu entries and its folder on the PATH
#     (a command prompt runs kestrumctl), the "Kestrum (virtual module)" entry started and
#     its dialog and virtual module window seen, then a silent uninstall that leaves no
#     file, entry or registry key behind and the PATH as it was; and with a PATH too long
#     for the installer to change, install and uninstall that leave the PATH alone.
set -eu

dist=$(readlink -f "$1")
version=$2
probe=$(readlink -f "$3")
src=$(readlink -f "$4")
: "${WINEPREFIX:?run under scripts/with-wine.sh}"

. "$src/scripts/common.sh"
loader=$(kestrum_wine_loader) || { echo "windows_test: no Wine loader found" >&2; exit 127; }
wine() { "$loader" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
started=$(date +%s)
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $* ($(($(date +%s) - started)) s)"; }
# Wine sees the Unix file system as drive Z:.
to_windows() { printf 'Z:%s' "$1" | tr / '\134'; }

# running_here PATTERN: a process of this Wine prefix whose command line matches PATTERN.
running_here() {
    for pid in $(pgrep -f "$1" || true); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}

system32=$WINEPREFIX/drive_c/windows/system32
# imports_ok DIR: every PE file under DIR imports only DLLs of Windows or of DIR itself.
imports_ok() {
    ok=0
    for pe in $(find "$1" -iname '*.exe' -o -iname '*.dll'); do
        for dll in $(objdump -p "$pe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
            if [ -z "$(find "$system32" "$1" -maxdepth 1 -iname "$dll" | head -n 1)" ]; then
                echo "  $(basename "$pe") imports $dll, which Windows does not have" >&2
                ok=1
            fi
        done
    done
    return $ok
}

# The archives.
for system in win64 win32; do
    zip=$dist/Kestrum-$version-$system.zip
    [ -f "$zip" ] || { fail "$zip is missing"; continue; }
    unzip -q "$zip" -d "$work/$system"
    top=$work/$system/Kestrum-$version-$system
    [ -d "$top" ] || { fail "$(basename "$zip") does not unpack into Kestrum-$version-$system/"; continue; }
    expected="Kestrum.exe kestrumctl.exe README.txt LICENSE.txt"
    [ -f "$top/kestrum.dll" ] && expected="$expected include/kestrum.h include/kestrum_virtual.h include/usb_io.h"
    for f in $expected; do [ -f "$top/$f" ] || fail "$(basename "$zip") lacks $f"; done
    if [ -f "$top/kestrum.dll" ] && [ -z "$(find "$top/lib" -name '*.a' -o -name '*.lib' 2>/dev/null)" ]; then
        fail "$(basename "$zip") has kestrum.dll but no import library in lib/"
    fi
    case $system in win64) format=pei-x86-64 ;; *) format=pei-i386 ;; esac
    for pe in "$top"/*.exe "$top"/*.dll; do
        [ -f "$pe" ] || continue
        objdump -f "$pe" | grep -q "file format $format" || fail "$(basename "$pe") in $system is not $format"
    done
    imports_ok "$top" || fail "$(basename "$zip"): a program needs a DLL that is not shipped"
    pass "$(basename "$zip"): $(cd "$top" && find . -type f | sed 's,^\./,,' | sort | tr '\n' ' ')"
done

top64=$work/win64/Kestrum-$version-win64
if [ -x "$top64/kestrumctl.exe" ] || [ -f "$top64/kestrumctl.exe" ]; then
    # Output into files, not pipes: Wine's device services, started on the first device
    # search, inherit the handles and would hold a pipe open.
    ctl=$(to_windows "$top64/kestrumctl.exe")
    (cd "$work" && wine "$ctl" --simulate list >"$work/list.out" 2>&1) || true
    (cd "$work" && wine "$ctl" --simulate high 261 1 >"$work/high.out" 2>&1) || true
    out=$(tr -d '\r' <"$work/list.out")
    if echo "$out" | grep -q '^261  .*vid_10f7&pid_0261' &&
       tr -d '\r' <"$work/high.out" | grep -qx 'Return Value : True'; then
        pass "win64 archive: kestrumctl.exe --simulate list: $out"
    else
        fail "win64 archive: kestrumctl.exe --simulate: $out $(cat "$work/high.out")"
    fi
fi

# The library as a user of the archive builds against it: header and import library from
# the archive, the program in a folder of its own with the archive's DLL beside it.
if [ -f "$top64/kestrum.dll" ]; then
    mkdir -p "$work/user" && cp "$top64/kestrum.dll" "$work/user/"
    for example in "$src"/examples/*.c; do
        [ -f "$example" ] || continue
        name=$(basename "$example" .c)
        if x86_64-w64-mingw32-gcc-posix -o "$work/user/$name.exe" "$example" -I"$top64/include" \
               "$(find "$top64/lib" -name '*.lib' -o -name '*.a' | head -n 1)" -static 2>"$work/$name.cc" &&
           (cd "$work/user" && wine "$name.exe" >"$work/$name.out" 2>&1) &&
           tr -d '\r' <"$work/$name.out" | grep -q 'all checks passed'; then
            pass "win64 archive: examples/$name.c built against include/ and lib/, run with kestrum.dll"
        else
            fail "win64 archive: examples/$name.c: $(cat "$work/$name.cc" "$work/$name.out" 2>/dev/null | tail -n 5)"
        fi
    done
fi

# The installer.
installer=$dist/Kestrum-$version-win64.exe
programs=$WINEPREFIX/drive_c/Program\ Files/Kestrum
menu=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Kestrum
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrum'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
installed='C:\Program Files\Kestrum'
# The PATH of all users, as the registry holds it (one line, no CR).
system_path() {
    wine reg query "$environment_key" /v PATH 2>/dev/null | tr -d '\r' |
        sed -n 's/^ *[Pp][Aa][Tt][Hh] *REG_[A-Z_]*SZ *//p'
}
set_system_path() { wine reg add "$environment_key" /v PATH /t REG_EXPAND_SZ /d "$1" /f >/dev/null 2>&1; }
# on_path PATH: whether the installed folder is one of PATH's entries.
on_path() { printf '%s\n' "$1" | tr ';' '\n' | grep -qixF "$installed"; }
# uninstall_silently: runs the installed uninstaller and waits for it to end (it copies
# itself away and returns at once): for the folder and the Start-menu entries to go, then
# for the copy, which ends with the registry.
uninstall_silently() {
    wine "$installed\Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "silent uninstall: exit $?"
    i=0
    while [ $i -lt 300 ] && { [ -e "$programs" ] || [ -e "$menu" ]; }; do sleep 0.1; i=$((i + 1)); done
    i=0
    while [ $i -lt 100 ] && running_here '[\\/]Temp[\\/].*\.exe'; do sleep 0.1; i=$((i + 1)); done
}
if [ ! -f "$installer" ]; then
    fail "$installer is missing"
else
    if [ -e "$programs" ] || [ -e "$menu" ]; then
        echo "windows_test: removing what an earlier run left in the test prefix"
        rm -rf "$programs" "$menu"
        wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
    fi
    # The licence page, as a user sees it: shown, and passed with Next.
    "$loader" "$(to_windows "$installer")" >"$work/gui-install.log" 2>&1 &
    setup=$!  # the installer's own process: the loader becomes it
    probe_exe=$(to_windows "$probe")
    if wine "$probe_exe" --wait "Kestrum Setup" 30000 >>"$work/probe.log" 2>&1 &&
       wine "$probe_exe" --click "Kestrum Setup" 1 >>"$work/probe.log" 2>&1; then
        sleep 1
        # The pages after the first are titled "Kestrum Setup " (NSIS adds its subcaption, a space).
        wine "$probe_exe" --text "Kestrum Setup " 1037 1 >"$work/licence.txt" 2>>"$work/probe.log" || true
        header=$(sed -n 1p "$work/licence.txt" | tr -d '\r')
        button=$(sed -n 2p "$work/licence.txt" | tr -d '\r')
        if [ "$header" = "License Agreement" ] && [ "$button" = "&Next >" ]; then
            pass "licence page: \"$header\", button \"$button\""
        else
            fail "licence page: header \"$header\", button \"$button\" (expected \"&Next >\", not \"I Agree\")"
        fi
    else
        fail "the installer's first page did not come up within 30 s"
    fi
    kill "$setup" 2>/dev/null || true
    wait "$setup" 2>/dev/null || true
    i=0
    while [ $i -lt 100 ] && running_here 'Kestrum-.*-win64\.exe'; do sleep 0.1; i=$((i + 1)); done

    if on_path "$(system_path)"; then
        echo "windows_test: taking $installed off the test prefix's PATH, where an earlier run left it"
        set_system_path "$(system_path | tr ';' '\n' | grep -vixF "$installed" | paste -sd ';')"
    fi
    path_before=$(system_path)
    [ -n "$path_before" ] || fail "no PATH in $environment_key before the install"
    wine "$(to_windows "$installer")" /S >"$work/install.log" 2>&1 || fail "silent install: exit $?"
    missing=""
    for f in Kestrum.exe kestrumctl.exe README.txt LICENSE.txt Uninstall.exe; do
        [ -f "$programs/$f" ] || missing="$missing $f"
    done
    for f in Kestrum.lnk "Kestrum (virtual module).lnk" Uninstall.lnk; do
        [ -f "$menu/$f" ] || missing="$missing Start-menu:$f"
    done
    if [ -z "$missing" ] && wine reg query "$uninstall_key" /v UninstallString >/dev/null 2>&1; then
        pass "silent install: C:\\Program Files\\Kestrum, Start menu: $(ls "$menu" | tr '\n' ' ')"
    else
        fail "silent install lacks:$missing $(wine reg query "$uninstall_key" >/dev/null 2>&1 || echo 'uninstall registry key')"
    fi
    # A command prompt started after the install finds kestrumctl on the PATH.
    path_installed=$(system_path)
    (cd "$work" && wine cmd /c "cd /d C:\ && kestrumctl --version" >"$work/prompt.out" 2>&1) || true
    if on_path "$path_installed" && [ "$path_installed" = "$path_before;$installed" ] &&
       tr -d '\r' <"$work/prompt.out" | grep -qx "kestrumctl $version"; then
        pass "silent install: $installed on the PATH; a command prompt runs kestrumctl --version"
    else
        fail "silent install: PATH '$path_installed' (before: '$path_before'), kestrumctl --version in a prompt: $(tr -d '\r' <"$work/prompt.out")"
    fi

    # The installed files are the archive's (plus the uninstaller).
    if [ -d "$top64" ]; then
        (cd "$top64" && find . -type f | sort) >"$work/zip.files"
        (cd "$programs" && find . -type f ! -name Uninstall.exe | sort) >"$work/installed.files"
        cmp -s "$work/zip.files" "$work/installed.files" ||
            fail "installed files differ from the win64 archive: $(diff "$work/zip.files" "$work/installed.files" | grep '^[<>]' | tr '\n' ' ')"
    fi

    # The Start-menu entry for the virtual module, started as the shell starts it.
    if [ -f "$menu/Kestrum (virtual module).lnk" ]; then
        lnk='C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Kestrum\Kestrum (virtual module).lnk'
        (cd "$work" && wine start "$lnk" >/dev/null 2>&1) || true
        if wine "$(to_windows "$probe")" --wait "Kestrum" 30000 >>"$work/probe.log" 2>&1 &&
           wine "$(to_windows "$probe")" --wait "Kestrum virtual module 261" 10000 >>"$work/probe.log" 2>&1; then
            pass "Start menu \"Kestrum (virtual module)\": the dialog and the virtual module's window are up"
        else
            fail "Start menu \"Kestrum (virtual module)\": no dialog with a virtual module within 30 s"
        fi
        wine "$(to_windows "$probe")" --close "Kestrum" 10000 >>"$work/probe.log" 2>&1 || fail "the installed Kestrum.exe did not close"
        i=0
        while [ $i -lt 100 ] && running_here 'Kestrum\.exe'; do sleep 0.1; i=$((i + 1)); done
    fi

    # Silent uninstall: the uninstaller copies itself away and returns at once, so wait
    # for the program's folder and its Start-menu entries to go.
    if [ -f "$programs/Uninstall.exe" ]; then
        pass "the installed Kestrum.exe closed"
        uninstall_silently
        left=""
        [ -e "$programs" ] && left="$left $(cd "$programs" && find . | tr '\n' ' ')"
        [ -e "$menu" ] && left="$left Start-menu:$(ls "$menu" | tr '\n' ' ')"
        wine reg query "$uninstall_key" >/dev/null 2>&1 && left="$left $uninstall_key"
        wine reg query 'HKLM\Software\Kestrum' >/dev/null 2>&1 && left="$left HKLM\\Software\\Kestrum"
        [ "$(system_path)" = "$path_before" ] || left="$left PATH '$(system_path)' (before: '$path_before')"
        if [ -z "$left" ]; then
            pass "silent uninstall: no file, Start-menu entry or registry key left"
        else
            fail "silent uninstall left:$left"
        fi
    fi

    # A PATH longer than the installer can hold in one string (1,024 characters) would be
    # cut short if it were written back: install and uninstall leave it as it is.
    long_path="$path_before"
    while [ ${#long_path} -lt 1100 ]; do long_path="$long_path;C:\Tools\Instrument drivers"; done
    if [ -n "$path_before" ] && set_system_path "$long_path"; then
        wine "$(to_windows "$installer")" /S >"$work/install-long.log" 2>&1 || fail "silent install, long PATH: exit $?"
        after_install=$(system_path)
        [ -f "$programs/Uninstall.exe" ] && uninstall_silently
        after_uninstall=$(system_path)
        if [ "$after_install" = "$long_path" ] && [ "$after_uninstall" = "$long_path" ] && [ ! -e "$programs" ]; then
            pass "a PATH of ${#long_path} characters: left as it was by install and uninstall"
        else
            fail "a PATH of ${#long_path} characters: after install ${#after_install}, after uninstall ${#after_uninstall} characters${after_install:+ (on it: $(on_path "$after_install" && echo yes || echo no))}"
        fi
        set_system_path "$path_before" || fail "could not put the PATH back"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "windows_test: $failures check(s) failed" >&2
    exit 1
fi
echo "windows_test: all checks passed"
