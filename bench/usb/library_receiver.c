/*
 * The library's side of the USB benchmark: libkestrum on the system's modules, one line per
 * input report of the module ("<input lines>"), flushed as soon as kestrum_read_input
 * returns it. "ready" on stderr once the bench is open (input reception has started).
 *
 *   kestrum_usb_library_receiver PRODUCT_ID COUNT TIMEOUT_MS
 */
#include <stdio.h>
#include <stdlib.h>

#include "kestrum.h"

int main(int argc, char** argv) {
    kestrum_bench* bench = NULL;
    kestrum_input_report report;
    long received;
    if (argc != 4) {
        fprintf(stderr, "usage: kestrum_usb_library_receiver PRODUCT_ID COUNT TIMEOUT_MS\n");
        return 2;
    }
    const unsigned int pid = (unsigned int)strtoul(argv[1], NULL, 16);
    const long count = atol(argv[2]);
    const int timeout_ms = atoi(argv[3]);
    if (kestrum_open_system(&bench) != KESTRUM_OK) {
        fprintf(stderr, "cannot open the bench: %s\n", kestrum_last_error());
        return 1;
    }
    fprintf(stderr, "ready\n");
    for (received = 0; received < count; ++received) {
        if (kestrum_read_input(bench, pid, timeout_ms, &report) != KESTRUM_OK) break;
        printf("%u\n", report.button);
        fflush(stdout);
    }
    fprintf(stderr, "dropped %llu\n", kestrum_dropped_input(bench, pid));
    kestrum_close(bench);
    return 0;
}
