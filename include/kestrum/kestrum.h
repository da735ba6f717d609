/*
 * libkestrum: the USB I/O module interface as a shared library.
 *
 * The library exports the four operations of usb_io.h exactly as declared there
 * (usb_io_init, usb_io_output, usb_in_request, usb_io_reset), so a program written
 * against that interface links against it unchanged, and this extension:
 *
 *   - the library's version;
 *   - a bench: the system's modules, or virtual modules with given product IDs; the four
 *     operations act on the open bench (on the system's modules while none is open);
 *   - the modules' input reports, read with a timeout;
 *   - several modules of one product ID (units) on one bench, each driven on its own node;
 *   - product IDs read as every Kestrum tool reads them;
 *   - the virtual modules' controls (kestrum_virtual.h): plug, failing writes, input
 *     lines, wiring outputs to inputs, stuck input lines, unplugging after a number of
 *     reports;
 *   - a trace of a run: input reports and the output reports sent, as a Value Change
 *     Dump and as JSON Lines;
 *   - edges of the input lines, with debounce, and their counts per line;
 *   - output patterns: levels held for given times, played by the library.
 *
 * Plain C: opaque handles, integer results, no exception ever leaves the library. Every
 * function returns KESTRUM_OK (0) or a positive outcome on success and a negative
 * KESTRUM_ERROR_* on failure; kestrum_last_error() then says what went wrong.
 *
 * One bench is open at a time in a process (the module operations keep process-wide
 * tables). Calls on a bench may come from several threads, the module operations too: they
 * take turns. A handle that is not the open bench's (closed, or not from kestrum_open_*)
 * is refused with KESTRUM_ERROR_ARGUMENT and never used.
 */
#ifndef KESTRUM_H
#define KESTRUM_H

#include <stddef.h>

#if defined(_WIN32)
#if defined(KESTRUM_BUILDING_LIBRARY)
#define KESTRUM_API __declspec(dllexport)
#else
#define KESTRUM_API __declspec(dllimport)
#endif
#elif defined(KESTRUM_BUILDING_LIBRARY)
#define KESTRUM_API __attribute__((visibility("default")))
#else
#define KESTRUM_API
#endif

#include "usb_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define KESTRUM_OK 0
#define KESTRUM_TIMEOUT 1              /* nothing arrived in time (not an error) */
#define KESTRUM_ERROR_ARGUMENT (-1)    /* a null pointer, an unknown module, output or line */
#define KESTRUM_ERROR_STATE (-2)       /* not now: a bench already open, no trace running, ... */
#define KESTRUM_ERROR_NOT_FOUND (-3)   /* the module is not present */
#define KESTRUM_ERROR_PERMISSION (-4)  /* the module is present and may not be opened */
#define KESTRUM_ERROR_IO (-5)          /* a write to the module failed */
#define KESTRUM_ERROR_SYSTEM (-6)      /* the system refused (input reception could not start) */
#define KESTRUM_ERROR_UNSUPPORTED (-7) /* this build has no such thing (no HID back end) */
#define KESTRUM_ERROR_INTERNAL (-8)    /* an unexpected failure inside the library */
#define KESTRUM_ERROR_TRACE (-9)       /* a trace file could not be created or written */

/* "1.0.0.1" */
KESTRUM_API const char* kestrum_version(void);

/* What the latest failing call of this thread said; "" when none failed yet. */
KESTRUM_API const char* kestrum_last_error(void);

/* Reads one product ID as every Kestrum tool writes it (as the module list does: "261",
 * "26A") or in hexadecimal ("0x261", "0x26a"), 1 to 0xFFFF: KESTRUM_OK with *product_id,
 * else KESTRUM_ERROR_ARGUMENT with how to write one. */
KESTRUM_API int kestrum_parse_product_id(const char* text, unsigned int* product_id);

/* Reads product IDs separated by commas ("261,289") as a virtual bench takes them: each
 * once, 1 to 256 of them. KESTRUM_OK with *count IDs in product_ids[0..capacity), else
 * KESTRUM_ERROR_ARGUMENT with why; when capacity is too small, *count says how many are
 * needed. */
KESTRUM_API int kestrum_parse_product_list(const char* text, unsigned int* product_ids, size_t capacity, size_t* count);

typedef struct kestrum_bench kestrum_bench;

