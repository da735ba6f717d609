/* Two modules of one product ID driven through the library as a C program does: unit
 * M0261A output 1 high, unit M0261B output 2 high, M0261A output 1 low, then the bench
 * closed, which drives both units low, each on its own node. Prints the modules found and
 * each call's result; exit 0 when every call did what it should.
 * With the argument "inputs": reads the input reports of unit M0261A, then of M0261B
 * (kestrum_unit_read_inputs), and prints each with the unit it says it came from. */
#include <stdio.h>
#include <string.h>

#include "kestrum.h"

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s: %s\n", what, ok ? "ok" : kestrum_last_error());
    if (!ok) ++failures;
}

static void read_unit(kestrum_bench* bench, const char* serial) {
    kestrum_unit_report reports[4];
    size_t count = 0;
    check(kestrum_unit_read_inputs(bench, 0x261, serial, 8000, reports, 4, &count) == KESTRUM_OK, serial);
    for (size_t i = 0; i < count; ++i) {
        printf("%s read: Status:%02X, Button:%02X from %s\n", serial, reports[i].report.status,
               reports[i].report.button, reports[i].unit_known ? reports[i].serial : "(unit not said)");
    }
}

int main(int argc, char** argv) {
    kestrum_bench* bench = NULL;
    if (kestrum_open_system(&bench) != KESTRUM_OK) {
        printf("open: %s\n", kestrum_last_error());
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "inputs") == 0) {
        read_unit(bench, "M0261A");
        read_unit(bench, "M0261B");
        kestrum_close(bench);
        printf("%d failed\n", failures);
        return failures == 0 ? 0 : 1;
    }
    kestrum_module_info modules[8];
    size_t count = 0;
    check(kestrum_list_modules(bench, modules, 8, &count) == KESTRUM_OK, "list");
    for (size_t i = 0; i < count && i < 8; ++i) printf("module %X %s\n", modules[i].pid, modules[i].serial);
    int result = -1;
    check(kestrum_unit_output(bench, 0x261, "M0261A", 0, 1, 0, 0, 0, &result) == KESTRUM_OK && result == 1,
          "M0261A output 1 high");
    check(kestrum_unit_output(bench, 0x261, "M0261B", 0, 2, 0, 0, 0, &result) == KESTRUM_OK && result == 1,
          "M0261B output 2 high");
    check(kestrum_unit_output(bench, 0x261, "M0261A", 0, -1, 0, 0, 0, &result) == KESTRUM_OK && result == 1,
          "M0261A output 1 low");
    check(kestrum_unit_output(bench, 0x261, "M0261C", 0, 1, 0, 0, 0, &result) == KESTRUM_ERROR_NOT_FOUND &&
              result == 0 && strstr(kestrum_last_error(), "with serial M0261C not found") != NULL,
          "M0261C not found");
    kestrum_close(bench);
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
