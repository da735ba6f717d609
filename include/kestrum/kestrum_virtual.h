/*
 * libkestrum's virtual modules: the controls of a bench opened with kestrum_open_virtual().
 * A test drives them as a person at a real module would: plugging it, setting its input
 * lines, wiring its outputs to its inputs, and breaking it.
 */
#ifndef KESTRUM_VIRTUAL_H
#define KESTRUM_VIRTUAL_H

#include "kestrum.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Virtual modules. Each returns KESTRUM_ERROR_STATE on the system's bench and
 * KESTRUM_ERROR_ARGUMENT for a product ID that is not one of the bench's modules. */

/* Unplugs (0) or plugs in again (1). An unplugged module is not listed, its open
 * handles stay dead, and it sends no input reports. */
KESTRUM_API int kestrum_virtual_plug(kestrum_bench* bench, unsigned int product_id, int attached);
/* The module's device refuses to be opened for lack of permission (1), as a node without
 * an access rule does, or opens again (0). */
KESTRUM_API int kestrum_virtual_deny_open(kestrum_bench* bench, unsigned int product_id, int deny);
/* Sets the serial string the module reports ("V0261A" for module 261 until set). */
KESTRUM_API int kestrum_virtual_set_serial(kestrum_bench* bench, unsigned int product_id, const char* serial);
/* Every write to the module fails (1) or works again (0). */
KESTRUM_API int kestrum_virtual_fail_writes(kestrum_bench* bench, unsigned int product_id, int fail);
/* Unplugs the module once it has received `reports` more output reports; 0 cancels. */
KESTRUM_API int kestrum_virtual_unplug_after(kestrum_bench* bench, unsigned int product_id, unsigned long long reports);
/* Answers each input request `ms` milliseconds after it arrives (0, the default: during
 * the write that asks). An answer still due when the module is unplugged never comes. */
KESTRUM_API int kestrum_virtual_answer_delay(kestrum_bench* bench, unsigned int product_id, unsigned int ms);
/* Reports a change of the input lines at once (1, the default) or only when asked (0). */
KESTRUM_API int kestrum_virtual_report_changes(kestrum_bench* bench, unsigned int product_id, int on);
/* Sets the eight input lines as switches would; a change is reported at once (unless
 * kestrum_virtual_report_changes turned that off). */
KESTRUM_API int kestrum_virtual_set_inputs(kestrum_bench* bench, unsigned int product_id, unsigned char lines);
/* Wires output 1..4 to input line 0..7 (-1: to nothing, a broken wire). A wired line
 * follows its output, blinking included. A loop-back bench wires output N to line N-1. */
KESTRUM_API int kestrum_virtual_wire(kestrum_bench* bench, unsigned int product_id, int output, int line);
/* Holds input line 0..7 at level 0 or 1 whatever drives it; level -1 frees it. */
KESTRUM_API int kestrum_virtual_stick_input(kestrum_bench* bench, unsigned int product_id, int line, int level);
/* The outputs' levels right now, output N in bit N-1 (a blinking output: its phase). */
KESTRUM_API int kestrum_virtual_outputs(kestrum_bench* bench, unsigned int product_id, unsigned char* levels);

#ifdef __cplusplus
}
#endif

#endif