/* Opens the system's modules (Linux: hidraw nodes; Windows: HID interfaces and raw input
 * to a hidden window on a thread of the library's own). Input reception starts now. */
KESTRUM_API int kestrum_open_system(kestrum_bench** bench);

/* Opens virtual modules with the given product IDs (0x261 ...; each once, 1 to 256 of
 * them), listed after a mouse and a keyboard that are not modules. They pause 20 ms before every report as real ones
 * do. */
KESTRUM_API int kestrum_open_virtual(const unsigned int* product_ids, size_t count, kestrum_bench** bench);

/* Stops a running trace, closes every module the operations opened and the input
 * reception; the module operations act on the system's modules again. Calls still running
 * on other threads end first (a read that waits returns KESTRUM_ERROR_STATE). Null and
 * handles that are not open are ignored. */
KESTRUM_API void kestrum_close(kestrum_bench* bench);

/* Why the latest operation for this product ID returned 0: KESTRUM_ERROR_NOT_FOUND,
 * KESTRUM_ERROR_PERMISSION (with how to get access in the message), KESTRUM_ERROR_IO (a
 * write failed) or KESTRUM_ERROR_ARGUMENT (not a module's product ID). The message is
 * kestrum_last_error(). KESTRUM_OK when nothing failed for it since the bench opened. */
KESTRUM_API int kestrum_explain(kestrum_bench* bench, unsigned int product_id);

/* One module present: its product ID, the serial string it reports (UTF-8, "" where it has
 * none) and its interface path, each cut to fit (never seen in practice). */
typedef struct kestrum_module_info {
    unsigned int pid;
    char serial[256];
    char path[1024];
} kestrum_module_info;

/* The modules present now, in the order the system lists them, into modules[0..capacity);
 * *count says how many are present (more than capacity: the first capacity are written). */
KESTRUM_API int kestrum_list_modules(kestrum_bench* bench, kestrum_module_info* modules, size_t capacity,
                                     size_t* count);

/* Where several modules share a product ID: from now on the four operations for
 * product_id act on the unit with this serial string (null or "": the first found, as
 * before). One selection per product ID; selecting for another product ID leaves it. For
 * a program that drives more than one unit of a product ID, kestrum_unit_* below. */
KESTRUM_API int kestrum_select_unit(kestrum_bench* bench, unsigned int product_id, const char* serial);

/* Units: the four operations on one module among several of one product ID, named by the
 * serial string it reports (kestrum_list_modules; null or "": the first found).
 *
 * The module interface keeps one open node per product ID. Each call selects its unit,
 * searches again when that node is not the unit's (as usb_io_init does; driving two units
 * in turn therefore searches at every change), and runs the operation, all under the lock
 * the operations take turns by: another thread's calls and selections never come between.
 * The product ID's kestrum_select_unit selection is as it was afterwards (with one naming
 * another unit, that unit is searched for again, so the four operations find it as
 * before); with none, the four operations act on the unit opened last.
 *
 * KESTRUM_OK when the operation succeeded; else why not, as kestrum_explain says it for
 * that unit at that moment (KESTRUM_ERROR_NOT_FOUND "module 261 with serial M0261B not
 * found ...", _PERMISSION, _IO; _ARGUMENT for a product ID outside the modules' ranges),
 * with kestrum_last_error(). *result (unless null) is the operation's own result:
 * usb_io_init's (the product ID, 0 or 0xFFFF), the others' 1 or 0.
 *
 * kestrum_close drives all four outputs low on every unit that a kestrum_unit_output may
 * have left driven (one since its latest call that drove all four low or its latest
 * kestrum_unit_reset), each on its own node. Input reports and edges per unit:
 * kestrum_unit_read_inputs and kestrum_unit_watch_edges below; patterns, kestrum_unit_play. */
KESTRUM_API int kestrum_unit_init(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result);
KESTRUM_API int kestrum_unit_output(kestrum_bench* bench, unsigned int product_id, const char* serial,
                                    unsigned char blink_time, signed char out1, signed char out2, signed char out3,
                                    signed char out4, int* result);
KESTRUM_API int kestrum_unit_request(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result);
KESTRUM_API int kestrum_unit_reset(kestrum_bench* bench, unsigned int product_id, const char* serial, int* result);

/* Waits up to timeout_ms until a module of product_id (with this serial string, unless
 * serial is null or "") is present (present 1) or none is (present 0), looking at the list
 * of modules ten times a second: KESTRUM_OK, or KESTRUM_TIMEOUT. For a test station that
 * tests unit after unit as they are plugged in. */
