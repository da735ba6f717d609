# One screen of figures from the files `make bench` leaves in build/bench:
#   native.txt      kestrum_bench's tables (Google Benchmark, then the command overhead)
#   startup.txt     kestrum_startup's runs and its table of medians and ratios
#   throughput.txt  one line per kestrum_throughput run: options, reports/s, result
#   pattern.txt     kestrum_pattern_timing: the errors of a pattern's steps
# Exits 1 when a figure is missing or a throughput run lost reports.

function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return -1
    for (i = 2; i <= n; i++) {
        t = a[i] + 0
        for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
        a[j + 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function seconds(value, unit) {
    return value * (unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1)
}
function nice(s) {
    if (s < 1e-6) return sprintf("%.1f ns", s * 1e9)
    if (s < 1e-3) return sprintf("%.2f us", s * 1e6)
    return sprintf("%.2f ms", s * 1e3)
}
function row(figure, measured, against, goal) {
    printf "%-44s %-26s %-42s %s\n", figure, measured, against, goal
}

{ gsub(/\r/, "") }  # the Windows programs end their lines with CR LF

FILENAME ~ /native\.txt$/ {
    if (NF >= 4 && ($NF == "%" || $(NF - 1) == "%")) {  # the command overhead table
        overhead[$1] = $NF == "%" ? $(NF - 1) : $(NF - 2)
        time[$1] = seconds($2, $3)
    } else if ($1 ~ /^BM_/ && ($3 == "ns" || $3 == "us" || $3 == "ms")) {
        time[$1] = seconds($2, $3)
    }
    next
}
FILENAME ~ /startup\.txt$/ {
    if (NF >= 13 && $3 == "ms" && $5 == "KiB") {   # a row of the medians table
        start_ms[$1] = $2; peak_kib[$1] = $4
        t_mirror[$1] = $6; m_mirror[$1] = $8; t_empty[$1] = $10; m_empty[$1] = $12
    } else if ($1 == "Medians") {
        runs = $3
    }
    next
}
FILENAME ~ /throughput\.txt$/ {
    rate = ""
    for (i = 1; i <= NF; i++) if ($i == "reports/s") rate = $(i - 1)
    if (rate == "") next
    key = $1 == "--bursts" || $1 == "--thread" ? $1 ($2 == "--minimized" ? " min" : "") : "one"
    rates[key] = rates[key] " " rate
    # A round runs each mode visible and minimised, one right after the other (in either
    # order): their ratio, per round, sees the same load on both sides.
    if (key != "one") {
        m = key ~ / min$/ ? substr(key, 1, length(key) - 4) : key
        side = key ~ / min$/ ? "min" : "visible"
        half[m, side] = rate
        if (((m, "visible") in half) && ((m, "min") in half)) {
            if (half[m, "min"] > 0) ratios[m] = ratios[m] " " sprintf("%.2f", half[m, "visible"] / half[m, "min"])
            delete half[m, "visible"]
            delete half[m, "min"]
        }
    }
    if ($0 !~ /nothing dropped/) lost[key] = 1
    next
}
FILENAME ~ /pattern\.txt$/ {
    if ($2 == "error" && $3 == "median") pattern[$1] = sprintf("%.2f / %.2f / %.2f ms", $4 / 1000, $7 / 1000, $10 / 1000)
    next
}

END {
    missing = 0
    print ""
    print "Summary"
    row("Figure", "Measured", "Compared to", "Goal")
    print "--------------------------------------------------------------------------------------------------------------------------"

    if ("Kestrum.exe" in start_ms) {
        row("start-up to dialog shown, Kestrum.exe", sprintf("%.0f ms", start_ms["Kestrum.exe"]),
            sprintf("mirror floor %.0f ms: x%s (empty: x%s)", start_ms["mirror-floor"], t_mirror["Kestrum.exe"], t_empty["Kestrum.exe"]),
            "<= 1.05")
        row("peak working set, Kestrum.exe", sprintf("%.1f MB", peak_kib["Kestrum.exe"] / 1024),
            sprintf("mirror floor %.1f MB: x%s (empty: x%s)", peak_kib["mirror-floor"] / 1024, m_mirror["Kestrum.exe"], m_empty["Kestrum.exe"]),
            "<= 1.05")
        row("  (Wine; medians of " runs " alternating runs)", "", "ratios: medians of per-run ratios", "")
    } else {
        row("start-up and peak working set", "missing (startup.txt)", "", ""); missing = 1
    }

    split("--bursts --thread", modes, " ")
    names["--bursts"] = "reports shown/s, bursts of 256"
    names["--thread"] = "reports shown/s, module thread, 1 per ms"
    for (k = 1; k <= 2; k++) {
        m = modes[k]
        if (!(m in rates) || !((m " min") in rates)) { row(names[m], "missing (throughput.txt)", "", ""); missing = 1; continue }
        v = median(rates[m]); w = median(rates[m " min"])
        ok = !(m in lost) && !((m " min") in lost)
        n = split(ratios[m], each, " ")
        row(names[m], sprintf("%.0f visible, %.0f min.", v, w),
            sprintf("visible/minimised: %.2f; %s", median(ratios[m]), ok ? "nothing lost" : "REPORTS LOST"),
            ">= 0.95, >= 1000/s, none lost")
        row("  (medians of " n " rounds)", "", "per round:" ratios[m], "")
        if (!ok) missing = 1
    }
    if ("one" in rates)
        row("reports shown/s, one at a time (visible)", sprintf("%.0f", median(rates["one"])),
            ("one" in lost) ? "REPORTS LOST" : "nothing lost; queue served per report", "")

    d = time["BM_DecodeBuffer/layout:64"]
    if (d > 0) row("decode one input report (native)", nice(d), "a full-speed module's 1 ms between reports", "")
    else missing = 1
    c = "BM_CommandVirtual/output_high"
    if (c in overhead) row("command, virtual module, pause counted", nice(time[c]), overhead[c] " % of its 20 ms pause", "")
    else missing = 1
    for (name in overhead) if (name ~ /^BM_CommandSleeping\/output_high/) slept = name
    for (name in overhead) if (name ~ /^BM_SleepAlone/) bare = name
    if (slept != "")
        row("command, virtual module, pause slept", nice(time[slept]),
            overhead[slept] " % over the pause (bare sleep: " (bare != "" ? overhead[bare] : "?") " %)", "")
    f = time["BM_SearchFake/interfaces:256"]; v = time["BM_SearchVirtual/interfaces:256"]
    if (f > 0 && v > 0)
        row("search, per interface (256 listed)", nice(f / 256) " fake, " nice(v / 256) " virt.",
            "its 20 ms pause: " sprintf("%.5f", 100 * f / 0.02) " % for all 256 (fake)", "")
    else missing = 1
    if ("duration" in pattern && "schedule" in pattern) {
        row("pattern step, level held vs. its time", pattern["duration"], "median / p99 / max, virtual module", "")
        row("pattern step, sent vs. its schedule", pattern["schedule"], "median / p99 / max, from the first step", "")
    } else {
        row("pattern step timing", "missing (pattern.txt)", "", ""); missing = 1
    }
    if (missing) print "\nbench summary: figures missing or reports lost (see above)"
    exit missing
}
