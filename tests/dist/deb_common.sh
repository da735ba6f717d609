# shellcheck shell=sh disable=SC2154
# Sourced by deb_test.sh and gadget_deb_test.sh, which set pkg (the package's name) and
# work (a scratch folder) first: the package's install into this system, checked to be
# possible, undone on every exit, and its removal checked to leave nothing.

# Removes the package (if the test left it installed) and the scratch folder.
cleanup() {
    if dpkg-query -W "$pkg" >/dev/null 2>&1; then dpkg --purge "$pkg" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}

# As root, on a system without the package: else says why and exits 1.
deb_begin() {
    trap cleanup EXIT INT TERM
    [ "$(id -u)" -eq 0 ] || { echo "$(basename "$0" .sh): needs root (dpkg -i into this system)" >&2; exit 1; }
    if dpkg-query -W "$pkg" >/dev/null 2>&1; then
        echo "$(basename "$0" .sh): $pkg is already installed here; remove it first (dpkg --purge $pkg)" >&2
        trap - EXIT; rm -rf "$work"; exit 1
    fi
    mkdir -p "$work/home" && chmod 777 "$work" "$work/home"
}

# dpkg --purge, and every file and link of $work/files (dpkg -L before) gone, and every
# directory of it that no other package owns.
deb_purge_leaves_nothing() {
    dpkg --purge "$pkg" >"$work/dpkg-r" 2>&1 || { cat "$work/dpkg-r" >&2; fail "dpkg --purge"; }
    if grep -qi 'warning' "$work/dpkg-r"; then fail "dpkg --purge warned: $(grep -i warning "$work/dpkg-r")"; fi
    left=0
    while IFS= read -r path; do
        case $path in /. | /etc | /lib | /usr) continue ;; esac  # the system's (/lib: a link on merged /usr)
        if [ -L "$path" ] || [ -f "$path" ]; then
            echo "  left behind: $path" >&2; left=$((left + 1))
        elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
            echo "  left behind: $path/ ($(ls -A "$path" | head -n 3 | tr '\n' ' '))" >&2; left=$((left + 1))
        fi
    done <"$work/files"
    if [ "$left" -eq 0 ] && ! dpkg-query -W "$pkg" >/dev/null 2>&1; then
        pass "dpkg --purge: nothing left of $(wc -l <"$work/files") paths"
    else
        fail "dpkg --purge left $left paths behind"
    fi
}