KESTRUM_API int kestrum_wait_for_module(kestrum_bench* bench, unsigned int product_id, const char* serial, int present,
                                        int timeout_ms);

/* One input report as the module sent it. */
typedef struct kestrum_input_report {
    unsigned int pid;     /* report bytes 1 (high) and 2 (low) */
    unsigned char status; /* byte 3 */
    unsigned char button; /* byte 4 AND byte 5: the input lines */
    unsigned char mask;   /* byte 5 */
    unsigned char reserved;
    unsigned int count; /* reports received since the bench opened, before this one */
    long long t_us;     /* arrival, microseconds on the bench's clock (kestrum_time_us) */
} kestrum_input_report;

/* Takes the oldest report received and not yet read, waiting up to timeout_ms for one.
 * product_id 0 takes any module's report; otherwise only that module's (the others stay).
 * KESTRUM_OK with *report, or KESTRUM_TIMEOUT. A read for one module ends at once with
 * KESTRUM_ERROR_NOT_FOUND when that module is unplugged while it waits, and any read with
 * KESTRUM_ERROR_STATE when the bench is closed. At most 4096 reports wait per module (per
 * unit, where a report says its unit: see kestrum_unit_read_inputs); beyond that the
 * oldest are dropped (kestrum_dropped_input counts them). */
KESTRUM_API int kestrum_read_input(kestrum_bench* bench, unsigned int product_id, int timeout_ms,
                                   kestrum_input_report* report);

/* As kestrum_read_input, many at once: waits up to timeout_ms for one report (of
 * product_id, or of any module with 0), then takes every report waiting there, oldest
 * first, up to capacity (1 or more): KESTRUM_OK with *count reports in
 * reports[0..*count), or KESTRUM_TIMEOUT with *count 0. Errors as kestrum_read_input's.
 * One call hands over what came in since the last: a program that pays for every call (a
 * binding) reads this way. */
KESTRUM_API int kestrum_read_inputs(kestrum_bench* bench, unsigned int product_id, int timeout_ms,
                                    kestrum_input_report* reports, size_t capacity, size_t* count);

/* Drops the waiting reports (of one module, or all with product_id 0). Returns how many. */
KESTRUM_API int kestrum_discard_input(kestrum_bench* bench, unsigned int product_id);

/* An input report and the unit that sent it: unit_known 1 with the serial string of the
 * unit (UTF-8, "" where it has none; cut to fit, never seen in practice) where the system
 * tells which node a report came from (Linux: hidraw); 0 with serial "" where it does not
 * (Windows' raw input, virtual modules: one unit per product ID). */
typedef struct kestrum_unit_report {
    kestrum_input_report report;
    int unit_known;
    char serial[256];
} kestrum_unit_report;

/* As kestrum_read_inputs, for one unit among several of a product ID: the reports of the
 * unit of product_id with this serial string (null or "": of any unit, as
 * kestrum_read_inputs; product_id 0 with no serial: of any module), and those of its
 * product ID that do not say their unit. The reports of other units stay for their reads;
 * a read for the product ID (kestrum_read_input) takes any unit's. Ends at once with
 * KESTRUM_ERROR_NOT_FOUND when that unit is unplugged while it waits (where a report does
 * not say its unit: any unit of the product ID). Each unit has a queue of its own. */
KESTRUM_API int kestrum_unit_read_inputs(kestrum_bench* bench, unsigned int product_id, const char* serial,
                                         int timeout_ms, kestrum_unit_report* reports, size_t capacity,
                                         size_t* count);

/* Drops the waiting reports that kestrum_unit_read_inputs with these arguments would take.
 * Returns how many. */
KESTRUM_API int kestrum_unit_discard_input(kestrum_bench* bench, unsigned int product_id, const char* serial);

/* How many reports of the module (product_id 0: of all modules) were dropped because its
 * queue was full, since the bench opened. */
KESTRUM_API unsigned long long kestrum_dropped_input(kestrum_bench* bench, unsigned int product_id);

/* Microseconds since the bench opened, on the monotonic clock the reports are stamped by;
 * -1 for a handle that is not an open bench. */
KESTRUM_API long long kestrum_time_us(kestrum_bench* bench);

