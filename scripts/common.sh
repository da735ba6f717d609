# Sourced by the scripts: what several of them need, found in one place.
#   kestrum_jobs          parallel build jobs: $JOBS, else the processor count
#   kestrum_wine_loader   the 64-bit Wine loader (exit status 1 when there is none)
#   kestrum_wine_server   Wine's server, or nothing

kestrum_jobs() {
    echo "${JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

kestrum_wine_loader() {
    for l in /usr/lib/wine/wine64 wine64 wine; do
        if command -v "$l" >/dev/null 2>&1; then echo "$l"; return 0; fi
    done
    return 1
}

kestrum_wine_server() {
    for s in /usr/lib/wine/wineserver64 wineserver; do
        if command -v "$s" >/dev/null 2>&1; then echo "$s"; return 0; fi
    done
    return 0
}
