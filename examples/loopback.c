/*
 * A loop-back check of one module against libkestrum, in plain C.
 *
 * The module's output N is wired to its input line N-1. The program drives each output
 * high and low and reads the level back from the module's input reports, asks for an input
 * report, and resets the module; the run is traced to loopback.vcd and loopback.jsonl (each
 * run replaces the files of the one before).
 *
 *   loopback            virtual module 0x261, wired by the library
 *   loopback --system   the module 0x261 on this computer, wired by hand
 *
 * Exit code 0 when every check passed.
 */
#include <stdio.h>
#include <string.h>

#include "kestrum_virtual.h"

#define MODULE 0x261u

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s  %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

/* Asks for the module's inputs until the lines in `mask` read `want`, for about a second: on
 * a real bus a report sent before the request (an input that changed) may come first.
 * Returns the input lines last read, or -1 when the module answered nothing. */
static int wait_lines(kestrum_bench* bench, int mask, int want) {
    kestrum_input_report report;
    int lines = -1;
    int tries;
    for (tries = 0; tries < 10; ++tries) {
        kestrum_discard_input(bench, MODULE);
        if (usb_in_request(MODULE) != 1) return -1;
        if (kestrum_read_input(bench, MODULE, 100, &report) != KESTRUM_OK) continue;
        lines = report.button;
        if ((lines & mask) == want) break;
    }
    return lines;
}

int main(int argc, char** argv) {
    const unsigned int modules[] = {MODULE};
    const int system = argc > 1 && strcmp(argv[1], "--system") == 0;
    kestrum_bench* bench = NULL;
    char text[96];
    int output;

    printf("libkestrum %s\n", kestrum_version());
    if ((system ? kestrum_open_system(&bench) : kestrum_open_virtual(modules, 1, &bench)) != KESTRUM_OK) {
        fprintf(stderr, "cannot open the bench: %s\n", kestrum_last_error());
        return 2;
    }
    if (!system) {
        for (output = 1; output <= 4; ++output) kestrum_virtual_wire(bench, MODULE, output, output - 1);
    }
    /* Each run replaces the trace of the run before (a trace refuses existing files unless told). */
    if (kestrum_trace_start_flags(bench, "loopback.vcd", "loopback.jsonl", modules, 1, KESTRUM_TRACE_REPLACE) !=
        KESTRUM_OK) {
        fprintf(stderr, "cannot trace: %s\n", kestrum_last_error());
    }

    if (usb_io_init(MODULE) != (int)MODULE) {
        kestrum_explain(bench, MODULE);
        fprintf(stderr, "%s\n", kestrum_last_error());
        kestrum_close(bench);
        return 1;
    }
    for (output = 1; output <= 4; ++output) {
        const int bit = 1 << (output - 1);
        int lines;
        check(usb_io_output(MODULE, 0, (signed char)output, 0, 0, 0) == 1, "output written");
        lines = wait_lines(bench, bit, bit);
        sprintf(text, "output %d high: input %d reads high", output, output - 1);
        check(lines >= 0 && (lines & bit) != 0, text);
        check(usb_io_output(MODULE, 0, (signed char)-output, 0, 0, 0) == 1, "output written");
        lines = wait_lines(bench, bit, 0);
        sprintf(text, "output %d low: input %d reads low", output, output - 1);
        check(lines >= 0 && (lines & bit) == 0, text);
    }
    {
        kestrum_input_report report;
        kestrum_discard_input(bench, MODULE);
        check(usb_in_request(MODULE) == 1, "input request written");
        check(kestrum_read_input(bench, MODULE, 1000, &report) == KESTRUM_OK && report.pid == MODULE,
              "input report carries product ID 0x261");
    }
    check(usb_io_output(MODULE, 0x11, 2, 0, 0, 0) == 1, "output 2 blinks");
    check(usb_io_reset(MODULE) == 1, "reset written");
    check(wait_lines(bench, 0xFF, 0) == 0, "after the reset every input reads low");

    if (kestrum_trace_stop(bench) != KESTRUM_OK) {
        fprintf(stderr, "trace: %s\n", kestrum_last_error());
        ++failures;
    }
    kestrum_close(bench);
    printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