/* Edges of a module's input lines, found as kestrumctl's monitor --edges finds them: a
 * line that reads another level is an edge once it has held that level debounce_ms (a
 * shorter change is dropped and counted as a glitch; 0: every change is an edge). */
#define KESTRUM_EDGE_RISING 1
#define KESTRUM_EDGE_FALLING 2
#define KESTRUM_EDGE_BOTH 3 /* for kestrum_wait_edge: either */

typedef struct kestrum_edge {
    unsigned int pid;
    int line;       /* 0..7 */
    int edge;       /* KESTRUM_EDGE_RISING or KESTRUM_EDGE_FALLING */
    int level;      /* the line's level after the edge: 1 or 0 */
    long long t_us; /* when the line changed (the report's arrival), on the bench's clock */
} kestrum_edge;

typedef struct kestrum_line_counts {
    unsigned long long rising;
    unsigned long long falling;
    unsigned long long glitches; /* changes shorter than the debounce time, dropped */
} kestrum_line_counts;

/* Starts (or starts again) watching the module's edges with this debounce time: its counts
 * start from zero and edges not yet taken are dropped. The levels the edges start from are
 * the module's last report; when it has sent none since the bench opened, the library asks
 * it for its inputs (usb_in_request; the answer is also an input report to read) and waits
 * up to a second for the answer: KESTRUM_TIMEOUT when none came (the watch is on, and the
 * module's first report sets the levels). 0 to 3600000 ms. */
KESTRUM_API int kestrum_watch_edges(kestrum_bench* bench, unsigned int product_id, int debounce_ms);

/* Takes the oldest edge of a watched module not yet taken, of input line `line` (0..7; -1:
 * any line) and of the kind `edge` (KESTRUM_EDGE_RISING, _FALLING or _BOTH), waiting up to
 * timeout_ms for one: KESTRUM_OK with *found, or KESTRUM_TIMEOUT. Edges of that line (of
 * any line, for -1) older than the one taken are dropped; the others stay. At most 4096
 * edges wait per module; beyond that its oldest are dropped. Ends at once with
 * KESTRUM_ERROR_NOT_FOUND when the module is unplugged while it waits, with
 * KESTRUM_ERROR_STATE when the module's edges are not watched or the bench is closed. */
KESTRUM_API int kestrum_wait_edge(kestrum_bench* bench, unsigned int product_id, int line, int edge, int timeout_ms,
                                  kestrum_edge* found);

/* A watched module's edges and glitches on input line 0..7 since kestrum_watch_edges
 * (taken or not). */
KESTRUM_API int kestrum_edge_counts(kestrum_bench* bench, unsigned int product_id, int line,
                                    kestrum_line_counts* counts);

/* The same for one unit among several of a product ID, named by its serial string (null or
 * "": the product ID's edges, as the calls above). A unit's lines are those of its own
 * reports (kestrum_unit_read_inputs: where a report does not say its unit, its product
 * ID's reports); its watch, edges, counts and debounce time are its own, apart from the
 * product ID's and every other unit's. The input request that sets its levels goes to that
 * unit (as kestrum_unit_request). */
KESTRUM_API int kestrum_unit_watch_edges(kestrum_bench* bench, unsigned int product_id, const char* serial,
                                         int debounce_ms);
KESTRUM_API int kestrum_unit_wait_edge(kestrum_bench* bench, unsigned int product_id, const char* serial, int line,
                                       int edge, int timeout_ms, kestrum_edge* found);
KESTRUM_API int kestrum_unit_edge_counts(kestrum_bench* bench, unsigned int product_id, const char* serial, int line,
                                         kestrum_line_counts* counts);

/* Output patterns, played by the library, as kestrumctl's pattern plays them: steps
 * "LEVEL@TIME,..." ("1@100ms,0@50ms,1@200ms"), each level (1 high, 0 low) held for its
 * time in milliseconds (1 to 999999999; "100" or "100ms"), one output report per step,
 * each sent when it is due (the start plus the times of the steps before it), the steps
 * played `repeat` times (1 to 999999999). Every report waits the module interface's 20 ms
 * pause before it goes out, so a step shorter than that is held 20 ms and the next one is
 * shortened to catch up. The output stays at the last step's level; a play that is stopped
 * drives it low. One pattern plays at a time per bench.
 *
 * kestrum_play starts playing on output 1..4 of the module and returns at once (a bad step
 * is KESTRUM_ERROR_ARGUMENT naming it; KESTRUM_ERROR_STATE while a pattern plays).
 * kestrum_play_wait waits up to timeout_ms (-1: for as long as it takes) for the pattern
 * to end: KESTRUM_OK when every step was played, KESTRUM_TIMEOUT while it still plays, the
 * failure of a step whose report could not be written (the play stopped there;
 * KESTRUM_ERROR_NOT_FOUND, _PERMISSION, _IO), KESTRUM_ERROR_STATE when nothing plays or
 * the bench is closed. kestrum_play_stop stops a playing pattern and drives its output low:
 * KESTRUM_OK (also when nothing plays), or the failure of that last report. */
KESTRUM_API int kestrum_play(kestrum_bench* bench, unsigned int product_id, int output, const char* steps,
                             unsigned int repeat);
/* As kestrum_play, on the unit of product_id with this serial string (null or "": as
 * kestrum_play): each step selects that unit and writes on its node (as kestrum_unit_output),
 * whichever unit other calls drive meanwhile; kestrum_close drives it low. */
KESTRUM_API int kestrum_unit_play(kestrum_bench* bench, unsigned int product_id, const char* serial, int output,
                                  const char* steps, unsigned int repeat);
KESTRUM_API int kestrum_play_wait(kestrum_bench* bench, int timeout_ms);
KESTRUM_API int kestrum_play_stop(kestrum_bench* bench);

/* Traces. One runs at a time per bench. It records every input report received and every
 * output report sent, from now until kestrum_trace_stop():
 *   vcd_path:   a Value Change Dump (timescale 1 us) whose $comment names each module's
 *               product ID and serial string, one scope per module (m261) with one-bit
 *               wires in0..in7 (the Button value's bits), status0..status7, and out1..out4
 *               as commanded: 1 high, 0 low, a blink drawn with its commanded phases (also
 *               one commanded before the trace started, in its phase), x until known and
 *               after a write that failed. With more than one module each wire's name
 *               carries its module too (m261_in0). At most 3 modules (64 wires).
 *   jsonl_path: one JSON object per event, as kestrumctl's monitor writes them: first
 *               "session" (tool, version, modules: pid, product_id, serial, present;
 *               initial_state) and a "state" per module, then "input" (pid, status, button,
 *               mask, count, line, time), "output" (pid, outputs, report, command),
 *               "write_failed" (the same, for a report whose write failed), "dropped"
 *               (a report of the module dropped from its full queue: pid, count, dropped),
 *               "disconnected" and "reconnected" (pid, path; x while it is away) and,
 *               when it is back, its "state" again (with "reconnected": true),
 *               each with "seq", "t_us" (microseconds since the trace began, on the bench's
 *               clock) and "utc".
 * Either path may be null, not both, nor both the same file. A file that exists already is
 * refused (KESTRUM_ERROR_TRACE, naming it) and left as it is. The modules of the trace are
 * product_ids[0..count); with none given, the bench's virtual modules, or on the system
 * the modules found so far; one absent is declared (x) and said to be absent. Reports of
 * other modules go to the JSON Lines only.
 * First each present module is asked for its inputs (an input request); its answer is the
 * trace's, as the module's state at the trace's time 0 (the VCD's $dumpvars), and is not
 * read by kestrum_read_input. The trace waits up to a second for the answers. */
KESTRUM_API int kestrum_trace_start(kestrum_bench* bench, const char* vcd_path, const char* jsonl_path,
                                    const unsigned int* product_ids, size_t count);

/* Flags of kestrum_trace_start_flags. */
#define KESTRUM_TRACE_REPLACE 0x1u          /* empty files that exist instead of refusing them */
#define KESTRUM_TRACE_NO_INITIAL_STATE 0x2u /* ask no module for its state: x until it reports */

/* kestrum_trace_start with flags (0: as kestrum_trace_start). */
KESTRUM_API int kestrum_trace_start_flags(kestrum_bench* bench, const char* vcd_path, const char* jsonl_path,
                                          const unsigned int* product_ids, size_t count, unsigned int flags);

/* Ends the trace and closes its files. KESTRUM_ERROR_TRACE when anything of it could not be
 * written (the message names the file); the files are complete otherwise. */
KESTRUM_API int kestrum_trace_stop(kestrum_bench* bench);

#ifdef __cplusplus
}
#endif

#endif
